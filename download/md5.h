// MD5 digests (RFC 1321) over OpenSSL's EVP interface.
#pragma once
#include <array>
#include <cstddef>
#include <cstdint>
#include <string>

namespace ns_LUX {

class MD5 {
public:
    using Digest = std::array<std::uint8_t, 16>;

    MD5();
    ~MD5();
    MD5(const MD5&) = delete;
    MD5& operator=(const MD5&) = delete;

    // False when the digest could not be set up (then every Update fails too).
    bool ok() const { return m_pCtx != nullptr && m_bOk; }
    bool Update(const void* data, std::size_t size);
    // Finishes the digest; afterwards the object starts a new one. False on failure.
    bool Final(Digest& out);
    // Finishes and formats: 32 upper-case hexadecimal digits, "" on failure.
    std::string FinalHex();

    static std::string ToHex(const Digest& digest);
    // Digest text of a byte string.
    static std::string Of(const void* data, std::size_t size);

private:
    void Restart();
    void* m_pCtx = nullptr;  // EVP_MD_CTX
    bool m_bOk = false;
};

}  // namespace ns_LUX
