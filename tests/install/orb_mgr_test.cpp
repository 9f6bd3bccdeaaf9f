// The orchestrator's task table against a recording engine: what the engine's notifications do
// to the table, what the window and the track report hear, and the download operations.
#include "install/orb_mgr.h"

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <tuple>

#include "install/offline_layout.h"
#include "platform/files.h"
#include "platform/process.h"
#include "telemetry/track_report.h"
#include "tests/install/fake_engine.h"
#include "tests/support/temp_tree.h"

namespace orb {
namespace {

// The fields are copied out of the task when the window is told, so a later change to the table
// does not alter what a test checks here.
struct Finished {
    std::int32_t id;
    std::int32_t result;
    DownState status;
    std::int32_t code;
};

// Keeps every call in order and takes no lock, because the tests call the engine's notifications
// on mgr_ directly and read the lists straight afterwards.
class RecordingWindow : public OrbNotifyHandler {
public:
    void OnFinished(const DownloadTask& t, std::int32_t result) override {
        finished.push_back({t.TaskId, result, t.DownStatus, t.DownCode});
    }
    void OnProgress(std::int64_t total, std::int64_t done, std::int32_t count, std::int32_t active) override {
        progress.emplace_back(total, done, count, active);
    }
    void OnInstall(const DownloadTask&, std::int32_t) override {}
    std::vector<Finished> finished;
    std::vector<std::tuple<std::int64_t, std::int64_t, std::int32_t, std::int32_t>> progress;
};

// Fills the fields that a start hands to the engine and a retry may clear. Md5List and HistoryMd5
// are both non-empty so that clearing them shows up in a comparison.
DownloadTask Task(std::int32_t id, TaskKind kind, bool force = true) {
    DownloadTask t;
    t.TaskId = id;
    t.Kind = kind;
    t.Force = force;
    t.Url = "http://dl.test/" + std::to_string(id);
    t.SaveFolder = "/save/";
    t.ServerVersion = "1.2";
    t.Md5List = "AB,CD";
    t.HistoryMd5 = "CD";
    return t;
}

class OrbMgrTest : public ::testing::Test {
protected:
    // The orchestrator takes ownership of the engine, so the raw pointer is saved before the move
    // and is valid only while mgr_ lives. The track report is one object for the whole process;
    // without the reset, remarks and counts from an earlier test would show up in the next.
    OrbMgrTest() {
        auto engine = std::make_unique<test::FakeEngine>();
        engine_ = engine.get();
        mgr_ = std::make_unique<OrbMgr>(std::move(engine));
        mgr_->SetNotifyHandler(&window_);
        TrackReport::Instance().ResetForTest();
    }
    test::TempTree tree_;
    RecordingWindow window_;
    test::FakeEngine* engine_ = nullptr;
    // Declared after window_, so it is destroyed first and the handler it was given outlives it.
    std::unique_ptr<OrbMgr> mgr_;
};

TEST_F(OrbMgrTest, RegistersWithTheEngine) { EXPECT_EQ(engine_->callback, mgr_.get()); }

TEST_F(OrbMgrTest, ProgressIsSummedOverTheTable) {
    mgr_->AppendTask(Task(1, KindProduct));
    mgr_->AppendTask(Task(2, KindDependent));
    // A size alone sends no progress to the window: after this call and the next one the list
    // holds a single entry.
    mgr_->OnFileSize(2, 300);
    mgr_->OnProgress(1, 50, 100, 7);
    ASSERT_EQ(window_.progress.size(), 1u);
    // The total is 100 from task 1 plus 300 from task 2, the bytes done are 50 plus 0, and the
    // table counts 2 tasks.
    EXPECT_EQ(window_.progress[0], std::make_tuple(std::int64_t(400), std::int64_t(50), 2, 1));
    EXPECT_EQ(mgr_->FindTask(1)->Speed, 7);
    // Progress of a task that is not in the table changes nothing and tells nobody.
    mgr_->OnProgress(99, 10, 10, 1);
    EXPECT_EQ(window_.progress.size(), 1u);
}

TEST_F(OrbMgrTest, FinishedDownloads) {
    int fork_calls = 0;
    // The first step may be null. The second counts its call and then returns true through the
    // comma expression.
    mgr_->SetPrerequisiteSteps({nullptr, [&](OrbMgr&) { return ++fork_calls, true; }});
    mgr_->AppendTask(Task(1, KindProduct));
    mgr_->AppendTask(Task(2, KindDependent));
    mgr_->OnFileName(1, "setup.bin");
    mgr_->OnStarted(1);
    EXPECT_EQ(mgr_->FindTask(1)->DownStatus, DownRunning);
    EXPECT_GT(mgr_->FindTask(1)->DownStart, 0);
    EXPECT_EQ(mgr_->FindTask(1)->PackagePath, "/save/setup.bin");
    mgr_->OnProgress(1, 60, 100, 1);
    // Task 2 gets a size but never any progress, which makes the sums after its finish depend on
    // what OnFinished does with the size.
    mgr_->OnFileSize(2, 40);
    mgr_->OnFinished(1);
    ASSERT_EQ(window_.finished.size(), 1u);
    EXPECT_EQ(window_.finished[0].result, 0);
    EXPECT_EQ(window_.finished[0].status, DownDone);
    DownloadTask t = *mgr_->FindTask(1);
    // The last progress said 60 of 100, so finishing itself must raise the downloaded bytes to the
    // full size.
    EXPECT_EQ(t.Downloaded, 100);
    EXPECT_GE(t.DownEnd, t.DownStart);
    EXPECT_EQ(t.PackageVersion, "") << "a package without a version record";
    EXPECT_EQ(std::get<1>(window_.progress.back()), 100);
    // The second prerequisite step waits for the whole table: no call after task 1 ends, exactly
    // one after task 2.
    EXPECT_EQ(fork_calls, 0) << "task 2 still outstanding";
    mgr_->OnFinished(2);
    // 100 bytes of task 1 plus 40 of task 2 give 140 for both sums, although task 2 never reported
    // a byte on its own.
    EXPECT_EQ(window_.progress.back(), std::make_tuple(std::int64_t(140), std::int64_t(140), 2, 2));
    EXPECT_EQ(fork_calls, 1);
}

// What the window hears depends on kind and force. A dependent that is not forced is reported with
// result 0 so that it does not count as a failure, while its status and code still say what
// happened; the other two pass the engine's 14 on. Only the optional dependent leaves its code in
// the track report's record at this point.
TEST_F(OrbMgrTest, FailedDownloads) {
    struct Case {
        const char* what;
        TaskKind kind;
        bool force;
        std::int32_t reported;
        bool dependent_code;
    } cases[] = {
        {"optional dependent", KindDependent, false, 0, true},
        {"forced dependent", KindDependent, true, 14, false},
        {"product", KindProduct, true, 14, false},
    };
    std::int32_t id = 10;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // The window and the table are shared by the cases. The list is emptied here, and the ids
        // 11, 12 and 13 give each case an entry of its own.
        window_.finished.clear();
        mgr_->AppendTask(Task(++id, c.kind, c.force));
        mgr_->OnFailed(id, 14);
        ASSERT_EQ(window_.finished.size(), 1u);
        EXPECT_EQ(window_.finished[0].result, c.reported);
        EXPECT_EQ(window_.finished[0].status, DownFailed);
        EXPECT_EQ(window_.finished[0].code, 14);
        auto records = TrackReport::Instance().Dependents();
        // The count is tested first because indexing the map with an absent id would insert an
        // empty record.
        EXPECT_EQ(records.count(id) == 1 && records[id].download_code == 14, c.dependent_code);
    }
}

TEST_F(OrbMgrTest, StartDownTaskByKind) {
    mgr_->AppendTask(Task(DotNetTaskId, KindDotNet));
    mgr_->AppendTask(Task(1234, KindProduct));
    mgr_->AppendTask(Task(501, KindDependent));
    mgr_->AppendTask(Task(502, KindDependent));
    EXPECT_EQ(mgr_->Run().Status, "0");
    // Of the four tasks only the two dependents are handed over, in the order in which they were
    // appended.
    mgr_->StartDownTask(KindDependent);
    ASSERT_EQ(engine_->added.size(), 2u);
    EXPECT_EQ(engine_->added[0].task_id, 501);
    EXPECT_EQ(engine_->added[1].task_id, 502);
    const test::AddedTask& a = engine_->added[0];
    EXPECT_EQ(a.url, "http://dl.test/501");
    EXPECT_EQ(a.folder, "/save/");
    // The engine is given no file name; the table learns the name later through OnFileName.
    EXPECT_EQ(a.file_name, "");
    EXPECT_EQ(a.version, "1.2");
    EXPECT_EQ(a.md5_list, "AB,CD");
    // Task() sets Force to true, yet the engine receives false, so this flag is not a copy of the
    // task's own.
    EXPECT_FALSE(a.force);
    EXPECT_EQ(mgr_->Run().Status, "1");
    EXPECT_EQ(TrackReport::Instance().CdnUrls().count("http://dl.test/501"), 1u);

    // No task of the kind: nothing handed over, Status still "1".
    OrbMgr empty(std::make_unique<test::FakeEngine>());
    empty.StartDownTask(KindDotNet);
    EXPECT_EQ(empty.Run().Status, "1");
    // No engine: nothing happens at all.
    OrbMgr none(nullptr);
    none.AppendTask(Task(1, KindProduct));
    none.StartDownTask(KindProduct);
    none.RetryDownTask(1);
    EXPECT_EQ(none.Run().Status, "0");
}

// A retry keeps the downloaded package only if its digest was matched and the file is still on
// disk. If either is missing, the entry is reset and handed to the engine again. In every case the
// install state goes back to InstallNone, so the install can be tried once more.
TEST_F(OrbMgrTest, RetryDownTask) {
    tree_.Write("save/setup.bin", "payload");
    struct Case {
        const char* what;
        bool verified;
        bool file_there;
        bool downloads_again;
    } cases[] = {
        {"verified and present", true, true, false},
        {"verified, file gone", true, false, true},
        {"not verified", false, true, true},
    };
    std::int32_t id = 100;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ++id;
        DownloadTask t = Task(id, KindProduct);
        // A real folder is needed because the presence of the package is looked up on disk.
        // setup.bin was written above, gone.bin never was.
        t.SaveFolder = tree_.Path("save/");
        mgr_->AppendTask(t);
        mgr_->OnFileName(id, c.file_there ? "setup.bin" : "gone.bin");
        mgr_->OnStarted(id);
        mgr_->OnProgress(id, 7, 7, 1);
        if (c.verified) mgr_->OnMd5Matched(id);
        mgr_->OnFinished(id);
        // Puts the entry into the state of a failed install, with a non-zero code, so that the
        // checks below can tell a reset from a value that was never set.
        mgr_->UpdateTask(id, [](DownloadTask& e) {
            e.InstallStatus = InstallFailed;
            e.InstallCode = 3;
        });
        // Both counters stand at 1 before the retry and must still be 1 after it, even when the
        // rest of the entry is reset; otherwise the number of tries could not be followed across
        // retries.
        mgr_->CountDownAttempt(id);
        mgr_->CountInstallAttempt(id);
        // Drops earlier hand-overs, so that whatever is in the list afterwards came from the
        // retry.
        engine_->added.clear();

        mgr_->RetryDownTask(id);
        DownloadTask after = *mgr_->FindTask(id);
        EXPECT_EQ(after.InstallStatus, InstallNone);
        EXPECT_EQ(after.DownAttempts, 1);
        EXPECT_EQ(after.InstallAttempts, 1);
        if (c.downloads_again) {
            ASSERT_EQ(engine_->added.size(), 1u);
            EXPECT_EQ(engine_->added[0].md5_list, "") << "a new download is not checked against a digest";
            EXPECT_EQ(after.DownStatus, DownNone);
            EXPECT_EQ(after.Size, 0);
            EXPECT_EQ(after.InstallCode, 0);
            EXPECT_EQ(after.HistoryMd5, "");
            // The case with the missing file was verified before, so the retry has to take the id
            // out of the verified set. If it stayed, the next retry could accept the new file on
            // the strength of the old match.
            EXPECT_FALSE(mgr_->IsMd5Verified(id));
        } else {
            EXPECT_TRUE(engine_->added.empty());
            EXPECT_EQ(after.DownStatus, DownDone);
            EXPECT_EQ(after.Md5List, "AB,CD");
            EXPECT_TRUE(mgr_->IsMd5Verified(id));
        }
    }
}

