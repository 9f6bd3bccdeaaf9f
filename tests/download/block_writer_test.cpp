// Range workers whose writes are made by their owner's block writer: ranges that end anywhere
// in a staging block, staged bytes written while the connection waits, a worker stopped with
// a block staged; and the writer's own rules: a block handed over while no write runs is
// written by its worker at once, one handed over during a write waits for the writer's thread,
// no two writes ever overlap, and each worker's blocks keep their order.
#include "download/block_writer.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <fstream>
#include <functional>
#include <sstream>
#include <thread>
#include <vector>

#include "download/download_http.h"
#include "platform/files.h"
#include "platform/positioned_io.h"
#include "tests/download/http_fixture.h"
#include "tests/download/range_worker_fixture.h"

namespace ns_LUX {
namespace {

using orb::test::FaultServer;
using orb::test::LogCapture;
using orb::test::PatternBody;
using orb::test::QuickTuning;
using orb::test::RangeAnswer;
using orb::test::ReadWhole;
using orb::test::WaitFor;
using orb::test::Reply;
using orb::test::SentRequest;
using orb::test::TempTree;

constexpr char kSentinel = '\xEE';

// An owner with or without a block writer that checks, at every progress call, that the file
// already holds every byte the call claims (what a trailer saved then would claim).
class CheckingOwner : public IWorkerOwner {
public:
    CheckingOwner(const std::string& file, const std::string& body, std::int64_t start, bool with_writer)
        : file_(file), body_(body), start_(start) {
        if (with_writer) writer_ = std::make_shared<CBlockWriter>();
    }
    void OnWorkerProgress(int, std::int64_t downloaded, std::int64_t bytes) override {
        const std::string got = ReadWhole(file_);
        std::lock_guard<std::mutex> lock(mu_);
        ++calls_;
        written_ += bytes;
        last_ = downloaded;
        if (downloaded < previous_) ordered_ = false;
        previous_ = downloaded;
        const auto from = static_cast<std::size_t>(start_);
        if (got.compare(from, static_cast<std::size_t>(downloaded), body_, from, static_cast<std::size_t>(downloaded)) != 0)
            claimed_unwritten_ = true;
    }
    void OnWorkerNotify(int, int, std::int64_t, const std::string&) override {}
    std::shared_ptr<CBlockWriter> BlockWriter() override { return writer_; }

    std::int64_t written() { std::lock_guard<std::mutex> l(mu_); return written_; }
    std::int64_t last() { std::lock_guard<std::mutex> l(mu_); return last_; }
    int calls() { std::lock_guard<std::mutex> l(mu_); return calls_; }
    bool ordered() { std::lock_guard<std::mutex> l(mu_); return ordered_; }
    bool claimed_unwritten() { std::lock_guard<std::mutex> l(mu_); return claimed_unwritten_; }

private:
    std::string file_;
    const std::string& body_;
    std::int64_t start_;
    std::shared_ptr<CBlockWriter> writer_;
    std::mutex mu_;
    int calls_ = 0;
    std::int64_t written_ = 0, last_ = 0, previous_ = 0;
    bool ordered_ = true;
    bool claimed_unwritten_ = false;
};

struct Fixture {
    TempTree tree;
    LogCapture log;
    std::string body = PatternBody(3 * CDownloadBase::kStagingBytes + 54321);
    std::string file = tree.Path("pkg.bin.~P2S");

