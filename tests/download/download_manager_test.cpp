/*
 * Checks how a download is planned, resumed, verified and put in place: first the pure range and
 * path functions in tables, then the whole manager against a local server that answers byte
 * ranges. A manager test sets up the observer and digests, starts a task, waits for its finished
 * notice and stops it. While a task runs, its data sits in a "~P2S" file next to the target,
 * followed by a trailer of range records. The tests compare that file, the final file, the
 * requests the server saw and the notices the observer recorded. Engine pauses are process-wide
 * defaults, shortened before each manager test and restored after it.
 */
#include "download/download_manager.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "download/range_plan.h"
#include "download/resume_file.h"
#include "download/target_path.h"
#include "download/verify.h"
#include "platform/random_access_file.h"
#include "tests/download/engine_fixture.h"
#include "tests/download/http_fixture.h"
#include "tests/download/range_server.h"
#include "tests/support/temp_tree.h"

namespace {

using ns_LUX::CDownloadManager;
using ns_LUX::RangeRecord;
using orb::test::RangeServer;
using orb::test::RecordingObserver;

bool Exists(const std::string& path) {
    // Uses lstat so that a symbolic link counts as existing even when it points nowhere.
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0;
}

std::string Upper(std::string s) {
    // The cast to unsigned char is needed because toupper is undefined for negative values, which
    // a plain char can hold.
    for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return s;
}

// ---- range plan ----

TEST(RangePlan, ComputeRanges) {
    struct Case {
        std::int64_t size;
        int count;
        std::vector<RangeRecord> ranges;
    };
    // The remainder of the division goes to the first range: 1000 / 6 is 166 with 4 left over, so
    // the first range has 170 bytes and the second starts at 170. With fewer bytes than ranges the
    // later ones are empty and start at the end of the file. A size of 0 or below gives one range
    // of length -1, which means open-ended, whatever the count.
    const std::vector<Case> cases = {
        {1000, 6, {{0, 170, 0}, {170, 166, 0}, {336, 166, 0}, {502, 166, 0}, {668, 166, 0}, {834, 166, 0}}},
        {6, 6, {{0, 1, 0}, {1, 1, 0}, {2, 1, 0}, {3, 1, 0}, {4, 1, 0}, {5, 1, 0}}},
        {1, 6, {{0, 1, 0}, {1, 0, 0}, {1, 0, 0}, {1, 0, 0}, {1, 0, 0}, {1, 0, 0}}},
        {5000, 1, {{0, 5000, 0}}},
        {0, 6, {{0, -1, 0}}},
        {-1, 1, {{0, -1, 0}}},
    };
    for (const Case& c : cases) EXPECT_EQ(ns_LUX::ComputeRanges(c.size, c.count), c.ranges) << c.size << "/" << c.count;
    // Every byte of a large file is in exactly one range.
    const auto big = ns_LUX::ComputeRanges(3LL * 1024 * 1024 * 1024 + 7, 63);
    // Holds where the next range has to start, so a gap and an overlap both fail. The size is
    // beyond 2 GiB, so arithmetic cut to 32 bits would fail too.
    std::int64_t next = 0;
    for (const RangeRecord& r : big) {
        EXPECT_EQ(r.start, next);
        next += r.length;
    }
    EXPECT_EQ(next, 3LL * 1024 * 1024 * 1024 + 7);
}

TEST(RangePlan, PlanSplit) {
    using ns_LUX::WorkerView;
    struct Case {
        const char* name;
        std::vector<WorkerView> workers;
        int idle;
        int donor;  // -1: no split
        std::int64_t take;
    };
    // In each view the last number is the count of bytes still to fetch and the one before it the
    // length of the range. This is a worker that has finished its 170 bytes and is looking for
    // more work.
    const WorkerView done{false, true, 170, 0};
    // A running donor keeps half and needs at least 102400 bytes left: 102400 gives 51200, 102399
    // gives nothing, and 300001 gives 150000 because the half is rounded down. A failed donor has
    // no minimum and gives up all it has left, so its 10 bytes are taken before half of a running
    // worker's 8000000. Among equals the lowest index wins. An idle worker with an open-ended
    // range, or with more bytes left than its neighbour, gets no split.
    const std::vector<Case> cases = {
        {"running neighbour with 102399 left gets no new worker", {done, {true, false, 200000, 102399}}, 0, -1, 0},
        {"running neighbour with 102400 left gives half", {done, {true, false, 200000, 102400}}, 0, 1, 51200},
        {"odd remainder is halved downwards", {done, {true, false, 900000, 300001}}, 0, 1, 150000},
        {"a failed neighbour gives its whole remainder", {done, {false, false, 5000, 4000}}, 0, 1, 4000},
        {"a failed worker is taken before a busier running one",
         {done, {true, false, 9000000, 8000000}, {false, false, 500, 10}}, 0, 2, 10},
        {"most remaining bytes, first of equals",
         {done, {true, false, 9000000, 300000}, {true, false, 9000000, 700000}, {true, false, 9000000, 700000}}, 0, 2, 350000},
        {"nothing left anywhere", {done, {false, true, 10, 0}, {true, false, 10, 0}}, 0, -1, 0},
        {"single worker", {done}, 0, -1, 0},
        {"open-ended idle range", {{false, true, -1, 0}, {true, false, 9000000, 8000000}}, 0, -1, 0},
        {"the idle worker itself would be the donor", {{false, true, 9000000, 5000000}, {true, false, 9000000, 1}}, 0, -1, 0},
    };
    for (const Case& c : cases) {
        const auto plan = ns_LUX::PlanSplit(c.workers, c.idle);
        if (c.donor < 0) {
            EXPECT_FALSE(plan.has_value()) << c.name;
        } else {
            ASSERT_TRUE(plan.has_value()) << c.name;
            EXPECT_EQ(plan->donor, c.donor) << c.name;
            EXPECT_EQ(plan->take, c.take) << c.name;
            // The caller has to know whether the donor is still running, because a running worker
            // must be told of its new end while a failed one has nobody to tell.
            EXPECT_EQ(plan->donor_running, c.workers[static_cast<std::size_t>(c.donor)].running) << c.name;
        }
    }
}

// ---- target path ----

TEST(TargetPath, BuildTargetPath) {
    struct Case {
        const char* folder;
        const char* name;
        const char* url;
        const char* probe_path;
        const char* target;
    };
    // Without a given name, the last segment of the probe path is used and not that of the URL,
    // percent-decoded: "My%20Setup%2B1.exe" becomes "My Setup+1.exe". A given name wins, as with
    // pkg.bin, unless it equals the URL's own file name ignoring case: SETUP.EXE then yields to
    // redirected.exe from the probe. A missing slash after the folder is added. Forbidden
    // characters in the folder become underscores, except for the colon of a drive prefix such as
    // "C:".
    const std::vector<Case> cases = {
        {"/d/dl", "", "http://h/p/setup.exe", "/p/setup.exe", "/d/dl/setup.exe"},
        {"/d/dl/", "", "http://h/p/setup.exe?x=1", "/p/setup.exe?x=1", "/d/dl/setup.exe"},
        {"/d/dl/", "", "http://h/get", "/files/My%20Setup%2B1.exe", "/d/dl/My Setup+1.exe"},
        {"/d/dl/", "", "http://h/get?id=5", "/get?id=5", "/d/dl/get_id=5"},
        {"/d/dl/", "", "http://h/a.b.tar.gz", "/a.b.tar.gz", "/d/dl/a.b.tar.gz"},
        {"/d/dl/", "pkg.bin", "http://h/p/setup.exe", "/p/setup.exe", "/d/dl/pkg.bin"},
        {"/d/dl/", "SETUP.EXE", "http://h/p/setup.exe", "/p/redirected.exe", "/d/dl/redirected.exe"},
        {"/d/dl/", "noext", "http://h/p/setup.exe", "/p/setup.exe", "/d/dl/noext"},
        {"/d/dl/", "we*ird?.ex|e", "http://h/x", "/x", "/d/dl/we_ird_.ex"},
        {"/d/a:b*c/", "", "http://h/x.bin", "/x.bin", "/d/a_b_c/x.bin"},
        {"C:/d/", "", "http://h/x.bin", "/x.bin", "C:/d/x.bin"},
        // Names that would name the folder itself or its parent take the fixed name.
        {"/d/dl/", "", "http://h/p/", "/p/", "/d/dl/download"},
        {"/d/dl/", "", "http://h/p/..", "/p/..", "/d/dl/download"},
        {"/d/dl/", "", "http://h/p/.", "/p/.", "/d/dl/download"},
        {"/d/dl/", "...", "http://h/p/x.bin", "/p/x.bin", "/d/dl/download"},
        {"/d/dl/", "../../etc/passwd", "http://h/p/x.bin", "/p/x.bin", "/d/dl/.._."},
        {"/d/dl/", "..\\up.exe", "http://h/p/x.bin", "/p/x.bin", "/d/dl/.._up.exe"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(ns_LUX::BuildTargetPath(c.folder, c.name, c.url, c.probe_path), c.target) << c.name << " " << c.probe_path;
}

// ---- the manager against a local server ----

class ManagerTest : public ::testing::Test {
protected:
    void SetUp() override {
        orb::test::UseShortEnginePauses();
        // Writing a file is what creates the download folder; the manager is given that folder as
        // its target.
        tree.Write("dl/.keep", "");
    }
    // Also undoes the tuning that single tests set for themselves, which would otherwise carry
    // over into tests that follow.
    void TearDown() override { orb::test::UseProductEnginePauses(); }

    // Runs one task to its end; the final result.
    int Run(const std::string& url, const std::string& md5_list, bool force = false, const std::string& name = "",
            const std::string& version = "") {
        // The observer, digests and id are set before StartTask, because the task thread may begin
        // sending notices and using them at once.
        auto m = CDownloadManager::Create();
        m->SetObserver(&observer);
        m->SetMd5Check(true);
        m->SetMd5List(Upper(md5_list));
        m->SetVersion(version);
        m->SetTaskId(7);
        m->StartTask(url, folder(), name, 7, force);
        // The observer keeps the notices of all runs in a test, so each run waits for the finished
        // notice with its own index. Waiting for the first one would return the result of an
        // earlier run.
        const int result = observer.WaitFinished(60000, finished_++);
        m->StopDownload();
        return result;
    }
    std::string folder() const { return tree.Path("dl/"); }

    orb::test::TempTree tree;
    RecordingObserver observer;
    std::size_t finished_ = 0;
};

TEST_F(ManagerTest, DownloadsFilesOfEverySizeIntoPlace) {
    struct Case {
        const char* name;
        std::size_t size;
    };
    // Covers fewer bytes than ranges, where most ranges are empty, then 614399 bytes, just below
    // six times the minimum a running worker must have left to be split, and finally a size large
    // enough for real splits.
    const std::vector<Case> cases = {
        {"one byte", 1},
        {"one byte short of six ranges of 102400", 6 * 102400 - 1},
        {"several MiB", 5 * 1024 * 1024 + 3},
    };
    for (const Case& c : cases) {
        // The size doubles as the pattern's second argument, so the bodies differ and a file left
        // over from one case cannot pass for the next.
        RangeServer server(orb::test::PatternBytes(c.size, static_cast<unsigned>(c.size)));
        const std::string md5 = ns_LUX::MD5::Of(server.body().data(), server.body().size());
        // Notices pile up over the cases; only those after this index belong to the run being
        // checked.
        const std::size_t before = observer.All().size();
        EXPECT_EQ(Run(server.Url(), md5), ns_LUX::kTaskOk) << c.name;
        const std::string target = folder() + "package.bin";
        EXPECT_TRUE(orb::test::ReadAll(target) == server.body()) << c.name;
        EXPECT_FALSE(Exists(target + ".~P2S")) << c.name;
        // A donor's connection may carry bytes past its new end before it closes.
        EXPECT_GE(server.RangeBytesSent(), static_cast<std::int64_t>(c.size)) << c.name;
        const auto all = observer.All();
        std::vector<int> order;
        for (std::size_t i = before; i < all.size(); ++i)
            if (all[i].type == ns_LUX::NotifyPrepare || all[i].type == ns_LUX::NotifyStarted ||
                all[i].type == ns_LUX::NotifyRetry || all[i].type == ns_LUX::NotifyFinished)
                order.push_back(all[i].type);
        // The literal numbers pin the values of the notice types as well as their order, so
        // renumbering the enum fails here. One retry notice is expected even in a run that
        // succeeds at once, since the first attempt sends it too.
        EXPECT_EQ(order, (std::vector<int>{17, 7, 9, 2})) << c.name;
        // A complete file left in place would be accepted without a download in a later case.
        orb::platform::UnlinkFile(target);
    }
    const auto md5s = observer.OfType(ns_LUX::NotifyFileMd5);
    ASSERT_EQ(md5s.size(), cases.size());
    EXPECT_EQ(md5s[0].text.size(), 32u);
    EXPECT_EQ(observer.OfType(ns_LUX::NotifyFileSize).back().value, 5 * 1024 * 1024 + 3);
    EXPECT_EQ(observer.OfType(ns_LUX::NotifyFileName).back().text, "package.bin");
}

TEST_F(ManagerTest, AServerWithoutByteRangesGetsOneWholeFileWorker) {
    RangeServer server(orb::test::PatternBytes(900000, 12), /*ranges=*/false);
    const std::string md5 = ns_LUX::MD5::Of(server.body().data(), server.body().size());
    EXPECT_EQ(Run(server.Url(), md5), ns_LUX::kTaskOk);
    EXPECT_TRUE(orb::test::ReadAll(folder() + "package.bin") == server.body());
    int open_ended = 0, bounded = 0;
    for (const auto& q : server.Requests()) {
        if (q.from == 0 && q.to == -1) ++open_ended;
        // The request for bytes 0 to 1 is the probe's check for range support and does not count
        // as a worker's bounded request.
        if (q.to >= 0 && !(q.from == 0 && q.to == 1)) ++bounded;
    }
    EXPECT_EQ(open_ended, 2);  // the probe and the single worker, both from byte 0
    EXPECT_EQ(bounded, 0);
    EXPECT_EQ(observer.Count(ns_LUX::NotifyRangeLength), 1u);
}

TEST_F(ManagerTest, AnEmptyFileIsCompleteAtTheFirstAttempt) {
    RangeServer server("");  // 200 with a Content-Length of 0, as servers answer a range of nothing
    // This is the well-known MD5 of empty input, so the digest check really runs and matches
    // instead of being skipped for a file without bytes.
    EXPECT_EQ(Run(server.Url(), "d41d8cd98f00b204e9800998ecf8427e"), ns_LUX::kTaskOk);
    // The notice is sent at the start of each attempt, so a count of one means the first attempt
    // was enough.
    EXPECT_EQ(observer.Count(ns_LUX::NotifyRetry), 1u);
    ASSERT_TRUE(Exists(folder() + "package.bin"));
    EXPECT_EQ(orb::test::ReadAll(folder() + "package.bin"), "");
    EXPECT_FALSE(Exists(folder() + "package.bin.~P2S"));
    EXPECT_EQ(observer.Count(ns_LUX::NotifyMd5Matched), 1u);
    EXPECT_EQ(observer.OfType(ns_LUX::NotifyFileSize).back().value, 0);
}

TEST_F(ManagerTest, ASizeNoFileCanHoldIsAFailedAttemptNotAFullDisk) {
    constexpr std::int64_t kHuge = 999999999999999999;
    {
        // The file system must refuse the size itself (EFBIG), as ext4 and tmpfs do.
        orb::platform::RandomAccessFile probe;
        ASSERT_TRUE(probe.Open(tree.Path("dl/huge.test"), orb::platform::RandomAccessFile::Mode::kCreateNew));
        const int rc = probe.Reserve(static_cast<std::uint64_t>(kHuge));
        probe.Close();
        orb::platform::UnlinkFile(tree.Path("dl/huge.test"));
        if (rc != EFBIG) GTEST_SKIP() << "this file system answers " << rc << " to a huge file";
    }
    RangeServer server("0123456789");
    server.SetHook([](const orb::test::RangeRequest& req, int, orb::test::HookAnswer& answer) {
        // Returning false leaves the request to the server's normal handling; only requests from
        // byte 0 are faked.
        if (req.from != 0) return false;
        // The probe asks for bytes 0 to 1 and gets "01"; any other request from byte 0 gets all
        // ten bytes. The length of each message is right for its body, so only the total in
        // Content-Range, and nothing else in the answer, can cause the failure.
        const std::string part = req.to == 1 ? "01" : "0123456789";
        answer.bytes = "HTTP/1.1 206 Partial Content\r\nContent-Range: bytes 0-" + std::to_string(part.size() - 1) + "/" +
                       std::to_string(kHuge) + "\r\nContent-Length: " + std::to_string(part.size()) +
                       "\r\nConnection: close\r\n\r\n" + part;
        return true;
    });
    EXPECT_EQ(Run(server.Url(), ""), ns_LUX::kTaskFileFailed);
    EXPECT_EQ(observer.Count(ns_LUX::NotifyRetry), 10u);  // tried again, unlike a full disk
    const auto failed = observer.OfType(ns_LUX::NotifyFileOpFailed);
    ASSERT_FALSE(failed.empty());
    // The failure belongs to creating the resume file, where the space for the whole download is
    // reserved, and so comes before any data is written.
    EXPECT_EQ(failed[0].detail, ns_LUX::kFileOpCreateResume);
    EXPECT_EQ(failed[0].code, EFBIG);
    EXPECT_FALSE(Exists(folder() + "package.bin.~P2S"));
}

TEST_F(ManagerTest, TheReportedFileNameIsTheOneTheFileLandsUnder) {
    struct Case {
        const char* path;
        const char* name;
    };
    // Each of the three forbidden characters turns into an underscore, and a path ending in a
    // slash has no name to offer, so the fixed name is used. The notice has to carry these final
    // names, because whoever receives it will look for the file under them.
    const Case cases[] = {
        {"/files/a:b|c*d.bin", "a_b_c_d.bin"},
        {"/files/", "download"},
    };
    RangeServer server(orb::test::PatternBytes(5000, 9));
    const std::string md5 = ns_LUX::MD5::Of(server.body().data(), server.body().size());
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        const std::size_t before = observer.Count(ns_LUX::NotifyFileName);
        ASSERT_EQ(Run(server.Url(c.path), md5), ns_LUX::kTaskOk);
        const auto names = observer.OfType(ns_LUX::NotifyFileName);
        // Makes sure the last name recorded comes from this run and not from the case before.
        ASSERT_GT(names.size(), before);
        EXPECT_EQ(names.back().text, c.name);
        EXPECT_TRUE(orb::test::ReadAll(folder() + names.back().text) == server.body());
        orb::platform::UnlinkFile(folder() + c.name);
    }
}

TEST_F(ManagerTest, TenAttemptsAgainstAServerThatAlwaysFails) {
    RangeServer server("unused");
    server.SetHook([](const orb::test::RangeRequest&, int, orb::test::HookAnswer& answer) {
        answer.bytes = orb::test::Http("HTTP/1.1 503 Service Unavailable", "", "busy");
        return true;
    });
    EXPECT_EQ(Run(server.Url(), ""), ns_LUX::kTaskRemoteSiteFailed);
    EXPECT_EQ(observer.Count(ns_LUX::NotifyRetry), 10u);
    EXPECT_EQ(observer.Count(ns_LUX::NotifyRetryResult), 10u);
    // At least one such notice per attempt is required; an attempt may send more than one, so the
    // count is not exact.
    EXPECT_GE(observer.Count(ns_LUX::NotifyPkgInfoFailed), 10u);
}

TEST_F(ManagerTest, ACompleteTargetIsKeptWithoutDownloadingOrAResumeFile) {
    RangeServer server(orb::test::PatternBytes(300000, 1));
    const std::string md5 = ns_LUX::MD5::Of(server.body().data(), server.body().size());
    tree.Write("dl/package.bin", server.body());
    // The matching digest comes first in the list, which is the position that counts for a file
    // already in place; the test after this one has it second.
    EXPECT_EQ(Run(server.Url(), md5 + ",00000000000000000000000000000000"), ns_LUX::kTaskOk);
    EXPECT_EQ(server.RangeBytesSent(), 0);  // the probe's requests only
    EXPECT_FALSE(Exists(folder() + "package.bin.~P2S"));
    EXPECT_EQ(observer.Count(ns_LUX::NotifyMd5Matched), 1u);
    // The digest computed for the check is handed on, so the file is not hashed a second time
    // for it.
    const auto digests = observer.OfType(ns_LUX::NotifyFileMd5);
    ASSERT_EQ(digests.size(), 1u);
    EXPECT_EQ(digests[0].text, Upper(md5));
}

TEST_F(ManagerTest, AnExistingTargetMatchingOnlyTheSecondDigestIsDownloadedAgain) {
    RangeServer server(orb::test::PatternBytes(300000, 2));
    const std::string md5 = ns_LUX::MD5::Of(server.body().data(), server.body().size());
    tree.Write("dl/package.bin", server.body());
    // The check of a file already in place looks at the first digest only, so the good file here
    // is fetched again in full, all 300000 bytes. The check after the download accepts a match
    // with either digest, so the run still succeeds.
    EXPECT_EQ(Run(server.Url(), "ffffffffffffffffffffffffffffffff," + md5), ns_LUX::kTaskOk);
    EXPECT_EQ(server.RangeBytesSent(), 300000);
    EXPECT_TRUE(orb::test::ReadAll(folder() + "package.bin") == server.body());
    // Completion compares every digest: the file computed (11) matched (12).
    const auto types = observer.Types();
    EXPECT_NE(std::find(types.begin(), types.end(), ns_LUX::NotifyFileMd5), types.end());
    EXPECT_EQ(observer.Count(ns_LUX::NotifyMd5Matched), 1u);
}

TEST_F(ManagerTest, WithDigestsOnlyAFileThatMatchesOneIsTakenAsComplete) {
    const std::string body = orb::test::PatternBytes(300000, 4);
    // Having the same size as the real body, this file can be told apart by its digest alone; a
    // check by size would accept it.
    const std::string stale = orb::test::PatternBytes(300000, 5);  // same size, other bytes
    const std::string md5 = ns_LUX::MD5::Of(body.data(), body.size());
    struct Case {
        const char* what;
        std::string list;
        std::string in_place;
        bool fetched;
    };
    // A leading comma makes the first entry empty. That must not be read as "no digest given",
    // which would let the stale file pass; the entry after the comma still has to decide. In the
    // third case "AB" is too short to match a digest, so the file in place is not taken as
    // complete, yet the newly fetched one is accepted.
    const Case cases[] = {
        {"list beginning with a comma, stale file", "," + md5, stale, true},
        {"list beginning with a comma, good file", "," + md5, body, false},
        {"short list after a comma, stale file", ",AB", stale, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        RangeServer server(body);
        tree.Write("dl/package.bin", c.in_place);
        EXPECT_EQ(Run(server.Url(), c.list), ns_LUX::kTaskOk);
        // Fetched bytes are the only sign of whether the file in place was accepted, since the
        // result and the final content are the same either way.
        EXPECT_EQ(server.RangeBytesSent() > 0, c.fetched);
        EXPECT_TRUE(orb::test::ReadAll(folder() + "package.bin") == body);
        orb::platform::UnlinkFile(folder() + "package.bin");
    }
}

TEST_F(ManagerTest, AWrongDigestNeverLeavesAFileUnderTheFinalName) {
    RangeServer server(orb::test::PatternBytes(200000, 3));
    EXPECT_EQ(Run(server.Url(), "0123456789ABCDEF0123456789ABCDEF"), ns_LUX::kTaskMd5Mismatch);
    EXPECT_FALSE(Exists(folder() + "package.bin"));
    EXPECT_FALSE(Exists(folder() + "package.bin.~P2S"));
    // A mismatch counts as a failed attempt, so the whole download is repeated until the ten
    // attempts are used up.
    EXPECT_EQ(observer.Count(ns_LUX::NotifyRetry), 10u);
    const std::string real = ns_LUX::MD5::Of(server.body().data(), server.body().size());
    // The notice carries the digest computed from the received bytes and not the one that was
    // asked for, so it shows what actually arrived.
    EXPECT_EQ(observer.OfType(ns_LUX::NotifyFileMd5).front().text, real);
}

// Writes a resume file for the body whose ranges claim the given written counts.
void WriteResumeFile(orb::test::TempTree& tree, const std::string& relative, const std::string& body,
                     const std::vector<RangeRecord>& records, int count) {
    // Bytes not claimed as written stay zero. If a resume skipped more than the records claim,
    // those zeros would end up in the final file and the comparison with the body would fail.
    std::string data(body.size(), '\0');
    for (const RangeRecord& r : records)
        data.replace(static_cast<std::size_t>(r.start), static_cast<std::size_t>(r.downloaded),
                     body.substr(static_cast<std::size_t>(r.start), static_cast<std::size_t>(r.downloaded)));
    // The trailer follows directly after the full file size, even when parts of the data are still
    // missing.
    tree.Write(relative, data + ns_LUX::EncodeTrailer(records, count));
}

TEST_F(ManagerTest, AValidTrailerResumesWithOnlyTheMissingBytes) {
    const std::size_t size = 1000000;
    RangeServer server(orb::test::PatternBytes(size, 5));
    auto records = ns_LUX::ComputeRanges(static_cast<std::int64_t>(size), 6);
    std::int64_t claimed = 0;
    for (std::size_t i = 0; i < records.size(); ++i) {
        // Gives each range a different state: the first has nothing, the fourth half, the last
        // five sixths. With 1000000 bytes the fourth range starts at 500002 and has 166666 bytes,
        // of which 83333 count as written, so its first request has to begin at 583335.
        records[i].downloaded = records[i].length * static_cast<std::int64_t>(i) / 6;
        claimed += records[i].downloaded;
    }
    WriteResumeFile(tree, "dl/package.bin.~P2S", server.body(), records, 6);
    const std::string md5 = ns_LUX::MD5::Of(server.body().data(), server.body().size());
    EXPECT_EQ(Run(server.Url(), md5), ns_LUX::kTaskOk);
    EXPECT_TRUE(orb::test::ReadAll(folder() + "package.bin") == server.body());
    EXPECT_GT(claimed, 0);
    // Each range is asked for from where the trailer said it stood, and no request covers a
    // byte the trailer already counted as written.
    const auto requests = server.Requests();
    for (const RangeRecord& r : records) {
        bool asked = false;
        for (const auto& q : requests) {
            // Leaves out open-ended requests and the probe's request for bytes 0 to 1; neither one
            // is a worker resuming a range.
            if (q.to < 0 || (q.from == 0 && q.to == 1)) continue;
            // A worker that finished early may take over the tail of a range before that range's
            // own request went out, so the request may end before the range does.
            asked = asked || (q.from == r.start + r.downloaded && q.to <= r.start + r.length - 1);
            // A request touches written bytes when it begins before the first missing byte of the
            // range and reaches at least to the start of that range.
            EXPECT_FALSE(q.from < r.start + r.downloaded && q.to >= r.start) << q.range << " refetches written bytes";
        }
        // A range already complete needs no request at all.
        EXPECT_TRUE(asked || r.downloaded == r.length) << "range at " << r.start;
    }
}

TEST_F(ManagerTest, ADamagedTrailerCostsOnlyTheResume) {
    const std::size_t size = 700000;
    RangeServer server(orb::test::PatternBytes(size, 6));
    const std::string md5 = ns_LUX::MD5::Of(server.body().data(), server.body().size());
    auto good = ns_LUX::ComputeRanges(static_cast<std::int64_t>(size), 6);
    struct Case {
        const char* name;
        std::vector<RangeRecord> records;
        int count;
    };
    // Each copy breaks one rule and keeps the rest intact. With 700000 bytes the first range has
    // 116670 bytes and the others 116666, so the last one now ends at 700010, the second starts on
    // the last byte of the first, and the third claims 116667 bytes of 116666.
    auto past_end = good;
    past_end[5].length += 10;
    auto overlapping = good;
    overlapping[1].start -= 1;
    auto over_written = good;
    over_written[2].downloaded = over_written[2].length + 1;
    const std::vector<Case> cases = {
        {"count zero", good, 0},
        {"count beyond the records", good, 7},
        {"a range past the end", past_end, 6},
        {"overlapping ranges", overlapping, 6},
        {"more written than the range holds", over_written, 6},
    };
    for (const Case& c : cases) {
        // Garbage in the data area that a resume would keep if the trailer were trusted.
        tree.Write("dl/package.bin.~P2S", std::string(size, 'Z') + ns_LUX::EncodeTrailer(c.records, c.count));
        // One server serves all cases and its counter keeps growing, so the amount for a single
        // run is a difference.
        const std::int64_t before = server.RangeBytesSent();
        EXPECT_EQ(Run(server.Url(), md5), ns_LUX::kTaskOk) << c.name;
        EXPECT_TRUE(orb::test::ReadAll(folder() + "package.bin") == server.body()) << c.name;
        // The full size must be sent again, which shows that no part of the old data was kept; at
        // the same time the run still succeeds, so a bad trailer is not an error of the task.
        EXPECT_GE(server.RangeBytesSent() - before, static_cast<std::int64_t>(size)) << c.name;
        orb::platform::UnlinkFile(folder() + "package.bin");
    }
}

TEST_F(ManagerTest, TheTrailerIsSavedWhileWorkersRunAndClaimsOnlyWrittenBytes) {
    const std::size_t size = 6 * 1024 * 1024;
    RangeServer server(orb::test::PatternBytes(size, 7));
    // Slowed down so that the transfer is still running while the loop below reads the trailer
    // from outside.
    server.SetRate(400 * 1024);
    auto m = CDownloadManager::Create();
    m->SetObserver(&observer);
    m->SetMd5Check(true);
    m->SetTaskId(7);
    ASSERT_TRUE(m->StartTask(server.Url(), folder(), "", 7, false));
    const std::string resume = folder() + "package.bin.~P2S";

    // Wait until a saved trailer claims a good part of the file (never longer than the run).
    std::vector<RangeRecord> records;
    std::int64_t claimed = 0;
    for (int i = 0; i < 200 && claimed < 1024 * 1024; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        int count = 0;
        records.clear();
        // There may be no file or no readable trailer yet, so a failed read just means trying
        // again.
        if (!ns_LUX::ReadTrailer(resume, count, records)) continue;
        ASSERT_EQ(count, 6);
        claimed = 0;
        for (const RangeRecord& r : records) claimed += r.downloaded;
    }
    ASSERT_GE(claimed, 1024 * 1024) << "no trailer was saved while the workers ran";
    // The data is read after the trailer, so it can only be newer than the claims. More bytes may
    // have arrived in between, but every byte claimed must already be there.
    const std::string data = orb::test::ReadAll(resume);
    // The trailer has 148 bytes: six records of 24 bytes each and 4 more for the count.
    ASSERT_EQ(data.size(), size + 6 * 24 + 4);
    for (const RangeRecord& r : records) {
        const auto start = static_cast<std::size_t>(r.start);
        const auto n = static_cast<std::size_t>(r.downloaded);
        EXPECT_EQ(data.compare(start, n, server.body(), start, n), 0) << "range at " << r.start;
    }
    m->StopDownload();
    EXPECT_EQ(observer.WaitFinished(10000), ns_LUX::kTaskCancelled);
    // Cancelling part way must not leave an incomplete file under the final name.
    EXPECT_FALSE(Exists(folder() + "package.bin"));
}

TEST_F(ManagerTest, EveryWriteIsInTheTrailerBeforeItIsReported) {
    // With the periodic save out of the way, a trailer that is up to date can only have been saved
    // along with the write itself.
    orb::test::UseShortEnginePauses(600000);  // no periodic save during the test
    const std::size_t size = 6 * 1024 * 1024;
    RangeServer server(orb::test::PatternBytes(size, 8));
    server.SetRate(300 * 1024);
    auto m = CDownloadManager::Create();
    m->SetObserver(&observer);
    m->SetTaskId(7);
    ASSERT_TRUE(m->StartTask(server.Url(), folder(), "", 7, false));
    ASSERT_TRUE(observer.WaitFor(ns_LUX::NotifyRangeWritten));
    orb::test::Seen written;
    // Notices with a value of 0 say nothing about written data, so the last one with a positive
    // count is kept.
    for (const auto& s : observer.OfType(ns_LUX::NotifyRangeWritten))
        if (s.value > 0) written = s;
    ASSERT_GT(written.value, 0);
    int count = 0;
    std::vector<RangeRecord> records;
    ASSERT_TRUE(ns_LUX::ReadTrailer(folder() + "package.bin.~P2S", count, records));
    ASSERT_EQ(count, 6);
    // The worker goes on writing after its notice, so the trailer may already claim more than was
    // reported, but never less. The notice's thread index is also the index of the worker's
    // record.
    EXPECT_GE(records[static_cast<std::size_t>(written.threadIndex)].downloaded, written.value);
    m->StopDownload();
    EXPECT_EQ(observer.WaitFinished(10000), ns_LUX::kTaskCancelled);
}

TEST_F(ManagerTest, CancellingDuringThePauseBetweenAttemptsEndsWithCancelled) {
    // Begins with the current default, which already has the short pauses from SetUp, and
    // lengthens only the pause between attempts, so that the stop falls inside it.
    auto t = CDownloadManager::Tuning::Default();
    t.retry_pause_ms = 1500;
    CDownloadManager::Tuning::SetDefault(t);
    RangeServer server("unused");
    server.SetHook([](const orb::test::RangeRequest&, int, orb::test::HookAnswer& answer) {
        answer.bytes = orb::test::Http("HTTP/1.1 503 Service Unavailable", "", "");
        return true;
    });
    auto m = CDownloadManager::Create();
    m->SetObserver(&observer);
    m->SetTaskId(7);
    ASSERT_TRUE(m->StartTask(server.Url(), folder(), "", 7, false));
    ASSERT_TRUE(observer.WaitFor(ns_LUX::NotifyRetryResult));  // the first attempt failed; the pause runs
    m->StopDownload();
    EXPECT_EQ(observer.WaitFinished(10000), ns_LUX::kTaskCancelled);
    // The pause runs out, the next attempt starts and meets the stop at its first check.
    EXPECT_EQ(observer.Count(ns_LUX::NotifyRetry), 2u);
    // The cancelled task reports its end once, even though both the stop and the attempt that
    // follows could lead to it.
    EXPECT_EQ(observer.Count(ns_LUX::NotifyFinished), 1u);
}

TEST_F(ManagerTest, NoNotificationAfterTheyAreSwitchedOff) {
    RangeServer server(orb::test::PatternBytes(2 * 1024 * 1024, 8));
    server.SetRate(256 * 1024);
    auto m = CDownloadManager::Create();
    m->SetObserver(&observer);
    m->SetTaskId(7);
    ASSERT_TRUE(m->StartTask(server.Url(), folder(), "", 7, false));
    // Waiting for written data makes sure the workers are busy, so there would be plenty of
    // notices to let through if switching them off had no effect.
    ASSERT_TRUE(observer.WaitFor(ns_LUX::NotifyRangeWritten));
    m->SetNotifyOn(false);
    const std::size_t seen = observer.All().size();
    m->StopDownload();
    // Gives a late notice time to arrive; comparing the counts right after the stop could miss it.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_EQ(observer.All().size(), seen);
}

// Holds the task thread inside its first attempt's notice until the stop has given up on it:
// the thread is then certainly alive after the stop, wherever the scheduler puts it.
class HoldingObserver : public ns_LUX::IObserver {
public:
    explicit HoldingObserver(RecordingObserver& record) : record_(record) {}
    void Notify(ns_LUX::TaskNotify* notice, int unused) override {
        const int type = notice->type;
        record_.Notify(notice, unused);
        // Blocks the task thread, because notices are delivered on the thread that raises them. It
        // goes on once the stop, running on the test's thread, has sent the finished notice. The
        // flag is thus true only if that notice came while this thread was held.
        if (type == ns_LUX::NotifyRetry) held_ = record_.WaitFor(ns_LUX::NotifyFinished, 60000);
    }
    bool held() const { return held_; }

private:
    RecordingObserver& record_;
    // Written on the task thread and read on the test's thread.
    std::atomic<bool> held_{false};
};

TEST_F(ManagerTest, ATaskThreadOutlivingItsStopNeverReachesTheObserverAgain) {
    auto t = CDownloadManager::Tuning::Default();
    t.stop_wait_ms = 1;  // the stop gives up at once while the thread is still busy
    CDownloadManager::Tuning::SetDefault(t);
    RangeServer server(orb::test::PatternBytes(1024 * 1024, 9));
    HoldingObserver holding(observer);
    // Shows whether the manager still exists without keeping it alive itself.
    std::weak_ptr<CDownloadManager> weak;
    {
        auto m = CDownloadManager::Create();
        weak = m;
        m->SetObserver(&holding);
        m->SetMd5Check(true);
        m->SetMd5List("0123456789ABCDEF0123456789ABCDEF");
        m->SetTaskId(7);
        ASSERT_TRUE(m->StartTask(server.Url(), folder(), "", 7, false));
        // The first retry notice means the task thread has reached the holding observer, so the
        // stop below cannot come before it is busy.
        ASSERT_TRUE(observer.WaitFor(ns_LUX::NotifyRetry));
        m->StopDownload();  // the thread is held in the notice: the stop cannot end it in time
        EXPECT_TRUE(m->Abandoned());
    }
    // Counted after the test has given up its own pointer; from here on only the task thread can
    // keep the object alive.
    const std::size_t seen = observer.All().size();
    EXPECT_TRUE(holding.held());
    EXPECT_EQ(observer.OfType(ns_LUX::NotifyFinished).back().value, ns_LUX::kTaskCancelled);
    // The thread still holds the object; it lets go when it ends, without a word to anyone.
    for (int i = 0; i < 600 && !weak.expired(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_TRUE(weak.expired());
    EXPECT_EQ(observer.All().size(), seen);
}

TEST_F(ManagerTest, StartTaskValidation) {
    struct Case {
        const char* name;
        std::string url;
        std::string folder;
        int id;
        int result;
    };
    // All of these are refused before any connection is made, so the addresses need no server. The
    // last URL has 1109 characters, above the limit of 1023.
    const std::vector<Case> cases = {
        {"empty folder", "http://127.0.0.1:1/x", "", 5, ns_LUX::kTaskEmptyFolder},
        {"id zero", "http://127.0.0.1:1/x", "/tmp/x/", 0, ns_LUX::kTaskBadTaskId},
        {"negative id", "http://127.0.0.1:1/x", "/tmp/x/", -4, ns_LUX::kTaskBadTaskId},
        {"empty url", "", "/tmp/x/", 5, ns_LUX::kTaskEmptyUrl},
        {"url without a path", "http://127.0.0.1:1", "/tmp/x/", 5, ns_LUX::kTaskBadUrl},
        {"url decoding to more than 1023 characters", "http://h/" + std::string(1100, 'a'), "/tmp/x/", 5, ns_LUX::kTaskBadUrl},
    };
    for (const Case& c : cases) {
        RecordingObserver obs;
        auto m = CDownloadManager::Create();
        m->SetObserver(&obs);
        // StartTask itself only says false; the reason travels in the finished notice. That is why
        // even a refused start has to send both a prepare and a finished notice.
        EXPECT_FALSE(m->StartTask(c.url, c.folder, "", c.id, false)) << c.name;
        EXPECT_EQ(obs.Types(), (std::vector<int>{ns_LUX::NotifyPrepare, ns_LUX::NotifyFinished})) << c.name;
        EXPECT_EQ(obs.OfType(ns_LUX::NotifyFinished).front().value, c.result) << c.name;
    }
    // The stop event closes when the task thread ends; starting again needs a new one.
    RecordingObserver obs;
    auto m = CDownloadManager::Create();
    m->SetObserver(&obs);
    // A new manager already has its stop event, so creating another is refused. After StopDownload
    // the event is gone: StartTask then fails with its own result code, and creating one works
    // again.
    EXPECT_FALSE(m->CreateStopEvent());
    m->StopDownload();
    EXPECT_FALSE(m->StartTask("http://127.0.0.1:1/x", "/tmp/x/", "", 5, false));
    EXPECT_EQ(obs.OfType(ns_LUX::NotifyFinished).front().value, ns_LUX::kTaskNoStopEvent);
    EXPECT_TRUE(m->CreateStopEvent());
}

}  // namespace
