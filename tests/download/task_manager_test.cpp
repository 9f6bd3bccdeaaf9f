/*
 * Runs the download manager against a local range server and checks the events it reports, the
 * files it leaves and how it takes replacing, pausing, removing and destruction. AddTask returns
 * at once and results arrive later as callbacks, which RecordingCallback stores as text lines
 * under a mutex; a test first waits for a line, then compares order, files or requests. The
 * fixture owns the temporary tree, the recorder and the engine, and the engine holds a pointer to
 * the recorder. One test takes delivery through a fake window poster instead, which collects the
 * records in globals.
 */
#include "download/task_manager.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "download/md5.h"
#include "download/resume_file.h"
#include "tests/download/engine_fixture.h"
#include "tests/download/http_fixture.h"
#include "tests/download/range_server.h"
#include "tests/support/temp_tree.h"

namespace {

using orb::test::RangeServer;

// Every callback as a line "Name(task,args)", in arrival order.
class RecordingCallback : public ns_LUX::IDownloaderManagerCallBack {
public:
    void OnFileName(int id, const std::string& name) override { Add("FileName", id, name); }
    void OnFileSize(int id, std::int64_t size) override { Add("FileSize", id, std::to_string(size)); }
    // Progress goes to its own list as pairs of downloaded and total bytes, so Lines() and Size()
    // do not include it.
    void OnProgress(int, std::int64_t downloaded, std::int64_t total, int) override {
        std::lock_guard<std::mutex> lock(mutex_);
        progress_.push_back({downloaded, total});
        cv_.notify_all();
    }
    void OnFinished(int id) override { Add("Finished", id); }
    void OnFailed(int id, int result) override { Add("Failed", id, std::to_string(result)); }
    // Only kind 1 leaves a line, and without its numbers, so WaitFor("Written(3)") matches the
    // first such report of task 3 whatever range it came from.
    void OnRangeInfo(int id, int, int kind, std::int64_t) override {
        if (kind == 1) Add("Written", id);
    }
    void OnStarted(int id) override { Add("Started", id); }
    void OnServerIp(int id, std::string ip) override { Add("ServerIp", id, ip); }
    void OnRetry(int id, int attempt) override { Add("Retry", id, std::to_string(attempt)); }
    void OnRetryResult(int id, int attempt, int result) override {
        Add("RetryResult", id, std::to_string(attempt) + "," + std::to_string(result));
    }
    void OnFileMd5(int id, std::string digest) override { Add("FileMd5", id, digest); }
    void OnMd5Matched(int id) override { Add("Md5Matched", id); }
    void OnFileOpFailed(int id, int kind, int error) override {
        Add("FileOpFailed", id, std::to_string(kind) + "," + std::to_string(error));
    }
    void OnPkgInfoFailed(int id, int reason) override { Add("PkgInfoFailed", id, std::to_string(reason)); }
    void OnDnsCacheCleared(int id, int) override { Add("DnsCacheCleared", id); }
    void OnDnsQueried(int id, std::string host, std::string list) override { Add("DnsQueried", id, host + "|" + list); }
    void OnPrepare(int id) override { Add("Prepare", id); }

