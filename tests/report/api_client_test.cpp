/*
 * Checks the calls to the product API against servers on loopback addresses: the exact requests,
 * the move to the second host, and what may reach the log. A test that makes a call first loads
 * the hosts, key and secret into Settings through SettingsXml, because the client takes them from
 * that process-wide state, and resets it at the end. ApiHost plays a host that answers per path
 * and remembers each request, and the fixture runs two of them as primary and secondary. The token
 * tests use servers of their own, one to see the raw bytes and one for TLS.
 */
#include "report/api_client.h"

#include <cjson/cJSON.h>
#include <gtest/gtest.h>

#include "app/settings.h"
#include "tests/download/http_fixture.h"

namespace orb {
namespace {

using test::LogCapture;
using test::RawServer;
using test::TempTree;

constexpr const char* kAppKey = "0123456789abcdef01234567.demo";
constexpr const char* kAppSecret = "AppSecretForTests0123456789abcdefgh";

// One API host: answers per path (default {"code":0}) and a record of what it received.
class ApiHost {
public:
    // One request as the host received it. The version is the HTTP version of the request line,
    // not that of a product.
    struct Seen {
        std::string path;
        std::string body;
        std::string authorization;
        std::string version;
    };
    explicit ApiHost(const std::string& address) {
        // The handler runs on the server's side while the test waits for its answer, so answers_
        // and seen_ are only touched under mu_.
        auto handler = [this](const httplib::Request& req, httplib::Response& res) {
            std::lock_guard<std::mutex> lock(mu_);
            seen_.push_back({req.path, req.body, req.get_header_value("Authorization"), req.version});
            auto found = answers_.find(req.path);
            res.set_content(found == answers_.end() ? "{\"code\":0}" : found->second, "application/json");
        };
        // Matches every path, so a request that no test prepared for is recorded too and shows up
        // in the counts.
        server_.server().Post(".*", handler);
        server_.Start(address);
        // The port is known only after Start, so the base address cannot be put together earlier.
        base_ = "http://" + address + ":" + std::to_string(server_.port());
    }
    void Answer(const std::string& path, const std::string& text) {
        std::lock_guard<std::mutex> lock(mu_);
        answers_[path] = text;
    }
    // Returns a copy made under the lock, so a test can walk through it without holding up the
    // server.
    std::vector<Seen> seen() {
        std::lock_guard<std::mutex> lock(mu_);
        return seen_;
    }
    const std::string& base() const { return base_; }

private:
    test::PlainServer server_;
    std::mutex mu_;
    std::map<std::string, std::string> answers_;
    std::vector<Seen> seen_;
    std::string base_;
};

// The values are put in as they are, without escaping, so they must not contain XML markup
// characters. An empty ca leaves the client without an extra certificate authority.
std::string SettingsXml(const std::string& primary, const std::string& secondary, const std::string& ca = "") {
    return "<settings><api_host_primary>" + primary + "</api_host_primary><api_host_secondary>" + secondary +
           "</api_host_secondary><api_app_key>" + kAppKey + "</api_app_key><api_app_secret>" + kAppSecret +
           "</api_app_secret><extra_ca_file>" + ca + "</extra_ca_file></settings>";
}

// Both hosts already listen when the constructor's body runs, so their addresses can go into the
// settings. They sit on two loopback addresses, and a test can tell from seen() which of them was
// asked. A test may load other settings over these; the destructor clears them either way.
struct ApiFixture : ::testing::Test {
    ApiFixture() : primary("127.0.0.1"), secondary("127.0.0.2") {
        Settings::LoadFromXml(SettingsXml(primary.base(), secondary.base()));
    }
    ~ApiFixture() override { Settings::Reset(); }
    TempTree tree;
    ApiHost primary;
    ApiHost secondary;
};

TEST(GetApiToken, SendsTheCredentialRequest) {
    TempTree tree;
    RawServer server({test::Http("HTTP/1.1 200 OK", "", "{\"code\":0,\"data\":{\"access_token\":\"tok-123\"}}")});
    const std::string base = "http://127.0.0.1:" + std::to_string(server.port());
    ASSERT_TRUE(Settings::LoadFromXml(SettingsXml(base, base)));
    EXPECT_EQ(GetApiToken("58159", "SIGN-1", "1.0.0.1"), "tok-123");
    ASSERT_EQ(server.requests().size(), 1u);
    const std::string request = server.requests()[0];
    // rfind with position 0 looks only at the start of the text, so this is a test for a prefix.
    EXPECT_EQ(request.rfind("POST /v3/user/client/token HTTP/1.0\r\n", 0), 0u) << request;
    const std::string lines[] = {
        "X-Client-Type: 1\r\n",
        "Content-Type: application/json\r\n",
        std::string("X-App-Key: ") + kAppKey + "\r\n",
        "X-Client-Sn: SIGN-1\r\n",
        "X-Prod-Id: 58159\r\n",
        "X-Prod-Ver: 1.0.0.1\r\n",
    };
    // The search for each header starts where the one before ended. A header in the wrong place is
    // therefore not found, while other headers in between do no harm.
    std::size_t at = 0;
    for (const auto& line : lines) {
        std::size_t found = request.find(line, at);
        ASSERT_NE(found, std::string::npos) << "missing or out of order: " << line;
        at = found + line.size();
    }
    // The 4 steps over the two line ends that separate headers from body.
    const std::string body = request.substr(request.find("\r\n\r\n") + 4);
    EXPECT_EQ(body, std::string("{\"grant_type\":\"client_credentials\",\"app_secret\":\"") + kAppSecret + "\"}");
    // This test has no fixture to clear the settings for it.
    Settings::Reset();
}

TEST_F(ApiFixture, PostApiSwitchesHostUnlessThePrimaryAnswersCodeZero) {
    struct Case {
        const char* what;
        std::string primary_answer;
        // Whether the call should go on to the second host. That takes any answer except a JSON
        // object whose code is the number 0; the text "0" does not count.
        bool secondary_asked;
    };
    const Case cases[] = {
        {"code 0", "{\"code\":0,\"data\":1}", false},
        {"code not 0", "{\"code\":7}", true},
        {"code as text", "{\"code\":\"0\"}", true},
        {"no code", "{\"data\":{}}", true},
        {"not JSON", "<html>oops</html>", true},
    };
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Both hosts keep their records through the whole loop, so each round uses a path of its
        // own, from /v1/case0 on, and counts only the requests for it.
        const std::string path = "/v1/case" + std::to_string(n++);
        primary.Answer(path, c.primary_answer);
        // The code 9 shows that the second host's answer is returned as it is, even when it is an
        // error too.
        secondary.Answer(path, "{\"code\":9,\"from\":\"secondary\"}");
        std::string answer = PostApi(path, {"Content-Type: application/json"}, "{}");
        EXPECT_EQ(answer, c.secondary_asked ? "{\"code\":9,\"from\":\"secondary\"}" : c.primary_answer);
        std::size_t asked = 0;
        // Adds 1 for each request whose path matches, since a true comparison counts as 1.
        for (const auto& s : secondary.seen()) asked += s.path == path;
        EXPECT_EQ(asked, c.secondary_asked ? 1u : 0u);
    }
}

TEST_F(ApiFixture, PostApiUsesTheSecondaryWhenThePrimaryIsDown) {
    int port;
    {
        // Lives only inside this block. What remains is a port number on which nobody listens any
        // more, so the connection to the primary fails.
        test::PlainServer gone;
        port = gone.Start();
    }
    ASSERT_TRUE(Settings::LoadFromXml(SettingsXml("http://127.0.0.1:" + std::to_string(port), secondary.base())));
    secondary.Answer("/v1/x", "{\"code\":0,\"ok\":true}");
    EXPECT_EQ(PostApi("/v1/x", {}, "{}"), "{\"code\":0,\"ok\":true}");
}

TEST_F(ApiFixture, ProductSeriesIsPostedWithAFreshToken) {
    primary.Answer("/v3/user/client/token", "{\"code\":0,\"data\":{\"access_token\":\"tok-abc\"}}");
    LogCapture log;
    EXPECT_TRUE(PostProductSeries("58159", "CLIENT-SIGN"));
    auto seen = primary.seen();
    // The token is fetched first and the series posted second, both from the primary, since it
    // answers code 0 to each.
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(seen[0].path, "/v3/user/client/token");
    EXPECT_EQ(seen[1].path, "/v1/product/series");
    // The id goes in as a bare number and the signature as a string. The comparison is byte for
    // byte, down to the blank after the comma.
    EXPECT_EQ(seen[1].body, "{\"product_id\":58159, \"client_sign\":\"CLIENT-SIGN\"}");
    EXPECT_EQ(seen[1].authorization, "Bearer tok-abc");
    EXPECT_EQ(seen[1].version, "HTTP/1.0");
    EXPECT_TRUE(secondary.seen().empty());
    EXPECT_NE(log.Text().find("post info ok."), std::string::npos);
    // Neither the token nor the secret may show up in the log, even when all goes well.
    EXPECT_EQ(log.Text().find("tok-abc"), std::string::npos);
    EXPECT_EQ(log.Text().find(kAppSecret), std::string::npos);
}

TEST_F(ApiFixture, ProductSeriesStillPostsWithoutAToken) {
    // Carries a token next to an error code. The code decides: the token must not be used, as the
    // checks on the Authorization header below show.
    primary.Answer("/v3/user/client/token", "{\"code\":401,\"data\":{\"access_token\":\"stale-token\"}}");
    secondary.Answer("/v3/user/client/token", "{\"code\":401,\"data\":{\"access_token\":\"stale-token\"}}");
    primary.Answer("/v1/product/series", "{\"code\":3}");
    secondary.Answer("/v1/product/series", "{\"code\":4,\"msg\":\"no\"}");
    LogCapture log;
    EXPECT_FALSE(PostProductSeries("7", "S"));
    auto seen = secondary.seen();
    // The primary refused both the token request and the post, so the secondary was asked for each
    // in turn.
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(seen[1].path, "/v1/product/series");
    EXPECT_EQ(seen[1].authorization.rfind("Bearer", 0), 0u);
    EXPECT_EQ(seen[1].authorization.find("stale-token"), std::string::npos);
    const std::string text = log.Text();
    EXPECT_NE(text.find("get token failed! result=["), std::string::npos);
    EXPECT_EQ(text.find("stale-token"), std::string::npos);  // a token never reaches the log
    // The error line quotes the second host's answer, code 4, not the primary's code 3.
    EXPECT_NE(text.find("post info failed! result=[{\"code\":4,\"msg\":\"no\"}]."), std::string::npos);
}

TEST_F(ApiFixture, ProductSeriesBodyStaysValidJson) {
    // An id that would add a member of its own to the body is refused before any request, even the
    // one for the token.
    EXPECT_FALSE(PostProductSeries("58159, \"x\":1", "S"));
    EXPECT_TRUE(primary.seen().empty());

    // No answers are set here, so both requests get the plain code 0. The first brings no token,
    // and the post goes out all the same.
    ASSERT_TRUE(PostProductSeries("12", "sign\"with\\quote"));
    auto seen = primary.seen();
    ASSERT_EQ(seen.size(), 2u);
    // Parsed back instead of compared as text: the quote and the backslash must come out just as
    // they went in.
    cJSON* json = cJSON_Parse(seen[1].body.c_str());
    ASSERT_NE(json, nullptr) << seen[1].body;
    EXPECT_STREQ(cJSON_GetObjectItem(json, "client_sign")->valuestring, "sign\"with\\quote");
    EXPECT_EQ(cJSON_GetObjectItem(json, "product_id")->valueint, 12);
    cJSON_Delete(json);
}

TEST(GetApiToken, HttpsHostsAreVerified) {
    TempTree tree;
    auto certs = test::MakeTestCertificates(tree.Path("certs"), {"localhost"});
    test::TlsServer server(certs.server_cert_path.c_str(), certs.server_key_path.c_str());
    server.server().Post("/v3/user/client/token", [](const httplib::Request&, httplib::Response& res) {
        res.set_content("{\"code\":0,\"data\":{\"access_token\":\"tls-token\"}}", "application/json");
    });
    ASSERT_GT(server.Start(), 0);
    const std::string base = "https://localhost:" + std::to_string(server.port());
    struct Case {
        const char* what;
        std::string ca;
        std::string token;
    };
    // The server is the same in both rows and only the trusted authority differs. Without it the
    // call yields an empty token, although the server would have given one.
    const Case cases[] = {{"test CA trusted", certs.ca_cert_path, "tls-token"}, {"test CA unknown", "", ""}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        ASSERT_TRUE(Settings::LoadFromXml(SettingsXml(base, base, c.ca)));
        EXPECT_EQ(GetApiToken("58159", "S", "1.1.1"), c.token);
    }
    Settings::Reset();
}

TEST(MaskedAnswer, HidesTokens) {
    struct Case {
        const char* in;
        const char* out;
    };
    // An access_token is masked at the top level and inside data. Text without one comes back
    // unchanged, whether it is JSON or not.
    const Case cases[] = {
        {"{\"code\":1,\"data\":{\"access_token\":\"abc\"}}", "{\"code\":1,\"data\":{\"access_token\":\"***\"}}"},
        {"{\"access_token\":\"abc\"}", "{\"access_token\":\"***\"}"},
        {"{\"code\":1}", "{\"code\":1}"},
        {"not json", "not json"},
        // A repeated name hides nothing: every copy is masked.
        {"{\"data\":0,\"data\":{\"access_token\":\"x\"},\"access_token\":\"a\",\"access_token\":\"b\"}",
         "{\"data\":0,\"data\":{\"access_token\":\"***\"},\"access_token\":\"***\",\"access_token\":\"***\"}"},
    };
    for (const auto& c : cases) EXPECT_EQ(MaskedAnswer(c.in), c.out) << c.in;
}

}  // namespace
}  // namespace orb
