/*
 * Checks the HTTP DNS client in its parts and then as a whole: the signature, the parsing of an
 * answer, and QueryHttpDns against a local TLS resolver. The resolver from DnsEnvironment records
 * the requests that reach it, so a test can check what was sent or that nothing was. Settings
 * choose the primary and secondary resolver and the trusted CA, so they must be loaded before the
 * query.
 */
#include "download/http_dns.h"

#include <gtest/gtest.h>

#include "app/settings.h"
#include "tests/download/dns_fixture.h"

namespace ns_LUX {
namespace {

// The arguments are account, secret, timestamp, host name and access key. The fixed digest pins
// their order, as swapping two different values changes the hash.
TEST(HttpDnsSignature, IsTheSha256OfTheJoinedValues) {
    EXPECT_EQ(HttpDnsSignature("100001", "simsecret01", "1700000000", "dl.example.com", "simkey01"),
              "9e39fcccf04ce879b93a324d7620dc35bee6cb4eb3886a8520bff11d4a6e6380");
    EXPECT_EQ(HttpDnsSignature("", "", "", "", ""),
              "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
}

TEST(ParseHttpDnsAnswer, KeepsQuotedAddresses) {
    struct Case {
        const char* answer;
        std::vector<std::string> addresses;
    };
    const Case cases[] = {
        {"[\"1.2.3.4\",\"5.6.7.8\"]", {"1.2.3.4", "5.6.7.8"}},
        {"[ \"1.2.3.4\" , \"5.6.7.8\" ]\n", {"1.2.3.4", "5.6.7.8"}},
        {"[\"9.9.9.9\"]", {"9.9.9.9"}},
        {"[\"1.2.3.4\",\"\",\"x\"]", {"1.2.3.4"}},
        {"[]", {}},
        {"[", {}},
        {"", {}},
        {"[\"not-an-address\"]", {}},
        {"[\"1.2.3.4.5\",\"256.1.1.1\"]", {}},
        {"{\"error\":\"denied\"}", {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.answer);
        EXPECT_EQ(ParseHttpDnsAnswer(c.answer), c.addresses);
    }
}

TEST(QueryHttpDns, AsksTheResolverWithASignedQuery) {
    orb::test::DnsEnvironment env;
    env.resolver.Answer("dl.orb-test.invalid", "[\"127.0.0.2\",\"127.0.0.3\"]");
    std::vector<std::string> addresses;
    ASSERT_TRUE(QueryHttpDns("dl.orb-test.invalid", addresses));
    EXPECT_EQ(addresses, (std::vector<std::string>{"127.0.0.2", "127.0.0.3"}));

    auto queries = env.resolver.Queries();
    // Stops the test here if the count is wrong, since the next line indexes the first query.
    ASSERT_EQ(queries.size(), 1u);
    const auto& q = queries[0];
    EXPECT_EQ(q.path, "/resolve");
    EXPECT_EQ(q.version, "HTTP/1.0");
    EXPECT_EQ(q.params.at("type"), "1");
    EXPECT_EQ(q.params.at("short"), "1");
    EXPECT_EQ(q.params.at("uid"), orb::test::DnsEnvironment::kAccount);
    EXPECT_EQ(q.params.at("ak"), orb::test::DnsEnvironment::kAccessKey);
    EXPECT_EQ(q.params.at("name"), "dl.orb-test.invalid");
    const std::string ts = q.params.at("ts");
    // Needed before the digit check, which an empty string would pass too.
    ASSERT_FALSE(ts.empty());
    EXPECT_EQ(ts.find_first_not_of("0123456789"), std::string::npos);
    // The timestamp comes from the clock, so the expected signature is rebuilt from the one the
    // resolver received.
    EXPECT_EQ(q.params.at("key"), HttpDnsSignature(orb::test::DnsEnvironment::kAccount,
                                                   orb::test::DnsEnvironment::kSecret, ts, "dl.orb-test.invalid",
                                                   orb::test::DnsEnvironment::kAccessKey));
    // The secret takes part only through the hash and must not travel in the query itself.
    EXPECT_EQ(q.raw_query.find(orb::test::DnsEnvironment::kSecret), std::string::npos);
}

TEST(QueryHttpDns, FallsBackToTheSecondaryResolver) {
    struct Case {
        const char* what;
        const char* primary;
        const char* secondary;
        bool ok;
    };
    const Case cases[] = {
        {"primary down", "127.0.0.9", "127.0.0.1", true},
        {"primary not configured", "", "127.0.0.1", true},
        {"both down", "127.0.0.9", "127.0.0.10", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        orb::test::DnsEnvironment env(c.primary, c.secondary);
        env.resolver.Answer("fallback.orb-test.invalid", "[\"127.0.0.4\"]");
        std::vector<std::string> addresses;
        EXPECT_EQ(QueryHttpDns("fallback.orb-test.invalid", addresses), c.ok);
        // A failed query leaves the output list empty.
        EXPECT_EQ(addresses.size(), c.ok ? 1u : 0u);
    }
}

TEST(QueryHttpDns, RefusesAnUntrustedResolver) {
    orb::test::DnsEnvironment env;
    env.resolver.Answer("dl.orb-test.invalid", "[\"127.0.0.2\"]");
    // Reloads the settings without the test CA. The resolver still runs and has an answer ready,
    // so trust is the only thing that changed.
    ASSERT_TRUE(orb::Settings::LoadFromXml(env.SettingsXml("127.0.0.1", "", /*trust_test_ca=*/false)));
    std::vector<std::string> addresses;
    EXPECT_FALSE(QueryHttpDns("dl.orb-test.invalid", addresses));
    // The TLS handshake fails before a request is sent, so the signed query is not disclosed to
    // this resolver.
    EXPECT_TRUE(env.resolver.Queries().empty());
}

// An "&" in the name would start another parameter in the query string, so such names are refused
// before a request goes out.
TEST(QueryHttpDns, OnlyPlainHostNamesAreAsked) {
    orb::test::DnsEnvironment env;
    env.resolver.Answer("a.orb-test.invalid&name=evil", "[\"127.0.0.2\"]");
    for (const char* host : {"a.orb-test.invalid&name=evil", "", "a b"}) {
        std::vector<std::string> addresses;
        EXPECT_FALSE(QueryHttpDns(host, addresses)) << host;
    }
    EXPECT_TRUE(env.resolver.Queries().empty());
}

}  // namespace
}  // namespace ns_LUX