    // Waits until the line has arrived (counting from the start); false on timeout.
    bool WaitFor(const std::string& line, int timeout_ms = 30000, int times = 1) {
        std::unique_lock<std::mutex> lock(mutex_);
        // The predicate is tested before the first wait and again after each notify, over the
        // whole history, so a line that came before the call counts too. Lines are never cleared:
        // to see a second equal line, pass times = 2.
        return cv_.wait_for(lock, std::chrono::milliseconds(timeout_ms),
                            [&] { return std::count(lines_.begin(), lines_.end(), line) >= times; });
    }
    std::vector<std::string> Lines() {
        // The copy made under the lock lets a test iterate while further callbacks arrive.
        std::lock_guard<std::mutex> lock(mutex_);
        return lines_;
    }
    // Lines of these names only.
    std::vector<std::string> Only(const std::vector<std::string>& names) {
        std::vector<std::string> out;
        // The "(" makes the name match whole: "Retry(" is no prefix of "RetryResult(4,0,0)". The
        // result keeps arrival order, whatever the order of the names.
        for (const std::string& l : Lines())
            for (const std::string& n : names)
                if (l.rfind(n + "(", 0) == 0) out.push_back(l);
        return out;
    }
    std::size_t Size() { return Lines().size(); }
    std::vector<std::pair<std::int64_t, std::int64_t>> Progress() {
        std::lock_guard<std::mutex> lock(mutex_);
        return progress_;
    }

private:
    // Gives "Started(4)" without arguments and "RetryResult(4,0,0)" for the arguments "0,0". An
    // empty argument also drops its comma, so an empty file name would read "FileName(4)".
    void Add(const char* name, int id, const std::string& args = "") {
        std::lock_guard<std::mutex> lock(mutex_);
        lines_.push_back(std::string(name) + "(" + std::to_string(id) + (args.empty() ? "" : "," + args) + ")");
        cv_.notify_all();
    }
    std::mutex mutex_;
    std::condition_variable cv_;
    std::vector<std::string> lines_;
    std::vector<std::pair<std::int64_t, std::int64_t>> progress_;
};

class TaskManagerTest : public ::testing::Test {
protected:
    // The pauses are shortened before the engine exists, so it works with them from its start. The
    // .keep file makes sure that the dl folder is there.
    void SetUp() override {
        orb::test::UseShortEnginePauses();
        tree.Write("dl/.keep", "");
        engine = std::make_unique<ns_LUX::DownloaderManager>();
        engine->SetCallBack(&callback);
    }
    // The engine goes first, so that its tasks still stop with the short pauses. A test may have
    // destroyed it already; the reset then does nothing.
    void TearDown() override {
        engine.reset();
        orb::test::UseProductEnginePauses();
    }
    std::string folder() const { return tree.Path("dl/"); }
    // Waits until the command thread has carried out everything queued so far.
    void Drain() {
        // Polls for at most 200 x 20 ms = 4 s and returns either way. Reaching the limit is not
        // reported here.
        for (int i = 0; i < 200 && engine->PendingCommands() > 0; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }

    // Members are destroyed in reverse order: the engine goes before the recorder it calls and the
    // tree it writes to. Keep the engine last.
    orb::test::TempTree tree;
    RecordingCallback callback;
    std::unique_ptr<ns_LUX::DownloaderManager> engine;
};

TEST_F(TaskManagerTest, AddTaskRejectsOnlyANullUrlWithABadId) {
    orb::test::LogCapture log;
    // A null url with id 0 is refused within the call: -1 comes back and the log line is already
    // there to be read.
    EXPECT_EQ(engine->AddTask(nullptr, "/x/", nullptr, 0, nullptr, nullptr, false), -1);
    EXPECT_NE(log.Text().find("add task failed, operator=[1], url=[0], pid=[0]."), std::string::npos) << log.Text();

    // The same null url with id 5 is accepted, and the problem comes back as result 19 after the
    // Prepare event.
    EXPECT_EQ(engine->AddTask(nullptr, folder().c_str(), nullptr, 5, nullptr, nullptr, false), 5);
    ASSERT_TRUE(callback.WaitFor("Failed(5,19)"));
    EXPECT_EQ(callback.Lines(), (std::vector<std::string>{"Prepare(5)", "Failed(5,19)"}));
}

TEST_F(TaskManagerTest, ProblemsOfAnAddedTaskComeBackAsResults) {
    struct Case {
        const char* name;
        const char* url;
        const char* folder;
        int id;
        const char* line;
    };
    // Each row has its own id, so the line waited for cannot stem from an earlier row. Id 0
    // together with a url is accepted and ends with result 18, unlike id 0 with a null url, which
    // AddTask refuses.
    const std::vector<Case> cases = {
        {"empty folder", "http://127.0.0.1:1/x.bin", "", 11, "Failed(11,17)"},
        {"id zero with a url", "http://127.0.0.1:1/x.bin", "/tmp/", 0, "Failed(0,18)"},
        {"empty url", "", "/tmp/", 12, "Failed(12,19)"},
        {"url without a path", "http://127.0.0.1:1", "/tmp/", 13, "Failed(13,20)"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(engine->AddTask(c.url, c.folder, "", c.id, "", "", false), c.id) << c.name;
        EXPECT_TRUE(callback.WaitFor(c.line, 10000)) << c.name;
    }
}

TEST_F(TaskManagerTest, DownloadsAndReportsInCallbackOrder) {
    // 2 MiB + 11 = 2097163 bytes, an odd size that does not divide evenly into ranges.
    RangeServer server(orb::test::PatternBytes(2 * 1024 * 1024 + 11, 21));
    const std::string md5 = ns_LUX::MD5::Of(server.body().data(), server.body().size());
    // The task gets its digest in lower case and must still match, while the FileMd5 event is
    // expected in the spelling of MD5::Of. The cast to unsigned char is needed because tolower is
    // undefined for negative values.
    std::string lower = md5;
    for (char& ch : lower) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    ASSERT_EQ(engine->AddTask(server.Url().c_str(), folder().c_str(), "", 4, "", lower.c_str(), false), 4);
    ASSERT_TRUE(callback.WaitFor("Finished(4)"));
    // Events left out of this list, such as ServerIp and Written, are not tied to a position.
    // Attempts count from zero: Retry(4,0) opens the first one and RetryResult(4,0,0) ends it with
    // result 0.
    EXPECT_EQ(callback.Only({"Prepare", "Started", "Retry", "FileName", "FileSize", "FileMd5", "Md5Matched", "RetryResult",
                             "Finished"}),
              (std::vector<std::string>{"Prepare(4)", "Started(4)", "Retry(4,0)", "FileName(4,package.bin)",
                                        "FileSize(4," + std::to_string(server.body().size()) + ")",
                                        "FileMd5(4," + md5 + ")", "Md5Matched(4)", "RetryResult(4,0,0)", "Finished(4)"}));
    EXPECT_TRUE(orb::test::ReadAll(folder() + "package.bin") == server.body());
    // The path is still reported after the end, although the download has taken its final name by
    // then.
    EXPECT_EQ(engine->GetCurrentResumeFile(), folder() + "package.bin.~P2S");
    for (const auto& [done, total] : callback.Progress()) {
        EXPECT_EQ(total, static_cast<std::int64_t>(server.body().size()));
        EXPECT_GE(done, 0);
        EXPECT_LE(done, total);
    }
    const auto ip = callback.Only({"ServerIp"});
    ASSERT_FALSE(ip.empty());
    EXPECT_EQ(ip.front(), "ServerIp(4,127.0.0.1)");
}

TEST_F(TaskManagerTest, WithoutAFolderTheTaskLandsInThePrivateTemporaryFolder) {
    RangeServer server(orb::test::PatternBytes(4000, 22));
    // A null folder selects the temporary folder, whereas an empty one fails with result 17.
    ASSERT_EQ(engine->AddTask(server.Url().c_str(), nullptr, nullptr, 6, nullptr, nullptr, false), 6);
    ASSERT_TRUE(callback.WaitFor("Finished(6)"));
    const std::string resume = engine->GetCurrentResumeFile();
    EXPECT_EQ(resume.rfind(tree.root(), 0), 0u) << resume;
    // Cutting the 5 characters of ".~P2S" from the resume path gives the name of the finished
    // file.
    EXPECT_TRUE(orb::test::ReadAll(resume.substr(0, resume.size() - 5)) == server.body());
}

TEST_F(TaskManagerTest, AddingAnIdAgainStopsAndReplacesTheOldTask) {
    RangeServer slow(orb::test::PatternBytes(4 * 1024 * 1024, 23));
    // The limit keeps the 4 MiB download under way until the second AddTask arrives; waiting for
    // Written(3) proves that it has begun.
    slow.SetRate(512 * 1024);
    RangeServer fast(orb::test::PatternBytes(300000, 24));
    ASSERT_EQ(engine->AddTask(slow.Url().c_str(), folder().c_str(), "old.bin", 3, "", "", false), 3);
    ASSERT_TRUE(callback.WaitFor("Written(3)"));
    ASSERT_EQ(engine->AddTask(fast.Url().c_str(), folder().c_str(), "new.bin", 3, "", "", false), 3);
    ASSERT_TRUE(callback.WaitFor("Finished(3)"));
    // Both tasks report under id 3, so only the order tells them apart: the old one ends with 13,
    // the result of a stopped task, before the new one finishes.
    const auto ends = callback.Only({"Failed", "Finished"});
    EXPECT_EQ(ends, (std::vector<std::string>{"Failed(3,13)", "Finished(3)"}));
    EXPECT_EQ(engine->GetTaskCount(), 1);
    EXPECT_TRUE(orb::test::ReadAll(folder() + "new.bin") == fast.body());
    EXPECT_FALSE(orb::platform::IsRegularFileNoFollow(folder() + "old.bin"));
}

TEST_F(TaskManagerTest, CommandsForUnknownTasksChangeNothing) {
    RangeServer server(orb::test::PatternBytes(1000, 25));
    ASSERT_EQ(engine->AddTask(server.Url().c_str(), folder().c_str(), "", 8, "", "", false), 8);
    ASSERT_TRUE(callback.WaitFor("Finished(8)"));
    // Taken after Finished(8), the last event expected of this task, so that a later difference
    // can only come from the commands below.
    const std::size_t seen = callback.Size();
    // For an unknown id these three calls still return true, so true does not mean that the task
    // exists. RemoveTaskIfExists does tell, and returns false.
    EXPECT_TRUE(engine->RemoveTask(99));
    EXPECT_TRUE(engine->PauseTask(98));
    EXPECT_TRUE(engine->ResumeTask(97));
    EXPECT_FALSE(engine->RemoveTaskIfExists(96));
    // Commands are carried out on another thread; without this wait the size would be compared
    // before they had a chance to report anything.
    Drain();
    EXPECT_EQ(callback.Size(), seen);
    EXPECT_EQ(engine->GetTaskCount(), 1);
    ns_LUX::TaskInfo info;
    EXPECT_FALSE(engine->QueryTaskInfo(99, &info));
    EXPECT_FALSE(engine->QueryTaskInfo(8, nullptr));
    // A finished task stays in the count and can be queried until it is removed.
    ASSERT_TRUE(engine->QueryTaskInfo(8, &info));
    EXPECT_EQ(info.taskId, 8);
    EXPECT_EQ(info.total, 1000);
    EXPECT_EQ(info.downloaded, 1000);
    EXPECT_EQ(info.url, server.Url());
    EXPECT_EQ(info.saveFolder, folder());

    // Here -1 stands for every task: the count drops from 1 to 0, and RemoveAllTasks then returns
    // false because nothing is left.
    EXPECT_TRUE(engine->RemoveTaskIfExists(-1));
    Drain();
    EXPECT_EQ(engine->GetTaskCount(), 0);
    EXPECT_EQ(engine->GetCurrentResumeFile(), "");
    EXPECT_FALSE(engine->RemoveAllTasks());
}

TEST_F(TaskManagerTest, APausedTaskIsSilentUntilResumedAndThenContinues) {
    const std::size_t size = 6 * 1024 * 1024;
    RangeServer server(orb::test::PatternBytes(size, 26));
    server.SetRate(512 * 1024);
    const std::string md5 = ns_LUX::MD5::Of(server.body().data(), server.body().size());
    ASSERT_EQ(engine->AddTask(server.Url().c_str(), folder().c_str(), "", 9, "", md5.c_str(), false), 9);
    // Pause once a saved trailer claims a good part of the file.
    const std::string resume = folder() + "package.bin.~P2S";
    std::int64_t claimed = 0;
    // Polls for at most 400 x 25 ms = 10 s. A trailer that cannot be read yet is skipped, and each
    // readable one is summed afresh, since its records hold totals and not increases.
    for (int i = 0; i < 400 && claimed < 1024 * 1024; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(25));
        int count = 0;
        std::vector<ns_LUX::RangeRecord> now;
        if (!ns_LUX::ReadTrailer(resume, count, now)) continue;
        claimed = 0;
        for (const auto& r : now) claimed += r.downloaded;
    }
    ASSERT_GE(claimed, 1024 * 1024);
    EXPECT_TRUE(engine->PauseTask(9));
    Drain();
    // Measured after Drain, so lines caused by the pause itself are already counted.
    const std::size_t seen = callback.Size();
    std::this_thread::sleep_for(std::chrono::milliseconds(400));
    EXPECT_EQ(callback.Size(), seen);
    ns_LUX::TaskInfo info;
    EXPECT_TRUE(engine->QueryTaskInfo(9, &info));

    // The trailer saved by the pause is what a resume starts from.
    int count = 0;
    std::vector<ns_LUX::RangeRecord> records;
    ASSERT_TRUE(ns_LUX::ReadTrailer(resume, count, records));
    // Index of the first request made after the resume; the loop below looks at requests from here
    // on.
    const std::size_t asked_before = server.Requests().size();
    server.SetRate(0);
    EXPECT_TRUE(engine->ResumeTask(9));
    ASSERT_TRUE(callback.WaitFor("Finished(9)"));
    EXPECT_TRUE(orb::test::ReadAll(folder() + "package.bin") == server.body());
    EXPECT_EQ(callback.Only({"Started"}).size(), 2u);
    // No force on resume: nothing the trailer counted as written is fetched again.
    const auto requests = server.Requests();
    for (std::size_t i = asked_before; i < requests.size(); ++i) {
        const auto& q = requests[i];
        // Requests with no end and the one for bytes 0 to 1 are left out of the check.
        if (q.to < 0 || (q.from == 0 && q.to == 1)) continue;
        // The end of a request is inclusive, that of a written span is not. A record with start 0
        // and 1000 bytes covers 0 to 999: a request from 1000 passes, one from 999 counts as a
        // refetch.
        for (const auto& r : records)
            EXPECT_FALSE(q.from < r.start + r.downloaded && q.to >= r.start) << q.range << " refetches written bytes";
    }
}

// Window delivery: the window receives the record with its ownership.
std::mutex g_posted_lock;
std::vector<ns_LUX::TaskNotify*> g_posted;
bool g_accept = true;
// Returning true takes ownership of the record, so whatever lands in g_posted must be released
// with FreeTaskNotify. Calls come from the engine's side while the test reads the list, hence the
// lock.
bool FakePoster(std::uint32_t window, unsigned message, int, ns_LUX::TaskNotify* record) {
    if (window != 0x2A || message != 0x8123 || !g_accept) return false;
    std::lock_guard<std::mutex> lock(g_posted_lock);
    g_posted.push_back(record);
    return true;
}

TEST_F(TaskManagerTest, WindowDeliveryHandsTheRecordToTheWindow) {
    ns_LUX::SetNotifyWindowPoster(&FakePoster);
    engine->SetNotifyWindow(0x2A, 0x8123);
    RangeServer server(orb::test::PatternBytes(5000, 27));
    ASSERT_EQ(engine->AddTask(server.Url().c_str(), folder().c_str(), "", 2, "", "", false), 2);
    std::vector<ns_LUX::TaskNotify*> posted;
    // Waits up to 500 x 20 ms = 10 s for a Finished record at the end. Only pointers are copied;
    // the records stay valid because the test frees them after its last look.
    for (int i = 0; i < 500; ++i) {
        {
            std::lock_guard<std::mutex> lock(g_posted_lock);
            posted = g_posted;
        }
        if (!posted.empty() && posted.back()->type == ns_LUX::NotifyFinished) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    ASSERT_FALSE(posted.empty());
    EXPECT_EQ(posted.front()->type, ns_LUX::NotifyPrepare);
    EXPECT_EQ(posted.back()->type, ns_LUX::NotifyFinished);
    EXPECT_EQ(posted.back()->value, 0);
    bool saw_ip = false;
    for (ns_LUX::TaskNotify* r : posted) {
        EXPECT_EQ(r->taskId, 2);
        if (r->type == ns_LUX::NotifyServerIp) {
            saw_ip = true;
            EXPECT_STREQ(reinterpret_cast<const char*>(r->value), "127.0.0.1");  // still valid: the window owns it
        }
    }
    EXPECT_TRUE(saw_ip);
    // The recorder was registered in SetUp, yet it gets nothing while a window is set.
    EXPECT_TRUE(callback.Lines().empty());
    // Frees each record once, then empties the global list, so that no freed pointer stays in it
    // and the later empty check sees new records only.
    for (ns_LUX::TaskNotify* r : posted) ns_LUX::FreeTaskNotify(r);
    g_posted.clear();

    // Back to calls: the window gets nothing more.
    engine->SetCallBack(&callback);
    ASSERT_EQ(engine->AddTask(server.Url().c_str(), folder().c_str(), "", 2, "", "", false), 2);
    ASSERT_TRUE(callback.WaitFor("Finished(2)"));
    EXPECT_TRUE(g_posted.empty());
    // The poster is set for the whole process, not for one engine, so it must not stay behind for
    // later tests.
    ns_LUX::SetNotifyWindowPoster(nullptr);
}

TEST_F(TaskManagerTest, DestroyingTheManagerStopsRunningTasks) {
    RangeServer slow(orb::test::PatternBytes(8 * 1024 * 1024, 28));
    slow.SetRate(512 * 1024);
    ASSERT_EQ(engine->AddTask(slow.Url().c_str(), folder().c_str(), "", 1, "", "", false), 1);
    // The url is the same as above, so a name of its own keeps this task off the first one's
    // package.bin.
    ASSERT_EQ(engine->AddTask(slow.Url().c_str(), folder().c_str(), "second.bin", 2, "", "", false), 2);
    ASSERT_TRUE(callback.WaitFor("Written(2)"));
    engine.reset();
    const auto ends = callback.Only({"Failed", "Finished"});
    // Once the destructor returns, both tasks must have reported 13. They are counted rather than
    // compared as a list because their order is not fixed.
    EXPECT_EQ(std::count(ends.begin(), ends.end(), "Failed(1,13)"), 1);
    EXPECT_EQ(std::count(ends.begin(), ends.end(), "Failed(2,13)"), 1);
    const std::size_t seen = callback.Size();
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_EQ(callback.Size(), seen);
    // A stopped download must not show up under its final name.
    EXPECT_FALSE(orb::platform::IsRegularFileNoFollow(folder() + "package.bin"));
}

}  // namespace
