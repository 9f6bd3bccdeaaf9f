// The main window on the headless backend for window-logic tests: an orchestrator with a
// recording engine and a machine of the test's choosing, services that record instead of acting,
// a tray that accepts or refuses the icon, and a modal responder that answers each box from a
// queue and remembers what it was asked.
#pragma once
#include <gtest/gtest.h>

#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "tests/install/fake_engine.h"
#include "app/lang_table.h"
#include "install/orb_mgr.h"
#include "resources/compiled_resources.h"
#include "tests/support/temp_tree.h"
#include "telemetry/track_report.h"
#include "ui/message_box_wnd.h"
#include "ui/orb_wnd.h"
#include "ui/toolkit/automation.h"
#include "ui/toolkit/message_loop.h"
#include "ui/toolkit/skin.h"

namespace orb::test {

// A tray host that records calls and draws nothing. The window owns it; tests reach it through the
// fixture's raw pointer.
struct FakeTray : ui::TrayHost {
    bool accept = true;
    bool shown = false;
    // Kept in call order as "add:" plus the menu, "remove", or "balloon:title|text". Tooltip and
    // taskbar changes are kept apart from these.
    std::vector<std::string> calls;
    std::vector<std::pair<bool, int>> taskbar;
    std::string tooltip;
    // Kept from Add so that a test can fire tray events as the desktop would.
    Handler handler;
    // A refused icon is recorded too and still stores tooltip and handler; only shown and the
    // result tell it from an accepted one.
    bool Add(const std::string&, const std::string& tip, const std::string& menu, Handler h) override {
        calls.push_back("add:" + menu);
        tooltip = tip;
        handler = std::move(h);
        shown = accept;
        return accept;
    }
    void Remove() override {
        calls.push_back("remove");
        shown = false;
    }
    bool present() const override { return shown; }
    void SetTooltip(const std::string& text) override { tooltip = text; }
    void ShowBalloon(const std::string& title, const std::string& text, int) override {
        calls.push_back("balloon:" + title + "|" + text);
    }
    void SetTaskbarProgress(bool active, int value) override { taskbar.push_back({active, value}); }
};

// A box the responder was asked to answer.
struct AskedBox {
    std::string window_class;  // "orb_messagebox", "orb_privacybox"
    std::string text;          // message box text
    std::string title;
    int height = 0;            // client height once laid out
    int answer = 0;
};

// What the services were asked to do. The lambdas write to the fixture's rec member by name, so a
// test may assign a fresh Recorded{} at any point while the window lives.
struct Recorded {
    std::vector<std::string> events;  // "event" or "event:key=value"
    std::vector<std::string> pop_clicks;  // "page/button"
    std::vector<std::string> covers;      // "version/button"
    int shortcuts_created = 0;
    int shortcuts_deleted = 0;
    int track_reports_sent = 0;
    int reporter_stops = 0;
    std::vector<ui::SupportTicket> tickets;
    std::vector<std::string> disk_tool_folders;
    std::vector<std::string> browse_answers;  // popped by the folder picker
    std::vector<ui::FolderRequest> browse_requests;
    std::vector<std::uint32_t> secure_protocol_writes;
};

// Lifecycle: SetUp builds the language table and an orchestrator, Open creates the window on them,
// CloseWindow ends it and brings a new orchestrator, so one test can open several windows in turn.
// The window is declared after what it is built on and is therefore destroyed before it.
class OrbWndTest : public ::testing::Test {
  public:
    void SetUp() override {
        // The compiled resources must be installed before the skin and the language table are
        // loaded from them.
        InstallCompiledResources();
        ui::InitMainThread();
        ASSERT_TRUE(ui::SkinArchive::LoadFromResource(133, "skin.xml"));
        // This singleton and the counter below are process-wide and would otherwise carry values
        // over from an earlier test.
        TrackReport::Instance().ResetForTest();
        ui::g_wShownMax.store(0);
        lang_ = std::make_unique<LanguageTable>(1033, 1033);
        ASSERT_TRUE(lang_->loadLangXML("Kestrelvane"));

        machine_.is_64bit = [] { return true; };
        // The queries that capture this read the fixture's fields when called, so a test can
        // change free space, drives or package size after SetUp.
        machine_.free_bytes = [this](const std::string&) { return free_bytes; };
        machine_.fixed_drives = [this] { return drives; };
        // Succeeds regardless of folder_creatable, which only steers the window's own
        // ensure_folder service.
        machine_.make_folder = [](const std::string&) { return true; };
        machine_.package_size = [this](const std::string&) { return package_size; };
        machine_.companion_installed = [] { return false; };
        NewOrchestrator();
    }

