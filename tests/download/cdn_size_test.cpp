/*
 * Checks how one file length is settled from what the addresses of a host report, and how that
 * length is then compared with a local size. The vote runs on hand-built maps from length to
 * addresses; the probes run against servers started on localhost, over plain HTTP and over TLS. A
 * length of 0 stands for "no answer" throughout, so a failed connection, a missing page and a
 * refused certificate all end in the same value. The log text is checked as well, since it shows
 * which address was asked and why a probe gave nothing.
 */
#include "download/cdn_size.h"

#include <gtest/gtest.h>

#include "app/settings.h"
#include "download/size_vote.h"
#include "tests/download/http_fixture.h"

namespace ns_LUX {
namespace {

using orb::test::LogCapture;
using orb::test::PlainServer;
using orb::test::TempTree;
using orb::test::TlsServer;

// The installer's own limits are a few milliseconds; tests allow for slow (sanitizer) builds.
const ProbeTimeouts kRoomy{1000, 2000, 1000, 1000};

TEST(PickMajority, MostAddressesWinAndTiesGoToTheLargerLength) {
    struct Case {
        const char* what;
        SizeMap sizes;
        std::uint64_t winner;  // 0: none
        // Lengths passed to the callback, in order: the first entry, then each one whose address
        // count reaches or beats the best so far. With 50 (one address), 100 (two) and 200 (two)
        // all three are reported; with 1 (three), 2 (one) and 3 (two) only 1 is.
        std::vector<std::uint64_t> taken;
    };
    const Case cases[] = {
        {"empty", {}, 0, {}},
        {"one length", {{5, {1, 2}}}, 5, {5}},
        {"100 once, 200 twice", {{100, {1}}, {200, {2, 3}}}, 200, {100, 200}},
        {"tie: a copy cut short loses", {{100, {1}}, {200, {2}}}, 200, {100, 200}},
        {"tie of three after a smaller group", {{50, {9}}, {100, {1, 2}}, {200, {3, 4}}}, 200, {50, 100, 200}},
        {"unanswered entry first", {{0, {}}, {300, {4}}}, 300, {0, 300}},
        {"later smaller group", {{1, {1, 2, 3}}, {2, {4}}, {3, {5, 6}}}, 1, {1}},
    };
    TempTree tree;
    LogCapture log;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<std::uint64_t> taken;
        auto it = PickMajority(c.sizes, [&](std::uint64_t length, std::size_t) { taken.push_back(length); });
        EXPECT_EQ(it == c.sizes.end() ? 0 : it->first, c.winner);
        EXPECT_EQ(taken, c.taken);
    }
    // The log spans all the cases, but a count of 1 fits only the two-way tie; the tie after the
    // smaller group has two addresses on each side.
    EXPECT_NE(log.Text().find("size vote tie, length=[100] and [200], count=[1], the larger is kept."), std::string::npos);
}

TEST(GetCdnFileSize, AsksEveryAddressOfTheHost) {
    TempTree tree;
    LogCapture log;
    PlainServer server;
    std::string host_seen, method_seen;
    // httplib answers HEAD through its GET handlers, without sending the body, so the 31337 comes
    // from the Content-Length header alone.
    server.server().Get("/pkg/a.bin", [&](const httplib::Request& req, httplib::Response& res) {
        host_seen = req.get_header_value("Host");
        method_seen = req.method;
        res.set_content(std::string(31337, 'z'), "application/octet-stream");
    });
    ASSERT_GT(server.Start(), 0);
    const std::string port = std::to_string(server.port());
    const std::string url = "http://localhost:" + port + "/pkg/a.bin";
    EXPECT_EQ(GetCdnFileSize(url, kRoomy), 31337u);
    EXPECT_EQ(method_seen, "HEAD");
    // The request still names the host and port of the URL, although the log shows the probe
    // working on the address 127.0.0.1.
    EXPECT_EQ(host_seen, "localhost:" + port);
    EXPECT_NE(log.Text().find("get cdn file size, host ip=[127.0.0.1]"), std::string::npos);

    struct Case {
        std::string url;
        std::uint64_t local;
        bool same;
    };
    // A local size of 0 equals the 0 of a probe that found no length, yet must not count as the
    // same, or an absent file would pass for a finished one.
    const Case cases[] = {
        {url, 31337, true},
        {url, 31336, false},
        {"http://localhost:" + port + "/pkg/missing.bin", 0, false},  // no length: never "complete"
        {"", 0, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.url + " " + std::to_string(c.local));
        EXPECT_EQ(CheckCdnFileSize(c.url, c.local, kRoomy), c.same);
    }
    EXPECT_NE(log.Text().find("get cdn file size, url is empty."), std::string::npos);
    EXPECT_NE(log.Text().find("Check Cdn FileSize 31337, =? 31336"), std::string::npos);
}

TEST(GetCdnFileSize, UnreachableAddressesGiveZero) {
    TempTree tree;
    LogCapture log;
    int port;
    {
        // Started only to obtain a port; the server is destroyed at the end of the block, so the
        // probe finds nobody listening there.
        PlainServer gone;
        port = gone.Start();
    }
    EXPECT_EQ(GetCdnFileSize("http://localhost:" + std::to_string(port) + "/x", kRoomy), 0u);
    EXPECT_NE(log.Text().find("get cdn file size, win http connect failed! ip=[127.0.0.1]"), std::string::npos);
    EXPECT_NE(log.Text().find("get cdn file size, content size count=[0]"), std::string::npos);
}

TEST(GetCdnFileSize, HttpsAddressesAreProbedOverVerifiedTls) {
    TempTree tree;
    struct Case {
        const char* what;
        std::vector<std::string> names;
        std::uint64_t size;
    };
    // Both certificates are made the same way and their CA is loaded before the probe, so the
    // second case differs only in the name, which must match the URL's host.
    const Case cases[] = {
        {"certificate for the host", {"localhost"}, 2048},
        {"certificate for another name", {"elsewhere.orb-test.invalid"}, 0},
    };
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        auto certs = orb::test::MakeTestCertificates(tree.Path("c" + std::to_string(n++)), c.names);
        ASSERT_TRUE(orb::Settings::LoadFromXml("<settings><extra_ca_file>" + certs.ca_cert_path +
                                               "</extra_ca_file></settings>"));
        TlsServer server(certs.server_cert_path.c_str(), certs.server_key_path.c_str());
        server.server().Get("/f", [](const httplib::Request&, httplib::Response& res) {
            res.set_content(std::string(2048, 's'), "application/octet-stream");
        });
        ASSERT_GT(server.Start(), 0);
        EXPECT_EQ(GetCdnFileSize("https://localhost:" + std::to_string(server.port()) + "/f", kRoomy), c.size);
    }
    // The settings are shared by the whole process; without this, later tests would still have the
    // extra CA loaded.
    orb::Settings::Reset();
}

}  // namespace
}  // namespace ns_LUX
