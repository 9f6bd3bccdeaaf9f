/*
 * Runs range workers against loopback servers that misbehave in scripted ways, and checks both the
 * file and the requests sent. Each test fills a file with a sentinel byte, starts a worker on part
 * of it, waits for the worker's thread to end and then compares every byte, so a write outside the
 * range shows as clearly as a missing one. The server's recorded requests show where a retry
 * resumed, and the captured log shows why an answer was turned down. Results are read only after
 * the thread has ended, except where a test acts on a running worker.
 */
#include "download/download_http.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>

#include <chrono>
#include <fstream>
#include <functional>
#include <sstream>
#include <thread>

#include "app/settings.h"
#include "download/host_table.h"
#include "platform/files.h"
#include "platform/positioned_io.h"
#include "tests/download/http_fixture.h"
#include "tests/download/range_worker_fixture.h"
#include "tests/support/test_ca.h"

namespace ns_LUX {
namespace {

using orb::test::FaultServer;
using orb::test::Head;
using orb::test::LogCapture;
using orb::test::PatternBody;
using orb::test::QuickTuning;
using orb::test::RangeAnswer;
using orb::test::ReadWhole;
using orb::test::WaitFor;
using orb::test::RecordingOwner;
using orb::test::Reply;
using orb::test::SentRequest;
using orb::test::TempTree;

// Marks bytes that no worker has written. About one body byte in 256 has this value too, so a
// check is meaningful over a run of bytes, not for a single one.
constexpr char kSentinel = '\xEE';

// The stream is flushed and closed when the function returns, so a worker created afterwards sees
// the full content.
void WriteWhole(const std::string& path, const std::string& bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << bytes;
}

// Waits (without a time limit of its own) for the worker's thread to end.
void WaitEnd(CDownloadBase& worker) {
    // The event is null when the worker never started a thread, as with an empty range; there is
    // nothing to wait for then.
    if (orb::platform::Event* done = worker.ThreadDoneEvent()) done->Wait();
}

std::uint32_t Loopback() {
    in_addr a{};
    inet_pton(AF_INET, "127.0.0.1", &a);
    return a.s_addr;
}

// The answer of a server that sends part of a ranged answer and then closes.
std::string PartialRange(const std::string& body, const SentRequest& request, std::size_t body_bytes) {
    // The head is built for the whole range and only the body is cut. With body_bytes 30000 and a
    // request for 100000-249999, the head still announces 150000 bytes, so the worker can tell
    // that the connection ended early.
    std::string full = RangeAnswer(body, request);
    // Adding 4 steps over the blank line, so head_end is the offset of the first body byte.
    std::size_t head_end = full.find("\r\n\r\n") + 4;
    return full.substr(0, head_end + body_bytes);
}

// Wraps the data in a single chunk followed by the closing chunk of size 0. Chunk sizes are
// hexadecimal: 150000 bytes are announced as 249f0.
std::string Chunked(const std::string& data) {
    std::ostringstream hex;
    hex << std::hex << data.size();
    return Head("HTTP/1.1 200 OK", "Transfer-Encoding: chunked\r\n") + hex.str() + "\r\n" + data + "\r\n0\r\n\r\n";
}

// State for one worker run. The order of the members matters: file is built from tree, and the
// constructor needs both body and file. The owner is handed to workers as a plain pointer, so a
// worker's thread must end before the fixture goes.
struct RangeFixture {
    TempTree tree;
    LogCapture log;
    std::string body = PatternBody(300000);
    std::string file = tree.Path("pkg.bin.~P2S");
    RecordingOwner owner;

    RangeFixture() { WriteWhole(file, std::string(body.size(), kSentinel)); }

