// ProxyServer: a real proxy from the distribution for one test, on a free loopback port:
// tinyproxy (HTTP proxy: absolute-form requests and CONNECT, optional Basic credentials) or
// microsocks (SOCKS5, optional user name and password). It runs in the folder given to Start,
// which holds its configuration and its log, and is ended by its pid in Stop or the destructor.
//
//   orb::test::ProxyServer proxy;
//   if (!proxy.Start(orb::test::ProxyServer::Kind::kHttp, tree.Path("proxy"), "alice", "s3cret"))
//       GTEST_SKIP() << proxy.error();
//   ... use proxy.Url() ("http://alice:s3cret@127.0.0.1:PORT") ...
//   proxy.Log()   // what it wrote (tinyproxy: one line per request it forwarded)
#pragma once
#include <string>

namespace orb::test {

class ProxyServer {
public:
    enum class Kind { kHttp, kSocks5 };

    ProxyServer() = default;
    ~ProxyServer();
    ProxyServer(const ProxyServer&) = delete;
    ProxyServer& operator=(const ProxyServer&) = delete;

    // False (with error()) when the program is not installed or did not start listening.
    bool Start(Kind kind, const std::string& folder, const std::string& user = "", const std::string& password = "");
    void Stop();

    int port() const { return port_; }
    // "http://[user:password@]127.0.0.1:PORT" or "socks5h://...".
    std::string Url(bool with_credentials = true) const;
    std::string Log() const;
    const std::string& error() const { return error_; }

private:
    Kind kind_ = Kind::kHttp;
    std::string folder_;
    std::string user_;
    std::string password_;
    int pid_ = -1;
    int port_ = 0;
    std::string error_;
};

}  // namespace orb::test
