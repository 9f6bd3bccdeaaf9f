// Certificates made at run time for tests: a fresh certificate authority and one server
// certificate signed by it. No key is ever committed.
#pragma once
#include <string>
#include <vector>

namespace orb::test {

struct TestCertificates {
    std::string ca_cert_path;      // PEM
    std::string server_cert_path;  // PEM
    std::string server_key_path;   // PEM, unencrypted
};

// Writes ca.pem, server.pem and server.key into the folder. names are the server's subject
// alternative names: IPv4 literals become IP entries, anything else DNS entries.
TestCertificates MakeTestCertificates(const std::string& folder, const std::vector<std::string>& names);

}  // namespace orb::test
