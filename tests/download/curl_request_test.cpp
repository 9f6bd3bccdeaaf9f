/*
 * Runs the request functions against servers started on loopback inside the test process. Handlers
 * copy what they receive into locals, and the tests then compare that copy, the returned text and
 * the code out-parameter, where 0 means the transfer succeeded. URLs are built from the port a
 * server reports once it is running, so a server has to be up before its URL is put together. The
 * TLS tests also load settings that name an extra CA file; settings are reached through static
 * calls and shared by the whole process, so those tests end with a reset to keep later ones
 * unaffected.
 */
#include "download/curl_request.h"

#include <curl/curl.h>
#include <gtest/gtest.h>

#include "app/settings.h"
#include "tests/download/http_fixture.h"

namespace ns_LUX {
namespace {

using orb::test::Http;
using orb::test::PlainServer;
using orb::test::RawServer;
using orb::test::TempTree;
using orb::test::TlsServer;

TEST(RemoveCrLf, RemovesOnlyPairs) {
    struct Case {
        const char* in;
        const char* out;
    };
    // The fourth input shows that removal is a single pass: taking the middle pair out of CR CR LF
    // LF brings the outer CR and LF together, and that newly formed pair stays in the result. A
    // lone CR or a lone LF is kept.
    const Case cases[] = {
        {"a\r\nb\r\n", "ab"}, {"a\nb\n", "a\nb\n"}, {"a\rb", "a\rb"}, {"\r\r\n\n", "\r\n"}, {"", ""},
    };
    for (const auto& c : cases) EXPECT_EQ(RemoveCrLf(c.in), c.out) << c.in;
}

TEST(CurlRequest, BodiesComeBackWithoutCrLfPairs) {
    TempTree tree;
    PlainServer server;
    server.server().Get("/crlf", [](const httplib::Request&, httplib::Response& res) {
        res.set_content("line one\r\nline two\r\n", "text/plain");
    });
    server.server().Get("/lf", [](const httplib::Request&, httplib::Response& res) {
        res.set_content("line one\nline two\n", "text/plain");
    });
    ASSERT_GT(server.Start(), 0);
    const std::string base = "http://127.0.0.1:" + std::to_string(server.port());
    struct Case {
        const char* path;
        const char* body;
    };
    // The same text goes through both line endings: the CR LF version comes back joined as "line
    // oneline two", while the LF version is returned byte for byte.
    for (const Case& c : {Case{"/crlf", "line oneline two"}, Case{"/lf", "line one\nline two\n"}}) {
        // Starts at a value other than success, so a call that never writes the code cannot pass
        // the check for 0.
        int code = -1;
        EXPECT_EQ(CurlRequest(RequestMethod::Get, base + c.path, {}, true, false, "", code), c.body);
        EXPECT_EQ(code, 0);
    }
}

TEST(CurlRequest, SendsMethodHeadersVersionAndBody) {
    TempTree tree;
    PlainServer server;
    httplib::Request seen;
    std::mutex mu;
    auto record = [&](const httplib::Request& req, httplib::Response& res) {
        // Handlers run on the server's own threads while the test body reads the copy, so both
        // sides take the lock.
        std::lock_guard<std::mutex> lock(mu);
        seen = req;
        res.set_content("{\"code\":0}", "application/json");
    };
    server.server().Post("/api", record);
    server.server().Get("/api", record);
    ASSERT_GT(server.Start(), 0);
    const std::string url = "http://127.0.0.1:" + std::to_string(server.port()) + "/api";

    int code = -1;
    std::string answer = CurlRequest(RequestMethod::Post, url, {"X-App-Key: k1", "Content-Type: application/json"},
                                     true, false, "{\"a\":1}", code);
    EXPECT_EQ(code, 0);
    EXPECT_EQ(answer, "{\"code\":0}");
    {
        std::lock_guard<std::mutex> lock(mu);
        EXPECT_EQ(seen.method, "POST");
        EXPECT_EQ(seen.version, "HTTP/1.0");
        EXPECT_EQ(seen.get_header_value("X-App-Key"), "k1");
        EXPECT_EQ(seen.get_header_value("Content-Type"), "application/json");
        EXPECT_EQ(seen.body, "{\"a\":1}");
    }

    // Both flags are flipped compared with the POST above: the request now goes out as HTTP/1.1
    // instead of 1.0, and the status line and headers come back in front of the body with their CR
    // LF pairs intact. The body argument is dropped for a GET, which the empty body seen by the
    // server confirms.
    answer = CurlRequest(RequestMethod::Get, url, {}, false, true, "ignored for GET", code);
    EXPECT_EQ(code, 0);
    // Searching backwards from position 0 can match only at the very start, so this is a "begins
    // with" test.
    EXPECT_EQ(answer.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << answer;
    EXPECT_NE(answer.find("\r\n\r\n{\"code\":0}"), std::string::npos);
    std::lock_guard<std::mutex> lock(mu);
    EXPECT_EQ(seen.method, "GET");
    EXPECT_EQ(seen.version, "HTTP/1.1");
    EXPECT_TRUE(seen.body.empty());
}

TEST(CurlRequest, UnreachableServerReportsTheCurlCode) {
    TempTree tree;
    int port;
    {
        // The server lives only for this block. It yields a port that was free a moment ago and
        // has no listener afterwards, so the connection is refused at once instead of running into
        // a timeout.
        PlainServer gone;
        port = gone.Start();
    }
    // Starts at the success value, so the check below also proves that a failed call overwrites
    // it.
    int code = 0;
    EXPECT_EQ(CurlRequest(RequestMethod::Get, "http://127.0.0.1:" + std::to_string(port) + "/", {}, true, false, "",
                          code),
              "");
    EXPECT_EQ(code, CURLE_COULDNT_CONNECT);
}

TEST(CurlRequest, TlsTrustsTheSystemStorePlusTheExtraCa) {
    TempTree tree;
    auto certs = orb::test::MakeTestCertificates(tree.Path("certs"), {"localhost", "127.0.0.1"});
    TlsServer server(certs.server_cert_path.c_str(), certs.server_key_path.c_str());
    server.server().Get("/x", [](const httplib::Request&, httplib::Response& res) { res.set_content("tls", "text/plain"); });
    ASSERT_GT(server.Start(), 0);
    const std::string port = std::to_string(server.port());
    struct Case {
        const char* what;
        bool extra_ca;
        std::string url;
        bool ok;
    };
    const Case cases[] = {
        {"name in the certificate", true, "https://localhost:" + port + "/x", true},
        {"address in the certificate", true, "https://127.0.0.1:" + port + "/x", true},
        {"test CA not trusted", false, "https://localhost:" + port + "/x", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Settings are loaded again for each case because the CA path changes. In the last case
        // the element is empty, so the test server's certificate has no trusted issuer although
        // its name matches.
        ASSERT_TRUE(orb::Settings::LoadFromXml("<settings><extra_ca_file>" +
                                               std::string(c.extra_ca ? certs.ca_cert_path : "") +
                                               "</extra_ca_file></settings>"));
        int code = -1;
        std::string answer = CurlRequest(RequestMethod::Get, c.url, {}, true, false, "", code);
        // Only success or failure is compared, since the exact TLS error code is not part of what
        // is promised here.
        EXPECT_EQ(code == 0, c.ok) << code;
        EXPECT_EQ(answer, c.ok ? "tls" : "");
    }
    // A redirect from the TLS server to a plain one is not followed.
    ASSERT_TRUE(orb::Settings::LoadFromXml("<settings><extra_ca_file>" + certs.ca_cert_path + "</extra_ca_file></settings>"));
    orb::test::PlainServer clear;
    // An empty answer with an error code could also come from a call that did contact the plain
    // server. This flag proves that no request got there.
    bool reached = false;
    clear.server().Get("/x", [&](const httplib::Request&, httplib::Response& res) {
        reached = true;
        res.set_content("clear", "text/plain");
    });
    ASSERT_GT(clear.Start(), 0);
    server.server().Get("/down", [&](const httplib::Request&, httplib::Response& res) {
        res.set_redirect("http://127.0.0.1:" + std::to_string(clear.port()) + "/x");
    });
    int code = 0;
    EXPECT_EQ(CurlRequest(RequestMethod::Get, "https://localhost:" + port + "/down", {}, true, false, "", code), "");
    EXPECT_NE(code, 0);
    EXPECT_FALSE(reached);
    orb::Settings::Reset();
}

TEST(CurlRequest, LiteralAddressIsVerifiedForTheHostLine) {
    TempTree tree;
    auto certs = orb::test::MakeTestCertificates(tree.Path("certs"), {"cdn.orb-test.example"});
    ASSERT_TRUE(orb::Settings::LoadFromXml("<settings><extra_ca_file>" + certs.ca_cert_path +
                                           "</extra_ca_file></settings>"));
    TlsServer server(certs.server_cert_path.c_str(), certs.server_key_path.c_str());
    std::string host_seen;
    server.server().Get("/f", [&](const httplib::Request& req, httplib::Response& res) {
        host_seen = req.get_header_value("Host");
        res.set_content("file", "text/plain");
    });
    ASSERT_GT(server.Start(), 0);
    const std::string url = "https://127.0.0.1:" + std::to_string(server.port()) + "/f";
    struct Case {
        std::vector<std::string> lines;
        bool ok;
    };
    // The second case adds the port to the Host line: it must be cut off before the name is
    // compared with the certificate, but still be sent to the server as given. A Host line naming
    // another host has to fail even though the same server answers.
    const Case cases[] = {
        {{"Host: cdn.orb-test.example"}, true},
        {{"Host: cdn.orb-test.example:" + std::to_string(server.port())}, true},
        {{"Host: other.orb-test.example"}, false},
        {{}, false},  // the address itself is not in the certificate
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.lines.empty() ? "no host line" : c.lines[0]);
        int code = -1;
        // Without clearing, the value left by an earlier case could satisfy the comparison for
        // this one.
        host_seen.clear();
        std::string answer = CurlRequest(RequestMethod::Get, url, c.lines, false, false, "", code);
        EXPECT_EQ(code == 0, c.ok) << code;
        if (c.ok) {
            EXPECT_EQ(answer, "file");
            // Skips the six characters of "Host: ", so what is compared is the bare value,
            // including the port in the second case.
            EXPECT_EQ(host_seen, c.lines[0].substr(6));
        }
    }
    orb::Settings::Reset();
}

TEST(QueryContentLength, ReadsTheFinalAnswer) {
    TempTree tree;
    PlainServer server;
    std::string host_seen;
    // The redirect answer has a body of its own, 6 bytes long. A query that read the length of the
    // first answer would return 6 instead of 12345.
    server.server().Get("/redirect", [](const httplib::Request&, httplib::Response& res) {
        res.set_redirect("/file");
        res.set_content("moved!", "text/plain");
    });
    server.server().Get("/file", [&](const httplib::Request& req, httplib::Response& res) {
        host_seen = req.get_header_value("Host");
        res.set_content(std::string(12345, 'x'), "application/octet-stream");
    });
    ASSERT_GT(server.Start(), 0);
    const std::string base = "http://127.0.0.1:" + std::to_string(server.port());
    EXPECT_EQ(QueryContentLength(base + "/redirect", ""), 12345);
    // The second argument replaces the Host header, while the connection still goes to the address
    // in the URL. This is the last request to reach the handler, so the recorded host belongs to
    // it.
    EXPECT_EQ(QueryContentLength(base + "/file", "mirror.orb-test.example"), 12345);
    EXPECT_EQ(host_seen, "mirror.orb-test.example");
}

TEST(QueryContentLength, NoReadableLengthGivesZero) {
    TempTree tree;
    // Three ways to have no usable length: no header at all, a header name in lower case, and a
    // value that is not a number. The name is compared with its case, so the 50 in the second
    // answer is not picked up.
    const std::string answers[] = {
        "HTTP/1.1 200 OK\r\nConnection: close\r\n\r\n",
        "HTTP/1.1 200 OK\r\ncontent-length: 50\r\nConnection: close\r\n\r\n",  // matched as written
        "HTTP/1.1 200 OK\r\nContent-Length: many\r\nConnection: close\r\n\r\n",
    };
    for (const auto& a : answers) {
        SCOPED_TRACE(a);
        // A raw server sends these bytes as they stand, whereas a full HTTP server would add its
        // own Content-Length and spoil the first case.
        RawServer server({a});
        EXPECT_EQ(QueryContentLength("http://127.0.0.1:" + std::to_string(server.port()) + "/f", ""), 0);
    }
}

TEST(CurlFormDataRequest, UploadsOneFilePart) {
    TempTree tree;
    // The CR LF pairs in the log have to arrive unchanged. Pairs are removed from the server's
    // answer only, as the JSON reply below shows, not from the uploaded file.
    tree.Write("logs/kvORB.log", "line 1\r\nline 2\r\n");
    PlainServer server;
    httplib::Request seen;
    server.server().Post("/upload", [&](const httplib::Request& req, httplib::Response& res) {
        seen = req;
        res.set_content("{\"code\":0,\r\n\"data\":{}}", "application/json");
    });
    ASSERT_GT(server.Start(), 0);
    const std::string url = "http://127.0.0.1:" + std::to_string(server.port()) + "/upload";
    int code = -1;
    // The Content-Type passed in has no multipart boundary, yet the server manages to split the
    // body into parts, so the header that reaches it must carry one.
    std::string answer = CurlFormDataRequest(
        url, {"Authorization: Bearer t0k", "Content-Type: multipart/form-data"}, tree.Path("logs/kvORB.log"), code);
    EXPECT_EQ(code, 0);
    EXPECT_EQ(answer, "{\"code\":0,\"data\":{}}");
    EXPECT_EQ(seen.version, "HTTP/1.0");
    EXPECT_EQ(seen.get_header_value("Authorization"), "Bearer t0k");
    ASSERT_TRUE(seen.has_file("file"));
    // Only the last component of the local path is sent as the file name, not the folder in front
    // of it.
    EXPECT_EQ(seen.get_file_value("file").filename, "kvORB.log");
    EXPECT_EQ(seen.get_file_value("file").content, "line 1\r\nline 2\r\n");

    // Set to success beforehand, so a call that returned early for the missing file without
    // reporting anything would be noticed.
    code = 0;
    CurlFormDataRequest(url, {}, tree.Path("logs/missing.log"), code);
    EXPECT_NE(code, 0);
}

}  // namespace
}  // namespace ns_LUX