    // A fresh orchestrator for the product of these tests (each window run gets its own table).
    void NewOrchestrator() {
        // The old orchestrator goes first, and its engine with it, so engine_ dangles until it is
        // set again two lines below.
        mgr_.reset();
        auto engine = std::make_unique<FakeEngine>();
        // The raw pointer is taken before the move, since the orchestrator owns the engine
        // afterwards.
        engine_ = engine.get();
        mgr_ = std::make_unique<OrbMgr>(std::move(engine), machine_);
        ProductConfig& p = mgr_->Product();
        p.ProductID = "1234";
        p.ProductBrand = "Kestrelvane";
        p.ProductName = "Tevnook";
        // Loopback addresses keep requests on this machine.
        p.ServerHost = "http://127.0.0.1:1/";
        p.Downurl.Url_Down = "http://127.0.0.1:1/tevnook_setup.exe";
        p.Downurl_x64.Url_Down = "http://127.0.0.1:1/tevnook_setup.exe";
        // Install and config paths lie inside the test's temporary tree.
        p.DefaultInstallFolder = tree_.Path("opt/Tevnook/");
        p.ConfigFolder = tree_.Path("config/");
        p.RunConfigPath = tree_.Path("config/ORB_DOWNTASK_1234.xml");
        p.EffectiveLicenseUrl = "http://127.0.0.1:1/legal/license.html";
        p.EffectiveInstallTime = 240;
    }

    void TearDown() override {
        // The responder captures this fixture and must not stay registered after it is gone.
        ui::SetModalResponder(nullptr);
        CloseWindow();
        mgr_.reset();
    }

    // Ends the window's run (WMU_EXIT when it is still open) and destroys it.
    void CloseWindow() {
        // Does nothing without a window, so TearDown may call it after a test has already closed
        // its own.
        if (wnd_) {
            if (!wnd_->IsClosing()) {
                wnd_->PostMessage(ui::WMU_EXIT);
                ui::RunUntil([this] { return wnd_->IsClosing(); }, 5000);
            }
            // Workers are joined while the window still exists, and queued events are drained
            // before it is destroyed, so neither can reach a deleted window. The orchestrator is
            // replaced last, when the window no longer uses it.
            wnd_->JoinWorkers();
            wnd_->Close();
            ui::DrainPendingEvents();
            wnd_.reset();
            NewOrchestrator();
        }
    }

    // Each lambda that captures this looks at the fixture's fields at call time, so most settings
    // can also be changed after Open. The fixture must outlive the window for the same reason.
    ui::OrbWndServices Services() {
        ui::OrbWndServices s;
        s.installed_record = [this](const std::string&, std::uint32_t) -> std::optional<std::string> {
            // An empty version stands for "not installed" and becomes nullopt; the plain version
            // query below returns the empty string instead.
            if (installed_version.empty()) return std::nullopt;
            return installed_version;
        };
        s.installed_version = [this](const std::string&, std::uint32_t) { return installed_version; };
        s.installed_program = [this](const std::string&, std::uint32_t) { return installed_program; };
        s.ensure_folder = [this](const std::string&) { return folder_creatable; };
        s.folder_writable = [this](const std::string& f) {
            for (const auto& bad : unwritable)
                if (f == bad) return false;
            return true;
        };
        // rfind with position 0 is a prefix test: "/opt/Tevnook" is protected, "/srv/Tevnook" and
        // a bare "/opt" are not.
        s.protected_path = [](const std::string& p) { return p.rfind("/usr/", 0) == 0 || p.rfind("/opt/", 0) == 0; };
        s.browse_folder = [this](ui::WindowImplBase*, const ui::FolderRequest& request) {
            // The request is recorded even when no answer is queued; the picker then returns an
            // empty string.
            rec.browse_requests.push_back(request);
            if (rec.browse_answers.empty()) return std::string();
            std::string a = rec.browse_answers.front();
            rec.browse_answers.erase(rec.browse_answers.begin());
            return a;
        };
        s.run_disk_tool = [this](const std::string& folder) {
            rec.disk_tool_folders.push_back(folder);
            // Lets a test change the machine, such as free_bytes, as if the tool had cleaned
            // something up.
            if (after_disk_tool) after_disk_tool();
            return 0;
        };
        // Counts the call and reports success in one expression.
        s.create_shortcut = [this] { return ++rec.shortcuts_created > 0; };
        s.delete_shortcut = [this] { return ++rec.shortcuts_deleted > 0; };
        s.send_report = [this](const ui::SupportTicket& t) {
            rec.tickets.push_back(t);
            // Moves the fake clock forward in place of waiting: from 1000000, a report of 11000 ms
            // ends at 1011000.
            clock_ms += report_takes_ms;
            return report_ok;
        };
        s.is_orb_window = [](unsigned) { return false; };
        s.read_secure_protocols = [this] { return secure_protocols; };
        s.write_secure_protocols = [this](std::uint32_t v) {
            // Stored as well as recorded, so a later read sees the written value.
            secure_protocols = v;
            rec.secure_protocol_writes.push_back(v);
        };
        s.make_tray = [this](const std::string&) {
            auto t = std::make_unique<FakeTray>();
            // Set before the window gets the tray, so that its first Add already meets the chosen
            // answer.
            t->accept = tray_accepts;
            tray = t.get();
            return t;
        };
        s.send_track_report = [this] { ++rec.track_reports_sent; };
        s.stop_event_reporter = [this] { ++rec.reporter_stops; };
        s.now_ms = [this] { return clock_ms; };
        s.track_event = [this](const std::string& e, const std::string& k, const std::string& v) {
            // Without a key only the event's name is kept, otherwise "event:key=value".
            rec.events.push_back(k.empty() ? e : e + ":" + k + "=" + v);
        };
        s.track_pop_click = [this](const std::string& p, const std::string& b) { rec.pop_clicks.push_back(p + "/" + b); };
        s.track_cover = [this](const std::string& v, const std::string& b) { rec.covers.push_back(v + "/" + b); };
        return s;
    }

