// The whole engine under the faults a download host can produce: each run ends with the right
// file under the final name or with a result code, never with a wrong file under that name.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "download/download_manager.h"
#include "download/md5.h"
#include "download/resume_file.h"
#include "tests/download/engine_fixture.h"
#include "tests/download/http_fixture.h"
#include "tests/download/range_server.h"
#include "tests/download/small_disk.h"
#include "tests/support/temp_tree.h"
#include "tests/support/vendor_sim.h"

namespace {

using ns_LUX::CDownloadManager;
using orb::test::RangeServer;
using orb::test::RecordingObserver;

// Only a marker that CheckOutcome tests for. The engine's result is never compared with -1 itself,
// so use it where the exact failure code is not pinned.
constexpr int kAnyFailure = -1;
// 614399 bytes, one short of six times 102400.
constexpr std::uint64_t kBoundaryShort = 6 * 102400 - 1;
// 5242883 bytes. Divided by six this leaves a remainder of 5, so equal ranges for six workers
// cannot cover it exactly.
constexpr std::uint64_t kSeveralMiB = 5 * 1024 * 1024 + 3;

// Uses lstat, so a symbolic link counts as present even when its target is gone. Any lstat error,
// not just a missing name, reads as absent.
bool Exists(const std::string& path) {
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0;
}

// Digests are compared after both sides pass through here, so hex case never decides a test. The
// cast to unsigned char is needed because toupper is undefined for negative char values.
std::string Upper(std::string s) {
    for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return s;
}

// Runs one task to its end and reports its result.
int RunTask(RecordingObserver& observer, const std::string& url, const std::string& folder, const std::string& md5) {
    // The manager lives only inside this function while the observer belongs to the caller, so the
    // observer outlives every callback registered on it. The settings go in before StartTask so
    // that the task starts with them. Checking stays switched on even when a caller passes an
    // empty digest, which then gives an empty list.
    auto m = CDownloadManager::Create();
    m->SetObserver(&observer);
    m->SetMd5Check(true);
    m->SetMd5List(Upper(md5));
    m->SetTaskId(3);
    m->StartTask(url, folder, "", 3, false);
    const int result = observer.WaitFinished(90000);
    m->StopDownload();
    return result;
}

// Base of all the engine tests here. Each test gets its own tree and the shortened pauses, and
// cases that share a folder within one test rely on CheckOutcome, or on their own unlink, to clear
// it between runs.
class EngineFaults : public ::testing::Test {
protected:
    void SetUp() override {
        orb::test::UseShortEnginePauses();
        tree.Write("dl/.keep", "");
    }
    // The pauses are set through free functions, not through this object, so they are put back for
    // whatever runs next in the process. GoogleTest calls this even after a failed ASSERT in the
    // test body.
    void TearDown() override { orb::test::UseProductEnginePauses(); }
    // Keeps the trailing slash because the tests append the file name directly to it.
    std::string folder() const { return tree.Path("dl/"); }

    // The outcome must be `expect` (kAnyFailure: any result but 0); a success leaves exactly
    // the right bytes under the final name, a failure leaves nothing there.
    void CheckOutcome(int result, int expect, const std::string& target, const std::string& md5, const std::string& what) {
        // All checks are EXPECT, not ASSERT, so a mismatch is recorded and the clean-up at the end
        // still runs.
        if (expect == kAnyFailure)
            EXPECT_NE(result, 0) << what;
        else
            EXPECT_EQ(result, expect) << what;
        // Branches on the actual result, not on the expected one: a run that succeeds against
        // expectation still has its bytes verified. On failure md5 is not used, so callers may
        // pass an empty string.
        if (result == 0)
            EXPECT_EQ(Upper(orb::test::Md5OfFile(target)), Upper(md5)) << what;
        else
            EXPECT_FALSE(Exists(target)) << what;
        // Removes both the final file and the resume file. Otherwise the next case with the same
        // name could resume from, or be judged by, what this one left.
        orb::platform::UnlinkFile(target);
        orb::platform::UnlinkFile(target + ".~P2S");
    }

