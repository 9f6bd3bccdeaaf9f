/*
 * Drives the shared HostTable from name lookup through mirror validation to handing out addresses.
 * A test scripts the resolver in DnsEnvironment, then calls QueryHost, which only resolves, or
 * InitHost, which also probes the mirrors and drops addresses. Mirrors supplies real servers on
 * loopback addresses and counts the requests they get, so a test can tell a probed address from a
 * skipped one. The table outlives a single test, so tests resolve host names of their own.
 */
#include "download/host_table.h"

#include <gtest/gtest.h>

#include <atomic>

#include "tests/download/dns_fixture.h"

namespace ns_LUX {
namespace {

using orb::test::DnsEnvironment;
using orb::test::LogCapture;

// Gives the address in network byte order, the form AcquireHostIp returns and ReleaseHostIp takes.
// Text that does not parse leaves the zeroed struct as it is and yields 0, the same value the
// table uses for "no address".
std::uint32_t Addr(const std::string& text) {
    in_addr a{};
    inet_pton(AF_INET, text.c_str(), &a);
    return a.s_addr;
}

std::string Loopback(int n) { return "127.0.0." + std::to_string(n); }

// One package mirror per loopback address 127.0.0.1, .2, …, all on the same port, each serving
// /pkg/file.bin with its own length. A null certificate set means plain http.
class Mirrors {
public:
    // The counters and host strings get their full size up front: the handlers index them from
    // server threads, and a vector of atomics cannot grow, since atomics cannot be moved.
    Mirrors(const std::vector<std::size_t>& sizes, const std::vector<const orb::test::TestCertificates*>& tls = {})
        : hits_(sizes.size()), hosts_(sizes.size()) {
        for (std::size_t i = 0; i < sizes.size(); ++i) {
            const auto* certs = i < tls.size() ? tls[i] : nullptr;
            std::unique_ptr<httplib::Server> server =
                certs ? std::unique_ptr<httplib::Server>(std::make_unique<httplib::SSLServer>(
                            certs->server_cert_path.c_str(), certs->server_key_path.c_str()))
                      : std::make_unique<httplib::Server>();
            const std::size_t size = sizes[i];
            // The handler keeps `this` and runs on a server thread, hence the atomic counter and
            // the lock around the string. cpp-httplib sends HEAD requests to Get handlers too, so
            // a hit may be either method.
            server->Get("/pkg/file.bin", [this, i, size](const httplib::Request& req, httplib::Response& res) {
                ++hits_[i];
                {
                    std::lock_guard<std::mutex> lock(mu_);
                    hosts_[i] = req.get_header_value("Host");
                }
                res.set_content(std::string(size, 'p'), "application/octet-stream");
            });
            const std::string address = Loopback(static_cast<int>(i) + 1);
            // The first server picks a free port and the others must bind the same one on their
            // own address, because a URL carries one port for all addresses of a host.
            if (i == 0) {
                port_ = server->bind_to_any_port(address);
            } else if (!server->bind_to_port(address, port_)) {
                port_ = 0;
            }
            // The raw pointer stays valid for the thread after the unique_ptr moves into the
            // vector, as the server object itself does not move.
            httplib::Server* raw = server.get();
            threads_.emplace_back([raw] { raw->listen_after_bind(); });
            while (!raw->is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
            servers_.push_back(std::move(server));
        }
    }
    // Stopping comes before joining: listen_after_bind returns only once its server is stopped, so
    // a join placed first would wait forever.
    ~Mirrors() {
        for (auto& s : servers_) s->stop();
        for (auto& t : threads_) t.join();
    }
    int port() const { return port_; }
    int hits(std::size_t i) const { return hits_[i].load(); }
    std::string host_seen(std::size_t i) {
        std::lock_guard<std::mutex> lock(mu_);
        return hosts_[i];
    }
    // The answer an HTTP DNS resolver gives for all mirrors, last address first.
    std::string DnsAnswer() const {
        std::string out = "[";
        for (std::size_t i = servers_.size(); i > 0; --i) {
            out += "\"" + Loopback(static_cast<int>(i)) + "\"" + (i > 1 ? "," : "");
        }
        return out + "]";
    }

private:
    std::vector<std::unique_ptr<httplib::Server>> servers_;
    std::vector<std::thread> threads_;
    std::vector<std::atomic<int>> hits_;
    std::mutex mu_;
    std::vector<std::string> hosts_;
    int port_ = 0;
};

// Drops the result of GetHostIpList, so a failed lookup shows up only in the text of the list,
// which starts empty.
std::string IpList(const std::string& url) {
    std::string host, list;
    HostTable::Instance().GetHostIpList(url, host, list);
    return list;
}

TEST(HostTable, UnknownNameResolvesThroughHttpDns) {
    DnsEnvironment env;
    // Declared after the environment because the log opens in the current temporary tree;
    // destruction in reverse order closes the log first.
    LogCapture log;
    env.resolver.Answer("two.orb-test.invalid", "[\"127.0.0.3\",\"127.0.0.2\"]");
    HostTable& table = HostTable::Instance();
    ASSERT_TRUE(table.QueryHost("two.orb-test.invalid"));
    std::string host, list;
    ASSERT_TRUE(table.GetHostIpList("http://two.orb-test.invalid/x", host, list));
    EXPECT_EQ(host, "two.orb-test.invalid");
    EXPECT_EQ(list, "127.0.0.2,127.0.0.3");
    // Resolving a name does not count as using it: the counts stay at 0 until AcquireHostIp is
    // called.
    EXPECT_EQ(table.UseCount("two.orb-test.invalid", Addr("127.0.0.2")), 0);
    EXPECT_EQ(table.UseCount("two.orb-test.invalid", Addr("127.0.0.3")), 0);
    EXPECT_NE(log.Text().find("query httpdns, host=[two.orb-test.invalid], ip count=[2]."), std::string::npos);
    EXPECT_EQ(log.Text().find(DnsEnvironment::kSecret), std::string::npos);
}

// The empty query list proves that the name never reached the HTTP DNS resolver; the log line also
// lacks the word "httpdns" that the other route writes.
TEST(HostTable, KnownNamesUseTheSystemResolver) {
    DnsEnvironment env;
    LogCapture log;
    ASSERT_TRUE(HostTable::Instance().QueryHost("localhost"));
    EXPECT_EQ(IpList("http://localhost/x"), "127.0.0.1");
    EXPECT_NE(log.Text().find("query host=[localhost], ip count=[1]."), std::string::npos);
    EXPECT_TRUE(env.resolver.Queries().empty());
}

TEST(HostTable, AnswersWithoutAddressesLeaveTheHostEmpty) {
    DnsEnvironment env;
    LogCapture log;
    const char* answers[] = {"[]", "[", ""};
    int n = 0;
    for (const char* answer : answers) {
        SCOPED_TRACE(answer);
        // A fresh name per answer keeps one case from finding an entry left by the case before it.
        const std::string name = "empty" + std::to_string(n++) + ".orb-test.invalid";
        env.resolver.Answer(name, answer);
        EXPECT_FALSE(HostTable::Instance().InitHost("http://" + name + "/pkg/file.bin"));
        EXPECT_FALSE(HostTable::Instance().HasHostIps("http://" + name + "/pkg/file.bin"));
        EXPECT_EQ(HostTable::Instance().AcquireHostIp(name), 0u);
    }
    EXPECT_NE(log.Text().find("query host failed!"), std::string::npos);
}

// A well-formed host name does not help when the scheme is ftp, and an http URL without a host is
// refused as well.
TEST(HostTable, InitHostRejectsBadAddresses) {
    DnsEnvironment env;
    LogCapture log;
    struct Case {
        const char* url;
        const char* line;
    };
    const Case cases[] = {
        {"", "init host url is empty."},
        {"ftp://files.orb-test.invalid/x", "parse url failed!"},
        {"http:///x", "parse url failed!"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.url);
        EXPECT_FALSE(HostTable::Instance().InitHost(c.url));
        EXPECT_NE(log.Text().find(c.line), std::string::npos);
    }
}

TEST(HostTable, ValidationKeepsTheMajorityLength) {
    struct Case {
        const char* what;
        std::vector<std::size_t> sizes;
        std::string kept;
    };
    const Case cases[] = {
        {"one mirror serves another size", {1000, 999, 1000}, "127.0.0.1,127.0.0.3"},
        {"a tie goes to the larger length", {200, 100}, "127.0.0.1"},
        {"all agree", {10, 10, 10}, "127.0.0.1,127.0.0.2,127.0.0.3"},
    };
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        DnsEnvironment env;
        LogCapture log;
        Mirrors mirrors(c.sizes);
        ASSERT_GT(mirrors.port(), 0);
        const std::string name = "vote" + std::to_string(n++) + ".orb-test.invalid";
        env.resolver.Answer(name, mirrors.DnsAnswer());
        const std::string url = "http://" + name + ":" + std::to_string(mirrors.port()) + "/pkg/file.bin";
        ASSERT_TRUE(HostTable::Instance().InitHost(url));
        EXPECT_EQ(IpList(url), c.kept);
        for (std::size_t i = 0; i < c.sizes.size(); ++i) {
            EXPECT_EQ(mirrors.hits(i), 1);
            // Probes connect to an address but must still name the host and port of the URL, as a
            // server with several sites chooses by this header.
            EXPECT_EQ(mirrors.host_seen(i), name + ":" + std::to_string(mirrors.port()));
        }
        // The spelling "vaild" is part of the log text being matched, so it can change only
        // together with the message.
        EXPECT_NE(log.Text().find("init host, vaild ip count=["), std::string::npos);

        // Validated once: a second call neither probes nor changes anything.
        ASSERT_TRUE(HostTable::Instance().InitHost(url));
        EXPECT_EQ(mirrors.hits(0), 1);
        EXPECT_EQ(IpList(url), c.kept);
    }
}

TEST(HostTable, ProbingStopsAtSixVotes) {
    DnsEnvironment env;
    LogCapture log;
    Mirrors mirrors(std::vector<std::size_t>(8, 4096));
    ASSERT_GT(mirrors.port(), 0);
    env.resolver.Answer("eight.orb-test.invalid", mirrors.DnsAnswer());
    const std::string url = "http://eight.orb-test.invalid:" + std::to_string(mirrors.port()) + "/pkg/file.bin";
    ASSERT_TRUE(HostTable::Instance().InitHost(url));
    EXPECT_EQ(IpList(url), "127.0.0.1,127.0.0.2,127.0.0.3,127.0.0.4,127.0.0.5,127.0.0.6");
    EXPECT_EQ(mirrors.hits(6), 0);
    EXPECT_EQ(mirrors.hits(7), 0);
    EXPECT_NE(log.Text().find("remove host ip=[127.0.0.7]"), std::string::npos);
    EXPECT_NE(log.Text().find("remove host ip=[127.0.0.8]"), std::string::npos);
}

TEST(HostTable, NoLengthAnywhereKeepsEveryAddress) {
    DnsEnvironment env;
    int port;
    {
        // Borrows a free port and gives it up at the end of the scope, so that nothing listens
        // there when InitHost probes.
        Mirrors gone({1});
        port = gone.port();
    }
    env.resolver.Answer("silent.orb-test.invalid", "[\"127.0.0.1\",\"127.0.0.2\"]");
    const std::string url = "http://silent.orb-test.invalid:" + std::to_string(port) + "/pkg/file.bin";
    // Without a single vote there is no majority to compare with, so InitHost succeeds and removes
    // nothing.
    ASSERT_TRUE(HostTable::Instance().InitHost(url));
    EXPECT_EQ(IpList(url), "127.0.0.1,127.0.0.2");
}

TEST(HostTable, HttpsMirrorsAreVerifiedForTheHostName) {
    DnsEnvironment env("127.0.0.1", "127.0.0.2");
    const auto good = orb::test::MakeTestCertificates(env.tree.Path("mirror"), {"secure.orb-test.invalid"});
    const auto wrong = orb::test::MakeTestCertificates(env.tree.Path("wrong"), {"elsewhere.orb-test.invalid"});
    // Every certificate comes from a CA of its own; all of them are trusted, so only the name
    // in the certificate decides.
    std::string bundle_path = env.tree.Path("trust.pem");
    {
        // The inner scope closes the stream, which puts the whole bundle on disk before the
        // settings that name it are loaded.
        std::ofstream out(bundle_path);
        std::ifstream a(env.certs.ca_cert_path), b(good.ca_cert_path), c(wrong.ca_cert_path);
        out << a.rdbuf() << b.rdbuf() << c.rdbuf();
    }
    std::string xml = env.SettingsXml("127.0.0.1", "", true);
    // The environment's own CA stays in the bundle, since the resolver has to be trusted too
    // before it can name the mirrors.
    xml.replace(xml.find(env.certs.ca_cert_path), env.certs.ca_cert_path.size(), bundle_path);
    ASSERT_TRUE(orb::Settings::LoadFromXml(xml));

    // Equal lengths keep the vote from excluding a mirror, which leaves the certificate as the
    // only difference.
    Mirrors mirrors({777, 777, 777}, {&good, &good, &wrong});
    ASSERT_GT(mirrors.port(), 0);
    env.resolver.Answer("secure.orb-test.invalid", mirrors.DnsAnswer());
    const std::string url = "https://secure.orb-test.invalid:" + std::to_string(mirrors.port()) + "/pkg/file.bin";
    ASSERT_TRUE(HostTable::Instance().InitHost(url));
    EXPECT_EQ(IpList(url), "127.0.0.1,127.0.0.2");
    EXPECT_EQ(mirrors.hits(2), 0);  // the mirror with the other name's certificate is never asked
}

// The address with the lowest use count is handed out, and equal counts are settled by address
// order. QueryHost is enough here, so no mirror has to run.
TEST(HostTable, AcquireSpreadsConnectionsOverTheAddresses) {
    DnsEnvironment env;
    env.resolver.Answer("spread.orb-test.invalid", "[\"127.0.0.3\",\"127.0.0.1\",\"127.0.0.2\"]");
    HostTable& table = HostTable::Instance();
    ASSERT_TRUE(table.QueryHost("spread.orb-test.invalid"));
    const std::string h = "spread.orb-test.invalid";
    struct Step {
        char op;  // 'a' acquire, 'r' release
        int address;  // last octet; for 'a' the expected result
    };
    const Step steps[] = {
        {'a', 1}, {'a', 2}, {'a', 3},            // unused addresses first, in address order
        {'a', 1}, {'a', 2},                      // counts 2,1,1 -> the second
        {'a', 3},                                // 2,2,2
        {'r', 1}, {'r', 2}, {'r', 2},            // 1,0,2
        {'a', 2},                                // counts 1,0,2 -> the second
        {'r', 3}, {'r', 3}, {'r', 3}, {'r', 3},  // never below 0
        {'r', 9}, {'r', 0},                      // unknown addresses change nothing
        {'a', 3},
    };
    for (const auto& s : steps) {
        SCOPED_TRACE(std::string(1, s.op) + std::to_string(s.address));
        if (s.op == 'a') {
            EXPECT_EQ(table.AcquireHostIp(h), Addr(Loopback(s.address)));
        } else {
            // Octet 0 stands for the raw value 0, the "no address" result, and not for 127.0.0.0.
            table.ReleaseHostIp(h, s.address == 0 ? 0 : Addr(Loopback(s.address)));
        }
    }
    // Before the last acquire the counts are 1,1,0. Had the four releases of .3 gone below zero,
    // its count would not end at 1.
    EXPECT_EQ(table.UseCount(h, Addr("127.0.0.1")), 1);
    EXPECT_EQ(table.UseCount(h, Addr("127.0.0.2")), 1);
    EXPECT_EQ(table.UseCount(h, Addr("127.0.0.3")), 1);
    EXPECT_EQ(table.AcquireHostIp("unknown.orb-test.invalid"), 0u);
}

TEST(HostTable, AddressOrderIsByTheLastOctetFirst) {
    DnsEnvironment env;
    env.resolver.Answer("order.orb-test.invalid", "[\"10.0.0.2\",\"192.168.7.1\",\"10.0.1.1\",\"9.0.0.2\"]");
    ASSERT_TRUE(HostTable::Instance().QueryHost("order.orb-test.invalid"));
    EXPECT_EQ(IpList("http://order.orb-test.invalid/"), "10.0.1.1,192.168.7.1,9.0.0.2,10.0.0.2");
}

// The table stores the name exactly as the URL spells it, and lookups are case-sensitive.
TEST(HostTable, CapitalsInTheUrlKeepTheirOwnEntry) {
    DnsEnvironment env;
    Mirrors mirrors({64});
    ASSERT_GT(mirrors.port(), 0);
    env.resolver.Answer("Caps.Orb-Test.invalid", "[\"127.0.0.1\"]");
    const std::string url = "http://Caps.Orb-Test.invalid:" + std::to_string(mirrors.port()) + "/pkg/file.bin";
    ASSERT_TRUE(HostTable::Instance().InitHost(url));
    EXPECT_TRUE(HostTable::Instance().HasHostIps(url));
    EXPECT_FALSE(HostTable::Instance().HasHostIps("http://caps.orb-test.invalid/pkg/file.bin"));
    // Range workers look up the lower-cased name and find nothing.
    EXPECT_EQ(HostTable::Instance().AcquireHostIp("caps.orb-test.invalid"), 0u);
    EXPECT_EQ(HostTable::Instance().AcquireHostIp("Caps.Orb-Test.invalid"), Addr("127.0.0.1"));
}

}  // namespace
}  // namespace ns_LUX