TEST_F(OrbMgrTest, StopAndDestroy) {
    mgr_->AppendTask(Task(3, KindDotNet));
    mgr_->AppendTask(Task(1, KindProduct));
    mgr_->StopDownTasks();
    // Stopping passes every id of the table to the engine in table order, whatever the kind and
    // even though neither task was started.
    EXPECT_EQ(engine_->removed, (std::vector<int>{3, 1}));
    engine_->removed.clear();
}

TEST_F(OrbMgrTest, RemarksAndFieldsFromTheEngine) {
    mgr_->AppendTask(Task(7, KindProduct));
    mgr_->OnFileMd5(7, "0A1B");
    mgr_->OnMd5Matched(7);
    mgr_->OnFileOpFailed(7, 3, 28);
    mgr_->OnPkgInfoFailed(7, 2);
    mgr_->OnDnsCacheCleared(7, -5);
    mgr_->OnRetry(7, 4);
    mgr_->OnServerIp(7, "127.0.0.2");
    mgr_->OnServerIp(99, "127.0.0.2");  // any id counts
    mgr_->OnMd5Matched(99);             // not in the table: remark only
    TrackReport& track = TrackReport::Instance();
    EXPECT_EQ(track.GetTrackField("downpackagemd5"), "0A1B");
    EXPECT_EQ(track.GetTrackField("retrytips"), "4");
    EXPECT_EQ(track.CdnIps().at("127.0.0.2"), 2u);
    // Remarks keep the order of the calls, and each is a small JSON object with the task id in its
    // key. The retry count and the server address leave no remark: the first becomes a track
    // field, the second raises a counter per address, which is 2 here because two ids reported it.
    EXPECT_EQ(track.Remarks(),
              (std::vector<std::string>{"{\"filemd5_7\":\"0A1B\"}", "{\"matchmd5_7\":1}",
                                        "{\"pkg_opt_failed_7\":\"3-28\"}", "{\"get_pkg_info_failed_7\":2}",
                                        "{\"clear_dns_cache_7\":-5}", "{\"matchmd5_99\":1}"}));
    EXPECT_TRUE(mgr_->IsMd5Verified(7));
    EXPECT_TRUE(mgr_->IsMd5Verified(99)) << "the verified set holds every id the engine matched";
}

