// orb-fetch as vendors and scripts run it: the result line on stdout, and after a failure one
// line on stderr that says why.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <string>
#include <thread>

#include "tests/support/proxy_server.h"
#include "tests/support/run_tool.h"
#include "tests/support/temp_tree.h"
#include "tests/support/vendor_sim.h"

namespace {

TEST(OrbFetch, AFailureSaysWhyOnStderr) {
    orb::test::TempTree tree;
    orb::test::VendorSim sim;
    ASSERT_TRUE(sim.Start(R"({"listeners":[{"name":"a","address":"127.0.0.1","port":0}],)"
                          R"("packages":[{"path":"/p/there.bin","size":1000,"seed":3}]})"))
        << sim.error();
    const auto missing = orb::test::RunTool({ORB_TOOL_ORB_FETCH, "-q", sim.Url("/p/missing.bin"), tree.Path("out")},
                                            tree.root());
    EXPECT_EQ(missing.code, 5);
    EXPECT_EQ(missing.out, "result=5 path= md5=\n");
    EXPECT_NE(missing.err.find("orb-fetch: result 5: the download host did not answer usably; first error of the last try: "),
              std::string::npos)
        << missing.err;
    EXPECT_NE(missing.err.find("response code=[404]"), std::string::npos) << missing.err;
    EXPECT_EQ(missing.err.find('\n'), missing.err.size() - 1) << "one line: " << missing.err;

    const auto good = orb::test::RunTool({ORB_TOOL_ORB_FETCH, "-q", sim.Url("/p/there.bin"), tree.Path("out"),
                                          sim.Package("/p/there.bin").md5},
                                         tree.root());
    EXPECT_EQ(good.code, 0);
    EXPECT_EQ(good.err, "");
}

// A loopback listener that takes connections and answers with at most `trickle` (one byte
// every 200 ms, the start of a head that never ends), or with nothing at all.
class QuietServer {
public:
    explicit QuietServer(std::string trickle) : trickle_(std::move(trickle)) {
        fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in sa{};
        sa.sin_family = AF_INET;
        sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof sa;
        if (::bind(fd_, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 || ::listen(fd_, 64) != 0 ||
            ::getsockname(fd_, reinterpret_cast<sockaddr*>(&sa), &len) != 0)
            return;
        port_ = ntohs(sa.sin_port);
        thread_ = std::thread([this] { Serve(); });
    }
    ~QuietServer() {
        stop_ = true;
        ::shutdown(fd_, SHUT_RDWR);
        ::close(fd_);
        if (thread_.joinable()) thread_.join();
        for (int c : clients_) ::close(c);
    }
    std::string Url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/p/quiet.bin"; }

private:
    void Serve() {
        while (!stop_) {
            const int c = ::accept(fd_, nullptr, nullptr);
            if (c < 0) return;
            clients_.push_back(c);
            for (std::size_t i = 0; i < trickle_.size() && !stop_; ++i) {
                if (::send(c, &trickle_[i], 1, MSG_NOSIGNAL) != 1) break;
                std::this_thread::sleep_for(std::chrono::milliseconds(200));
            }
        }
    }
    std::string trickle_;
    int fd_ = -1;
    int port_ = 0;
    std::atomic<bool> stop_{false};
    std::thread thread_;
    std::vector<int> clients_;
};

// A host that sends nothing, or a head that trickles and never ends: the task ends on its own
// at the stall deadline with its own code, not after every try of every attempt.
TEST(OrbFetch, AHostThatSendsNoDataEndsTheTaskAtTheStallDeadline) {
    orb::test::TempTree tree;
    for (const char* trickle : {"", "HTTP/1.1 200 OK\r\nContent-Length: 100000\r\nX-Slow: aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa"}) {
        QuietServer quiet(trickle);
        const auto r = orb::test::RunTool(
            {ORB_TOOL_ORB_FETCH, "-q", "--stall-timeout", "2", quiet.Url(), tree.Path("out")}, tree.root());
        EXPECT_EQ(r.code, 23) << r.out << r.err;
        EXPECT_EQ(r.out, "result=23 path= md5=\n");
        EXPECT_NE(r.err.find("orb-fetch: result 23: no data from the download host"), std::string::npos) << r.err;
    }
}

TEST(OrbFetch, ProxyAuthenticationIsNamedOnStderr) {
    orb::test::TempTree tree;
    orb::test::ProxyServer proxy;
    if (!proxy.Start(orb::test::ProxyServer::Kind::kHttp, tree.Path("proxy"), "alice", "s3cret"))
        GTEST_SKIP() << proxy.error();
    orb::test::VendorSim sim;
    ASSERT_TRUE(sim.Start(R"({"listeners":[{"name":"a","address":"127.0.0.1","port":0}],)"
                          R"("packages":[{"path":"/p/there.bin","size":300000,"seed":3}]})"))
        << sim.error();
    const auto refused = orb::test::RunTool(
        {ORB_TOOL_ORB_FETCH, "-q", "--proxy", proxy.Url(false), sim.Url("/p/there.bin"), tree.Path("out")}, tree.root());
    EXPECT_EQ(refused.code, 22);
    EXPECT_NE(refused.err.find("orb-fetch: result 22: proxy authentication failed"), std::string::npos) << refused.err;
    EXPECT_TRUE(sim.Journal("package").empty());

    const auto through = orb::test::RunTool({ORB_TOOL_ORB_FETCH, "-q", "--proxy", proxy.Url(), sim.Url("/p/there.bin"),
                                             tree.Path("out"), sim.Package("/p/there.bin").md5},
                                            tree.root());
    EXPECT_EQ(through.code, 0) << through.err;
    ASSERT_FALSE(sim.Journal("package").empty());
    EXPECT_NE(sim.Journal("package").front().Header("Via"), "");

    const auto bad = orb::test::RunTool({ORB_TOOL_ORB_FETCH, "--proxy", "ftp://x", sim.Url("/p/there.bin"), tree.Path("out")},
                                        tree.root());
    EXPECT_EQ(bad.code, 2);
}

}  // namespace
