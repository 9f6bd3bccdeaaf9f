// The stall deadline of a task: data that stops arriving ends the task with its own code at the
// deadline, over all connections and attempts together; data that keeps coming, however
// slowly, does not.
#include <gtest/gtest.h>

#include <string>
#include <thread>

#include "download/download_manager.h"
#include "download/stall_watch.h"
#include "tests/download/engine_fixture.h"
#include "tests/download/http_fixture.h"
#include "tests/download/range_server.h"
#include "tests/support/temp_tree.h"

namespace {

using ns_LUX::CDownloadManager;

class StallDeadlineTest : public ::testing::Test {
protected:
    void SetUp() override {
        orb::test::UseShortEnginePauses();
        auto t = CDownloadManager::Tuning::Default();
        t.stall_ms = 1500;
        CDownloadManager::Tuning::SetDefault(t);
        tree.Write("dl/.keep", "");
    }
    void TearDown() override { orb::test::UseProductEnginePauses(); }

    int Run(const std::string& url, int* attempts) {
        auto m = CDownloadManager::Create();
        m->SetObserver(&observer);
        m->SetTaskId(7);
        m->StartTask(url, tree.Path("dl/"), "", 7, true);
        const int result = observer.WaitFinished(60000, 0);
        m->StopDownload();
        *attempts = static_cast<int>(observer.Count(ns_LUX::NotifyRetry));
        return result;
    }

    orb::test::TempTree tree;
    orb::test::LogCapture log;
    orb::test::RecordingObserver observer;
};

TEST_F(StallDeadlineTest, DataThatStopsMidwayEndsTheTaskWithItsOwnCode) {
    const std::string body = orb::test::PatternBytes(600000, 2);
    orb::test::RangeServer server(body);
    // The probe is answered; every range sends its head and a little data, then nothing while
    // the connection stays open (longer than a receive waits, so the workers try again).
    server.SetHook([&](const orb::test::RangeRequest& r, int number, orb::test::HookAnswer& answer) {
        if (number == 0 || r.to < 0) return false;
        const std::int64_t length = r.to - r.from + 1;
        answer.bytes = "HTTP/1.1 206 Partial Content\r\nContent-Length: " + std::to_string(length) +
                       "\r\nContent-Range: bytes " + std::to_string(r.from) + "-" + std::to_string(r.to) + "/" +
                       std::to_string(body.size()) + "\r\n\r\n" + body.substr(static_cast<std::size_t>(r.from), 100);
        answer.hold_ms = 60000;
        return true;
    });
    int attempts = 0;
    EXPECT_EQ(Run(server.Url(), &attempts), ns_LUX::kTaskStalled) << log.Text().substr(0, 4000);
    EXPECT_EQ(attempts, 1) << "the deadline is the task's, not one attempt's";
    EXPECT_NE(log.Text().find("download stalled, no data for [1500] ms"), std::string::npos);
}

TEST_F(StallDeadlineTest, SlowButSteadyDataIsNoStall) {
    const std::string body = orb::test::PatternBytes(90000, 3);
    orb::test::RangeServer server(body);
    server.SetRate(12000);  // one connection: seven seconds for the file, longer than the deadline
    // A deadline with room for a loaded machine's pauses between two pieces of data.
    auto t = CDownloadManager::Tuning::Default();
    t.stall_ms = 3000;
    t.thread_count = 1;
    CDownloadManager::Tuning::SetDefault(t);
    int attempts = 0;
    EXPECT_EQ(Run(server.Url(), &attempts), ns_LUX::kTaskOk) << log.Text().substr(0, 4000);
}

// A hold (the digest between attempts) must not start the count afresh: attempts that each
// end in a hold still add up to the deadline.
TEST(StallWatch, QuietTimeAroundHoldsAddsUp) {
    ns_LUX::StallWatch watch;
    orb::platform::Event fired;
    ASSERT_TRUE(watch.Start(400, [&] { fired.Set(); }));
    // Holds keep coming for much longer than the deadline; it must fire among them.
    for (int i = 0; i < 400 && !fired.IsSet(); ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        ns_LUX::StallHold hold(watch);
    }
    EXPECT_TRUE(fired.IsSet());
}

TEST(StallWatch, HeldTimeDoesNotCountAndTheCallbackRunsOnce) {
    ns_LUX::StallWatch watch;
    orb::platform::Event fired;
    std::atomic<int> calls{0};
    ASSERT_TRUE(watch.Start(200, [&] {
        ++calls;
        fired.Set();
    }));
    watch.Hold();
    // Held: the watch does not fire however long the hold lasts (a digest of a large file).
    EXPECT_FALSE(fired.Wait(std::chrono::milliseconds(600)));
    EXPECT_EQ(watch.QuietMs(), 0u);
    watch.Release();
    EXPECT_LT(watch.QuietMs(), 200u) << "the held time counted";
    EXPECT_TRUE(fired.Wait(std::chrono::milliseconds(10000)));
    watch.Stop();
    EXPECT_TRUE(watch.Stalled());
    EXPECT_EQ(calls.load(), 1);
}

}  // namespace