    // Answers every box from the queue (8 for a message box and 2 for the privacy box when it is
    // empty) and records it.
    void AnswerBoxes(std::deque<int> answers) {
        // Replaces answers left from an earlier call. The list of asked boxes is not cleared here;
        // a test that counts boxes per case does that itself.
        answers_ = std::move(answers);
        ui::SetModalResponder([this](ui::WindowImplBase& box) -> std::optional<int> {
            AskedBox asked;
            asked.window_class = box.GetWindowClassName();
            asked.height = box.GetWindowRect().height();
            // Only a message box has text and title to copy; for the privacy box both stay empty.
            if (auto* m = dynamic_cast<ui::CMessageBoxWnd*>(&box)) {
                asked.text = m->text();
                asked.title = m->title();
            }
            asked.answer = asked.window_class == "orb_privacybox" ? 2 : 8;
            if (!answers_.empty()) {
                asked.answer = answers_.front();
                answers_.pop_front();
            }
            boxes.push_back(asked);
            return asked.answer;
        });
    }

    // Creates and shows the window, and lets the preparation finish.
    void Open(ui::BackendKind backend = ui::BackendKind::Headless) {
        wnd_ = std::make_unique<ui::OrbWnd>(*mgr_, *lang_, Services());
        // Create returns 0 on failure. A failed ASSERT leaves only this helper, not the calling
        // test.
        ASSERT_NE(wnd_->Create(nullptr, "ORB", 0, 0, 0, 0, 0, 0, backend), 0u);
        // In fork mode the window stays hidden after creation.
        if (!mgr_->Startup().ForkMode) wnd_->ShowWindow(true);
        ui::DrainPendingEvents();
        WaitPrepared();
    }

    void WaitPrepared() {
        // Runs the message loop until the preparation is done, for at most 20 s, then drains what
        // it has posted so that tests start from a settled window.
        ASSERT_TRUE(ui::RunUntil([this] { return !prepare_pending(); }, 20000));
        ui::DrainPendingEvents();
    }
    bool prepare_pending() { return !wnd_->PrepareFinished(); }

    bool Click(const std::string& name) { return ui::ClickControl(*wnd_, name); }
    std::optional<ui::ControlSnapshot> Read(const std::string& name) { return ui::ReadControl(*wnd_, name); }
    // A control that does not exist counts as not shown.
    bool Shown(const std::string& name) {
        auto c = Read(name);
        return c && c->visible;
    }
    // A missing control and an empty one both give an empty string, so a test that relies on the
    // text should check it is not empty.
    std::string Text(const std::string& name) {
        auto c = Read(name);
        return c ? c->text : std::string();
    }
    std::string CloseType() { return TrackReport::Instance().GetTrackField("closetype"); }
    // Gives the privacy box a fixed mark, so expected lists can name it in order with the message
    // texts.
    std::vector<std::string> BoxTexts() const {
        std::vector<std::string> out;
        for (const auto& b : boxes) out.push_back(b.window_class == "orb_privacybox" ? "<privacy>" : b.text);
        return out;
    }
    std::string T(const std::string& key) const { return lang_->GetText(key); }

    // The machine and the desktop as the test wants them.
    std::uint64_t free_bytes = std::uint64_t(1) << 40;
    std::vector<std::string> drives;
    std::int64_t package_size = 50 * 1048576;
    std::string installed_version;
    std::string installed_program;
    bool folder_creatable = true;
    std::vector<std::string> unwritable;
    bool tray_accepts = true;
    bool report_ok = true;
    std::uint64_t report_takes_ms = 2000;
    // Fake time in milliseconds, advanced only by send_report unless a test changes it.
    std::uint64_t clock_ms = 1000000;
    std::uint32_t secure_protocols = 0;
    std::function<void()> after_disk_tool;

    Recorded rec;
    std::vector<AskedBox> boxes;
    // Owned by the window and valid only while the window keeps that tray.
    FakeTray* tray = nullptr;

    TempTree tree_;
    MachineQueries machine_;
    FakeEngine* engine_ = nullptr;
    std::unique_ptr<OrbMgr> mgr_;
    std::unique_ptr<LanguageTable> lang_;
    std::unique_ptr<ui::OrbWnd> wnd_;
    std::deque<int> answers_;
};

}  // namespace orb::test
