// Signatures of packages and installers: ECDSA P-256 over the SHA-256 digest of every byte
// before the ORB footer (footer.h), kept in the footer itself. Keys are PEM files; a file is
// trusted when its signature verifies against one of the given public keys. The file is read in
// large blocks and never loaded whole.
#pragma once
#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace orb::platform {

using FileVersion = std::array<std::uint16_t, 4>;

// Parses "a.b.c.d" (exactly four decimal numbers of 0..65535); nullopt otherwise.
std::optional<FileVersion> ParseFileVersion(const std::string& text);

// Signs the file in place with the private key (PEM, unencrypted, EC P-256): every byte before
// an existing footer (or the whole file when it has none) is signed and the footer is written
// anew with the signature. The version is the given one, else the existing footer's, else
// 0.0.0.0. False (with a reason in *error when given) when the key or the file cannot be used.
bool SignFile(const std::string& path, const std::string& private_key_pem_path,
              const std::optional<FileVersion>& version = std::nullopt, std::string* error = nullptr);

// True when the file has a footer whose signature verifies against one of the public keys (PEM
// files, EC P-256). No footer, no signature, no usable key or a bad signature: false. Key files
// that cannot be read or hold another kind of key are skipped.
bool VerifyFileSignature(const std::string& path, const std::vector<std::string>& public_key_pem_paths);

// The same check on a file already open for reading (the descriptor is read with positioned
// reads, so its offset is left alone). Lets a caller run exactly the bytes it verified.
bool VerifyDescriptorSignature(int fd, const std::vector<std::string>& public_key_pem_paths);

// The signature's digest taken along by a reader that reads the whole file anyway (the
// download's MD5 pass). When the pass saw every byte, the digest is remembered under the file's
// identity (device, inode, size, modification time), and the checks below of that same,
// unchanged file then read only its footer. A file without a signature makes the pass idle.
class SignedDigestPass {
public:
    explicit SignedDigestPass(int fd);
    ~SignedDigestPass();
    SignedDigestPass(const SignedDigestPass&) = delete;
    SignedDigestPass& operator=(const SignedDigestPass&) = delete;

    // False for a file without a signature (Update and Finish then do nothing).
    bool active() const { return state_ != nullptr; }
    // The file's bytes in order, from offset 0.
    void Update(const void* data, std::size_t size);
    // Every byte was fed: remembers the digest. Nothing is remembered when the file changed
    // identity since the pass began.
    void Finish();

private:
    struct State;
    std::unique_ptr<State> state_;
};

// The same check with the reason a file is not trusted.
enum class SignatureCheck { Verified, Unreadable, NoFooter, NoSignature, NoUsableKey, Mismatch };
SignatureCheck CheckDescriptorSignature(int fd, const std::vector<std::string>& public_key_pem_paths);
// The reason in words for the log ("signature verified", "no signature", ...).
const char* SignatureCheckText(SignatureCheck check);

}  // namespace orb::platform