TEST_F(OrbMgrTest, Questions) {
    struct Case {
        std::string local, server;
        bool expected;
    } cases[] = {{"1", "0", false}, {"1", "", true}, {"0", "1", true}, {"", "", false}};
    // The server's value wins whenever it is not empty, so local 1 with server 0 gives false. The
    // local value counts only when the server sent nothing, and two empty values mean false.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.local + "/" + c.server);
        mgr_->Product().NotSupportWin32 = c.local;
        mgr_->Product().Runtime.not_support_win32 = c.server;
        EXPECT_EQ(mgr_->IsNotSupportX86(), c.expected);
    }
    mgr_->Product().ProductName = "Local name";
    EXPECT_EQ(mgr_->GetDisplayName(), "Local name");
    mgr_->Product().Runtime.name = "Server name";
    EXPECT_EQ(mgr_->GetDisplayName(), "Server name");

    mgr_->Run().SelectLang = "English";
    // An empty choice is ignored and the language selected before stays.
    mgr_->SetSelectLang("");
    EXPECT_EQ(mgr_->Run().SelectLang, "English");
    mgr_->SetSelectLang("Français");
    EXPECT_EQ(mgr_->Run().SelectLang, "Français");

}

// The offer needs both a dependent marked for the fork and a run that is not itself the fork. The
// second case keeps the mark but sets ForkMode, and the third does the reverse.
TEST_F(OrbMgrTest, ExtInstallOffer) {
    // Fixed answers replace the questions to the machine, so the result does not depend on where
    // the test runs: not 64-bit, 1 TiB free, no fixed drives, and no companion installed.
    MachineQueries q;
    q.is_64bit = [] { return false; };
    q.free_bytes = [](const std::string&) { return std::uint64_t(1) << 40; };
    q.fixed_drives = [] { return std::vector<std::string>(); };
    q.make_folder = [](const std::string&) { return true; };
    q.package_size = [](const std::string&) { return std::int64_t(0); };
    q.companion_installed = [] { return false; };
    struct Case {
        bool fork_mode;
        std::string fork_install;
        bool offered;
    } cases[] = {{false, "1", true}, {true, "1", false}, {false, "0", false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.fork_install + (c.fork_mode ? " fork" : " normal"));
        OrbMgr mgr(std::make_unique<test::FakeEngine>(), q);
        mgr.Startup().ForkMode = c.fork_mode;
        mgr.Product().ProductID = "1234";
        DependentItem d;
        d.ProductID = "10819";
        d.Url_Down = "http://dl.test/tev";
        d.ForkInstall = c.fork_install;
        mgr.Product().dependents = {d};
        mgr.BuildProductAndDepentTask();
        EXPECT_EQ(mgr.HasExtInstall(), c.offered);
    }
}

