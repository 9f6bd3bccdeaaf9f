// The download run of the main window: the restart rule, results of the orchestrator, the
// progress tick, the tray, the message box and every way out with its close type.
#include <algorithm>
#include <fstream>
#include <iterator>

#include "app/log.h"
#include "tests/ui/orb_wnd_fixture.h"
#include "ui/mask_wnd.h"
#include "ui/toolkit/headless/headless_browser.h"
#include "ui/text_format.h"
#include "ui/toolkit/controls.h"

namespace orb::test {
namespace {

// Adds the common way into a running download to the window fixture. The tests then call the
// orchestrator's callbacks on the window directly, so results arrive in a fixed order without a
// real transfer.
class OrbWndRunTest : public OrbWndTest {
  public:
    // Opens the window and starts the download as the user does.
    // before_install runs once the preparation has set the effective values.
    void StartDownload(const std::function<void()>& before_install = {}) {
        Open();
        if (before_install) before_install();
        AnswerBoxes({});
        // Ticking the box first keeps the privacy box from asking, so no answer is needed to get
        // to the download page.
        ASSERT_TRUE(ui::ToggleCheckBox(*wnd_, "cbx_agree"));
        ASSERT_TRUE(Click("btn_install"));
        ASSERT_TRUE(ui::RunUntil([this] { return wnd_->IsDownloadPageShown(); }, 3000));
        // The page appears before the install thread has handed over its work. Waiting for the
        // first added download gives callers a settled count to compare with. A failed assertion
        // here leaves only this helper, not the calling test.
        ASSERT_TRUE(ui::RunUntil([this] { return !engine_->added.empty(); }, 5000));
    }
    // The product's task; a fork instance has none, so a task of that kind stands in.
    DownloadTask ProductTask() {
        // Returns a copy, so callers can change Kind or Force for a case without touching the
        // manager's own list.
        for (const DownloadTask& t : mgr_->Tasks())
            if (t.Kind == KindProduct) return t;
        EXPECT_TRUE(mgr_->Startup().ForkMode) << "no product task";
        DownloadTask t;
        t.TaskId = 1234;
        t.Kind = KindProduct;
        return t;
    }
    bool Remarked(const std::string& remark) {
        // Copied into a local so that both iterators of the search come from the same container.
        const auto r = TrackReport::Instance().Remarks();
        return std::find(r.begin(), r.end(), remark) != r.end();
    }
};

// The restart count belongs to the run, not to a task or a kind of failure. Download and install
// failures of two tasks together use up the eight restarts.
TEST_F(OrbWndRunTest, EightRestartsAreSharedAndTheNinthFailureIsFinal) {
    StartDownload();
    DownloadTask product = ProductTask();
    DownloadTask other = product;
    other.TaskId = 777;
    other.Kind = KindDependent;
    // Odd rounds are download failures, of the product for 1 and 3 and of the other task for 5 and
    // 7. Even rounds are install failures of the product.
    for (int i = 1; i <= 8; ++i) {
        SCOPED_TRACE(i);
        if (i % 2) wnd_->OnFinished(i < 5 ? product : other, 11);
        else wnd_->OnInstall(product, 5);
        // Checked before the events are drained, so the count must rise inside the callback
        // itself.
        EXPECT_EQ(wnd_->RetryCount(), i);
        ui::DrainPendingEvents();
        EXPECT_TRUE(wnd_->IsDownloadPageShown());
        EXPECT_FALSE(wnd_->IsFailurePageShown());
    }
    EXPECT_TRUE(Remarked("{\"retry\":1}"));
    EXPECT_TRUE(Remarked("{\"retry\":7}"));
    EXPECT_FALSE(Remarked("{\"retry\":2}"));  // install failures add no remark
    // The four install failures of rounds 2, 4, 6 and 8; download failures do not count here.
    EXPECT_EQ(mgr_->FindTask(product.TaskId)->InstallAttempts, 4);
    // The install thread hands the queued restarts to the orchestrator within a second.
    const std::size_t added = engine_->added.size();
    EXPECT_TRUE(ui::RunUntil([&] { return engine_->added.size() > added; }, 5000));

    wnd_->OnFinished(product, 11);
    // The ninth failure is not counted. It finds the limit reached, leaves the count at 8 and
    // leads to the failure page.
    EXPECT_EQ(wnd_->RetryCount(), 8);
    ASSERT_TRUE(ui::RunUntil([this] { return wnd_->IsFailurePageShown(); }, 3000));
    EXPECT_FALSE(wnd_->IsDownloadPageShown());
    EXPECT_TRUE(wnd_->IsWindowVisible());
    EXPECT_FALSE(wnd_->Mask()->IsWindowVisible());
    EXPECT_EQ(Text("lbl_install_failed"), mgr_->GetDisplayName());
    ASSERT_FALSE(tray->taskbar.empty());
    // Each entry pairs a flag with a percentage. The flag is true while progress is shown and
    // false once the failure page has taken over.
    EXPECT_EQ(tray->taskbar.back().first, false);
    EXPECT_NE(std::find(rec.events.begin(), rec.events.end(), "downloader_error_pop"), rec.events.end());
}

// Each case sends one result to a fresh download and checks what it costs: a restart, a question,
// a close type or nothing.
TEST_F(OrbWndRunTest, ResultsOfTheOrchestrator) {
    struct Case {
        const char* name;
        bool install;  // OnInstall instead of OnFinished
        TaskKind kind;
        bool force;
        std::int32_t code;
        std::vector<std::string> drives;
        std::deque<int> answers;
        int retries;
        const char* closetype;
        std::vector<std::string> boxes;
        bool disk_tool;
    };
    // With a full disk the restart is counted whatever happens next. Room on another drive moves
    // the download without a box. Without room the user is asked, and answer 1 opens the disk tool
    // while closing the box with 8 does not.
    const Case cases[] = {
        {"success", false, KindProduct, true, 0, {}, {}, 0, "", {}, false},
        {"product download stopped closes", false, KindProduct, true, 13, {}, {}, 0, "11", {}, false},
        {"dependent download stopped is ignored", false, KindDependent, true, 13, {}, {}, 0, "", {}, false},
        {"framework download stopped is ignored", false, KindDotNet, true, 13, {}, {}, 0, "", {}, false},
        {"disk full, room elsewhere: moved without asking", false, KindProduct, true, 10, {"/"}, {}, 1, "", {}, false},
        {"disk full, no room: clean disk", false, KindProduct, true, 10, {}, {1}, 1, "", {"not_enough_disk_space"}, true},
        {"disk full, no room: box closed", false, KindProduct, true, 10, {}, {8}, 1, "", {"not_enough_disk_space"}, false},
        {"other download failure", false, KindProduct, true, 16, {}, {}, 1, "", {}, false},
        {"install failure", true, KindProduct, true, 3, {}, {}, 1, "", {}, false},
        {"install success", true, KindProduct, true, 0, {}, {}, 0, "", {}, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        rec = Recorded{};
        boxes.clear();
        // Has to be in place before the failure arrives, because the window looks there for room
        // when the disk is full.
        drives = c.drives;
        StartDownload();
        AnswerBoxes(c.answers);
        // A changed copy: the dependent and framework cases still carry the product's TaskId and
        // differ only in Kind.
        DownloadTask task = ProductTask();
        task.Kind = c.kind;
        task.Force = c.force;
        if (c.install) wnd_->OnInstall(task, c.code);
        else wnd_->OnFinished(task, c.code);
        // Waits for the boxes and, where one is expected, the disk tool. Cases expecting neither
        // pass at once, and the draining below gives an unwanted box its chance to appear.
        ui::RunUntil([&] { return boxes.size() >= c.boxes.size() && (!c.disk_tool || !rec.disk_tool_folders.empty()); }, 3000);
        ui::RunUntil([&] { return wnd_->RetryCount() >= c.retries; }, 3000);
        ui::DrainPendingEvents();
        EXPECT_EQ(wnd_->RetryCount(), c.retries);
        EXPECT_EQ(CloseType(), c.closetype);
        EXPECT_EQ(wnd_->IsClosing(), std::string(c.closetype) == "11");
        std::vector<std::string> expected;
        for (const auto& k : c.boxes) expected.push_back(T(k));
        EXPECT_EQ(BoxTexts(), expected);
        EXPECT_EQ(rec.disk_tool_folders.size(), c.disk_tool ? 1u : 0u);
        if (!c.drives.empty()) {
            // The new folder is the drive followed by a fixed path, so "/" gives
            // "/Kestrelvane/Download/".
            EXPECT_EQ(mgr_->FindTask(task.TaskId)->SaveFolder, c.drives[0] + "Kestrelvane/Download/");
        }
        CloseWindow();
        // The report outlives the window, so it is emptied between cases.
        TrackReport::Instance().ResetForTest();
    }
}

// Three conditions keep the failure page away: the task is optional, the run is a fork instance,
// or the user has already chosen Exit in the tray. The last two end the run, the first lets it go
// on.
TEST_F(OrbWndRunTest, FinalFailuresThatDoNotShowTheFailurePage) {
    struct Case {
        const char* name;
        bool fork;
        bool tray_exit;
        bool install;
        bool force;
        const char* closetype;
        bool exits;
    };
    const Case cases[] = {
        {"optional dependent's install fails silently", false, false, true, false, "", false},
        {"fork instance ends with 8", true, false, false, true, "8", true},
        {"after tray Exit the run closes with 1", false, true, false, true, "1", true},
        {"after tray Exit, an install failure too", false, true, true, true, "1", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        mgr_->Startup().ForkMode = c.fork;
        if (c.fork) {
            // A fork instance with nothing of its own to install would finish at once; one
            // dependent that never downloads keeps it running while the failures arrive.
            DependentItem dependent;
            dependent.ProductID = "5678";
            dependent.ProductName = "Fork dependent";
            // A loopback address on port 1, where no server is expected, so the download stays
            // unfinished.
            dependent.Url_Down = "http://127.0.0.1:1/fork_dependent.exe";
            dependent.ForkInstall = "1";
            mgr_->Product().dependents.push_back(dependent);
            Open();
            ASSERT_TRUE(ui::RunUntil([this] { return wnd_->IsDownloadPageShown(); }, 3000));
        } else {
            StartDownload();
        }
        if (c.tray_exit) {
            // Sent as the tray menu's command. During a download it hides the window and is
            // remembered, and the final failure then closes the run with 1.
            wnd_->PostMessage(ui::kWmCommand, ui::ID_TRAY_EXIT, 0);
            ui::DrainPendingEvents();
            EXPECT_FALSE(wnd_->IsWindowVisible());
            EXPECT_FALSE(wnd_->Mask()->IsWindowVisible());
            EXPECT_FALSE(wnd_->IsClosing());  // the work goes on
        }
        DownloadTask task = ProductTask();
        task.Force = c.force;
        // Eight failures use up the restarts and the ninth is final.
        for (int i = 0; i < 9; ++i) {
            if (c.install) wnd_->OnInstall(task, 3);
            else wnd_->OnFinished(task, 11);
        }
        // Returns as soon as the window is closing. Where no exit is expected, the 300 ms are the
        // time in which a wrong one could show itself.
        ui::RunUntil([this] { return wnd_->IsClosing(); }, c.exits ? 3000 : 300);
        ui::DrainPendingEvents();
        EXPECT_FALSE(wnd_->IsFailurePageShown());
        EXPECT_EQ(CloseType(), c.closetype);
        EXPECT_EQ(wnd_->IsClosing(), c.exits);
        if (!c.force) {
            // Silent does not mean lost: the install code is still recorded for the task, here
            // under the product's id.
            EXPECT_EQ(TrackReport::Instance().Dependents().at(task.TaskId).install_code, 3);
        }
        CloseWindow();
        TrackReport::Instance().ResetForTest();
        mgr_->Startup().ForkMode = false;
    }
}

// A downloaded share counts for 70 of the 100 raw points, and a curve turns raw points into the
// shown percentage. The bar never goes back, but the remaining time follows the shown value and
// can grow again.
TEST_F(OrbWndRunTest, ProgressTickValuesAndRemainingTime) {
    package_size = 600LL * 1048576;  // T = 200 s
    StartDownload();
    // The remaining times below rest on this size: 600 MiB stand for 200 seconds.
    ASSERT_EQ(mgr_->PackageSize(), package_size);
    struct Case {
        std::int64_t total, done;
        int shown, bar;
        const char* tip_key;
        int remaining;
    };
    // 143 of 1000 gives 143 × 70 / 1000, so raw 10, shown as 18. The time left is 200 × (100 - 18)
    // / 100 = 164 seconds. The last row depends on the one before it, which raised the bar to 90.
    const Case cases[] = {
        {1000, 0, 1, 1, "new_download_time_tip", 198},
        {1000, 143, 18, 18, "new_download_time_tip", 164},  // raw 10
        {1000, 715, 76, 76, "new_download_time_tip", 48},   // raw 50
        {1000, 1000, 90, 90, "new_install_time_tip", 20},   // raw 70, first boost 0.125
        {1000, 143, 18, 90, "new_download_time_tip", 164},  // a restart: the bar stays
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.done);
        wnd_->OnProgress(c.total, c.done, 1, 1);
        // OnProgress only takes the figures in; the tick puts them on the window. It is called
        // directly so that the test does not depend on a timer.
        wnd_->ProgressTick();
        EXPECT_EQ(wnd_->ShownPercent(), c.shown);
        EXPECT_EQ(Read("progress_download")->value, c.bar);
        EXPECT_EQ(Text("lbl_progress_value"), std::to_string(c.bar) + "%");
        // The tip takes minutes and seconds, so 198 becomes 3 and 18.
        EXPECT_EQ(Text("lbl_progress_tip"),
                  ui::FormatLangText(T(c.tip_key), {static_cast<long long>(c.remaining / 60),
                                                    static_cast<long long>(c.remaining % 60)}));
        EXPECT_FALSE(Shown("lbl_wait_for_time_tip"));
        EXPECT_EQ(tray->taskbar.back(), std::make_pair(true, c.bar));
    }
    // The report holds the raw value of the last row, 10, and not the shown 18 or the bar's 90.
    EXPECT_EQ(TrackReport::Instance().GetTrackField("downgrogress"), "10");
    // Nothing to sum yet: the last value stays.
    wnd_->OnProgress(0, 0, 1, 1);
    EXPECT_EQ(TrackReport::Instance().GetTrackField("downgrogress"), "10");
}

TEST_F(OrbWndRunTest, TrayIconHidesAndRestoresTheWindow) {
    Open();
    ASSERT_NE(tray, nullptr);
    // A value the window would not write, so finding it empty later proves the window set it.
    tray->tooltip = "unset";
    ASSERT_TRUE(Click("btn_minimal"));
    EXPECT_TRUE(tray->present());
    EXPECT_EQ(tray->tooltip, "") << "empty until the progress names it";
    EXPECT_FALSE(wnd_->IsWindowVisible());
    // The icon must be added before its balloon, and nothing else may reach the tray host.
    ASSERT_EQ(tray->calls.size(), 2u);
    EXPECT_EQ(tray->calls[0], "add:" + T("TrayMenuTxt"));
    EXPECT_EQ(tray->calls[1], "balloon:Tevnook|" + ui::FormatLangText(T("TrayIconTip1"), {std::string("Tevnook")}));
    tray->handler(ui::TrayHost::Event::Activate);
    ui::DrainPendingEvents();
    EXPECT_TRUE(wnd_->IsWindowVisible());
    EXPECT_FALSE(tray->present());

    // A desktop without a tray refuses the icon: the window stays.
    tray->accept = false;
    ASSERT_TRUE(Click("btn_minimal"));
    EXPECT_TRUE(wnd_->IsWindowVisible());
    EXPECT_FALSE(tray->present());

    // While a message box is open the mask's minimise request does nothing.
    tray->accept = true;
    bool asked = false;
    // Runs while the box is open, so the request arrives in the middle of the modal state. It is
    // sent, not posted, and so is handled before the box closes.
    ui::SetModalResponder([&](ui::WindowImplBase&) -> std::optional<int> {
        asked = true;
        wnd_->SendMessage(ui::WMU_HIDE_TO_TRAY);
        return 8;
    });
    wnd_->ShowMessageBox(ui::kMsgWarning, "", "text", "ok", "");
    // Without this the checks below would also pass if the box had never been shown.
    EXPECT_TRUE(asked);
    EXPECT_FALSE(tray->present());
    EXPECT_TRUE(wnd_->IsWindowVisible());
    // The same request works once the box is gone, which shows that the open box was what blocked
    // it.
    wnd_->SendMessage(ui::WMU_HIDE_TO_TRAY);
    EXPECT_TRUE(tray->present());
}

// Exit during a download is not final. A successful install brings the hidden window back on its
// finish page, without the mask.
TEST_F(OrbWndRunTest, TrayExitDuringDownloadThenSuccessShowsTheFinishPage) {
    StartDownload();
    wnd_->PostMessage(ui::kWmCommand, ui::ID_TRAY_EXIT, 0);
    ui::DrainPendingEvents();
    EXPECT_FALSE(wnd_->IsWindowVisible());
    EXPECT_FALSE(wnd_->Mask()->IsWindowVisible());
    // Posts the message for a finished install directly, so no installer has to run.
    wnd_->PostMessage(ui::WMU_INSTALL_DONE);
    ui::DrainPendingEvents();
    EXPECT_TRUE(wnd_->IsFinishPageShown());
    EXPECT_TRUE(wnd_->IsWindowVisible());
    EXPECT_FALSE(wnd_->Mask()->IsWindowVisible());
    EXPECT_EQ(tray->taskbar.back(), std::make_pair(true, 100));
    EXPECT_NE(Text("edit_package").find(T("Lbl_offlineInstaller") + " "), std::string::npos);
}

TEST_F(OrbWndRunTest, MessageBoxSizeRuleAndDefaultTitles) {
    Open();
    struct Asked {
        int height;
        std::string title;
        bool ok, cancel;
    };
    std::vector<Asked> asked;
    // The boxes are measured from inside the responder, while they are open; the checks run after
    // the last one has closed.
    ui::SetModalResponder([&](ui::WindowImplBase& box) -> std::optional<int> {
        auto ok = ui::ReadControl(box, "btn_ok");
        auto cancel = ui::ReadControl(box, "btn_cancel");
        // A button counts as shown only if it exists and is visible, so a missing button and a
        // hidden one read the same.
        asked.push_back({box.GetWindowRect().height(), ui::ReadControl(box, "lbl_title")->text, ok && ok->visible,
                         cancel && cancel->visible});
        return 8;
    });
    const std::string shortText = "Short.";
    const std::string longText(400, 'W');
    // The value the responder returns becomes the box's result, hence 8 for each call whichever
    // buttons it has.
    EXPECT_EQ(wnd_->ShowMessageBox(ui::kMsgWarning, "", shortText, "ok", "cancel"), 8);
    EXPECT_EQ(wnd_->ShowMessageBox(ui::kMsgInformation, "", shortText, "ok", ""), 8);
    EXPECT_EQ(wnd_->ShowMessageBox(ui::kMsgError, "Title", shortText, "", ""), 8);
    EXPECT_EQ(wnd_->ShowMessageBox(ui::kMsgWarning, "", longText, "ok", "cancel"), 8);
    ASSERT_EQ(asked.size(), 4u);
    // Short texts get a fixed height, 284 with both buttons and 250 with one or none. An empty
    // title falls back to the word for the kind of message, and a given one is kept.
    EXPECT_EQ(asked[0].height, 284);
    EXPECT_EQ(asked[0].title, T("warning"));
    EXPECT_TRUE(asked[0].ok && asked[0].cancel);
    EXPECT_EQ(asked[1].height, 250);
    EXPECT_EQ(asked[1].title, T("information"));
    EXPECT_TRUE(asked[1].ok && !asked[1].cancel);
    EXPECT_EQ(asked[2].height, 250);
    EXPECT_EQ(asked[2].title, "Title");
    EXPECT_FALSE(asked[2].ok || asked[2].cancel);
    EXPECT_GT(asked[3].height, 284);
    // Content lines of 26 pixels; both buttons and the margins below them take 212 + lines × 26.
    EXPECT_EQ((asked[3].height - 212) % 26, 0);
    EXPECT_FALSE(wnd_->IsModalOpen());

    // A fork instance, whose own window is never shown, shows the box all the same.
    asked.clear();
    mgr_->Startup().ForkMode = true;
    EXPECT_EQ(wnd_->ShowMessageBox(ui::kMsgWarning, "", shortText, "ok", "cancel"), 8);  // the responder closed it
    ASSERT_EQ(asked.size(), 1u);
    EXPECT_TRUE(asked[0].ok && asked[0].cancel);
    mgr_->Startup().ForkMode = false;
}

// The close type tells how the user left, and the page decides about the shortcut: leaving from
// the finish page deletes it, any other exit in the table creates it.
TEST_F(OrbWndRunTest, EveryWayOutHasItsCloseTypeAndEndsTheRun) {
    struct Case {
        const char* name;
        std::function<void(OrbWndRunTest&)> go;
        const char* closetype;
        bool exits;
        int shortcut_created, shortcut_deleted;
    };
    auto start_close = [](OrbWndRunTest& t) { t.Click("btn_close"); };
    const Case cases[] = {
        {"close on the start page, product installed", [&](OrbWndRunTest& t) {
             // With a product installed the close button does not ask, so this case queues no
             // answer; the two after it do.
             t.installed_version = "1.0";
             start_close(t);
         }, "3", true, 1, 0},
        {"close on the start page, not installed, OK", [&](OrbWndRunTest& t) {
             t.AnswerBoxes({1});
             start_close(t);
         }, "3", true, 1, 0},
        {"close on the start page, not installed, cancel", [&](OrbWndRunTest& t) {
             t.AnswerBoxes({2});
             start_close(t);
         }, "", false, 0, 0},
        {"close on the finish page", [](OrbWndRunTest& t) {
             t.wnd_->ShowFinishPage();
             t.Click("btn_close");
         }, "4", true, 0, 1},
        {"close on the failure page", [](OrbWndRunTest& t) {
             t.wnd_->ShowFailurePage();
             t.Click("btn_close");
         }, "9", true, 1, 0},
        {"run on the finish page", [](OrbWndRunTest& t) {
             t.wnd_->ShowFinishPage();
             t.Click("btn_run");
         }, "0", true, 0, 1},
        {"package page stays open", [](OrbWndRunTest& t) {
             // Opening the package page records 8 although the run goes on, so a close type alone
             // does not mean the window is closing.
             t.wnd_->ShowFailurePage();
             t.Click("btn_download_pkg");
         }, "8", false, 0, 0},
        {"tray Exit on the start page", [](OrbWndRunTest& t) {
             t.installed_version = "1.0";
             t.wnd_->PostMessage(ui::kWmCommand, ui::ID_TRAY_EXIT, 0);
         }, "1", true, 1, 0},
        {"tray Exit on the finish page", [](OrbWndRunTest& t) {
             t.wnd_->ShowFinishPage();
             t.wnd_->PostMessage(ui::kWmCommand, ui::ID_TRAY_EXIT, 0);
         }, "1", true, 0, 1},
        {"system close on the start page", [](OrbWndRunTest& t) {
             bool handled = false;
             t.wnd_->OnSysCommand(ui::SysCommand::Close, handled);
         }, "2", true, 1, 0},
        {"product download stopped", [](OrbWndRunTest& t) { t.wnd_->OnFinished(t.ProductTask(), 13); }, "11", true, 1, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The end of the run is checked by exact counts, so the records have to start from nothing
        // in each case.
        rec = Recorded{};
        // Some cases set a version, which would otherwise keep the next one from being asked.
        installed_version.clear();
        Open();
        AnswerBoxes({});
        c.go(*this);
        ui::RunUntil([this] { return wnd_->IsClosing(); }, c.exits ? 3000 : 300);
        EXPECT_EQ(CloseType(), c.closetype);
        EXPECT_EQ(wnd_->IsClosing(), c.exits);
        if (c.exits) {
            // The run's end: launcher, engine stopped, language, track report, event reporter.
            EXPECT_EQ(rec.shortcuts_created, c.shortcut_created);
            EXPECT_EQ(rec.shortcuts_deleted, c.shortcut_deleted);
            EXPECT_EQ(rec.track_reports_sent, 1);
            EXPECT_EQ(rec.reporter_stops, 1);
            // The report carries a short code for the language, not its name from the table.
            EXPECT_EQ(TrackReport::Instance().GetTrackField("selectlang"), "ENG");
            // A second exit request does not run the end again.
            wnd_->PostMessage(ui::WMU_EXIT);
            ui::DrainPendingEvents();
            EXPECT_EQ(rec.track_reports_sent, 1);
        } else {
            // Reached by the cancelled close and the package page: the window stays and no report
            // goes out.
            EXPECT_EQ(rec.track_reports_sent, 0);
            EXPECT_TRUE(wnd_->IsWindowVisible());
        }
        CloseWindow();
        TrackReport::Instance().ResetForTest();
    }
}

// Closing through the system during a download behaves like hiding: the work goes on and no close
// type is recorded. Reporting the command as handled keeps the default close from following.
TEST_F(OrbWndRunTest, SystemCloseDuringDownloadOnlyHides) {
    StartDownload();
    bool handled = false;
    wnd_->OnSysCommand(ui::SysCommand::Close, handled);
    EXPECT_TRUE(handled);
    ui::DrainPendingEvents();
    EXPECT_FALSE(wnd_->IsWindowVisible());
    EXPECT_FALSE(wnd_->Mask()->IsWindowVisible());
    EXPECT_FALSE(wnd_->IsClosing());
    EXPECT_EQ(CloseType(), "");
}

TEST_F(OrbWndRunTest, BannerWithoutAddressStaysAPicture) {
    StartDownload([this] { mgr_->Product().EffectiveBannerUrl = ""; });
    // Loaded here means that the banner step is over, also when it failed. That is why
    // BannerFailed is checked separately.
    ASSERT_TRUE(ui::RunUntil([this] { return wnd_->BannerLoaded(); }, 3000));
    ui::DrainPendingEvents();
    EXPECT_TRUE(wnd_->BannerFailed());
    EXPECT_FALSE(Shown("web_banner"));
    EXPECT_TRUE(Shown("lab_banner"));
    // Without a page to load, the system's protocol setting must not be touched.
    EXPECT_TRUE(rec.secure_protocol_writes.empty());
}

// A page engine that loads whatever it is given and records script calls.
struct LoadingView : ui::BrowserView {
    // Static because the window creates its views through the factory and the test holds none of
    // them. The calls therefore outlive a window and have to be cleared by hand.
    static inline std::vector<std::pair<std::string, std::vector<std::string>>> calls;
    void Navigate(const std::string&) override {}
    bool InvokeFunction(const std::string& name, const std::vector<std::string>& args) override {
        calls.push_back({name, args});
        return true;
    }
    void SetVisible(bool) override {}
    void SetBounds(const ui::Rect&) override {}
};

TEST_F(OrbWndRunTest, BannerSequenceSwitchesTlsAndRestoresIt) {
    // The factory is registered for the whole process, so the replacement would reach later tests
    // if it were not undone.
    ui::SetBrowserViewFactory(ui::BackendKind::Headless,
                              [](ui::CWebBrowserUI&, ui::NativeWindow*) { return std::make_unique<LoadingView>(); });
    // Undone in a destructor because a failed assertion returns from the test early.
    struct RestoreHeadless {
        ~RestoreHeadless() { ui::SetBrowserViewFactory(ui::BackendKind::Headless, ui::CreateHeadlessBrowserView); }
    } restore;
    struct Case {
        std::uint32_t saved;
        bool complete;  // the banner page completes (else the window closes while it loads)
        std::vector<std::uint32_t> writes;
    };
    // The switch adds 0xA00 to the saved value: 0 becomes 0xA00 and is written back as 0
    // afterwards, and 0x80 becomes 0xA80. A value that already has 0x800 is left alone, so nothing
    // is written or restored.
    const Case cases[] = {
        {0, true, {0xA00, 0}},
        {0x800, true, {}},
        {0x80, false, {0xA80}},  // closing while loading does not write the saved value back
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.saved);
        rec = Recorded{};
        secure_protocols = c.saved;
        StartDownload([this] { mgr_->Product().EffectiveBannerUrl = "http://127.0.0.1:1/banner.html?_t=1"; });
        auto* banner = dynamic_cast<ui::CWebBrowserUI*>(wnd_->m_pm.FindControl("web_banner"));
        ASSERT_NE(banner, nullptr);
        // The view ignores navigation, so the test waits until the address is set and then reports
        // the page as complete itself.
        ASSERT_TRUE(ui::RunUntil([&] { return banner->GetUrl() == mgr_->Product().EffectiveBannerUrl; }, 3000));
        if (c.complete) {
            // A page other than the banner, such as a frame inside it, must not count as the
            // banner being loaded.
            banner->OnDocumentComplete("http://127.0.0.1:1/other.html");
            EXPECT_FALSE(wnd_->BannerLoaded());
            banner->OnDocumentComplete(mgr_->Product().EffectiveBannerUrl);
            EXPECT_TRUE(wnd_->BannerLoaded());
            // Waits for the write that restores the saved value. With no writes expected this
            // passes at once, and the wait for the visible banner does the work.
            ASSERT_TRUE(ui::RunUntil([&] { return rec.secure_protocol_writes.size() == c.writes.size(); }, 3000));
            ASSERT_TRUE(ui::RunUntil([&] { return Shown("web_banner"); }, 1000));
            ui::DrainPendingEvents();
            // The banner page is told to show its content.
            ASSERT_FALSE(LoadingView::calls.empty());
            EXPECT_EQ(LoadingView::calls.back().first, "KVAppInvoke");
            EXPECT_EQ(LoadingView::calls.back().second,
                      std::vector<std::string>{"{\"action\":\"KV_APP_SHOW_CONTENT\",\"mode\":\"app_no_resp\",\"session_id\":"
                                               "\"1234567\",\"version\":\"1.0\",\"params\":{}}"});
            // Otherwise the calls of this case would satisfy the check in the next one.
            LoadingView::calls.clear();
        } else {
            // The exit is posted only after the switch was written, so the window really closes in
            // the middle of the loading.
            ui::RunUntil([&] { return !rec.secure_protocol_writes.empty(); }, 3000);
            wnd_->PostMessage(ui::WMU_EXIT);
            ui::RunUntil([this] { return wnd_->IsClosing(); }, 3000);
            // The workers must have ended before the writes are compared, or a late one could
            // still arrive.
            wnd_->JoinWorkers();
        }
        EXPECT_EQ(rec.secure_protocol_writes, c.writes);
        CloseWindow();
        TrackReport::Instance().ResetForTest();
    }
}

// An address comes from the page and can be of any length, so the log keeps its first 2048
// characters.
TEST_F(OrbWndRunTest, AddressesAPageHandsInAreLoggedCut) {
    StartDownload([this] { mgr_->Product().EffectiveBannerUrl = "http://127.0.0.1:1/banner.html?_t=1"; });
    auto* banner = dynamic_cast<ui::CWebBrowserUI*>(wnd_->m_pm.FindControl("web_banner"));
    ASSERT_NE(banner, nullptr);
    OpenLog("kvORB.log");
    const std::string path = LogFilePath();
    banner->OnDocumentComplete("http://127.0.0.1:1/" + std::string(100000, 'a'));
    std::ifstream in(path, std::ios::binary);
    const std::string content((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    CloseLog();
    const std::size_t at = content.find("DocumentComplete: http://127.0.0.1:1/aaaa");
    ASSERT_NE(at, std::string::npos) << content.substr(0, 200);
    // The entry ends at the line break, so the distance from its start is the length of what was
    // logged.
    const std::size_t end = content.find("\r\n", at);
    ASSERT_NE(end, std::string::npos);
    // The limit covers the address alone, its scheme and host included. The 18 characters of the
    // label come on top, 2066 in all.
    EXPECT_EQ(end - at, std::string("DocumentComplete: ").size() + 2048);
}

}  // namespace
}  // namespace orb::test

namespace orb::test {
namespace {

// Keeps a copy of whatever it is told, so the test can look at the values after the callbacks have
// returned.
struct RecordingObserver : ui::IRunObserver {
    std::vector<ui::RunProgress> progress;
    std::vector<ui::RunResult> results;
    std::vector<std::int32_t> closed;
    void OnRunProgress(const ui::RunProgress& p) override { progress.push_back(p); }
    void OnRunResult(const ui::RunResult& r) override { results.push_back(r); }
    void OnRunClosed(std::int32_t close_type) override { closed.push_back(close_type); }
};

TEST_F(OrbWndTest, RunObserverHearsProgressTheResultAndTheEnd) {
    struct Case {
        const char* name;
        bool success;
        std::int32_t close_type;
    };
    for (const Case& c : {Case{"success", true, 4}, Case{"final download failure", false, 9}}) {
        SCOPED_TRACE(c.name);
        RecordingObserver observer;
        Open();
        // The window is given a plain pointer, so the observer is declared before Open and the
        // window is closed before it goes out of scope.
        wnd_->SetRunObserver(&observer);
        AnswerBoxes({});
        ASSERT_TRUE(ui::ToggleCheckBox(*wnd_, "cbx_agree"));
        ASSERT_TRUE(Click("btn_install"));
        ASSERT_TRUE(ui::RunUntil([this] { return wnd_->IsDownloadPageShown(); }, 3000));
        wnd_->OnProgress(2000, 1000, 1, 1);
        wnd_->ProgressTick();
        ASSERT_EQ(observer.progress.size(), 1u);
        EXPECT_EQ(observer.progress[0].total_bytes, 2000);
        EXPECT_EQ(observer.progress[0].done_bytes, 1000);
        // Half of the bytes make 50 × 70 / 100 = 35 raw points. The expected values go through the
        // same two functions as the window, so the test pins the 35 and not the curve.
        EXPECT_EQ(observer.progress[0].shown_percent, ui::ShownPercent(35));
        EXPECT_EQ(observer.progress[0].remaining_seconds, ui::RemainingSeconds(package_size, ui::ShownPercent(35)));
        DownloadTask task;
        for (const DownloadTask& t : mgr_->Tasks())
            if (t.Kind == KindProduct) task = t;
        if (c.success) {
            wnd_->PostMessage(ui::WMU_INSTALL_DONE);
        } else {
            // Nine are needed, since the first eight only restart the download and give the
            // observer no result.
            for (int i = 0; i < 9; ++i) wnd_->OnFinished(task, 16);
        }
        ASSERT_TRUE(ui::RunUntil([&] { return !observer.results.empty(); }, 3000));
        EXPECT_EQ(observer.results[0].success, c.success);
        EXPECT_EQ(observer.results[0].download_code, c.success ? 0 : 16);
        // A successful run reports no single task, so both the code and the id are 0. A failure
        // names the task that ended the run.
        EXPECT_EQ(observer.results[0].task_id, c.success ? 0 : task.TaskId);
        ASSERT_TRUE(Click("btn_close"));
        ASSERT_TRUE(ui::RunUntil([this] { return wnd_->IsClosing(); }, 3000));
        EXPECT_EQ(observer.closed, std::vector<std::int32_t>{c.close_type});
        // Closing is reported through OnRunClosed alone and must not add a second result.
        EXPECT_EQ(observer.results.size(), 1u);
        CloseWindow();
        TrackReport::Instance().ResetForTest();
    }
}

}  // namespace
}  // namespace orb::test
