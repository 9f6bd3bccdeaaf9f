// The proxy decision: which proxy URLs are taken, how no_proxy matches, and which source wins.
#include "download/proxy_choice.h"

#include <gtest/gtest.h>

#include <map>

#include "download/proxy_tunnel.h"

namespace ns_LUX {
namespace {

TEST(ProxyUrl, TakesOnlyWhatWeSpeak) {
    struct Case {
        const char* text;
        bool ok;
        ProxyKind kind;
        const char* host;
        int port;
        const char* user;
        const char* password;
    };
    const Case cases[] = {
        {"http://proxy.example:3128", true, ProxyKind::kHttp, "proxy.example", 3128, "", ""},
        {"HTTP://Proxy.Example:3128/", true, ProxyKind::kHttp, "proxy.example", 3128, "", ""},
        {"proxy.example:8080", true, ProxyKind::kHttp, "proxy.example", 8080, "", ""},
        {"http://10.0.0.1", true, ProxyKind::kHttp, "10.0.0.1", 80, "", ""},
        {"socks5h://127.0.0.1:1080", true, ProxyKind::kSocks5h, "127.0.0.1", 1080, "", ""},
        {"socks5://gate", true, ProxyKind::kSocks5h, "gate", 1080, "", ""},
        {"http://al%40ice:p%3Ass@proxy:3128", true, ProxyKind::kHttp, "proxy", 3128, "al@ice", "p:ss"},
        {"http://bob@proxy:3128", true, ProxyKind::kHttp, "proxy", 3128, "bob", ""},
        {"direct", true, ProxyKind::kDirect, "", 0, "", ""},
        {"direct://", true, ProxyKind::kDirect, "", 0, "", ""},
        {"", false, ProxyKind::kDirect, "", 0, "", ""},
        {"https://proxy:3128", false, ProxyKind::kDirect, "", 0, "", ""},
        {"socks4://proxy:1080", false, ProxyKind::kDirect, "", 0, "", ""},
        {"ftp://proxy", false, ProxyKind::kDirect, "", 0, "", ""},
        {"http://proxy:0", false, ProxyKind::kDirect, "", 0, "", ""},
        {"http://proxy:65536", false, ProxyKind::kDirect, "", 0, "", ""},
        {"http://proxy:80x", false, ProxyKind::kDirect, "", 0, "", ""},
        {"http://proxy/path", false, ProxyKind::kDirect, "", 0, "", ""},
        {"http://proxy?x=1", false, ProxyKind::kDirect, "", 0, "", ""},
        {"http://[::1]:3128", false, ProxyKind::kDirect, "", 0, "", ""},
        {"http://pro xy:3128", false, ProxyKind::kDirect, "", 0, "", ""},
        {"http://a%0d%0aX:b@proxy", false, ProxyKind::kDirect, "", 0, "", ""},  // a header line break
        {"http://a:b%0a@proxy", false, ProxyKind::kDirect, "", 0, "", ""},
        {"http://a%zz@proxy", false, ProxyKind::kDirect, "", 0, "", ""},
        {"http://a%4@proxy", false, ProxyKind::kDirect, "", 0, "", ""},
        {"http://:pw@proxy", false, ProxyKind::kDirect, "", 0, "", ""},
        {"http://-bad:1", false, ProxyKind::kDirect, "", 0, "", ""},
        {"http://", false, ProxyKind::kDirect, "", 0, "", ""},
    };
    for (const Case& c : cases) {
        const std::optional<ProxyRoute> r = ParseProxyUrl(c.text);
        ASSERT_EQ(r.has_value(), c.ok) << c.text;
        if (!r) continue;
        EXPECT_EQ(r->kind, c.kind) << c.text;
        EXPECT_EQ(r->host, c.host) << c.text;
        EXPECT_EQ(r->port, c.port) << c.text;
        EXPECT_EQ(r->user, c.user) << c.text;
        EXPECT_EQ(r->password, c.password) << c.text;
    }
    EXPECT_FALSE(ParseProxyUrl("http://" + std::string(2100, 'a')));
}

TEST(ProxyUrl, CredentialsNeverShowInTheMaskedFormAndSurviveTheCurlForm) {
    const ProxyRoute r = *ParseProxyUrl("http://al%40ice:s3cr%2Ft@proxy:3128");
    EXPECT_EQ(r.MaskedUrl(), "http://***@proxy:3128");
    EXPECT_EQ(r.CurlUrl(), "http://al%40ice:s3cr%2Ft@proxy:3128");
    EXPECT_EQ(ParseProxyUrl(r.CurlUrl()), r);
    EXPECT_EQ(r.BasicAuthorization(), "Basic YWxAaWNlOnMzY3IvdA==");  // "al@ice:s3cr/t"
    EXPECT_EQ(ParseProxyUrl("socks5h://gate:1")->MaskedUrl(), "socks5h://gate:1");
    EXPECT_EQ(ParseProxyUrl("http://gate:1")->BasicAuthorization(), "");
}

TEST(NoProxy, MatchesAsCurlDoes) {
    struct Case {
        const char* list;
        const char* host;
        int port;
        bool match;
    };
    const Case cases[] = {
        {"example.com", "example.com", 80, true},
        {"example.com", "dl.example.com", 80, true},
        {".example.com", "dl.example.com", 443, true},
        {".example.com", "example.com", 443, true},
        {"example.com", "badexample.com", 80, false},
        {"example.com", "example.com.evil", 80, false},
        {"EXAMPLE.com", "Dl.Example.COM", 80, true},
        {"example.com.", "dl.example.com", 80, true},
        {"example.com", "dl.example.com.", 80, true},
        {"*", "anything", 1, true},
        {"a.org, *", "anything", 1, true},
        {"a.org,b.org", "x.b.org", 80, true},
        {" a.org , b.org ", "b.org", 80, true},
        {"a.org,b.org", "c.org", 80, false},
        {"example.com:8080", "example.com", 8080, true},
        {"example.com:8080", "example.com", 80, false},
        {"127.0.0.1", "127.0.0.1", 80, true},
        {"127.0.0.1", "127.0.0.10", 80, false},
        {"10.0.0.0/8", "10.20.30.40", 80, true},
        {"10.0.0.0/8", "11.0.0.1", 80, false},
        {"10.0.0.0/8", "ten.example", 80, false},
        {"192.168.1.0/24:443", "192.168.1.9", 443, true},
        {"192.168.1.0/24:443", "192.168.1.9", 80, false},
        {"0.0.0.0/0", "1.2.3.4", 80, true},
        {"", "example.com", 80, false},
        {",,", "example.com", 80, false},
        {".", "example.com", 80, false},
    };
    for (const Case& c : cases)
        EXPECT_EQ(NoProxyMatches(c.list, c.host, c.port), c.match) << c.list << " / " << c.host << ":" << c.port;
}

class ProxySources : public ::testing::Test {
protected:
    void TearDown() override { ResetProxySources(); }
};

TEST_F(ProxySources, ForcedThenDesktopThenEnvironmentThenDirect) {
    std::map<std::string, std::string> vars = {{"https_proxy", "http://tls-gate:3128"},
                                               {"HTTP_PROXY", "http://plain-gate:3128"},
                                               {"ALL_PROXY", "socks5h://all-gate:1080"},
                                               {"no_proxy", "inside.example,127.0.0.1"}};
    auto lookup = [&](const char* name) { return vars.count(name) ? vars[name] : std::string(); };
    SetProxyEnvironment(ReadProxyEnvironment(lookup));
    EXPECT_EQ(ProxyFor("https://cdn.example/p").MaskedUrl(), "http://tls-gate:3128");
    EXPECT_EQ(ProxyFor("http://cdn.example/p").MaskedUrl(), "http://plain-gate:3128");
    EXPECT_EQ(ProxyFor("http://dl.inside.example/p").MaskedUrl(), "direct");
    EXPECT_EQ(ProxyFor("http://127.0.0.1:8080/p").MaskedUrl(), "direct");
    EXPECT_EQ(ProxySourceFor("http://cdn.example/p"), "environment");

    vars.erase("HTTP_PROXY");
    SetProxyEnvironment(ReadProxyEnvironment(lookup));
    EXPECT_EQ(ProxyFor("http://cdn.example/p").MaskedUrl(), "socks5h://all-gate:1080");

    // The desktop's answer is per origin, and overrides the environment there.
    EXPECT_TRUE(AcceptDesktopProxyAnswer("http://cdn.example/other", {"socks4://old:1", "http://desk:8080"}));
    EXPECT_EQ(ProxyFor("http://cdn.example/p").MaskedUrl(), "http://desk:8080");
    EXPECT_EQ(ProxySourceFor("http://cdn.example/p"), "desktop");
    EXPECT_EQ(ProxyFor("http://cdn.example:81/p").MaskedUrl(), "socks5h://all-gate:1080");
    EXPECT_TRUE(AcceptDesktopProxyAnswer("https://cdn.example/", {"direct://"}));
    EXPECT_EQ(ProxyFor("https://cdn.example/p").MaskedUrl(), "direct");
    // An answer with nothing we can use is refused and changes nothing.
    EXPECT_FALSE(AcceptDesktopProxyAnswer("http://other.example/", {"socks4://x:1", "http://a%0a:b@x", ""}));
    EXPECT_FALSE(AcceptDesktopProxyAnswer("not a url", {"direct://"}));
    EXPECT_EQ(ProxyFor("http://other.example/p").MaskedUrl(), "socks5h://all-gate:1080");

    SetForcedProxy(ProxyRoute{});
    EXPECT_EQ(ProxyFor("http://cdn.example/p").MaskedUrl(), "direct");
    EXPECT_EQ(ProxySourceFor("http://cdn.example/p"), "forced");
}

TEST_F(ProxySources, AnUnusableEnvironmentValueIsNoProxy) {
    std::map<std::string, std::string> vars = {{"http_proxy", "ftp://x"}, {"HTTP_PROXY", "http://upper:1"}};
    const ProxyEnvironment env = ReadProxyEnvironment([&](const char* n) { return vars.count(n) ? vars[n] : ""; });
    // The lower-case name is set, so the upper-case one does not stand in for it.
    EXPECT_EQ(env.http_proxy, "");
    SetProxyEnvironment(env);
    EXPECT_TRUE(ProxyFor("http://cdn.example/p").Direct());
}

TEST_F(ProxySources, PagesGetTheSameChoiceInTheBrowsersForm) {
    EXPECT_FALSE(ProxyForPages()) << "nothing configured: the desktop's own settings";
    ProxyEnvironment env;
    env.https_proxy = "http://u:p@tls-gate:3128";
    env.no_proxy = ".corp.example, 10.0.0.0/8,127.0.0.1";
    SetProxyEnvironment(env);
    std::optional<PagesProxy> pages = ProxyForPages();
    ASSERT_TRUE(pages);
    EXPECT_FALSE(pages->direct);
    EXPECT_EQ(pages->https_uri, "http://u:p@tls-gate:3128");
    EXPECT_EQ(pages->http_uri, "");
    EXPECT_EQ(pages->ignore_hosts, (std::vector<std::string>{"corp.example", "*.corp.example", "10.0.0.0/8", "127.0.0.1"}));
    env.no_proxy = "a.example,*";
    SetProxyEnvironment(env);
    EXPECT_TRUE(ProxyForPages()->direct);
    SetForcedProxy(ParseProxyUrl("socks5h://gate:1080"));
    pages = ProxyForPages();
    EXPECT_EQ(pages->default_uri, "socks5h://gate:1080");
    EXPECT_FALSE(pages->direct);
}

TEST(AbsoluteForm, RewritesTheRequestLineOnly) {
    const std::string request = "GET /p/a.bin HTTP/1.1\r\nHost: cdn:81\r\nRange: bytes=0-\r\n\r\n";
    EXPECT_EQ(ToAbsoluteForm(request, "http://cdn:81", ""),
              "GET http://cdn:81/p/a.bin HTTP/1.1\r\nHost: cdn:81\r\nRange: bytes=0-\r\n\r\n");
    EXPECT_EQ(ToAbsoluteForm(request, "http://cdn:81", "Basic eDp5"),
              "GET http://cdn:81/p/a.bin HTTP/1.1\r\nProxy-Authorization: Basic eDp5\r\nHost: cdn:81\r\nRange: bytes=0-\r\n\r\n");
    EXPECT_EQ(ToAbsoluteForm("GET http://x/ HTTP/1.1\r\n\r\n", "http://cdn", ""), "GET http://x/ HTTP/1.1\r\n\r\n");
    EXPECT_EQ(LeadingStatus("HTTP/1.1 407 Proxy Authentication Required\r\n"), 407u);
    EXPECT_EQ(LeadingStatus("HTTP/1.0 200 OK"), 200u);
    EXPECT_EQ(LeadingStatus("HTTP/1.1 40"), 0u);
}

}  // namespace
}  // namespace ns_LUX
