// The main window's commands and the checks before an install may start, answered through the
// modal responder as a user would answer the boxes.
#include <climits>
#include <csignal>
#include <cstdlib>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>

#include "download/result_meaning.h"
#include "tests/ui/orb_wnd_fixture.h"
#include "ui/text_format.h"
#include "ui/toolkit/controls.h"

namespace orb::test {
namespace {

// Each row sets up the machine, opens a new window, clicks install once and compares the boxes
// asked, the page shown and the recorded clicks. The rows share one fixture object, so whatever a
// row changes must be set again or reset before the next one.
TEST_F(OrbWndTest, InstallChecksWithTheirBoxesAndAnswers) {
    struct Case {
        const char* name;
        bool tick;
        std::string installed;      // installed version ("" = not installed)
        std::string server;         // the service's version
        bool running;               // the installed program runs
        bool unwritable;  // the shown install folder
        std::uint64_t free;
        // Given to the boxes in the order they open: 1 is OK or agree, 2 is cancel, refuse or
        // clean disk, 8 is close. A box beyond the end of the queue gets the responder's default.
        std::deque<int> answers;
        std::vector<std::string> browse;
        std::vector<std::string> boxes;  // texts (keys here, resolved below), "<privacy>" for the privacy box
        bool starts;
        std::vector<std::string> pop_clicks;
        std::vector<std::string> covers;
    };
    const std::string other = tree_.Path("data/Tevnook/");
    // Two keys in one string. It is compared as a whole below and stands for one box whose text
    // joins both translations with a space.
    const std::string disk = "not_enough_disk_space change_dir_or_clean_disk";
    // In the last row 10 bytes are free: answer 2 runs the disk tool, which leaves free_bytes at
    // 10, so the same box comes again and answer 8 ends the attempt. That gives two boxes and two
    // recorded clicks.
    const Case cases[] = {
        {"ticked, nothing in the way", true, "", "2.0.0", false, false, 1ULL << 40, {}, {}, {}, true, {}, {}},
        {"not ticked: refusing the privacy box stops", false, "", "", false, false, 1ULL << 40, {2}, {}, {"<privacy>"},
         false, {}, {}},
        {"not ticked: agreeing goes on", false, "", "", false, false, 1ULL << 40, {1}, {}, {"<privacy>"}, true, {}, {}},
        {"same version installed: cancel stops", true, "2.0.0", "2.0.0", false, false, 1ULL << 40, {2}, {},
         {"tipmsg_installed"}, false, {}, {"2.0.0/downloader_cover_no"}},
        {"same version installed: OK goes on", true, "2.0.0", "2.0.0", false, false, 1ULL << 40, {1}, {},
         {"tipmsg_installed"}, true, {}, {"2.0.0/downloader_cover_yes"}},
        {"older version installed: no question", true, "1.0.0", "2.0.0", false, false, 1ULL << 40, {}, {}, {}, true, {},
         {}},
        {"product running: stops whatever the answer", true, "", "", true, false, 1ULL << 40, {1}, {},
         {"product_is_running_tip"}, false, {"install_error_software/ok"}, {}},
        {"folder not writable: close stops", true, "", "", false, true, 1ULL << 40, {8}, {}, {"unavailable_dir_tip"},
         false, {"install_error_folder/close"}, {}},
        {"folder not writable: change to a writable one", true, "", "", false, true, 1ULL << 40, {1}, {other},
         {"unavailable_dir_tip"}, true, {"install_error_folder/ok"}, {}},
        {"disk full: close with too little space stops", true, "", "", false, false, 10, {8}, {}, {disk}, false,
         {"install_error_disk/close"}, {}},
        {"disk full: clean, then still full, then close", true, "", "", false, false, 10, {2, 8}, {}, {disk, disk}, false,
         {"install_error_disk/clean_disk", "install_error_disk/close"}, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        installed_version = c.installed;
        char real[PATH_MAX];
        // realpath resolves links, so the recorded path is the real file that the child started
        // below will be running. When nothing should run, the path stays empty.
        installed_program = c.running && realpath("/bin/sleep", real) ? real : "";
        free_bytes = c.free;
        // Cleared before Open, because the window already records through these services while it
        // prepares. The browse answers live in the same struct and so have to be filled in after
        // the reset.
        rec = Recorded{};
        rec.browse_answers = c.browse;
        boxes.clear();
        Open();
        // The folder is known only once the window has filled its field. The writable check
        // compares whole strings, so the refused folder must be exactly this text.
        const std::string dir = Text("edit_install_dir");
        ASSERT_FALSE(dir.empty());
        if (c.unwritable) unwritable = {dir};
        else unwritable.clear();
        // CloseWindow replaces the orchestrator after each row, so the service's version has to be
        // set again on the current one.
        mgr_->Product().Runtime.version = c.server;
        AnswerBoxes(c.answers);
        if (c.tick) {
            ASSERT_TRUE(ui::ToggleCheckBox(*wnd_, "cbx_agree"));
        }
        pid_t child = -1;
        if (c.running) {
            // The child must never return into the test runner: if execl fails, _exit ends it at
            // once without running the parent's exit handlers. The 300 ms wait gives it time to
            // become the sleep program before the install check looks for it.
            child = fork();
            if (child == 0) {
                execl("/bin/sleep", "sleep", "30", nullptr);
                _exit(127);
            }
            // The "installed product" is a child of ours running the recorded program.
            ui::RunUntil([] { return false; }, 300);
        }
        ASSERT_TRUE(Click("btn_install"));
        ui::DrainPendingEvents();
        // The guard matters because child is -1 when nothing was started, and kill with -1 would
        // signal every process the user may signal. waitpid reaps the child, so no zombie is left
        // for later rows.
        if (child > 0) {
            kill(child, SIGKILL);
            waitpid(child, nullptr, 0);
        }
        std::vector<std::string> expected;
        // Turns keys into the texts of the loaded language. The running-product text also takes
        // the program's name, which is "sleep" here.
        for (const auto& b : c.boxes) {
            if (b == "<privacy>") expected.push_back(b);
            else if (b == disk) expected.push_back(T("not_enough_disk_space") + " " + T("change_dir_or_clean_disk"));
            else if (b == "product_is_running_tip") expected.push_back(ui::FormatLangText(T(b), {std::string("sleep")}));
            else expected.push_back(T(b));
        }
        EXPECT_EQ(BoxTexts(), expected);
        // Exactly one of the two pages may show: the download page after a start, the start page
        // after a stop.
        EXPECT_EQ(wnd_->IsDownloadPageShown(), c.starts);
        EXPECT_EQ(wnd_->IsStartPageShown(), !c.starts);
        EXPECT_EQ(rec.pop_clicks, c.pop_clicks);
        EXPECT_EQ(rec.covers, c.covers);
        if (c.starts) {
            // The folder picked in the box wins over the one shown at first. The stored path ends
            // in a slash whether or not the chosen text had one.
            const std::string chosen = c.browse.empty() ? dir : c.browse.front();
            EXPECT_EQ(mgr_->Run().InstallPath, chosen.back() == '/' ? chosen : chosen + "/");
            EXPECT_EQ(mgr_->Run().JoinExp, "1");
            EXPECT_TRUE(TrackReport::Instance().AgreedMark());
        }
        // Answer 2 means clean disk only in the disk box, hence the second condition. Each row
        // with a 2 among its answers expects at least one box, so front() has an element to read.
        if (std::find(c.answers.begin(), c.answers.end(), 2) != c.answers.end() && c.boxes.front() == disk) {
            EXPECT_EQ(rec.disk_tool_folders, std::vector<std::string>{dir});
        }
        CloseWindow();
        // The track report is a process-wide singleton that outlives the window; without the reset
        // the agreed mark of one row would still be set in the next.
        TrackReport::Instance().ResetForTest();
    }
}

// A filled value from the service overrides the local one, and an empty one leaves the local value
// in force: local 0 with service 1 accepts /opt/Tevnook, local 1 with service 0 refuses it.
// /srv/Tevnook passes with 0 because it is not a protected path.
TEST_F(OrbWndTest, ProtectedFoldersAreRefusedOnlyWhenTheProductSaysSo) {
    struct Case {
        const char* allow_local;
        const char* allow_server;
        const char* folder;
        bool accepted;
    };
    const Case cases[] = {
        {"0", "", "/opt/Tevnook", false}, {"0", "", "/usr/local/Tevnook", false}, {"1", "", "/opt/Tevnook", true},
        {"0", "1", "/opt/Tevnook", true}, {"1", "0", "/opt/Tevnook", false},  {"0", "", "/srv/Tevnook", true},
    };
    Open();
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.allow_local) + "/" + c.allow_server + " " + c.folder);
        // The settings change while the window is open, so the rule has to be read at each pick
        // and not once at creation.
        mgr_->Product().IsAllowInstallAdminPath = c.allow_local;
        mgr_->Product().Runtime.is_allow_install_admin_path = c.allow_server;
        boxes.clear();
        AnswerBoxes({1});  // even OK refuses
        // Read again for each row, since an earlier accepted row has already changed the field in
        // this shared window.
        const std::string before = Text("edit_install_dir");
        // The blanks around the path must be trimmed and a slash added: "  /srv/Tevnook " ends up
        // as "/srv/Tevnook/".
        rec.browse_answers = {std::string("  ") + c.folder + " "};
        // If the first click finds no usable button, the extended area is opened and the click
        // repeated; the comma expression yields the second click's result.
        ASSERT_TRUE(Click("btn_select_dir") || (wnd_->ShowExtendAera(1), Click("btn_select_dir")));
        EXPECT_EQ(boxes.size(), c.accepted ? 0u : 1u);
        EXPECT_EQ(Text("edit_install_dir"), c.accepted ? std::string(c.folder) + "/" : before);
        if (c.accepted) {
            EXPECT_EQ(mgr_->Run().InstallPath, std::string(c.folder) + "/");
        }
    }
}

