// Whole tasks of the engine through real proxies on loopback: tinyproxy (absolute-form requests
// for http, CONNECT for https, Basic credentials) and microsocks (SOCKS5 with the name sent to
// the proxy, user name and password). A refused credential ends the task at once with its own
// code; no_proxy sends a host past the proxy.
#include <gtest/gtest.h>

#include <string>

#include "app/settings.h"
#include "download/download_manager.h"
#include "download/md5.h"
#include "download/proxy_choice.h"
#include "tests/download/engine_fixture.h"
#include "tests/download/http_fixture.h"
#include "tests/download/range_server.h"
#include "tests/support/proxy_server.h"
#include "tests/support/temp_tree.h"
#include "tests/support/test_ca.h"

namespace {

using ns_LUX::CDownloadManager;
using orb::test::ProxyServer;

std::string Md5Of(const std::string& bytes) { return ns_LUX::MD5::Of(bytes.data(), bytes.size()); }

std::string Upper(std::string s) {
    for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return s;
}

class ProxyEngineTest : public ::testing::Test {
protected:
    void SetUp() override {
        orb::test::UseShortEnginePauses();
        tree.Write("dl/.keep", "");
    }
    void TearDown() override {
        ns_LUX::ResetProxySources();
        orb::Settings::Reset();
        orb::test::UseProductEnginePauses();
    }

    // One task to its end: the result and how many attempts it made.
    int Run(const std::string& url, const std::string& md5, int* attempts = nullptr) {
        auto m = CDownloadManager::Create();
        m->SetObserver(&observer);
        m->SetMd5Check(!md5.empty());
        m->SetMd5List(Upper(md5));
        m->SetTaskId(7);
        const std::size_t retries_before = observer.Count(ns_LUX::NotifyRetry);
        m->StartTask(url, tree.Path("dl/"), "", 7, true);
        const int result = observer.WaitFinished(60000, finished_++);
        m->StopDownload();
        if (attempts) *attempts = static_cast<int>(observer.Count(ns_LUX::NotifyRetry) - retries_before);
        return result;
    }

    // An https origin with ranges, trusted through the settings' extra CA file.
    std::string StartTlsOrigin(const std::string& body) {
        const auto certs = orb::test::MakeTestCertificates(tree.Path("certs"), {"127.0.0.1"});
        EXPECT_TRUE(orb::Settings::LoadFromXml("<settings><extra_ca_file>" + certs.ca_cert_path +
                                               "</extra_ca_file></settings>"));
        tls_ = std::make_unique<orb::test::TlsServer>(certs.server_cert_path.c_str(), certs.server_key_path.c_str());
        tls_->server().Get("/secure/package.bin", [body](const httplib::Request&, httplib::Response& res) {
            res.set_content(body, "application/octet-stream");
        });
        const int port = tls_->Start();
        return "https://127.0.0.1:" + std::to_string(port) + "/secure/package.bin";
    }

