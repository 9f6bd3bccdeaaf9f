// The probe worker's remote-site step: size, byte-range support, redirects.
#include <gtest/gtest.h>

#include <arpa/inet.h>

#include "download/download_http.h"
#include "download/host_table.h"
#include "tests/download/http_fixture.h"
#include "tests/download/range_worker_fixture.h"

namespace ns_LUX {
namespace {

using orb::test::FaultServer;
using orb::test::Head;
using orb::test::LogCapture;
using orb::test::PatternBody;
using orb::test::QuickTuning;
using orb::test::RangeAnswer;
using orb::test::RecordingOwner;
using orb::test::Reply;
using orb::test::SentRequest;
using orb::test::TempTree;

std::uint32_t Loopback() {
    in_addr a{};
    inet_pton(AF_INET, "127.0.0.1", &a);
    return a.s_addr;
}

// One scripted server and what the probe must make of it. The index counts from 0 over every
// request the server receives, the host table's own included. The size is -1 where the probe
// fails.
struct ProbeCase {
    const char* name;
    std::function<Reply(const std::string& body, const SentRequest& request, int index)> answer;
    bool succeeds;
    std::int64_t size;
    bool ranges;
    std::vector<std::string> methods_and_ranges;  // "GET bytes=0-", ...
};

// The probe asks for bytes=0- to learn the size, then for bytes=0-1 to see whether the server
// really cuts ranges. Size and range support are checked apart, because a server can give a
// correct size and still not be fit for a split download.
TEST(ProbeWorker, FindsSizeAndByteRangeSupport) {
    const std::string body = PatternBody(5000);
    const std::vector<ProbeCase> cases = {
        {"server with byte ranges", [](auto& b, auto& r, int) { return Reply().Send(RangeAnswer(b, r)); }, true, 5000,
         true, {"GET bytes=0-", "GET bytes=0-1"}},
        {"server without byte ranges", [](auto& b, auto& r, int) { return Reply().Send(RangeAnswer(b, r, false)); },
         true, 5000, false, {"GET bytes=0-", "GET bytes=0-1"}},
        {"206 to bytes=0-1 that starts elsewhere",
         [](auto& b, auto& r, int i) {
             // The first answer is sound and yields the size 5000. The second claims bytes 1-2 for
             // a request of bytes 0-1: its length fits but its start does not, so range support
             // must come out false while the probe still succeeds.
             if (i == 0) return Reply().Send(RangeAnswer(b, r));
             return Reply().Send(Head("HTTP/1.1 206 Partial Content",
                                      "Content-Range: bytes 1-2/5000\r\nContent-Length: 2\r\n") +
                                 "xx");
         },
         true, 5000, false, {"GET bytes=0-", "GET bytes=0-1"}},
        {"GET without a length, HEAD with one",
         [](auto& b, auto& r, int i) {
             // Without a Content-Length the body ends only with the connection, so the size stays
             // unknown. The probe then asks with HEAD, gets 5000 from the next branch, and goes on
             // to the bytes=0-1 check.
             if (i == 0) return Reply().Send(Head("HTTP/1.1 200 OK", "") + b);
             if (r.Line().rfind("HEAD", 0) == 0)
                 return Reply().Send(Head("HTTP/1.1 200 OK", "Content-Length: 5000\r\n"));
             return Reply().Send(RangeAnswer(b, r));
         },
         true, 5000, true, {"GET bytes=0-", "HEAD bytes=0-", "GET bytes=0-1"}},
        {"chunked answer, asked again over HTTP/1.0",
         [](auto& b, auto& r, int i) {
             // A chunked head carries no total size, so the probe repeats the same GET. Plain
             // range answers from index 1 on serve that repeat and the bytes=0-1 check.
             if (i == 0) return Reply().Send(Head("HTTP/1.1 200 OK", "Transfer-Encoding: chunked\r\n") + "0\r\n\r\n");
             return Reply().Send(RangeAnswer(b, r));
         },
         true, 5000, true, {"GET bytes=0-", "GET bytes=0-", "GET bytes=0-1"}},
        {"server busy on every try",
         [](auto&, auto&, int) { return Reply().Send(Head("HTTP/1.1 503 Busy", "Content-Length: 0\r\n")); }, false, -1,
         false, {"GET bytes=0-", "GET bytes=0-", "GET bytes=0-"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempTree tree;
        LogCapture log;
        RecordingOwner owner;
        FaultServer server([&](const SentRequest& r, int i) { return c.answer(body, r, i); });
        auto probe = CDownloadHttp::Create(-1, 3, &owner, server.Url("/pkg/setup.bin"));
        // Three tries are allowed here, hence exactly three GETs in the case of the busy server.
        probe->SetTuning(QuickTuning());
        EXPECT_EQ(probe->GetRemoteSiteInfo(), c.succeeds);
        EXPECT_EQ(probe->FileSize(), c.size);
        EXPECT_EQ(probe->SupportsRanges(), c.ranges);

        // The host table's own validation (a HEAD with cache lines, the first time the host is
        // seen) is not the probe's.
        std::vector<SentRequest> reqs;
        for (const auto& r : server.requests())
            if (r.Header("Cache-Control").empty()) reqs.push_back(r);
        // Reduces each request to its method and Range value: "GET /pkg/setup.bin HTTP/1.1" with
        // "Range: bytes=0-" becomes "GET bytes=0-".
        std::vector<std::string> seen;
        for (const auto& r : reqs) seen.push_back(r.Line().substr(0, r.Line().find(' ')) + " " + r.Header("Range"));
        EXPECT_EQ(seen, c.methods_and_ranges);
        // The size test keeps reqs[1] in bounds even if the comparison above failed, as EXPECT
        // does not end the test.
        if (reqs.size() > 1 && c.name == std::string("chunked answer, asked again over HTTP/1.0")) {
            EXPECT_EQ(reqs[1].Line(), "GET /pkg/setup.bin HTTP/1.0");
        }

        if (c.succeeds) {
            auto names = owner.notes(kWorkerNotifyFileName);
            ASSERT_FALSE(names.empty());
            EXPECT_EQ(names.back().text, "/pkg/setup.bin");
            EXPECT_EQ(names.back().index, -1);
            auto sizes = owner.notes(kWorkerNotifyFileSize);
            ASSERT_FALSE(sizes.empty());
            EXPECT_EQ(sizes.back().value, 5000);
            EXPECT_TRUE(owner.notes(kWorkerNotifyPkgInfoFailed).empty());
        } else {
            auto failed = owner.notes(kWorkerNotifyPkgInfoFailed);
            ASSERT_EQ(failed.size(), 1u);
            EXPECT_EQ(failed[0].value, 2);
        }
        auto ips = owner.notes(kWorkerNotifyServerIp);
        ASSERT_FALSE(ips.empty());
        EXPECT_EQ(ips.back().text, "127.0.0.1");
        // Every connection gave its host-table address back.
        EXPECT_EQ(HostTable::Instance().UseCount("127.0.0.1", Loopback()), 0);
    }
}

TEST(ProbeWorker, WholeNewUrlFromARedirectIsKeptForTheRangeWorkers) {
    TempTree tree;
    const std::string body = PatternBody(5000);
    FaultServer mirror([&](const SentRequest& r, int) { return Reply().Send(RangeAnswer(body, r)); });
    // The relative Location resolves against the directory /rel/, so "../dl/setup.bin" becomes
    // /dl/setup.bin on this same server. Any path other than the two named ones is sent to the
    // mirror, a different port, by an absolute URL.
    FaultServer origin([&](const SentRequest& r, int) {
        if (r.Path() == "/rel/start.bin")
            return Reply().Send(Head("HTTP/1.1 302 Found", "Location: ../dl/setup.bin\r\nContent-Length: 0\r\n"));
        if (r.Path() == "/dl/setup.bin") return Reply().Send(RangeAnswer(body, r));
        return Reply().Send(Head("HTTP/1.1 302 Found", "Location: " + mirror.Url("/m/setup.bin") + "\r\nContent-Length: 0\r\n"));
    });
    RecordingOwner owner;

    auto absolute = CDownloadHttp::Create(-1, 3, &owner, origin.Url("/abs/start.bin"));
    ASSERT_TRUE(absolute->GetRemoteSiteInfo());
    EXPECT_EQ(absolute->RedirectedUrl(), mirror.Url("/m/setup.bin"));
    EXPECT_EQ(absolute->Path(), "/m/setup.bin");
    EXPECT_EQ(absolute->FileSize(), 5000);

    auto relative = CDownloadHttp::Create(-1, 3, &owner, origin.Url("/rel/start.bin"));
    ASSERT_TRUE(relative->GetRemoteSiteInfo());
    // A relative redirect changes the path but leaves RedirectedUrl() empty, which tells a caller
    // that the original host still holds.
    EXPECT_EQ(relative->RedirectedUrl(), "");
    EXPECT_EQ(relative->Path(), "/dl/setup.bin");
    EXPECT_EQ(relative->FileSize(), 5000);
}

// Checks the request text alone, with no server behind it. The Host line is in lower case and
// keeps the port 8080, while the Referer keeps the host's spelling and drops the last path segment
// and the query. In the target, a space becomes %20 and a plus sign %2B.
TEST(ProbeWorker, RangeRequestText) {
    RecordingOwner owner;
    auto worker = CDownloadHttp::Create(0, 3, &owner, "http://Dl.Example.test:8080/p/q/Setup Full.exe?x=1+2");
    EXPECT_EQ(worker->BuildRangeRequest("GET", 436, 501, false),
              "GET /p/q/Setup%20Full.exe?x=1%2B2 HTTP/1.1\r\n"
              "Accept: */*\r\n"
              "Referer: http://Dl.Example.test:8080/p/q\r\n"
              "User-Agent: Mozilla/4.0 (compatible; MSIE 8.0; Windows NT 6.1; Trident/4.0)\r\n"
              "Host: dl.example.test:8080\r\n"
              "Connection: Close\r\n"
              "Range: bytes=436-501\r\n\r\n");
    // An end of -1 leaves the range open, the last argument selects HTTP/1.0, and the default
    // https port is left out of the Host line.
    auto tls = CDownloadHttp::Create(0, 3, &owner, "https://dl.example.test/f.bin");
    const std::string text = tls->BuildRangeRequest("HEAD", 0, -1, true);
    EXPECT_EQ(text.substr(0, text.find("\r\n")), "HEAD /f.bin HTTP/1.0");
    EXPECT_NE(text.find("\r\nHost: dl.example.test\r\n"), std::string::npos);
    EXPECT_NE(text.find("\r\nRange: bytes=0-\r\n\r\n"), std::string::npos);
}

}  // namespace
}  // namespace ns_LUX