    // Takes the expected size from body at the time of the call, so a test that replaces body has
    // to do so, and rewrite the file, before it asks for a worker. EXPECT is used because ASSERT
    // cannot stand in a function that returns a value.
    std::shared_ptr<CDownloadHttp> Worker(const std::string& url, const WorkerTuning& tuning, int index = 0) {
        auto worker = CDownloadHttp::Create(index, 7, &owner, url);
        worker->SetTuning(tuning);
        worker->SetExpectedFileSize(static_cast<std::int64_t>(body.size()));
        int fd = orb::platform::OpenReadWriteNoFollow(file, false);
        EXPECT_TRUE(worker->SetResumeFile(file, fd));
        orb::platform::CloseFile(fd);  // the worker keeps its own descriptor
        return worker;
    }
    // The file holds the body's bytes in [from, to) and the sentinel everywhere else.
    ::testing::AssertionResult Holds(std::size_t from, std::size_t to) {
        // Compares the whole file, not just the range. An empty range such as (0, 0) therefore
        // means that the file is untouched.
        std::string got = ReadWhole(file);
        // Checked first, since the loop indexes body by positions in the file.
        if (got.size() != body.size()) return ::testing::AssertionFailure() << "size " << got.size();
        for (std::size_t i = 0; i < got.size(); ++i) {
            char want = (i >= from && i < to) ? body[i] : kSentinel;
            if (got[i] != want) return ::testing::AssertionFailure() << "first wrong byte at " << i;
        }
        return ::testing::AssertionSuccess();
    }
};

// ---- one range worker against one server fault ----

struct FaultCase {
    const char* name;
    // The index counts the server's requests from 0, so an answer can fail the first try and serve
    // the next.
    std::function<Reply(const std::string& body, const SentRequest& request, int index)> answer;
    bool succeeds;
    // May be empty, as may tune and log_line; the loop skips whichever is not set.
    std::function<void(const std::vector<SentRequest>&)> check_requests;
    std::function<void(WorkerTuning&)> tune;
    const char* log_line = nullptr;
};

// The range covers bytes 100000 to 249999 of 300000. It leaves 100000 untouched bytes before it
// and 50000 after it, where a stray write would show.
constexpr std::int64_t kStart = 100000;
constexpr std::int64_t kLength = 150000;

// Builds a 206 that is consistent in itself but wrong for the request. A shift of 1 gives "bytes
// 100001-250000/300000" with matching data; a shift of 0 with total 300001 gives the right bytes
// of a file with another size. Either way Content-Length is 150000, so only Content-Range gives
// the mismatch away.
std::string WrongRange(const std::string& body, std::int64_t shift, std::int64_t total) {
    std::string part = body.substr(kStart + shift, kLength);
    return Head("HTTP/1.1 206 Partial Content", "Content-Range: bytes " + std::to_string(kStart + shift) + "-" +
                                                    std::to_string(kStart + shift + kLength - 1) + "/" +
                                                    std::to_string(total) + "\r\nContent-Length: " +
                                                    std::to_string(part.size()) + "\r\n") +
           part;
}

// A redirect to another scheme on the same host and port: never followed (it would be fetched
// as plain HTTP), nothing but the first address is asked.
FaultCase RefusedRedirect(const char* name, std::string scheme, std::string path) {
    return {name,
            [scheme, path](auto& b, auto& r, int) {
                // Any other path gets good data, so a worker that did follow the redirect would
                // succeed and fail the test visibly.
                if (r.Path() != "/pkg/file.bin") return Reply().Send(RangeAnswer(b, r));
                return Reply().Send(Head("HTTP/1.1 302 Found",
                                         "Location: " + scheme + r.Header("Host") + path + "\r\nContent-Length: 0\r\n"));
            },
            false,
            [](auto& reqs) {
                for (const auto& r : reqs) EXPECT_EQ(r.Path(), "/pkg/file.bin");
            },
            nullptr, "refused!"};
}

TEST(RangeWorker, EachServerFaultEndsInTheRightRangeOrAnUntouchedFile) {
    const std::vector<FaultCase> cases = {
        {"ranged answer", [](auto& b, auto& r, int) { return Reply().Send(RangeAnswer(b, r)); }, true,
         [](auto& reqs) {
             ASSERT_EQ(reqs.size(), 1u);
             // Range ends are inclusive: 100000 + 150000 - 1 = 249999.
             EXPECT_EQ(reqs[0].Header("Range"), "bytes=100000-249999");
             EXPECT_EQ(reqs[0].Line(), "GET /pkg/file.bin HTTP/1.1");
             EXPECT_EQ(reqs[0].Header("Connection"), "Close");
             EXPECT_EQ(reqs[0].Header("User-Agent"), CDownloadHttp::kUserAgent);
         }},
        {"200 with the whole file to a range request",
         [](auto& b, auto& r, int) { return Reply().Send(RangeAnswer(b, r, false)); }, false, nullptr, nullptr,
         "to a range from [100000]"},
        {"206 whose Content-Range starts elsewhere",
         [](auto& b, auto&, int) { return Reply().Send(WrongRange(b, 1, 300000)); }, false},
        {"206 of a file with another size",
         [](auto& b, auto&, int) { return Reply().Send(WrongRange(b, 0, 300001)); }, false},
        {"error page content type",
         [](auto&, auto&, int) {
             // The status and Content-Range match the request, and the content type marks the
             // answer as an error page. Its five bytes must not reach the file.
             return Reply().Send(Head("HTTP/1.1 206 Partial Content",
                                      "Content-Type: text/html; charset=error\r\nContent-Range: bytes "
                                      "100000-249999/300000\r\nContent-Length: 5\r\n") +
                                 "oops!");
         },
         false, nullptr, nullptr, "parse response, is error."},
        {"503 once, then the range",
         [](auto& b, auto& r, int i) {
             return i == 0 ? Reply().Send(Head("HTTP/1.1 503 Busy", "Content-Length: 0\r\n")) : Reply().Send(RangeAnswer(b, r));
         },
         true, [](auto& reqs) { EXPECT_EQ(reqs.size(), 2u); }},
        {"503 on every try",
         [](auto&, auto&, int) { return Reply().Send(Head("HTTP/1.1 503 Busy", "Content-Length: 0\r\n")); }, false,
         [](auto& reqs) { EXPECT_EQ(reqs.size(), 3u); }, nullptr, "http download, response code=[503]."},
        {"response head over 64 KiB",
         [](auto& b, auto& r, int) {
             std::string full = RangeAnswer(b, r);
             return Reply().Send(full.substr(0, 17) + "X-Pad: " + std::string(70000, 'p') + "\r\n" + full.substr(17));
         },
         false, nullptr, nullptr, "response head too long!"},
        {"head that never ends",
         [](auto&, auto&, int) { return Reply().Send("HTTP/1.1 206 Partial Content\r\nX-A: b\r\n"); }, false},
        {"chunked answer, asked again over HTTP/1.0",
         [](auto& b, auto& r, int) {
             // The answer depends on the version in the request line, not on the index, so only a
             // switch to HTTP/1.0 brings usable data.
             if (r.Line().find("HTTP/1.1") != std::string::npos) return Reply().Send(Chunked(b.substr(kStart, kLength)));
             return Reply().Send(RangeAnswer(b, r));
         },
         true,
         [](auto& reqs) {
             ASSERT_EQ(reqs.size(), 2u);
             EXPECT_EQ(reqs[0].Line(), "GET /pkg/file.bin HTTP/1.1");
             EXPECT_EQ(reqs[1].Line(), "GET /pkg/file.bin HTTP/1.0");
             EXPECT_EQ(reqs[1].Header("Range"), "bytes=100000-249999");
         },
         nullptr, "not support chunked, use http1.0 request."},
        {"chunked even over HTTP/1.0",
         [](auto& b, auto&, int) { return Reply().Send(Chunked(b.substr(kStart, kLength))); }, false},
        {"connection dropped after 30000 bytes",
         [](auto& b, auto& r, int i) {
             // The 30000 bytes that arrived are kept, so the second request starts at 100000 +
             // 30000 = 130000.
             return i == 0 ? Reply().Send(PartialRange(b, r, 30000)) : Reply().Send(RangeAnswer(b, r));
         },
         true,
         [](auto& reqs) {
             ASSERT_EQ(reqs.size(), 2u);
             EXPECT_EQ(reqs[1].Header("Range"), "bytes=130000-249999");
         }},
        {"stall after 20000 bytes",
         [](auto& b, auto& r, int i) {
             if (i > 0) return Reply().Send(RangeAnswer(b, r));
             Reply reply = Reply().Send(PartialRange(b, r, 20000));
             // The server stays silent but connected for 3 seconds, while this case cuts the
             // worker's wait to 300 ms. The worker therefore gives up by its own timeout and not
             // because the connection closed.
             reply.hold_ms = 3000;
             return reply;
         },
         true,
         [](auto& reqs) {
             ASSERT_EQ(reqs.size(), 2u);
             EXPECT_EQ(reqs[1].Header("Range"), "bytes=120000-249999");
         },
         [](WorkerTuning& t) { t.io_wait_ms = 300; }, "socket, receive failed! select ret=[0]"},
        {"sender slower than the minimum speed",
         [](auto& b, auto& r, int i) {
             if (i > 0) return Reply().Send(RangeAnswer(b, r));
             std::string full = PartialRange(b, r, 20000);
             std::size_t head_end = full.find("\r\n\r\n") + 4;
             // The head goes out at once and the body at 300 bytes per second, that is 30 bytes
             // every 100 ms. Data keeps coming well within the 2000 ms wait, so only the speed
             // check (at least 1024 bytes per second, over a window of 600 ms here) can end this
             // try.
             return Reply().Send(full.substr(0, head_end)).Send(full.substr(head_end), 0, 300);
         },
         true, [](auto& reqs) { EXPECT_EQ(reqs.size(), 2u); },
         [](WorkerTuning& t) { t.slow_window_ms = 600; }, "download band=["},
        {"head trickled a byte at a time, never ending",
         [](auto&, auto&, int) {
             // At 20 bytes per second the server sends 2 bytes every 100 ms, so the 438 bytes take
             // about 22 seconds. No single wait is long; only a limit on the time for the whole
             // head, 500 ms here, stops it.
             return Reply().Send("HTTP/1.1 206 Partial Content\r\nX-Slow: " + std::string(400, 's'), 0, 20);
         },
         false, [](auto& reqs) { EXPECT_EQ(reqs.size(), 3u); }, [](WorkerTuning& t) { t.io_wait_ms = 500; },
         "response head not complete after [500] ms!"},
        {"redirect chain of 25 hops: every try starts again from the first address",
         [](auto& b, auto& r, int) {
             const std::string path = r.Path();
             if (path == "/h25") return Reply().Send(RangeAnswer(b, r));
             // The first address leads to /h1 and each /hN to the next; substr(2) skips "/h" to
             // reach the number. The data sits at /h25, beyond what one try may follow.
             const int next = path == "/pkg/file.bin" ? 1 : std::stoi(path.substr(2)) + 1;
             return Reply().Send(Head("HTTP/1.1 302 Found", "Location: /h" + std::to_string(next) + "\r\nContent-Length: 0\r\n"));
         },
         false,
         [](auto& reqs) {
             int starts = 0;
             for (const auto& r : reqs) {
                 if (r.Path() == "/pkg/file.bin") ++starts;
                 // Asking for /h21 would mean that a try went past its redirect limit, or that a
                 // retry continued the chain instead of starting again.
                 EXPECT_NE(r.Path(), "/h21");
             }
             EXPECT_EQ(starts, 3);
         },
         nullptr, "too many redirects!"},
        RefusedRedirect("redirect to ftp on the same host and port", "ftp://", "/other.bin"),
        RefusedRedirect("redirect to a file address", "file://", "/etc/passwd"),
        {"two Content-Length lines that disagree",
         [](auto& b, auto&, int) {
             // The body and the first length are right, so the second line with 10 is the only
             // ground for refusal.
             const std::string part = b.substr(kStart, kLength);
             return Reply().Send(Head("HTTP/1.1 206 Partial Content",
                                      "Content-Range: bytes 100000-249999/300000\r\nContent-Length: 150000\r\n"
                                      "Content-Length: 10\r\n") +
                                 part);
         },
         false, [](auto& reqs) { EXPECT_EQ(reqs.size(), 3u); }, nullptr, "content lengths disagree!"},
        {"two Content-Length lines that agree",
         [](auto& b, auto&, int) {
             // The repeated line differs in the case of its name and in an extra space, yet states
             // the same number. It must count as agreement, not as a conflict.
             const std::string part = b.substr(kStart, kLength);
             return Reply().Send(Head("HTTP/1.1 206 Partial Content",
                                      "Content-Range: bytes 100000-249999/300000\r\nContent-Length: 150000\r\n"
                                      "content-length:  150000\r\n") +
                                 part);
         },
         true},
        {"endless redirects",
         [](auto&, auto&, int) { return Reply().Send(Head("HTTP/1.1 302 Found", "Location: /loop\r\nContent-Length: 0\r\n")); },
         false, [](auto& reqs) { EXPECT_EQ(reqs.size(), 2u * (CDownloadBase::kMaxRedirects + 1)); },
         [](WorkerTuning& t) { t.tries = 2; }, "too many redirects!"},
    };

    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        RangeFixture f;
        // The server is declared after the fixture and so is destroyed first, which keeps f.body
        // alive for as long as the handler can use it.
        FaultServer server([&](const SentRequest& r, int i) { return c.answer(f.body, r, i); });
        WorkerTuning tuning = QuickTuning();
        if (c.tune) c.tune(tuning);
        auto worker = f.Worker(server.Url("/pkg/file.bin"), tuning);
        // A true result says only that the worker has started; the outcome is known after WaitEnd.
        ASSERT_TRUE(worker->Download(kStart, kLength, 0));
        WaitEnd(*worker);

        EXPECT_EQ(worker->Succeeded(), c.succeeds);
        if (c.succeeds) {
            EXPECT_TRUE(f.Holds(kStart, kStart + kLength));
            EXPECT_EQ(worker->Downloaded(), kLength);
            EXPECT_EQ(worker->RemainingBytes(), 0);
            EXPECT_EQ(f.owner.last_downloaded(), kLength);
        } else {
            EXPECT_TRUE(f.Holds(0, 0)) << "nothing may be written";
            EXPECT_EQ(f.owner.written(), 0);
        }
        // An ASSERT that fails inside a check leaves only that lambda, so the log and host-table
        // checks below still run.
        if (c.check_requests) c.check_requests(server.requests());
        if (c.log_line) {
            EXPECT_NE(f.log.Text().find(c.log_line), std::string::npos) << c.log_line;
        }
        // Failed tries and redirects must give their host-table address back too, or the count
        // would stay above zero.
        EXPECT_LE(HostTable::Instance().UseCount("127.0.0.1", Loopback()), 0);
    }
}

// Covers the three forms of Location in one chain: an absolute URL to another server, a path
// relative to /a/b/ (so "../x/file.bin" becomes /a/x/file.bin) and a path from the root.
TEST(RangeWorker, RedirectChainIsFollowedToTheData) {
    RangeFixture f;
    FaultServer target([&](const SentRequest& r, int) {
        if (r.Path() == "/a/b/file.bin")
            return Reply().Send(Head("HTTP/1.1 302 Found", "Location: ../x/file.bin\r\nContent-Length: 0\r\n"));
        if (r.Path() == "/a/x/file.bin")
            return Reply().Send(Head("HTTP/1.1 301 Moved", "Location: /final/file.bin\r\nContent-Length: 0\r\n"));
        return Reply().Send(RangeAnswer(f.body, r));
    });
    FaultServer first([&](const SentRequest&, int) {
        return Reply().Send(Head("HTTP/1.1 302 Found", "Location: " + target.Url("/a/b/file.bin") + "\r\nContent-Length: 0\r\n"));
    });
    auto worker = f.Worker(first.Url("/start/file.bin"), QuickTuning());
    ASSERT_TRUE(worker->Download(kStart, kLength, 0));
    WaitEnd(*worker);
    ASSERT_TRUE(worker->Succeeded());
    EXPECT_TRUE(f.Holds(kStart, kStart + kLength));
    auto reqs = target.requests();
    ASSERT_EQ(reqs.size(), 3u);
    EXPECT_EQ(reqs[0].Path(), "/a/b/file.bin");
    EXPECT_EQ(reqs[1].Path(), "/a/x/file.bin");
    EXPECT_EQ(reqs[2].Path(), "/final/file.bin");
    // The range and the Host line have to be right on the last hop as well: the range is sent
    // again unchanged, and Host names the target and not the first server.
    EXPECT_EQ(reqs[2].Header("Range"), "bytes=100000-249999");
    EXPECT_EQ(reqs[2].Header("Host"), "127.0.0.1:" + std::to_string(target.port()));
    // Keeps the last absolute URL that was received. The later moves within the target change the
    // path that is asked, but not this value.
    EXPECT_EQ(worker->RedirectedUrl(), target.Url("/a/b/file.bin"));
}

TEST(RangeWorker, AnHttpsAddressIsNeverRedirectedToHttp) {
    RangeFixture f;
    const auto certs = orb::test::MakeTestCertificates(f.tree.Path("certs"), {"127.0.0.1"});
    // The worker has to trust the test's own certificate authority, or the TLS handshake would
    // fail before any redirect is seen. The setting is global, so it is reset after the run.
    ASSERT_TRUE(orb::Settings::LoadFromXml("<settings><extra_ca_file>" + certs.ca_cert_path + "</extra_ca_file></settings>"));
    // This server would deliver correct data, so following the redirect would make the worker
    // succeed and leave a request here.
    FaultServer plain([&](const SentRequest& r, int) { return Reply().Send(RangeAnswer(f.body, r)); });
    orb::test::TlsServer secure(certs.server_cert_path.c_str(), certs.server_key_path.c_str());
    secure.server().Get("/pkg/file.bin", [&](const httplib::Request&, httplib::Response& res) {
        res.status = 302;
        res.set_header("Location", plain.Url("/pkg/file.bin"));
    });
    ASSERT_GT(secure.Start(), 0);
    auto worker = f.Worker("https://127.0.0.1:" + std::to_string(secure.port()) + "/pkg/file.bin", QuickTuning());
    ASSERT_TRUE(worker->Download(kStart, kLength, 0));
    WaitEnd(*worker);
    secure.Stop();
    orb::Settings::Reset();
    EXPECT_FALSE(worker->Succeeded());
    EXPECT_TRUE(plain.requests().empty()) << "the data went over plain HTTP";
    EXPECT_TRUE(f.Holds(0, 0));
    // Shows that the worker got as far as the redirect. Without this check, a failed handshake
    // would pass the test as well.
    EXPECT_NE(f.log.Text().find("http download, redirect from [https] to [http://127.0.0.1:"), std::string::npos);
}

// The range is 336 to 336 + 166 - 1 = 501. After 100 bytes the connection drops, so the next
// request must start at 436: one byte less would fetch a byte twice, one more would leave a hole.
TEST(RangeWorker, BrokenConnectionResumesRightAfterTheWrittenBytes) {
    RangeFixture f;
    f.body = PatternBody(1000);
    // The file must shrink along with the body, because Holds compares the two sizes and the
    // worker is told the size of the body.
    WriteWhole(f.file, std::string(1000, kSentinel));
    FaultServer server([&](const SentRequest& r, int i) {
        return i == 0 ? Reply().Send(PartialRange(f.body, r, 100)) : Reply().Send(RangeAnswer(f.body, r));
    });
    auto worker = f.Worker(server.Url("/p"), QuickTuning());
    ASSERT_TRUE(worker->Download(336, 166, 0));
    WaitEnd(*worker);
    EXPECT_TRUE(worker->Succeeded());
    auto reqs = server.requests();
    ASSERT_EQ(reqs.size(), 2u);
    EXPECT_EQ(reqs[0].Header("Range"), "bytes=336-501");
    EXPECT_EQ(reqs[1].Header("Range"), "bytes=436-501");
    EXPECT_TRUE(f.Holds(336, 502));
}

TEST(RangeWorker, ResumedRangeAsksFromItsDownloadedBytes) {
    RangeFixture f;
    FaultServer server([&](const SentRequest& r, int) { return Reply().Send(RangeAnswer(f.body, r)); });
    auto worker = f.Worker(server.Url("/p"), QuickTuning());
    // The third argument is the count of bytes already held, so the request starts at 100000 +
    // 50000 = 150000 while the end stays at 249999.
    ASSERT_TRUE(worker->Download(kStart, kLength, 50000));
    WaitEnd(*worker);
    EXPECT_TRUE(worker->Succeeded());
    EXPECT_EQ(server.requests().at(0).Header("Range"), "bytes=150000-249999");
    // The first 50000 bytes of the range keep the sentinel: the worker takes the given count as it
    // is and does not fetch those bytes again.
    EXPECT_TRUE(f.Holds(kStart + 50000, kStart + kLength));
}

// Nothing needs to listen at this address, as a length of 0 is settled inside Download without a
// connection. Callers must expect a null ThreadDoneEvent in this case.
TEST(RangeWorker, EmptyRangeSucceedsWithoutAThread) {
    RangeFixture f;
    auto worker = f.Worker("http://127.0.0.1:1/p", QuickTuning());
    EXPECT_TRUE(worker->Download(0, 0, 0));
    EXPECT_TRUE(worker->Succeeded());
    EXPECT_EQ(worker->ThreadDoneEvent(), nullptr);
    EXPECT_FALSE(worker->ThreadRunning());
}

// ---- the single worker of a task ----

struct WholeCase {
    const char* name;
    std::int64_t length;  // -1: open-ended
    std::function<Reply(const std::string& body, const SentRequest& request, int index)> answer;
    bool succeeds;
    std::vector<std::string> ranges;  // Range lines of the requests
};

// A worker for the whole file asks with an open end, and it may use a 200 that starts at byte 0,
// which a worker for a part has to refuse. The cases differ in how the size is known and in what
// the server sends after a drop.
TEST(RangeWorker, WholeFileWorkerAsksFromWhereItWrites) {
    // With no Content-Length, the close of the connection is the only sign that the data is
    // complete.
    auto full_close_delimited = [](const std::string& b) { return Head("HTTP/1.1 200 OK", "") + b; };
    const std::vector<WholeCase> cases = {
        {"drop, then 206 from the written position", 300000,
         [](auto& b, auto& r, int i) { return i == 0 ? Reply().Send(PartialRange(b, r, 70000)) : Reply().Send(RangeAnswer(b, r)); },
         true, {"bytes=0-", "bytes=70000-"}},
        {"drop, then the whole file again", 300000,
         [](auto& b, auto& r, int i) {
             // The second request asks from 70000 but gets the file from byte 0. The data must
             // still land at its own offsets; appending it at 70000 would shift everything.
             return i == 0 ? Reply().Send(PartialRange(b, r, 70000)) : Reply().Send(RangeAnswer(b, r, false));
         },
         true, {"bytes=0-", "bytes=70000-"}},
        {"open-ended size, announced length cut short", -1,
         [](auto& b, auto& r, int) { return Reply().Send(PartialRange(b, r, 70000)); }, false,
         {"bytes=0-", "bytes=70000-"}},
        {"open-ended size, close-delimited answer", -1,
         [&](auto& b, auto&, int) { return Reply().Send(full_close_delimited(b)); }, true, {"bytes=0-"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        RangeFixture f;
        FaultServer server([&](const SentRequest& r, int i) { return c.answer(f.body, r, i); });
        // Two tries give each case at most one resume. In the case that is cut short every time,
        // the second try also ends before the announced length, so the worker fails.
        WorkerTuning tuning = QuickTuning(2);
        auto worker = f.Worker(server.Url("/whole"), tuning);
        worker->SetWholeFile(true);
        ASSERT_TRUE(worker->Download(0, c.length, 0));
        WaitEnd(*worker);
        EXPECT_EQ(worker->Succeeded(), c.succeeds);
        auto reqs = server.requests();
        ASSERT_EQ(reqs.size(), c.ranges.size());
        for (std::size_t i = 0; i < reqs.size(); ++i) EXPECT_EQ(reqs[i].Header("Range"), c.ranges[i]);
        // Whatever happened, every byte written sits at its own offset.
        std::string got = ReadWhole(f.file);
        std::size_t good = static_cast<std::size_t>(worker->Downloaded());
        // Also checks that everything past the reported count is still sentinel, so Downloaded()
        // may be neither too high nor too low.
        EXPECT_TRUE(f.Holds(0, good));
        if (c.succeeds) {
            EXPECT_EQ(got, f.body);
        }
    }
}

// ---- working with the manager ----

TEST(RangeWorker, GivenAwayTailIsNotWrittenByTheDonor) {
    // Shortens a range while its worker runs, as needed when another worker takes over the tail.
    // The donor must stop at the new end although the server goes on sending the old range.
    RangeFixture f;
    // 50000 bytes at once, the rest slowly: the tail is cut while the donor still runs.
    FaultServer slow([&](const SentRequest& r, int) {
        std::string full = RangeAnswer(f.body, r);
        std::size_t head_end = full.find("\r\n\r\n") + 4;
        // At 200000 bytes per second, 20000 bytes leave every 100 ms. After the first 50000, the
        // donor needs some further sends to reach byte 100000, which leaves time for the cut.
        return Reply().Send(full.substr(0, head_end + 50000)).Send(full.substr(head_end + 50000), 0, 200000);
    });
    auto donor = f.Worker(slow.Url("/p"), QuickTuning());
    ASSERT_TRUE(donor->Download(0, 200000, 0));
    // Received bytes may still be in memory or already in the file, so both counts are added.
    ASSERT_TRUE(WaitFor([&] { return donor->Buffered() + donor->Downloaded() >= 50000; }));
    // Returns the number of bytes really given away: of 200000 the donor keeps 100000.
    EXPECT_EQ(donor->GiveAwayTail(100000), 100000);
    EXPECT_EQ(donor->RangeLength(), 100000);
    WaitEnd(*donor);
    EXPECT_TRUE(donor->Succeeded());
    EXPECT_EQ(donor->Downloaded(), 100000);
    EXPECT_TRUE(f.Holds(0, 100000));
    EXPECT_EQ(donor->GiveAwayTail(1000), 0);  // a finished range keeps its length
    EXPECT_EQ(donor->RangeLength(), 100000);
    auto lengths = f.owner.notes(kWorkerNotifyRangeLength);
    // One note comes from the start and one from the cut. The refused call on the finished range
    // must not add a third.
    ASSERT_EQ(lengths.size(), 2u);
    EXPECT_EQ(lengths[0].value, 200000);
    EXPECT_EQ(lengths[1].value, 100000);

    // Bytes already written stay with their range: at most the unwritten rest can go.
    FaultServer silent([](const SentRequest&, int) {
        // No piece is sent, so the worker's count stays at the 600 bytes it started with.
        Reply reply;
        reply.hold_ms = 5000;
        return reply;
    });
    auto resumed = f.Worker(silent.Url("/p"), QuickTuning());
    ASSERT_TRUE(resumed->Download(0, 1000, 600));
    // Only 1000 - 600 = 400 bytes are unwritten, so a request for 1000 is cut down to 400 and the
    // range ends where the written bytes end.
    EXPECT_EQ(resumed->GiveAwayTail(1000), 400);
    EXPECT_EQ(resumed->RangeLength(), 600);
    // Ends the thread before the fixture's owner and file go.
    resumed->StopWorker();
}

TEST(RangeWorker, StoppedWorkerNeitherWritesNorReports) {
    RangeFixture f;
    FaultServer server([&](const SentRequest& r, int) {
        std::string full = RangeAnswer(f.body, r);
        std::size_t head_end = full.find("\r\n\r\n") + 4;
        // At 20000 bytes per second the body takes about 15 seconds, so the worker is certainly in
        // the middle of its range when it is stopped.
        return Reply().Send(full.substr(0, head_end)).Send(full.substr(head_end), 0, 20000);
    });
    WorkerTuning tuning = QuickTuning();
    tuning.io_wait_ms = 60000;  // only the stop can end the wait
    auto worker = f.Worker(server.Url("/p"), tuning);
    ASSERT_TRUE(worker->Download(0, 300000, 0));
    // Waits for received bytes that are still in memory, the state in which a late write after the
    // stop would be possible.
    ASSERT_TRUE(WaitFor([&] { return worker->Buffered() > 0; }));
    worker->StopWorker();
    EXPECT_FALSE(worker->ThreadRunning());
    EXPECT_FALSE(worker->Succeeded());

    // StopWorker has returned with the thread ended, so these values must be final. The pause
    // below gives a late write or report time to show.
    const std::string after_stop = ReadWhole(f.file);
    const int calls = f.owner.progress_calls();
    const std::size_t notes = f.owner.note_types().size();
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_EQ(ReadWhole(f.file), after_stop);
    EXPECT_EQ(f.owner.progress_calls(), calls);
    EXPECT_EQ(f.owner.note_types().size(), notes);
    // What it wrote before it stopped is the right data at the right place.
    EXPECT_TRUE(f.Holds(0, static_cast<std::size_t>(worker->Downloaded())));
    EXPECT_LE(HostTable::Instance().UseCount("127.0.0.1", Loopback()), 0);
}

TEST(RangeWorker, WorkerLetGoWhileRunningFinishesOnItsOwn) {
    RangeFixture f;
    FaultServer server([&](const SentRequest& r, int) { return Reply().Send(RangeAnswer(f.body, r)); });
    // Observes the worker without keeping it alive; a shared_ptr here would prevent the situation
    // under test.
    std::weak_ptr<CDownloadHttp> watch;
    {
        auto worker = f.Worker(server.Url("/p"), QuickTuning());
        ASSERT_TRUE(worker->Download(kStart, kLength, 0));
        watch = worker;
    }  // the thread holds the only reference now
    // The pointer expires only when the thread has dropped its reference, so file and owner can be
    // read afterwards. The wait also keeps the fixture alive for as long as the thread reports to
    // its owner.
    ASSERT_TRUE(WaitFor([&] { return watch.expired(); }));
    EXPECT_EQ(f.owner.last_downloaded(), kLength);
    EXPECT_TRUE(f.Holds(kStart, kStart + kLength));
}

}  // namespace
}  // namespace ns_LUX