    orb::test::TempTree tree;
};

// ---- faults of the simulator: they hold for every answer ----

TEST_F(EngineFaults, SimulatorFaults) {
    struct Case {
        const char* name;
        const char* faults;  // JSON of the package's faults
        const char* tag;     // what the simulator's journal names the applied fault
        // The result RunTask must return, or kAnyFailure.
        int expect;
    };
    // An empty tag skips the journal check at the end of the loop. Recoverable faults expect 0,
    // and the last two rows expect the engine to give up.
    const std::vector<Case> cases = {
        {"no fault", "{}", "", 0},
        {"chunked answers, fetched again over HTTP/1.0", R"({"chunked":true})", "chunked", 0},
        {"redirect chain", R"({"redirects":[{"kind":"relative"},{"kind":"host_relative"},{"kind":"absolute"}]})",
         "redirect", 0},
        {"redirect to another host", R"({"redirects":[{"kind":"other_listener","listener":"b","status":301}]})",
         "redirect", 0},
        {"503 bursts", R"({"fail_first":4})", "fail_first", 0},
        {"connection dropped mid-range, every time", R"({"drop_after":40000})", "", 0},
        {"200 to a range request", R"({"ignore_range":true})", "ignore_range", 0},
        {"a wrong Content-Range", R"({"wrong_content_range":true})", "wrong_content_range", kAnyFailure},
        {"an error page", R"({"error_content_type":"text/html; charset=error"})", "error_content_type",
         ns_LUX::kTaskRemoteSiteFailed},
    };
    // Two sizes times nine cases, so 18 full downloads, all to the same target name.
    for (const std::uint64_t size : {kBoundaryShort, kSeveralMiB}) {
        for (const Case& c : cases) {
            const std::string what = std::string(c.name) + ", " + std::to_string(size) + " bytes";
            // A new simulator for each case, so the journal searched below holds only this case's
            // requests.
            orb::test::VendorSim sim;
            // Both listeners ask for port 0, which lets the system pick a free one, so the URL has
            // to come from sim.Url. Listener b exists for the redirect to another host. The seed
            // follows from the size: 614399 gives 1 and 5242883 gives 33.
            const std::string config =
                R"({"listeners":[{"name":"a","address":"127.0.0.1","port":0},{"name":"b","address":"127.0.0.2","port":0}],)"
                R"("packages":[{"path":"/p/fault.bin","size":)" +
                std::to_string(size) + R"(,"seed":)" + std::to_string(size % 97) + R"(,"faults":)" + c.faults + "}]}";
            ASSERT_TRUE(sim.Start(config)) << sim.error();
            const std::string md5 = sim.Package("/p/fault.bin").md5;
            // An empty digest would start the task without a content check, and the case would
            // then prove less than it claims.
            ASSERT_EQ(md5.size(), 32u);
            RecordingObserver observer;
            const int result = RunTask(observer, sim.Url("/p/fault.bin"), folder(), md5);
            CheckOutcome(result, c.expect, folder() + "fault.bin", md5, what);
            // Guards against a case that passes because nothing went wrong. Package answers and
            // redirects are journalled under separate kinds, so both are searched for the tag.
            if (*c.tag) {
                bool applied = false;
                for (const auto& r : sim.Journal("package")) applied = applied || r.Field("fault") == c.tag;
                for (const auto& r : sim.Journal("redirect")) applied = applied || r.Field("fault") == c.tag;
                EXPECT_TRUE(applied) << what << ": the fault never happened";
            }
        }
    }
}

TEST_F(EngineFaults, AnEmptyFileIsCompleteAndChecked) {
    // The MD5 of zero bytes of input.
    const std::string empty_md5 = "D41D8CD98F00B204E9800998ECF8427E";
    {
        // The simulator answers "bytes=0-" of an empty file with 416 and "bytes */0".
        orb::test::VendorSim sim;
        ASSERT_TRUE(sim.Start(R"({"listeners":[{"name":"a","address":"127.0.0.1","port":0}],)"
                              R"("packages":[{"path":"/p/empty.bin","size":0}]})"))
            << sim.error();
        // One round with the digest and one with none: an empty file must be accepted as complete
        // either way.
        for (const std::string& digests : {empty_md5, std::string()}) {
            orb::test::LogCapture log;
            RecordingObserver observer;
            const int result = RunTask(observer, sim.Url("/p/empty.bin"), folder(), digests);
            EXPECT_EQ(result, 0) << log.Text();
            EXPECT_TRUE(Exists(folder() + "empty.bin"));
            EXPECT_EQ(orb::test::ReadAll(folder() + "empty.bin"), "");
            EXPECT_FALSE(Exists(folder() + "empty.bin.~P2S"));
            // The first attempt is counted as well, so 1 means the file was finished without a
            // second attempt.
            EXPECT_EQ(observer.Count(ns_LUX::NotifyRetry), 1u);
            // The digest notification is only required when a digest was given. The ASSERT on the
            // size protects the index that follows.
            if (!digests.empty()) {
                const auto md5 = observer.OfType(ns_LUX::NotifyFileMd5);
                ASSERT_EQ(md5.size(), 1u);
                EXPECT_EQ(md5[0].text, empty_md5);
            }
            // The second round must create the file itself; a leftover would satisfy Exists
            // without any download.
            orb::platform::UnlinkFile(folder() + "empty.bin");
        }
    }
    // A 200 with a Content-Length of 0 (a server without ranges); a digest that does not
    // match the empty file still fails.
    orb::test::RawServer raw({orb::test::Http("HTTP/1.1 200 OK", "", "")});
    const std::string url = "http://127.0.0.1:" + std::to_string(raw.port()) + "/p/none.bin";
    RecordingObserver plain;
    // CheckOutcome also deletes none.bin afterwards. The next run needs that, since it asserts
    // that nothing stands under this name.
    CheckOutcome(RunTask(plain, url, folder(), empty_md5), 0, folder() + "none.bin", empty_md5, "200 and no bytes");
    RecordingObserver wrong;
    CheckOutcome(RunTask(wrong, url, folder(), "0123456789ABCDEF0123456789ABCDEF"), ns_LUX::kTaskMd5Mismatch,
                 folder() + "none.bin", "", "empty file, other digest");
}

// ---- passing faults: the first answers to ranged requests go wrong, later ones are fine ----

TEST_F(EngineFaults, PassingFaultsOfRangeAnswers) {
    // Each value selects one branch of the switch in the server hook below.
    enum class Fault { kDrop, kStall, kSlow, kWhole200, kWrongRange, kBusy };
    struct Case {
        const char* name;
        Fault fault;
        const char* log;  // a line the fault must cause, "" for none
    };
    const std::vector<Case> cases = {
        {"connection dropped mid-range", Fault::kDrop, "download, retry=[0] failed!"},
        {"a stall longer than the read wait", Fault::kStall, "download, retry=[0] failed!"},
        {"below 1 KiB/s over the speed window", Fault::kSlow, "download band=["},
        {"200 and the whole file to a range request", Fault::kWhole200, "download, retry=[0] failed!"},
        {"a Content-Range that starts elsewhere", Fault::kWrongRange, "download, retry=[0] failed!"},
        {"503 to range requests", Fault::kBusy, "download, retry=[0] failed!"},
    };
    for (const std::uint64_t size : {kBoundaryShort, kSeveralMiB}) {
        for (const Case& c : cases) {
            const std::string what = std::string(c.name) + ", " + std::to_string(size) + " bytes";
            orb::test::LogCapture log;
            RangeServer server(orb::test::PatternBytes(size, static_cast<unsigned>(size)));
            const std::string& body = server.body();
            // Counts the faults handed out. The hook runs on the server's threads and keeps its
            // own shared reference, while the test reads the total after the run.
            auto faulty = std::make_shared<std::atomic<int>>(0);
            const Fault fault = c.fault;
            // Returning false leaves the request to the server's normal answer; returning true
            // sends what was put into answer. The body is captured by reference, which holds
            // because it belongs to the server that runs the hook.
            server.SetHook([&body, faulty, fault](const orb::test::RangeRequest& req, int, orb::test::HookAnswer& answer) {
                // Only ranged requests of the workers that start inside the file, three of them.
                if (req.to < 0 || req.from <= 0) return false;
                // Requests arrive on threads of their own: the count is taken in one step, so
                // two requests at once never both become the third fault.
                int taken = faulty->load();
                // A failed exchange reloads taken with the current count, so the limit is tested
                // again on every pass. The weak form may also fail for no reason, which only costs
                // another pass.
                do {
                    if (taken >= 3) return false;
                } while (!faulty->compare_exchange_weak(taken, taken + 1));
                // The casts are sound because negative values were turned away above. Range ends
                // are inclusive, hence the + 1: bytes=100-199 is 100 bytes.
                const auto from = static_cast<std::size_t>(req.from);
                const auto to = static_cast<std::size_t>(req.to);
                const std::string part = body.substr(from, to - from + 1);
                const std::string range_head = "HTTP/1.1 206 Partial Content\r\nContent-Range: bytes " +
                                               std::to_string(from) + "-" + std::to_string(to) + "/" +
                                               std::to_string(body.size()) + "\r\nContent-Length: " +
                                               std::to_string(part.size()) + "\r\nConnection: close\r\n\r\n";
                switch (fault) {
                    // The header promises the whole part but only half of it follows, so the
                    // worker can notice the loss only by counting bytes against Content-Length.
                    case Fault::kDrop: answer.bytes = range_head + part.substr(0, part.size() / 2); break;
                    case Fault::kStall:
                        answer.bytes = range_head + part.substr(0, 1000);
                        answer.hold_ms = 4500;  // longer than the workers' 3 s read wait
                        break;
                    case Fault::kSlow:
                        answer.bytes = range_head + part;
                        answer.rate = 400;
                        break;
                    // A worker that took this body as its part would put the start of the file at
                    // offset from.
                    case Fault::kWhole200: answer.bytes = orb::test::Http("HTTP/1.1 200 OK", "", body); break;
                    case Fault::kWrongRange: {
                        // Moves the start by seven bytes: a request from 102400 is answered from
                        // 102407. The cap at the last byte keeps substr in bounds and leaves at
                        // least one byte to send.
                        const std::size_t shifted = std::min(from + 7, body.size() - 1);
                        const std::string other = body.substr(shifted, part.size());
                        // Header and body agree with each other here, and the lengths come from
                        // the bytes really cut, which may be fewer near the end of the file. Only
                        // a comparison with the requested start reveals the fault.
                        answer.bytes = "HTTP/1.1 206 Partial Content\r\nContent-Range: bytes " + std::to_string(shifted) +
                                       "-" + std::to_string(shifted + other.size() - 1) + "/" +
                                       std::to_string(body.size()) + "\r\nContent-Length: " +
                                       std::to_string(other.size()) + "\r\nConnection: close\r\n\r\n" + other;
                        break;
                    }
                    case Fault::kBusy: answer.bytes = orb::test::Http("HTTP/1.1 503 Service Unavailable", "", "busy"); break;
                }
                return true;
            });
            const std::string md5 = ns_LUX::MD5::Of(body.data(), body.size());
            RecordingObserver observer;
            const int result = RunTask(observer, server.Url(), folder(), md5);
            // Exactly three: the loop in the hook prevents a fourth, and fewer would mean the
            // engine was not put through the full fault.
            EXPECT_EQ(faulty->load(), 3) << what << ": the fault never happened";
            CheckOutcome(result, 0, folder() + "package.bin", md5, what);
            // Ties the success to the engine's reaction: the log must show that the fault was
            // noticed, not just that the file came out right.
            EXPECT_NE(log.Text().find(c.log), std::string::npos) << what;
        }
    }
}

TEST_F(EngineFaults, AMirrorWithAnotherSizeIsNeverMixedIn) {
    const std::string body = orb::test::PatternBytes(kSeveralMiB, 31);
    // 4096 bytes longer than body, so every range that fits the probed file can also be cut from
    // this one. The different seed is there to make the contents differ.
    const std::string other = orb::test::PatternBytes(kSeveralMiB + 4096, 32);
    RangeServer server(body);
    // The probe sees one file; every ranged answer comes from a host holding another size.
    server.SetHook([&other](const orb::test::RangeRequest& req, int, orb::test::HookAnswer& answer) {
        // Open-ended requests and the two-byte request bytes=0-1 get the real file, so the engine
        // plans for 5242883 bytes.
        if (req.to < 0 || (req.from == 0 && req.to == 1)) return false;
        const auto from = static_cast<std::size_t>(req.from);
        const std::string part = other.substr(from, static_cast<std::size_t>(req.to) - from + 1);
        // The start, end and length all match the request. The one sign of the other file is the
        // total after the slash, 5246979 instead of 5242883.
        answer.bytes = "HTTP/1.1 206 Partial Content\r\nContent-Range: bytes " + std::to_string(from) + "-" +
                       std::to_string(req.to) + "/" + std::to_string(other.size()) + "\r\nContent-Length: " +
                       std::to_string(part.size()) + "\r\nConnection: close\r\n\r\n" + part;
        return true;
    });
    RecordingObserver observer;
    const std::string md5 = ns_LUX::MD5::Of(body.data(), body.size());
    CheckOutcome(RunTask(observer, server.Url(), folder(), md5), kAnyFailure, folder() + "package.bin", md5, "mirror");
    // Without digests the size check alone keeps the other file out.
    RecordingObserver unchecked;
    // The same server and hook serve this run. The digest goes only to CheckOutcome, which would
    // use it if the run wrongly succeeded; the engine itself gets none.
    CheckOutcome(RunTask(unchecked, server.Url(), folder(), ""), kAnyFailure, folder() + "package.bin", md5,
                 "mirror without digests");
}

TEST_F(EngineFaults, AFullDiskEndsWithNoDiskSpace) {
    // A mount point has to exist before something is mounted on it, so a file is written there
    // first.
    tree.Write("small/.keep", "");
    orb::test::SmallDisk disk(tree.Path("small"), "1m");
    // Mounting depends on the rights of the test process, so a refusal skips the test instead of
    // failing it.
    if (!disk.mounted()) GTEST_SKIP() << "cannot mount a tmpfs here: " << disk.error();
    // Three MiB against a disk of one, so the space must run out during the download.
    RangeServer server(orb::test::PatternBytes(3 * 1024 * 1024, 33));
    RecordingObserver observer;
    const std::string md5 = ns_LUX::MD5::Of(server.body().data(), server.body().size());
    const int result = RunTask(observer, server.Url(), tree.Path("small/"), md5);
    CheckOutcome(result, ns_LUX::kTaskNoDiskSpace, tree.Path("small/package.bin"), md5, "full disk");
    const auto failed = observer.OfType(ns_LUX::NotifyFileOpFailed);
    // Stops here on any other count, because the next lines index the first entry.
    ASSERT_EQ(failed.size(), 1u);
    EXPECT_EQ(failed[0].detail, 3);
    // The notification carries the errno of the failed operation through to the observer.
    EXPECT_EQ(failed[0].code, ENOSPC);
    EXPECT_EQ(observer.Count(ns_LUX::NotifyRetry), 1u);  // no further attempt
    EXPECT_FALSE(Exists(tree.Path("small/package.bin.~P2S")));
}

// ---- kill -9 and start again ----

pid_t StartFetch(const std::vector<std::string>& args, const std::vector<std::string>& env, const std::string& out) {
    // The child replaces itself with args[0], with both output streams sent to the file out and
    // only the given environment. A failed fork returns -1 to the caller, which must check for it;
    // a failed exec ends the child with 127.
    const pid_t pid = ::fork();
    if (pid == 0) {
        const int fd = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        if (fd >= 0) {
            ::dup2(fd, 1);
            ::dup2(fd, 2);
        }
        // execve wants arrays of char pointers closed by a null pointer. It does not modify the
        // strings, so the const_cast is harmless, and they stay alive in args and env until the
        // image is replaced.
        std::vector<char*> argv;
        for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
        argv.push_back(nullptr);
        std::vector<char*> envp;
        for (const std::string& e : env) envp.push_back(const_cast<char*>(e.c_str()));
        envp.push_back(nullptr);
        ::execve(args[0].c_str(), argv.data(), envp.data());
        ::_exit(127);
    }
    return pid;
}

// Blocks until the child ends and reaps it. A normal exit gives its code, 0 or more; death by a
// signal gives the negated number, so SIGKILL comes back as -9 and cannot be mistaken for an exit
// code.
int WaitExit(pid_t pid) {
    int status = 0;
    ::waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -WTERMSIG(status);
}

// A slow download: each worker stages what it receives for a long while before its first
// write, yet the progress carries the bytes received before any range is written.
TEST_F(EngineFaults, ProgressMovesBeforeAnyRangeIsWritten) {
    orb::test::VendorSim sim;
    ASSERT_TRUE(sim.Start(R"({"listeners":[{"name":"a","address":"127.0.0.1","port":0}],)"
                          R"("packages":[{"path":"/p/slow.bin","size":4194304,"seed":9,"faults":{"rate_limit":16000}}]})"))
        << sim.error();
    RecordingObserver observer;
    auto m = CDownloadManager::Create();
    m->SetObserver(&observer);
    m->SetTaskId(4);
    m->StartTask(sim.Url("/p/slow.bin"), folder(), "", 4, false);
    // Walks the notifications from the oldest on and lets the first telling one decide: 1 for
    // progress with bytes, -1 for a written range, 0 while neither has come. A progress of zero
    // bytes decides nothing.
    auto moved = [&] {
        for (const orb::test::Seen& s : observer.All()) {
            if (s.type == ns_LUX::NotifyRangeWritten && s.value > 0) return -1;
            if (s.type == ns_LUX::NotifyProgress && s.progress.downloaded > 0) return 1;
        }
        return 0;
    };
    int outcome = 0;
    // Waits for whichever comes first (a range at this speed needs over a minute to fill the
    // worker's staging).
    for (int i = 0; i < 3000 && outcome == 0; ++i) {
        // The extra sleep below keeps the loop from spinning if this returns at once for a
        // progress already seen. With 3000 rounds of 10 ms, the loop allows at least 30 seconds.
        observer.WaitFor(ns_LUX::NotifyProgress, 20);
        outcome = moved();
        if (outcome == 0) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    // The task is still far from done, so it is stopped before the result is judged and the locals
    // go away.
    m->StopDownload();
    // Also fails for 0, when no progress with bytes arrived in time.
    EXPECT_EQ(outcome, 1) << "the first progress with bytes came only after a range was written";
}

TEST_F(EngineFaults, KilledMidDownloadResumesFromTheSavedTrailer) {
#ifndef ORB_FETCH_PATH
    GTEST_SKIP() << "orb-fetch is not built";
#else
    // 25165824 bytes, which six workers can split into equal ranges of 4194304.
    const std::uint64_t size = 24 * 1024 * 1024;
    orb::test::VendorSim sim;
    ASSERT_TRUE(sim.Start(R"({"listeners":[{"name":"a","address":"127.0.0.1","port":0}],)"
                          R"("packages":[{"path":"/p/kill.bin","size":)" +
                          std::to_string(size) + R"(,"seed":5,"faults":{"rate_limit":1048576}}]})"))
        << sim.error();
    const std::string md5 = sim.Package("/p/kill.bin").md5;
    const std::string url = sim.Url("/p/kill.bin");
    const std::string resume = folder() + "kill.bin.~P2S";
    // Both runs use this same list, so the second looks for its resume file where the first left
    // it.
    const std::vector<std::string> args = {ORB_FETCH_PATH, url, folder(), md5};

    const pid_t first = StartFetch(args, tree.Environment(), tree.Path("first.txt"));
    ASSERT_GT(first, 0);
    // Kill once a saved trailer claims a third of the file (6 connections at 1 MiB/s: ~1.5 s).
    std::int64_t claimed = 0;
    std::vector<ns_LUX::RangeRecord> records;
    // Polls for at most 400 times 25 ms, about ten seconds, until the trailer claims 8388608
    // bytes.
    for (int i = 0; i < 400 && claimed < static_cast<std::int64_t>(size / 3); ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(25));
        int count = 0;
        std::vector<ns_LUX::RangeRecord> now;
        // Until a trailer can be read there is nothing to add up; the last claimed value is kept.
        if (!ns_LUX::ReadTrailer(resume, count, now)) continue;
        std::int64_t sum = 0;
        for (const auto& r : now) sum += r.downloaded;
        claimed = sum;
    }
    ::kill(first, SIGKILL);
    // Proves the process died from the signal and had not already finished. Since it is reaped
    // here, nothing can change the resume file afterwards.
    EXPECT_EQ(WaitExit(first), -SIGKILL);
    // Checked only after the kill, so a failure here does not leave the child running.
    ASSERT_GE(claimed, static_cast<std::int64_t>(size / 3)) << tree.Read("first.txt");

    // What the killed process left behind: the trailer saved last.
    int count = 0;
    // Read again because the process may have saved once more between the last poll and the kill.
    // The second run starts from this state.
    ASSERT_TRUE(ns_LUX::ReadTrailer(resume, count, records));
    ASSERT_EQ(count, 6);
    std::int64_t left = 0;
    for (const auto& r : records) left += r.length - r.downloaded;
    // At least 8388608 bytes were claimed before the kill, so at most 16777216 may be left; the +
    // 1 makes that exact value pass.
    EXPECT_LT(left, static_cast<std::int64_t>(size * 2 / 3 + 1));

    // Marks where the first run's requests end, so that only those of the second are examined
    // below.
    const std::size_t before = sim.Journal("package").size();
    const pid_t second = StartFetch(args, tree.Environment(), tree.Path("second.txt"));
    ASSERT_GT(second, 0);
    EXPECT_EQ(WaitExit(second), 0) << tree.Read("second.txt");
    EXPECT_NE(tree.Read("second.txt").find("result=0 path=" + folder() + "kill.bin md5=" + Upper(md5)), std::string::npos)
        << tree.Read("second.txt");
    EXPECT_EQ(Upper(orb::test::Md5OfFile(folder() + "kill.bin")), Upper(md5));

    // The second run asked each range from where the trailer said it stood: nothing written
    // before the last save was fetched again.
    const auto journal = sim.Journal("package");
    std::vector<std::string> asked;
    for (std::size_t i = before; i < journal.size(); ++i) asked.push_back(journal[i].Header("Range"));
    for (const auto& r : records) {
        // A finished range has nothing left to ask for.
        if (r.downloaded >= r.length) continue;
        // A record with start 4194304, length 4194304 and 1000000 bytes downloaded must give
        // bytes=5194304-8388607, the end being inclusive.
        const std::string want =
            "bytes=" + std::to_string(r.start + r.downloaded) + "-" + std::to_string(r.start + r.length - 1);
        EXPECT_NE(std::find(asked.begin(), asked.end(), want), asked.end()) << want;
    }
#endif
}

}  // namespace
