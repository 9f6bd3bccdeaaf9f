/*
 * Tells in words why a PEM file can't serve as the signing or the verifying key; an empty string
 * means that it can. Each check reads the whole file, parses it as the wanted half of the pair and
 * hands a parsed key to KindProblem. Only when that parse fails is the other half tried, so that
 * the message can name the mix-up. A flag set by the pass phrase callback separates an encrypted
 * key from an unreadable one.
 */
#include "tools/orb-sign/key_check.h"

#include <openssl/bio.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/pem.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <memory>
#include <sstream>

namespace orb::sign {
namespace {

using Key = std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)>;

// Records that the PEM reader asked for a pass phrase, and gives none.
int NoPassword(char*, int, int, void* asked) {
    *static_cast<bool*>(asked) = true;
    // A negative length makes OpenSSL give up on the key. With no callback at all it would prompt
    // on the terminal and block a script.
    return -1;
}

Key ReadPrivate(const std::string& pem, bool& asked) {
    // The BIO reads straight from the string's memory without a copy, so pem must stay alive and
    // unchanged until BIO_free.
    BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
    Key key(bio ? PEM_read_bio_PrivateKey(bio, nullptr, &NoPassword, &asked) : nullptr, &EVP_PKEY_free);
    BIO_free(bio);
    return key;
}

Key ReadPublic(const std::string& pem) {
    BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
    Key key(bio ? PEM_read_bio_PUBKEY(bio, nullptr, nullptr, nullptr) : nullptr, &EVP_PKEY_free);
    BIO_free(bio);
    return key;
}

// Empty for an EC key on P-256, else what kind of key it is.
std::string KindProblem(EVP_PKEY* key) {
    if (EVP_PKEY_get_base_id(key) != EVP_PKEY_EC) {
        const char* name = EVP_PKEY_get0_type_name(key);
        return std::string("is an ") + (name ? name : "unknown") +
               " key; ORB signatures are ECDSA P-256 (openssl genpkey -algorithm EC -pkeyopt "
               "ec_paramgen_curve:P-256)";
    }
    char curve[64] = "";
    std::size_t len = 0;
    EVP_PKEY_get_utf8_string_param(key, OSSL_PKEY_PARAM_GROUP_NAME, curve, sizeof curve, &len);
    // Both names mean the same curve. If the lookup fails the buffer stays empty, matches neither
    // and is reported as "unknown".
    if (std::strcmp(curve, "prime256v1") != 0 && std::strcmp(curve, "P-256") != 0)
        return std::string("is an EC key on curve ") + (curve[0] ? curve : "unknown") + "; ORB signatures use P-256";
    return "";
}

// The file's bytes, or why they cannot be read (in problem).
std::string Read(const std::string& path, std::string& problem) {
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        problem = std::string("cannot be read: ") + std::strerror(errno);
        return "";
    }
    std::ostringstream ss;
    ss << in.rdbuf();
    // The text is returned even when this sets a problem, so callers test problem, not the result.
    if (ss.str().find("-----BEGIN") == std::string::npos) problem = "holds no PEM key";
    return ss.str();
}

}  // namespace

std::string PrivateKeyProblem(const std::string& path) {
    std::string problem;
    const std::string pem = Read(path, problem);
    if (!problem.empty()) return problem;
    bool asked = false;
    if (Key key = ReadPrivate(pem, asked)) return KindProblem(key.get());
    // The text search catches encrypted keys whose parsing fails before a pass phrase is asked
    // for.
    if (asked || pem.find("ENCRYPTED") != std::string::npos)
        return "is an encrypted private key; orb-sign needs it unencrypted (openssl pkey -in " + path +
               " -out plain.pem, and keep that file as safe as the original)";
    if (ReadPublic(pem)) return "is a public key; signing needs the private key of the pair";
    return "holds no private key orb-sign can read";
}

std::string PublicKeyProblem(const std::string& path) {
    std::string problem;
    const std::string pem = Read(path, problem);
    if (!problem.empty()) return problem;
    if (Key key = ReadPublic(pem)) return KindProblem(key.get());
    bool asked = false;
    // The || runs left to right, so asked is read only after ReadPrivate may have set it.
    if (ReadPrivate(pem, asked) || asked || pem.find("PRIVATE KEY") != std::string::npos)
        return "is a private key; --keys takes public keys (openssl pkey -in " + path + " -pubout)";
    return "holds no public key orb-sign can read";
}

}  // namespace orb::sign