TEST_F(OrbWndTest, AFolderThatCannotBeCreatedKeepsTheStoredOne) {
    Open();
    // Makes ensure_folder fail from here on. The stored path is emptied too, so a path written
    // before the failure would show up in the last check.
    folder_creatable = false;
    mgr_->Run().InstallPath = "";
    AnswerBoxes({});
    ASSERT_TRUE(ui::ToggleCheckBox(*wnd_, "cbx_agree"));
    ASSERT_TRUE(Click("btn_install"));
    EXPECT_EQ(BoxTexts(), std::vector<std::string>{T("errmsg_pathnoexist")});
    EXPECT_TRUE(wnd_->IsStartPageShown());
    EXPECT_EQ(mgr_->Run().InstallPath, "");
}

TEST_F(OrbWndTest, AgreementLinksOpenAndCloseTheLicenceArea) {
    Open();
    mgr_->Product().UserAgreementUrl = "";
    mgr_->Product().PrivacyAgreementUrl = "";
    mgr_->Product().Runtime.user_agreement_url = "";
    mgr_->Product().Runtime.privacy_agreement_url = "";
    struct Step {
        const char* button;
        int height;
        int mode;
    };
    // The steps build on each other. The height is 400 when closed, 440 with the settings and 536
    // with a licence text; mode 2 is the agreement and 3 the privacy text. The same link again
    // closes the area, while the other link switches the text and keeps it open.
    const Step steps[] = {{"btn_eula", 536, 2},     {"btn_eula", 400, 0},     {"btn_eula", 536, 2},
                          {"btn_privacy", 536, 3},  {"btn_privacy", 400, 0},  {"btn_settings", 440, 0},
                          {"btn_upIcon", 400, 0},   {"btn_downIcon", 440, 0}, {"btn_settings", 400, 0}};
    for (const Step& s : steps) {
        SCOPED_TRACE(s.button);
        ASSERT_TRUE(Click(s.button));
        EXPECT_EQ(wnd_->WndHeight(), s.height);
        EXPECT_EQ(wnd_->ExtMode(), s.mode);
    }
    // Open when the download starts, the area goes with the start page.
    ASSERT_TRUE(Click("btn_eula"));
    // Confirms that the area is open first, so that finding it hidden below proves a change.
    ASSERT_TRUE(Shown("lay_license"));
    wnd_->ShowDownloadPage();
    EXPECT_FALSE(Shown("lay_license"));
    EXPECT_EQ(wnd_->WndHeight(), 400);
}

