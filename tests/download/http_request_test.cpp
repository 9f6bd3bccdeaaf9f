#include "download/http_request.h"

#include <gtest/gtest.h>

#include "app/settings.h"
#include "tests/download/http_fixture.h"
#include "tests/support/loopback_server.h"

#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <thread>

namespace ns_LUX {
namespace {

using orb::test::Http;
using orb::test::RawServer;
using orb::test::TempTree;

const std::string kOk = Http("HTTP/1.1 200 OK", "", "ok");

std::string FirstLine(const std::string& request) { return request.substr(0, request.find("\r\n")); }

TEST(CHttpRequest, SendsTheRequestText) {
    TempTree tree;
    RawServer server({kOk});
    const std::string port = std::to_string(server.port());
    CHttpRequest request;
    ASSERT_EQ(request.Post("http://LocalHost:" + port + "/A B?x=1+2", "application/json", "{\"a\":1}"), 0);
    ASSERT_EQ(server.requests().size(), 1u);
    EXPECT_EQ(server.requests()[0],
              "POST /A%20B?x=1%2B2 HTTP/1.1\r\n"
              "Accept: */*\r\n"
              "Referer: http://LocalHost:" + port + "\r\n"
              "User-Agent: Mozilla/4.0 (compatible; MSIE 8.0; Windows NT 6.1; Trident/4.0)\r\n"
              "Host: localhost:" + port + "\r\n"
              "Content-Type: application/json\r\n"
              "Content-Length: 7\r\n"
              "Connection: Close\r\n"
              "\r\n"
              "{\"a\":1}");
}

TEST(CHttpRequest, OnlyTwoHundredsSucceed) {
    TempTree tree;
    struct Case {
        std::string answer;
        int result;
    };
    const Case cases[] = {
        {kOk, 0},
        {Http("HTTP/1.1 204 No Content", "", ""), 0},
        {Http("HTTP/1.1 404 Not Found", "", "nope"), -1},
        {Http("HTTP/1.0 500 Internal Server Error", "", ""), -1},
        {"HTTP/1.1\r\n\r\n", -1},
        {"", -1},
        {Http("HTTP/1.1 302 Found", "", ""), -1},  // a redirect without a location
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.answer);
        RawServer server({c.answer});
        CHttpRequest request;
        EXPECT_EQ(request.Post("http://127.0.0.1:" + std::to_string(server.port()) + "/t", "text/plain", "x"),
                  c.result);
        EXPECT_EQ(server.requests().size(), 1u);
    }
}

TEST(CHttpRequest, FollowsRedirects) {
    TempTree tree;
    RawServer other({kOk});
    const std::string other_port = std::to_string(other.port());
    struct Case {
        std::string location;
        bool same_server;
        std::string next_line;
        std::string next_referer;
    };
    const Case cases[] = {
        {"../b/c", true, "POST /p/b/c HTTP/1.1", "/p/q"},
        {"/z y", true, "POST /z%20y HTTP/1.1", "/p/q"},
        {"s", true, "POST /p/q/s HTTP/1.1", "/p/q"},
        {"http%3A%2F%2F127.0.0.1:" + other_port + "%2Fnew", false, "POST /new HTTP/1.1", "/p/q"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.location);
        RawServer server({Http("HTTP/1.1 302 Found", "Location: " + c.location + "\r\n", ""), kOk});
        const std::string base = "http://127.0.0.1:" + std::to_string(server.port());
        const std::size_t other_before = other.requests().size();
        CHttpRequest request;
        ASSERT_EQ(request.Post(base + "/p/q/r", "text/plain", "body"), 0);
        std::string next = c.same_server ? server.requests().at(1) : other.requests().at(other_before);
        EXPECT_EQ(FirstLine(next), c.next_line);
        EXPECT_NE(next.find("Referer: " + base + c.next_referer + "\r\n"), std::string::npos) << next;
        EXPECT_NE(next.find("\r\n\r\nbody"), std::string::npos);
    }
}

TEST(CHttpRequest, AnswerEndsAtItsContentLengthOnAKeptConnection) {
    TempTree tree;
    orb::test::PlainServer server;
    server.server().set_keep_alive_timeout(100);  // longer than any receive wait
    std::string body_seen;
    server.server().Post("/track", [&](const httplib::Request& req, httplib::Response& res) {
        body_seen = req.body;
        res.set_content("{\"ok\":1}", "application/json");
    });
    ASSERT_GT(server.Start(), 0);
    CHttpRequest request;
    EXPECT_EQ(request.Post("http://127.0.0.1:" + std::to_string(server.port()) + "/track", "application/json", "[1]"),
              0);
    EXPECT_EQ(body_seen, "[1]");
}

// An intake that answers one byte at a time, never idle long enough for a receive to time out:
// the exchange still ends at its deadline, long before the answer would be whole.
TEST(CHttpRequest, ATricklingAnswerEndsAtTheExchangeDeadline) {
    std::atomic<bool> whole{false};
    orb::test::LoopbackServer* self = nullptr;
    orb::test::LoopbackServer server([&](int fd) {
        char buf[4096];
        (void)::recv(fd, buf, sizeof buf, 0);
        const std::string head = "HTTP/1.1 200 OK\r\nContent-Length: 1000\r\n\r\n";
        (void)::send(fd, head.data(), head.size(), MSG_NOSIGNAL);
        for (int i = 0; i < 1000 && !self->stopping(); ++i) {
            if (::send(fd, "x", 1, MSG_NOSIGNAL) != 1) break;
            std::this_thread::sleep_for(std::chrono::milliseconds(200));
            if (i == 999) whole = true;
        }
        ::close(fd);
    });
    self = &server;
    CHttpRequest request;
    request.SetDeadlineMs(1000);
    EXPECT_EQ(request.Post("http://127.0.0.1:" + std::to_string(server.port()) + "/track", "application/json", "{}"), -1);
    EXPECT_FALSE(whole.load()) << "the request waited for the whole answer";
    server.Stop();
}

TEST(CHttpRequest, EndlessRedirectsGiveUp) {
    TempTree tree;
    RawServer server({Http("HTTP/1.1 301 Moved", "Location: /again\r\n", "")});
    CHttpRequest request;
    EXPECT_EQ(request.Post("http://127.0.0.1:" + std::to_string(server.port()) + "/start", "text/plain", ""), -1);
    EXPECT_EQ(server.requests().size(), static_cast<std::size_t>(CHttpRequest::kMaxRedirects + 1));
}

TEST(CHttpRequest, AddressesThatFailBeforeSending) {
    TempTree tree;
    RawServer server({kOk});
    const std::string port = std::to_string(server.port());
    struct Case {
        std::string url;
        int result;
        std::size_t requests;
    };
    const Case cases[] = {
        {"ftp://127.0.0.1:" + port + "/x", -1, 0},
        {"http://127.0.0.1:" + port, -1, 0},
        {"http://no-such-host.orb-test.invalid:" + port + "/x", -1, 0},
        {"http://127.0.0.1:" + port + "/" + std::string(5000, 'a'), -1, 0},
        {"127.0.0.1:" + port + "/no-scheme", 0, 1},
    };
    std::size_t seen = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.url.substr(0, 80));
        CHttpRequest request;
        EXPECT_EQ(request.Post(c.url, "text/plain", "x"), c.result);
        seen += c.requests;
        EXPECT_EQ(server.requests().size(), seen);
    }
}