// Offline (a layout, or an install from one) the dependents a fork instance would install are
// tasks of the run itself: the fork would ask the network.
TEST_F(OrbMgrTest, OfflineRunsTakeTheForkDependentsThemselves) {
    MachineQueries q;
    q.is_64bit = [] { return false; };
    q.free_bytes = [](const std::string&) { return std::uint64_t(1) << 40; };
    q.fixed_drives = [] { return std::vector<std::string>(); };
    q.make_folder = [](const std::string&) { return true; };
    q.package_size = [](const std::string&) { return std::int64_t(0); };
    q.companion_installed = [] { return false; };
    std::string error;
    ASSERT_TRUE(StartLayout(tree_.Path("layout"), error)) << error;
    OrbMgr mgr(std::make_unique<test::FakeEngine>(), q);
    mgr.Product().ProductID = "1234";
    DependentItem d;
    d.ProductID = "10819";
    d.Url_Down = "http://dl.test/tev";
    d.ForkInstall = "1";
    mgr.Product().dependents = {d};
    mgr.BuildProductAndDepentTask();
    // The table was built while the layout was active, and that is what the checks look at.
    // Resetting before them keeps the process-wide mode from leaking into other tests even if a
    // check fails.
    ResetOfflineMode();
    EXPECT_FALSE(mgr.HasExtInstall());
    EXPECT_TRUE(mgr.FindTask(10819)) << "the fork's dependent is no task of the layout";
    EXPECT_FALSE(mgr.ForkInstallDependents());
}

