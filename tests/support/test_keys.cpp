#include "tests/support/test_keys.h"

#include <openssl/evp.h>
#include <openssl/pem.h>

#include <cstdio>
#include <stdexcept>

namespace orb::test {
namespace {

void WritePem(const std::string& path, EVP_PKEY* key, bool private_part) {
    FILE* f = std::fopen(path.c_str(), "wb");
    if (!f) throw std::runtime_error("cannot write " + path);
    int ok = private_part ? PEM_write_PrivateKey(f, key, nullptr, nullptr, 0, nullptr, nullptr)
                          : PEM_write_PUBKEY(f, key);
    std::fclose(f);
    if (ok != 1) throw std::runtime_error("cannot encode " + path);
}

}  // namespace

TestKeyPair MakeTestKeyPair(const std::string& folder, const std::string& stem, const std::string& algorithm,
                            const std::string& curve) {
    EVP_PKEY* key = algorithm == "RSA" ? EVP_PKEY_Q_keygen(nullptr, nullptr, "RSA", static_cast<std::size_t>(2048))
                                       : EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", curve.c_str());
    if (!key) throw std::runtime_error("key generation failed");
    TestKeyPair pair{folder + "/" + stem + ".pem", folder + "/" + stem + ".pub.pem"};
    WritePem(pair.private_pem, key, true);
    WritePem(pair.public_pem, key, false);
    EVP_PKEY_free(key);
    return pair;
}

}  // namespace orb::test
