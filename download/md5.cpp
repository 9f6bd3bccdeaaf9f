/*
 * Wraps an OpenSSL digest context for MD5 over data fed in pieces. A failed Update marks the
 * object failed, and later calls do nothing until Final has restarted it; Of runs the whole
 * sequence for one buffer.
 */
#include "download/md5.h"

#include <openssl/evp.h>

namespace ns_LUX {

namespace {
EVP_MD_CTX* Ctx(void* p) { return static_cast<EVP_MD_CTX*>(p); }
}  // namespace

MD5::MD5() : m_pCtx(EVP_MD_CTX_new()) { Restart(); }

MD5::~MD5() { EVP_MD_CTX_free(Ctx(m_pCtx)); }

void MD5::Restart() { m_bOk = m_pCtx && EVP_DigestInit_ex(Ctx(m_pCtx), EVP_md5(), nullptr) == 1; }

bool MD5::Update(const void* data, std::size_t size) {
    if (!ok()) return false;
    if (size == 0) return true;
    if (EVP_DigestUpdate(Ctx(m_pCtx), data, size) != 1) m_bOk = false;
    return m_bOk;
}

bool MD5::Final(Digest& out) {
    bool done = false;
    if (ok()) {
        unsigned int length = 0;
        done = EVP_DigestFinal_ex(Ctx(m_pCtx), out.data(), &length) == 1 && length == out.size();
    }
    // The restart also follows a failure, so the object can be used again, and the next digest
    // contains nothing of the data fed before.
    Restart();
    return done;
}

std::string MD5::FinalHex() {
    Digest digest{};
    if (!Final(digest)) return {};
    return ToHex(digest);
}

std::string MD5::ToHex(const Digest& digest) {
    static const char kHex[] = "0123456789ABCDEF";
    std::string text(32, '0');
    for (std::size_t i = 0; i < digest.size(); ++i) {
        text[2 * i] = kHex[digest[i] >> 4];
        text[2 * i + 1] = kHex[digest[i] & 0x0f];
    }
    return text;
}

std::string MD5::Of(const void* data, std::size_t size) {
    MD5 md5;
    if (!md5.Update(data, size)) return {};
    return md5.FinalHex();
}

}  // namespace ns_LUX