TEST_F(OrbWndTest, ContactFieldEnablesTheReportButton) {
    Open();
    auto* btn = wnd_->m_pm.FindControl("btn_send_report");
    ASSERT_NE(btn, nullptr);
    EXPECT_FALSE(btn->IsEnabled());
    auto* contact = dynamic_cast<ui::CEditUI*>(wnd_->m_pm.FindControl("edit_contact"));
    ASSERT_NE(contact, nullptr);
    // Text of blanks or tabs alone counts as empty. From the second row on each text flips the
    // expected state, so a button that missed a change would fail.
    const std::pair<const char*, bool> cases[] = {{"   ", false}, {"a@b.c", true}, {"\t ", false}, {" x ", true}, {"", false}};
    wnd_->ShowFailurePage();
    for (auto [text, enabled] : cases) {
        SCOPED_TRACE(text);
        contact->SetUserText(text);
        EXPECT_EQ(btn->IsEnabled(), enabled);
    }
}

// Sends a report from the failure page under a controlled clock, then checks the ticket, the
// confirmation box and the way the window closes.
TEST_F(OrbWndTest, ErrorReportTicketAndConfirmation) {
    struct Case {
        const char* name;
        bool ok;
        // Added to the fixture's clock by the send_report service; the test does not really wait.
        std::uint64_t takes_ms;
        const char* installcode;
        bool confirmed;
        bool attached;
    };
    // A success after 2000 ms is confirmed with a box and one after 11000 ms is not; a failed
    // upload shows none either. The limit lies somewhere between the two times and is not pinned
    // down here.
    const Case cases[] = {
        {"quick upload", true, 2000, "3", true, true},
        {"upload of 11 s shows no box", true, 11000, "3", false, true},
        {"failed upload", false, 1000, "3", false, true},
        {"download failure: no installer log", true, 1000, "0", true, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        rec = Recorded{};
        boxes.clear();
        report_ok = c.ok;
        report_takes_ms = c.takes_ms;
        Open();
        AnswerBoxes({});
        TrackReport& track = TrackReport::Instance();
        // Set in each row, also in the one without attachment, so there the missing log follows
        // from install code 0 and not from a missing path.
        track.SetInstallerLogPath(tree_.Path("tmp/tevnook_install.log"));
        wnd_->ShowFailurePage();
        auto* contact = dynamic_cast<ui::CEditUI*>(wnd_->m_pm.FindControl("edit_contact"));
        auto* remark = dynamic_cast<ui::CEditUI*>(wnd_->m_pm.FindControl("edit_remark"));
        ASSERT_TRUE(contact && remark);
        contact->SetUserText("user@example.test");
        remark->SetUserText("it stopped");
        // CollectTaskReport reads the codes from the product's task.
        bool found = false;
        for (const DownloadTask& task : mgr_->Tasks())
            if (task.Kind == KindProduct)
                found = mgr_->UpdateTask(task.TaskId, [&](DownloadTask& e) {
                    e.DownCode = 17;
                    e.InstallCode = std::atoi(c.installcode);
                });
        ASSERT_TRUE(found);
        ASSERT_TRUE(Click("btn_send_report"));
        // Must stop the test on failure, because the first ticket is read by index right after.
        ASSERT_EQ(rec.tickets.size(), 1u);
        const ui::SupportTicket& t = rec.tickets[0];
        EXPECT_EQ(t.title, "ORB Install Failed");
        EXPECT_EQ(t.contact, "user@example.test");
        // The codes, then the failing step in words.
        EXPECT_EQ(t.description, std::string("download error_code=[ 17 ];install  error_code=[ ") + c.installcode +
                                     " ].\r\nthe download failed: " + ns_LUX::TaskResultMeaning(17) +
                                     " (code 17)\r\n\r\nit stopped\r\n\r\n");
        EXPECT_EQ(t.attachment, c.attached ? tree_.Path("tmp/tevnook_install.log") : "");
        EXPECT_EQ(t.product_id, track.GetTrackField("product_id"));
        EXPECT_EQ(BoxTexts().size(), c.confirmed ? 1u : 0u);
        if (c.confirmed) {
            EXPECT_EQ(BoxTexts()[0], T("reported_tip"));
        }
        // Sending the report hides the window and sets the close type at once; the closing itself
        // comes later through the message loop, which gets up to 3 s.
        EXPECT_EQ(CloseType(), "10");
        EXPECT_FALSE(wnd_->IsWindowVisible());
        ui::RunUntil([this] { return wnd_->IsClosing(); }, 3000);
        EXPECT_TRUE(wnd_->IsClosing());
        CloseWindow();
        TrackReport::Instance().ResetForTest();
    }
}

}  // namespace
}  // namespace orb::test