TEST_F(OrbMgrTest, ProcessRunningFromPath) {
    char buffer[4096];
    // readlink writes no terminating zero, so the string is built from the returned length.
    const ssize_t n = readlink("/proc/self/exe", buffer, sizeof buffer - 1);
    ASSERT_GT(n, 0);
    const std::string self(buffer, static_cast<std::size_t>(n));
    // The test runner may run other tests of this very executable at the same time; the own
    // process is only checked when no other process shares its path.
    bool shared = false;
    for (int pid : platform::ListProcessIds())
        if (pid != getpid() && platform::ProcessExePath(pid) == self) shared = true;
    if (!shared) {
        EXPECT_FALSE(mgr_->IsProcessRunning(self)) << "the installer's own process never counts";
    }

    // A copy of sleep started from a path of ours runs under exactly that path.
    std::string copy = tree_.Path("bin/orb-sleep-copy");
    {
        // The copy gets a path nobody else uses; /bin/sleep itself might be running for other
        // reasons.
        auto bytes = platform::ReadFile("/bin/sleep");
        ASSERT_TRUE(bytes.has_value());
        tree_.Write("bin/orb-sleep-copy", *bytes);
        ASSERT_EQ(chmod(copy.c_str(), 0755), 0);
    }
    pid_t child = fork();
    if (child == 0) {
        execl(copy.c_str(), copy.c_str(), "30", static_cast<char*>(nullptr));
        // If exec fails, the child must leave at once. Returning would run the rest of the tests a
        // second time in the child.
        _exit(127);
    }
    ASSERT_GT(child, 0);
    bool seen = false;
    // Until the child has exec'd it still runs the test binary; a loaded machine may take a while.
    for (int i = 0; i < 500 && !seen; ++i) {
        // Up to 500 looks with 20 ms between them give about 10 seconds, well inside the 30
        // seconds the child sleeps.
        seen = mgr_->IsProcessRunning(copy);
        if (!seen) usleep(20000);
    }
    EXPECT_TRUE(seen);
    EXPECT_FALSE(mgr_->IsProcessRunning(tree_.Path("bin/ORB-SLEEP-COPY"))) << "letter case matters";
    // Only non-fatal checks stand between the successful fork and this line, so the child is ended
    // even when one of them fails. waitpid then collects it, so no zombie is left.
    kill(child, SIGKILL);
    waitpid(child, nullptr, 0);
}

}  // namespace
}  // namespace orb