TEST(CHttpRequest, HttpsGoesOverVerifiedTls) {
    TempTree tree;
    auto good = orb::test::MakeTestCertificates(tree.Path("good"), {"localhost"});
    auto wrong = orb::test::MakeTestCertificates(tree.Path("wrong"), {"files.other.test"});
    struct Case {
        const char* what;
        const orb::test::TestCertificates* certs;
        int result;
    };
    const Case cases[] = {
        {"certificate for the host", &good, 0},
        {"certificate for another name", &wrong, -1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        ASSERT_TRUE(orb::Settings::LoadFromXml("<settings><extra_ca_file>" + c.certs->ca_cert_path +
                                               "</extra_ca_file></settings>"));
        orb::test::TlsServer server(c.certs->server_cert_path.c_str(), c.certs->server_key_path.c_str());
        std::string received;
        server.server().Post("/track", [&](const httplib::Request& req, httplib::Response& res) {
            received = req.body;
            res.set_content("{}", "application/json");
        });
        ASSERT_GT(server.Start(), 0);
        CHttpRequest request;
        EXPECT_EQ(request.Post("https://localhost:" + std::to_string(server.port()) + "/track", "application/json",
                               "{\"k\":2}"),
                  c.result);
        server.Stop();
        EXPECT_EQ(received, c.result == 0 ? "{\"k\":2}" : "");
    }

    // A redirect from an https address to an http one is not followed: the body would go in
    // the clear.
    {
        ASSERT_TRUE(orb::Settings::LoadFromXml("<settings><extra_ca_file>" + good.ca_cert_path +
                                               "</extra_ca_file></settings>"));
        orb::test::PlainServer clear;
        bool reached_clear = false;
        clear.server().Post("/track", [&](const httplib::Request&, httplib::Response&) { reached_clear = true; });
        ASSERT_GT(clear.Start(), 0);
        orb::test::TlsServer secure(good.server_cert_path.c_str(), good.server_key_path.c_str());
        secure.server().Post("/track", [&](const httplib::Request&, httplib::Response& res) {
            res.status = 307;
            res.set_header("Location", "http://localhost:" + std::to_string(clear.port()) + "/track");
        });
        ASSERT_GT(secure.Start(), 0);
        CHttpRequest request;
        EXPECT_EQ(request.Post("https://localhost:" + std::to_string(secure.port()) + "/track", "application/json", "{}"), -1);
        secure.Stop();
        clear.Stop();
        EXPECT_FALSE(reached_clear);
    }

    // An http address stays plain: it does not speak TLS to a TLS port, and vice versa.
    orb::test::PlainServer plain;
    plain.server().set_read_timeout(1, 0);
    bool reached = false;
    plain.server().Post("/t", [&](const httplib::Request&, httplib::Response&) { reached = true; });
    ASSERT_GT(plain.Start(), 0);
    CHttpRequest request;
    EXPECT_EQ(request.Post("https://localhost:" + std::to_string(plain.port()) + "/t", "text/plain", "x"), -1);
    plain.Stop();
    EXPECT_FALSE(reached);
    orb::Settings::Reset();
}

}  // namespace
}  // namespace ns_LUX