    Fixture() {
        std::ofstream out(file, std::ios::binary | std::ios::trunc);
        out << std::string(body.size(), kSentinel);
    }
    std::shared_ptr<CDownloadHttp> Worker(IWorkerOwner& owner, const std::string& url, const WorkerTuning& tuning) {
        auto worker = CDownloadHttp::Create(0, 7, &owner, url);
        worker->SetTuning(tuning);
        worker->SetExpectedFileSize(static_cast<std::int64_t>(body.size()));
        int fd = orb::platform::OpenReadWriteNoFollow(file, false);
        EXPECT_TRUE(worker->SetResumeFile(file, fd));
        orb::platform::CloseFile(fd);
        return worker;
    }
    ::testing::AssertionResult Holds(std::size_t from, std::size_t to) {
        std::string got = ReadWhole(file);
        if (got.size() != body.size()) return ::testing::AssertionFailure() << "size " << got.size();
        for (std::size_t i = 0; i < got.size(); ++i) {
            char want = (i >= from && i < to) ? body[i] : kSentinel;
            if (got[i] != want) return ::testing::AssertionFailure() << "first wrong byte at " << i;
        }
        return ::testing::AssertionSuccess();
    }
};

// The answer's body in pieces of `piece` bytes with a short pause between them (0: at once).
Reply InPieces(const std::string& full, std::size_t piece) {
    if (piece == 0) return Reply().Send(full);
    Reply reply;
    const std::size_t head_end = full.find("\r\n\r\n") + 4;
    reply.Send(full.substr(0, head_end));
    for (std::size_t at = head_end; at < full.size(); at += piece) reply.Send(full.substr(at, piece), 30);
    return reply;
}

TEST(BlockWriter, RangesEndingAnywhereInABlockLandWholeAndInOrder) {
    constexpr std::int64_t kBlock = static_cast<std::int64_t>(CDownloadBase::kStagingBytes);
    struct Case {
        std::int64_t start, length;
        std::size_t piece;
    };
    const Case cases[] = {
        {0, 1, 0},                               // one byte, inside the answer's first read
        {1000, 5000, 0},                         // all of it inside the first bytes
        {7, kBlock - 1, 0},                      // one short of a block
        {0, kBlock, 0},                          // exactly a block
        {3, kBlock + 1, 0},                      // one byte into the second block
        {12345, 2 * kBlock + 777, 0},            // several blocks, ending mid-buffer
        {100, 3 * kBlock, 40000},                // slow pieces: blocks cut by the gather time too
    };
    for (bool with_writer : {true, false}) {
        for (const Case& c : cases) {
            SCOPED_TRACE(::testing::Message() << "writer " << with_writer << ", start " << c.start << ", length " << c.length);
            Fixture f;
            FaultServer server([&](const SentRequest& r, int) { return InPieces(RangeAnswer(f.body, r), c.piece); });
            CheckingOwner owner(f.file, f.body, c.start, with_writer);
            auto worker = f.Worker(owner, server.Url("/p"), QuickTuning(1));
            ASSERT_TRUE(worker->Download(c.start, c.length, 0));
            worker->ThreadDoneEvent()->Wait();
            EXPECT_TRUE(worker->Succeeded());
            EXPECT_EQ(worker->Downloaded(), c.length);
            EXPECT_EQ(worker->Buffered(), 0);
            EXPECT_EQ(owner.written(), c.length);
            EXPECT_EQ(owner.last(), c.length);
            EXPECT_TRUE(owner.ordered());
            EXPECT_FALSE(owner.claimed_unwritten());
            EXPECT_TRUE(f.Holds(static_cast<std::size_t>(c.start), static_cast<std::size_t>(c.start + c.length)));
        }
    }
}

TEST(BlockWriter, StagedBytesAreWrittenWhileTheConnectionWaits) {
    for (bool with_writer : {true, false}) {
        SCOPED_TRACE(with_writer ? "with a writer" : "written by the worker");
        Fixture f;
        // 5000 bytes, then nothing for longer than the test waits: only the gather time can
        // bring them to the file before the connection ends.
        FaultServer server([&](const SentRequest& r, int) {
            std::string full = RangeAnswer(f.body, r);
            Reply reply = Reply().Send(full.substr(0, full.find("\r\n\r\n") + 4 + 5000));
            reply.hold_ms = 30000;
            return reply;
        });
        CheckingOwner owner(f.file, f.body, 0, with_writer);
        WorkerTuning tuning = QuickTuning(1);
        tuning.io_wait_ms = 60000;
        auto worker = f.Worker(owner, server.Url("/p"), tuning);
        ASSERT_TRUE(worker->Download(0, 100000, 0));
        EXPECT_TRUE(WaitFor([&] { return owner.last() == 5000; }));
        EXPECT_TRUE(worker->ThreadRunning());
        EXPECT_EQ(worker->Buffered(), 0);
        EXPECT_TRUE(f.Holds(0, 5000));
        worker->StopWorker();
        EXPECT_FALSE(worker->ThreadRunning());
    }
}

TEST(BlockWriter, AWorkerStoppedWithABlockStagedClaimsOnlyWhatIsWritten) {
    Fixture f;
    // Two blocks at once, then the rest slowly: the stop finds bytes staged and a block with
    // the writer or just written.
    const std::size_t fast = 2 * CDownloadBase::kStagingBytes + 1000;
    FaultServer server([&](const SentRequest& r, int) {
        std::string full = RangeAnswer(f.body, r);
        const std::size_t head_end = full.find("\r\n\r\n") + 4;
        return Reply().Send(full.substr(0, head_end + fast)).Send(full.substr(head_end + fast), 0, 20000);
    });
    CheckingOwner owner(f.file, f.body, 0, true);
    WorkerTuning tuning = QuickTuning(1);
    tuning.io_wait_ms = 60000;
    tuning.stop_wait_ms = 60000;  // the thread ends of its own accord, never cut off
    auto worker = f.Worker(owner, server.Url("/p"), tuning);
    const auto length = static_cast<std::int64_t>(f.body.size());
    ASSERT_TRUE(worker->Download(0, length, 0));
    ASSERT_TRUE(WaitFor([&] { return worker->Downloaded() + worker->Buffered() > static_cast<std::int64_t>(fast); }));
    worker->StopWorker();
    EXPECT_FALSE(worker->ThreadRunning());
    EXPECT_FALSE(worker->Succeeded());
    // Every staged byte is either written and claimed, or neither.
    EXPECT_EQ(owner.last(), worker->Downloaded());
    EXPECT_GT(worker->Downloaded(), static_cast<std::int64_t>(CDownloadBase::kStagingBytes));  // nothing received is dropped
    EXPECT_FALSE(owner.claimed_unwritten());
    EXPECT_TRUE(f.Holds(0, static_cast<std::size_t>(worker->Downloaded())));
}

TEST(BlockWriter, JobsRunInOrderAndTheLastOwnerWaitsForThem) {
    std::vector<int> order;
    std::mutex mu;
    {
        auto writer = std::make_shared<CBlockWriter>();
        for (int i = 0; i < 200; ++i)
            ASSERT_TRUE(writer->Post([&, i] {
                std::lock_guard<std::mutex> lock(mu);
                order.push_back(i);
            }));
    }  // released here: every queued job has run
    ASSERT_EQ(order.size(), 200u);
    for (int i = 0; i < 200; ++i) EXPECT_EQ(order[static_cast<std::size_t>(i)], i);
}

TEST(BlockWriter, AJobPostedWhileNoneRunsRunsOnTheCallersThread) {
    auto writer = std::make_shared<CBlockWriter>();
    std::thread::id ran_on;
    ASSERT_TRUE(writer->Post([&] { ran_on = std::this_thread::get_id(); }));
    EXPECT_EQ(ran_on, std::this_thread::get_id());
    EXPECT_EQ(writer->RunByCallers(), 1u);
    EXPECT_EQ(writer->RunByThread(), 0u);
}

TEST(BlockWriter, AJobPostedWhileAnotherRunsWaitsAndThePosterGoesOn) {
    auto writer = std::make_shared<CBlockWriter>();
    std::mutex mu;
    std::condition_variable cv;
    bool first_running = false, release_first = false, second_ran = false, overlapped = false;
    std::thread::id second_on;
    // The first poster writes its own block and is held inside it.
    std::thread first([&] {
        writer->Post([&] {
            std::unique_lock<std::mutex> lock(mu);
            first_running = true;
            cv.notify_all();
            cv.wait(lock, [&] { return release_first; });
            first_running = false;
        });
    });
    {
        std::unique_lock<std::mutex> lock(mu);
        cv.wait(lock, [&] { return first_running; });
    }
    // The second poster finds a write under way: its job waits, and Post returns at once.
    ASSERT_TRUE(writer->Post([&] {
        std::lock_guard<std::mutex> lock(mu);
        overlapped = first_running;
        second_ran = true;
        second_on = std::this_thread::get_id();
        cv.notify_all();
    }));
    {
        std::lock_guard<std::mutex> lock(mu);
        EXPECT_FALSE(second_ran);
        release_first = true;
    }
    cv.notify_all();
    {
        std::unique_lock<std::mutex> lock(mu);
        cv.wait(lock, [&] { return second_ran; });
    }
    first.join();
    EXPECT_FALSE(overlapped);
    EXPECT_NE(second_on, std::this_thread::get_id());
    EXPECT_TRUE(WaitFor([&] { return writer->RunByThread() == 1u; }));
    EXPECT_EQ(writer->RunByCallers(), 1u);
}

TEST(BlockWriter, ManyPostersNeverRunTwoJobsAtOnceAndKeepEachPostersOrder) {
    constexpr int kPosters = 8, kJobs = 300;
    std::atomic<int> running{0};
    std::atomic<bool> overlapped{false};
    std::mutex mu;
    std::vector<std::vector<int>> seen(kPosters);
    {
        auto writer = std::make_shared<CBlockWriter>();
        std::vector<std::thread> posters;
        for (int p = 0; p < kPosters; ++p)
            posters.emplace_back([&, p] {
                for (int i = 0; i < kJobs; ++i)
                    ASSERT_TRUE(writer->Post([&, p, i] {
                        if (running.fetch_add(1) != 0) overlapped = true;
                        {
                            std::lock_guard<std::mutex> lock(mu);
                            seen[static_cast<std::size_t>(p)].push_back(i);
                        }
                        std::this_thread::yield();
                        running.fetch_sub(1);
                    }));
            });
        for (auto& t : posters) t.join();
    }  // released: whatever still waited has run
    EXPECT_FALSE(overlapped.load());
    for (int p = 0; p < kPosters; ++p) {
        SCOPED_TRACE(p);
        const auto& got = seen[static_cast<std::size_t>(p)];
        ASSERT_EQ(got.size(), static_cast<std::size_t>(kJobs));
        for (int i = 0; i < kJobs; ++i) EXPECT_EQ(got[static_cast<std::size_t>(i)], i);
    }
}

}  // namespace
}  // namespace ns_LUX
