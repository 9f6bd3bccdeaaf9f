// An HTTP DNS resolver on loopback for the host resolution tests: a TLS server with a fresh test
// CA that answers "/resolve" queries from a table and records them, with the settings that
// point the program at it.
#pragma once
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "app/settings.h"
#include "tests/download/http_fixture.h"

namespace orb::test {

class DnsResolverServer {
public:
    struct Query {
        std::string path;
        std::string version;
        std::string raw_query;
        std::map<std::string, std::string> params;
    };

    explicit DnsResolverServer(const TestCertificates& certs)
        : server_(certs.server_cert_path.c_str(), certs.server_key_path.c_str()) {
        server_.server().Get("/resolve", [this](const httplib::Request& req, httplib::Response& res) {
            std::lock_guard<std::mutex> lock(mu_);
            Query q;
            q.path = req.path;
            q.version = req.version;
            q.raw_query = req.target;
            for (const auto& [k, v] : req.params) q.params[k] = v;
            queries_.push_back(q);
            auto found = answers_.find(q.params["name"]);
            res.set_content(found == answers_.end() ? "[]" : found->second, "application/json");
        });
    }
    int Start(const std::string& address = "127.0.0.1") { return server_.Start(address); }
    int port() const { return server_.port(); }
    void Answer(const std::string& name, const std::string& text) {
        std::lock_guard<std::mutex> lock(mu_);
        answers_[name] = text;
    }
    std::vector<Query> Queries() {
        std::lock_guard<std::mutex> lock(mu_);
        return queries_;
    }

private:
    TlsServer server_;
    std::mutex mu_;
    std::map<std::string, std::string> answers_;
    std::vector<Query> queries_;
};

// A private tree, a test CA, the resolver on 127.0.0.1 and settings naming the given resolver
// addresses (the resolver's port for both) with the test CA trusted.
struct DnsEnvironment {
    static constexpr const char* kAccount = "100001";
    static constexpr const char* kAccessKey = "simkey01";
    static constexpr const char* kSecret = "simsecret01";

    explicit DnsEnvironment(const std::string& primary = "127.0.0.1", const std::string& secondary = "127.0.0.2",
                            const std::vector<std::string>& extra_names = {})
        : certs(MakeTestCertificates(tree.Path("certs"), WithLoopback(extra_names))), resolver(certs) {
        resolver.Start();
        Settings::LoadFromXml(SettingsXml(primary, secondary, true));
    }
    ~DnsEnvironment() { Settings::Reset(); }

    std::string SettingsXml(const std::string& primary, const std::string& secondary, bool trust_test_ca) const {
        return "<settings><extra_ca_file>" + (trust_test_ca ? certs.ca_cert_path : std::string()) +
               "</extra_ca_file><httpdns_primary>" + primary + "</httpdns_primary><httpdns_secondary>" + secondary +
               "</httpdns_secondary><httpdns_port>" + std::to_string(resolver_port()) +
               "</httpdns_port><httpdns_account_id>" + kAccount + "</httpdns_account_id><httpdns_access_key_id>" +
               kAccessKey + "</httpdns_access_key_id><httpdns_secret>" + kSecret + "</httpdns_secret></settings>";
    }
    int resolver_port() const { return resolver.port(); }

    TempTree tree;
    TestCertificates certs;
    DnsResolverServer resolver;

private:
    static std::vector<std::string> WithLoopback(std::vector<std::string> names) {
        names.insert(names.begin(), {"127.0.0.1", "127.0.0.2"});
        return names;
    }
};

}  // namespace orb::test