    orb::test::TempTree tree;
    orb::test::LogCapture log;
    orb::test::RecordingObserver observer;
    std::size_t finished_ = 0;
    std::unique_ptr<orb::test::TlsServer> tls_;
};

TEST_F(ProxyEngineTest, HttpProxyCarriesPlainAndTlsDownloadsWithBasicCredentials) {
    ProxyServer proxy;
    if (!proxy.Start(ProxyServer::Kind::kHttp, tree.Path("proxy"), "alice", "s3cret")) GTEST_SKIP() << proxy.error();
    ns_LUX::SetForcedProxy(ns_LUX::ParseProxyUrl(proxy.Url()));

    orb::test::RangeServer plain(orb::test::PatternBytes(700000, 3));
    EXPECT_EQ(Run(plain.Url(), Md5Of(plain.body())), ns_LUX::kTaskOk) << log.Text();
    // Every request came through the proxy, which names itself in a Via line.
    ASSERT_FALSE(plain.Requests().empty());
    for (const auto& r : plain.Requests()) EXPECT_NE(r.head.find("\r\nVia: "), std::string::npos) << r.head;

    const std::string body = orb::test::PatternBytes(500000, 4);
    const std::string secure = StartTlsOrigin(body);
    EXPECT_EQ(Run(secure, Md5Of(body)), ns_LUX::kTaskOk) << log.Text();
    EXPECT_NE(proxy.Log().find("CONNECT"), std::string::npos) << proxy.Log();
    EXPECT_EQ(log.Text().find("s3cret"), std::string::npos) << "the password reached the log";
}

TEST_F(ProxyEngineTest, RefusedCredentialsEndTheTaskAtOnceWithProxyAuthentication) {
    struct Case {
        const char* name;
        ProxyServer::Kind kind;
        const char* credentials;  // "" sends none
        bool tls;
    };
    const Case cases[] = {{"no credentials, absolute form: 407", ProxyServer::Kind::kHttp, "", false},
                          {"no credentials, CONNECT: 407", ProxyServer::Kind::kHttp, "", true},
                          {"wrong password, CONNECT", ProxyServer::Kind::kHttp, "alice:wrong@", true},
                          {"wrong password, SOCKS5", ProxyServer::Kind::kSocks5, "alice:wrong@", false},
                          {"no credentials, SOCKS5", ProxyServer::Kind::kSocks5, "", false}};
    orb::test::RangeServer plain(orb::test::PatternBytes(1000, 5));
    const std::string secure = StartTlsOrigin("unused");
    for (const Case& c : cases) {
        ProxyServer proxy;
        if (!proxy.Start(c.kind, tree.Path("proxy"), "alice", "s3cret")) GTEST_SKIP() << proxy.error();
        std::string url = proxy.Url(false);
        url.insert(url.find("://") + 3, c.credentials);
        ns_LUX::SetForcedProxy(ns_LUX::ParseProxyUrl(url));
        int attempts = 0;
        EXPECT_EQ(Run(c.tls ? secure : plain.Url(), "", &attempts), ns_LUX::kTaskProxyAuth) << c.name;
        EXPECT_EQ(attempts, 1) << c.name << ": no attempt can mend a refused credential";
        EXPECT_NE(log.Text().find("proxy authentication"), std::string::npos) << c.name;
    }
    EXPECT_TRUE(plain.Requests().empty()) << "a request reached the origin past the proxy";
}

TEST_F(ProxyEngineTest, SocksProxyCarriesPlainAndTlsDownloads) {
    ProxyServer proxy;
    if (!proxy.Start(ProxyServer::Kind::kSocks5, tree.Path("proxy"), "bob", "pw")) GTEST_SKIP() << proxy.error();
    ns_LUX::SetForcedProxy(ns_LUX::ParseProxyUrl(proxy.Url()));
    orb::test::RangeServer plain(orb::test::PatternBytes(400000, 6));
    EXPECT_EQ(Run(plain.Url(), Md5Of(plain.body())), ns_LUX::kTaskOk) << log.Text();
    const std::string body = orb::test::PatternBytes(300000, 7);
    EXPECT_EQ(Run(StartTlsOrigin(body), Md5Of(body)), ns_LUX::kTaskOk) << log.Text();
    EXPECT_NE(log.Text().find("through [socks5h://***@127.0.0.1:"), std::string::npos);
}

TEST_F(ProxyEngineTest, NoProxySendsTheHostPastTheEnvironmentsProxy) {
    // A proxy that is not there: any use of it fails the task.
    ns_LUX::ProxyEnvironment env;
    env.http_proxy = "http://127.0.0.1:1";
    env.no_proxy = "example.invalid, 127.0.0.1";
    ns_LUX::SetProxyEnvironment(env);
    orb::test::RangeServer plain(orb::test::PatternBytes(200000, 8));
    EXPECT_EQ(Run(plain.Url(), Md5Of(plain.body())), ns_LUX::kTaskOk) << log.Text();

    env.no_proxy = "example.invalid";
    ns_LUX::SetProxyEnvironment(env);
    const std::size_t before = plain.Requests().size();
    EXPECT_NE(Run(plain.Url(), Md5Of(plain.body())), ns_LUX::kTaskOk);
    EXPECT_EQ(plain.Requests().size(), before) << "the proxy was passed by";
}

}  // namespace
