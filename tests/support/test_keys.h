// Signing keys made at run time for tests (no key is ever committed).
#pragma once
#include <string>

namespace orb::test {

struct TestKeyPair {
    std::string private_pem;  // unencrypted PKCS#8 PEM file
    std::string public_pem;   // SubjectPublicKeyInfo PEM file
};

// Writes <stem>.pem and <stem>.pub.pem into the folder. algorithm is "EC" (with curve, such as
// "P-256" or "P-384") or "RSA" (curve ignored).
TestKeyPair MakeTestKeyPair(const std::string& folder, const std::string& stem, const std::string& algorithm = "EC",
                            const std::string& curve = "P-256");

}  // namespace orb::test
