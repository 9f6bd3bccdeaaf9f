// Package signatures with OpenSSL: the digest is streamed from the file, then signed or verified
// as a prehash with the EC key (ECDSA, DER-encoded signature).
#include "platform/signature.h"

#include <fcntl.h>
#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>
#include <mutex>
#include <vector>

#include "platform/files.h"
#include "platform/footer.h"

namespace orb::platform {
namespace {

// One block of 1 MiB is all the file data a digest pass holds in memory. A signed part of 2.5 MiB
// takes three reads: two full blocks, then 512 KiB.
constexpr std::size_t kBlockSize = 1u << 20;
// The footer's fixed part (version, signature length, magic) plus the largest signature it holds.
constexpr std::size_t kLongestFooter = 20 + 4096;
// The length of a SHA-256 digest. The functions below take the digest as a reference to an array
// of exactly this size, so a buffer of another size does not compile.
constexpr std::size_t kDigestSize = 32;
// The footer begins with its four 16-bit version numbers.
constexpr std::size_t kVersionBytes = 8;

// These deleters let unique_ptr free the OpenSSL objects on each early return, so no function here
// has a cleanup path of its own.
struct PkeyFree {
    void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
struct PkeyCtxFree {
    void operator()(EVP_PKEY_CTX* c) const { EVP_PKEY_CTX_free(c); }
};
struct MdCtxFree {
    void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
};
struct BioFree {
    void operator()(BIO* b) const { BIO_free(b); }
};
using Pkey = std::unique_ptr<EVP_PKEY, PkeyFree>;

// Callers may pass a null error; the text is then dropped and only the false result remains.
void SetError(std::string* error, const std::string& text) {
    if (error) *error = text;
}

// Never ask for a passphrase on the terminal: an encrypted key simply does not load.
int NoPassphrase(char*, int, int, void*) { return -1; }

// OpenSSL can report this one curve under either of two names, so both are accepted. A null key
// gives false, which lets LoadKey pass in the result of a failed PEM read unchecked.
bool IsP256(EVP_PKEY* key) {
    if (!key || !EVP_PKEY_is_a(key, "EC")) return false;
    char group[64] = {};
    std::size_t len = 0;
    if (EVP_PKEY_get_group_name(key, group, sizeof group, &len) != 1) return false;
    return std::strcmp(group, "prime256v1") == 0 || std::strcmp(group, "P-256") == 0;
}

// Null when the file cannot be opened, holds no such PEM block, is encrypted or is not a P-256
// key. A failure can leave entries on OpenSSL's error queue; the public functions clear them
// before they return.
Pkey LoadKey(const std::string& path, bool private_key) {
    std::unique_ptr<BIO, BioFree> bio(BIO_new_file(path.c_str(), "r"));
    if (!bio) return nullptr;
    Pkey key(private_key ? PEM_read_bio_PrivateKey(bio.get(), nullptr, NoPassphrase, nullptr)
                         : PEM_read_bio_PUBKEY(bio.get(), nullptr, NoPassphrase, nullptr));
    if (!IsP256(key.get())) return nullptr;
    return key;
}

// SHA-256 of what a signature covers: the first len bytes of the descriptor (read in blocks with
// positioned reads), then the footer's version bytes, so that the version cannot be changed
// without breaking the signature.
bool DigestSigned(int fd, std::uint64_t len, const Footer& footer, unsigned char (&digest)[kDigestSize]) {
    // The context lives for one pass only; any failed read or update ends it with false, and
    // digest then holds nothing usable.
    std::unique_ptr<EVP_MD_CTX, MdCtxFree> ctx(EVP_MD_CTX_new());
    if (!ctx || EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr) != 1) return false;
    std::unique_ptr<unsigned char[]> block(new unsigned char[kBlockSize]);
    std::uint64_t offset = 0;
    while (offset < len) {
        // The last block is cut to what is left before the footer. With len 2,500,000 the reads
        // are 1,048,576, 1,048,576 and 402,848 bytes.
        std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(kBlockSize, len - offset));
        if (!ReadAt(fd, block.get(), n, offset)) return false;
        if (EVP_DigestUpdate(ctx.get(), block.get(), n) != 1) return false;
        offset += n;
    }
    // The version bytes come from the footer passed in, not from the file. SignOpenFile relies on
    // this: it digests the version it is about to write, while the file may still hold the old
    // one.
    const std::string version_bytes = EncodeFooter(footer).substr(0, kVersionBytes);
    if (EVP_DigestUpdate(ctx.get(), version_bytes.data(), version_bytes.size()) != 1) return false;
    unsigned int out_len = 0;
    return EVP_DigestFinal_ex(ctx.get(), digest, &out_len) == 1 && out_len == kDigestSize;
}

// The size places the footer, which is counted back from the end, so a pipe, device or directory
// is refused here.
std::optional<std::uint64_t> RegularFileSize(int fd) {
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
    return static_cast<std::uint64_t>(st.st_size);
}

// The footer at the end of the open file, with signed_size and footer_size taken relative to the
// whole file.
std::optional<Footer> FooterOf(int fd, std::uint64_t size) {
    // Only the tail is read, since the footer cannot be longer. A 10,000-byte file gives 4,116
    // bytes from offset 5,884; a 1,000-byte file is read whole from offset 0.
    std::size_t tail_len = static_cast<std::size_t>(std::min<std::uint64_t>(size, kLongestFooter));
    std::string tail(tail_len, '\0');
    if (tail_len == 0 || !ReadAt(fd, tail.data(), tail_len, size - tail_len)) return std::nullopt;
    auto footer = ParseFooter(tail);
    // A footer that claims more bytes than the file has is refused, because the unsigned
    // subtraction below would wrap to a huge signed_size.
    if (!footer || footer->footer_size > size) return std::nullopt;
    footer->signed_size = size - footer->footer_size;
    return footer;
}

// What names one unchanged file: a digest remembered for it is used only while all of these hold.
struct FileIdentity {
    // Device and inode tell files apart; size and modification time tell states of one file apart.
    // The defaulted comparison takes in each member, so a field added here counts at once.
    dev_t device = 0;
    ino_t inode = 0;
    off_t size = 0;
    std::int64_t mtime_sec = 0;
    long mtime_nsec = 0;
    bool operator==(const FileIdentity&) const = default;
};

// Asks the descriptor, not a path, so a file renamed or replaced on disk cannot be mistaken for
// the open one.
std::optional<FileIdentity> IdentityOf(int fd) {
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
    return FileIdentity{st.st_dev, st.st_ino, st.st_size, static_cast<std::int64_t>(st.st_mtim.tv_sec),
                        st.st_mtim.tv_nsec};
}

struct RememberedDigest {
    FileIdentity file;
    std::uint64_t signed_size = 0;
    std::array<unsigned char, kDigestSize> digest{};
};

// The few digests the last passes took (a run checks a handful of packages). Never destroyed:
// a download thread may still finish a pass while the process exits.
constexpr std::size_t kRemembered = 8;
// Guards the list below. Remember and RememberedFor are its users, and both hold it for their
// whole walk over the list.
std::mutex& RememberedMutex() {
    static auto* m = new std::mutex;
    return *m;
}
std::vector<RememberedDigest>& Remembered() {
    static auto* list = new std::vector<RememberedDigest>;
    return *list;
}

void Remember(const RememberedDigest& entry) {
    std::lock_guard<std::mutex> lock(RememberedMutex());
    auto& list = Remembered();
    // One entry per file state: a repeated pass over the same file replaces its entry instead of
    // using up a second slot.
    std::erase_if(list, [&](const RememberedDigest& e) { return e.file == entry.file; });
    // New entries go to the back, so the front one is the oldest. With eight remembered, a ninth
    // file pushes out the first.
    if (list.size() >= kRemembered) list.erase(list.begin());
    list.push_back(entry);
}

// Fills digest and returns true only on a hit; on false it leaves digest untouched, and the caller
// has to compute it. The signed size must match too, as it marks where the digested bytes end.
bool RememberedFor(int fd, std::uint64_t signed_size, unsigned char (&digest)[kDigestSize]) {
    auto file = IdentityOf(fd);
    if (!file) return false;
    std::lock_guard<std::mutex> lock(RememberedMutex());
    for (const RememberedDigest& e : Remembered())
        if (e.file == *file && e.signed_size == signed_size) {
            std::copy(e.digest.begin(), e.digest.end(), digest);
            return true;
        }
    return false;
}

// The digest is verified as given and not hashed again; naming SHA-256 tells OpenSSL which hash it
// came from. EVP_PKEY_verify gives 0 for a wrong signature and a negative value for an error, and
// both become false.
bool VerifyDigest(EVP_PKEY* key, const unsigned char (&digest)[kDigestSize], const std::string& signature) {
    std::unique_ptr<EVP_PKEY_CTX, PkeyCtxFree> ctx(EVP_PKEY_CTX_new(key, nullptr));
    if (!ctx || EVP_PKEY_verify_init(ctx.get()) != 1 || EVP_PKEY_CTX_set_signature_md(ctx.get(), EVP_sha256()) != 1)
        return false;
    return EVP_PKEY_verify(ctx.get(), reinterpret_cast<const unsigned char*>(signature.data()), signature.size(),
                           digest, kDigestSize) == 1;
}

std::optional<std::string> SignDigest(EVP_PKEY* key, const unsigned char (&digest)[kDigestSize]) {
    std::unique_ptr<EVP_PKEY_CTX, PkeyCtxFree> ctx(EVP_PKEY_CTX_new(key, nullptr));
    if (!ctx || EVP_PKEY_sign_init(ctx.get()) != 1 || EVP_PKEY_CTX_set_signature_md(ctx.get(), EVP_sha256()) != 1)
        return std::nullopt;
    std::size_t len = 0;
    // The first call, without a buffer, only asks for the largest possible length. A DER-encoded
    // ECDSA signature varies in length: for P-256 the bound is 72 bytes, while a given signature
    // may take 70 or 71.
    if (EVP_PKEY_sign(ctx.get(), nullptr, &len, digest, kDigestSize) != 1) return std::nullopt;
    std::string sig(len, '\0');
    if (EVP_PKEY_sign(ctx.get(), reinterpret_cast<unsigned char*>(sig.data()), &len, digest, kDigestSize) != 1)
        return std::nullopt;
    // The second call has set len to the real length; without this cut, zero bytes would trail the
    // signature in the footer.
    sig.resize(len);
    return sig;
}

// The order of the tests decides the reason reported: an unsigned file gives NoSignature even when
// no key loads. The digest, the costly step, comes last and is taken once, however many keys there
// are.
SignatureCheck CheckOpenFile(int fd, const std::vector<std::string>& keys) {
    auto size = RegularFileSize(fd);
    if (!size) return SignatureCheck::Unreadable;
    auto footer = FooterOf(fd, *size);
    if (!footer) return SignatureCheck::NoFooter;
    if (footer->signature.empty()) return SignatureCheck::NoSignature;
    std::vector<Pkey> loaded;
    for (const auto& path : keys)
        if (Pkey key = LoadKey(path, false)) loaded.push_back(std::move(key));
    if (loaded.empty()) return SignatureCheck::NoUsableKey;
    unsigned char digest[kDigestSize];
    // The file is read through only when no digest is remembered for it in its present state.
    if (!RememberedFor(fd, footer->signed_size, digest) && !DigestSigned(fd, footer->signed_size, *footer, digest))
        return SignatureCheck::Unreadable;
    for (const auto& key : loaded)
        if (VerifyDigest(key.get(), digest, footer->signature)) return SignatureCheck::Verified;
    return SignatureCheck::Mismatch;
}

// Signs in place through one descriptor. Signing a file again replaces its footer, since the old
// one is found first and left out of the signed part.
bool SignOpenFile(int fd, EVP_PKEY* key, const std::optional<FileVersion>& version, std::string* error) {
    auto size = RegularFileSize(fd);
    if (!size) {
        SetError(error, "not a regular file");
        return false;
    }
    Footer footer;
    // A 5,000-byte file with a 100-byte footer gives signed_size 4,900, and the new footer starts
    // there. Without a footer signed_size is 5,000 and the footer is appended.
    if (auto existing = FooterOf(fd, *size)) footer = *existing;
    else footer.signed_size = *size;
    // This has to come before the digest, which covers the version; set later, the version would
    // not match the signature.
    if (version) std::copy(version->begin(), version->end(), footer.version);

    unsigned char digest[kDigestSize];
    if (!DigestSigned(fd, footer.signed_size, footer, digest)) {
        SetError(error, std::string("cannot read the file: ") + std::strerror(errno));
        return false;
    }
    auto sig = SignDigest(key, digest);
    if (!sig) {
        SetError(error, "signing failed");
        return false;
    }
    footer.signature = *sig;
    std::string encoded = EncodeFooter(footer);
    // The footer is written over the old one, then the file is cut at its end. If a new footer is
    // two bytes shorter than the old, two stale bytes would otherwise follow it, and a footer is
    // looked for at the very end.
    if (::lseek(fd, static_cast<off_t>(footer.signed_size), SEEK_SET) < 0 || !WriteAll(fd, encoded) ||
        ::ftruncate(fd, static_cast<off_t>(footer.signed_size + encoded.size())) != 0 || ::fsync(fd) != 0) {
        SetError(error, std::string("cannot write the footer: ") + std::strerror(errno));
        return false;
    }
    return true;
}

}  // namespace

// ---- SignedDigestPass ----

struct SignedDigestPass::State {
    std::unique_ptr<EVP_MD_CTX, MdCtxFree> ctx;
    FileIdentity file;
    int fd = -1;
    std::uint64_t signed_size = 0;
    std::string version_bytes;
    // Counts the bytes handed in, those of the footer included, so that Finish can compare it with
    // the whole file size.
    std::uint64_t fed = 0;
    bool ok = true;
};

// Leaves state_ null, and so the pass idle, at each early return. The descriptor is borrowed: it
// must stay open until Finish, which asks it for the file's identity again.
SignedDigestPass::SignedDigestPass(int fd) {
    auto file = fd >= 0 ? IdentityOf(fd) : std::nullopt;
    if (!file) return;
    // Takes the size from the identity just read, so the footer's place and the remembered
    // identity speak of the same state of the file.
    auto footer = FooterOf(fd, static_cast<std::uint64_t>(file->size));
    if (!footer || footer->signature.empty()) return;
    auto state = std::make_unique<State>();
    state->ctx.reset(EVP_MD_CTX_new());
    if (!state->ctx || EVP_DigestInit_ex(state->ctx.get(), EVP_sha256(), nullptr) != 1) {
        ERR_clear_error();
        return;
    }
    state->file = *file;
    state->fd = fd;
    state->signed_size = footer->signed_size;
    state->version_bytes = EncodeFooter(*footer).substr(0, kVersionBytes);
    // Set last, so active() is true only for a fully prepared pass.
    state_ = std::move(state);
}

SignedDigestPass::~SignedDigestPass() = default;

void SignedDigestPass::Update(const void* data, std::size_t size) {
    if (!state_ || !state_->ok || state_->fed >= state_->signed_size) {
        // Bytes past the signed part are counted but not digested. After a failed update the count
        // goes on too, though Finish then remembers nothing.
        if (state_) state_->fed += size;
        return;
    }
    // A block may straddle the start of the footer. With 900 signed bytes in a 1,000-byte file,
    // blocks of 600 and 400 digest 600 and then 300 bytes, and fed ends at 1,000.
    const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(size, state_->signed_size - state_->fed));
    if (EVP_DigestUpdate(state_->ctx.get(), data, n) != 1) state_->ok = false;
    state_->fed += size;
}

void SignedDigestPass::Finish() {
    // A pass that stopped early or was fed too much does not match the file's size, and its digest
    // is dropped.
    if (!state_ || !state_->ok || state_->fed != static_cast<std::uint64_t>(state_->file.size)) return;
    RememberedDigest entry;
    entry.file = state_->file;
    entry.signed_size = state_->signed_size;
    unsigned int out_len = 0;
    const bool done =
        EVP_DigestUpdate(state_->ctx.get(), state_->version_bytes.data(), state_->version_bytes.size()) == 1 &&
        EVP_DigestFinal_ex(state_->ctx.get(), entry.digest.data(), &out_len) == 1 && out_len == kDigestSize;
    // The context is finalised and cannot take more data; this makes a second Finish, or a late
    // Update, do nothing to it.
    state_->ok = false;
    ERR_clear_error();
    // A write during the pass normally changes the size or modification time, so the digest may
    // mix old and new bytes and is not kept.
    if (!done || IdentityOf(state_->fd) != std::optional<FileIdentity>(state_->file)) return;
    Remember(entry);
}

std::optional<FileVersion> ParseFileVersion(const std::string& text) {
    FileVersion v{};
    std::size_t pos = 0;
    for (int i = 0; i < 4; ++i) {
        if (i > 0) {
            // For "1.2.3" the fourth round finds the end of the text instead of a dot and gives
            // nullopt.
            if (pos >= text.size() || text[pos] != '.') return std::nullopt;
            ++pos;
        }
        std::size_t start = pos;
        unsigned long n = 0;
        // At most six digits are read, so n stays below 1,000,000 and cannot overflow. A seventh
        // digit is left over and fails the test for a dot or for the end.
        while (pos < text.size() && text[pos] >= '0' && text[pos] <= '9' && pos - start < 6) {
            n = n * 10 + static_cast<unsigned long>(text[pos] - '0');
            ++pos;
        }
        // Refuses an empty number, as in "1..2.3", and values such as 65536 that do not fit 16
        // bits.
        if (pos == start || n > 65535) return std::nullopt;
        v[static_cast<std::size_t>(i)] = static_cast<std::uint16_t>(n);
    }
    if (pos != text.size()) return std::nullopt;
    return v;
}

bool SignFile(const std::string& path, const std::string& private_key_pem_path,
              const std::optional<FileVersion>& version, std::string* error) {
    // The key is loaded before the file is opened for writing, so a bad key leaves the file as it
    // was.
    Pkey key = LoadKey(private_key_pem_path, true);
    if (!key) {
        ERR_clear_error();
        SetError(error, "cannot read an unencrypted EC P-256 private key from " + private_key_pem_path);
        return false;
    }
    int fd = ::open(path.c_str(), O_RDWR | O_CLOEXEC);
    if (fd < 0) {
        SetError(error, "cannot open " + path + ": " + std::strerror(errno));
        return false;
    }
    bool ok = SignOpenFile(fd, key.get(), version, error);
    // A failed close can mean that data was not written, so it turns success into failure. After
    // an earlier failure the first reason is kept.
    if (!CloseFile(fd) && ok) {
        SetError(error, "cannot write " + path);
        ok = false;
    }
    ERR_clear_error();
    return ok;
}

bool VerifyFileSignature(const std::string& path, const std::vector<std::string>& public_key_pem_paths) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    bool ok = CheckOpenFile(fd, public_key_pem_paths) == SignatureCheck::Verified;
    ::close(fd);
    ERR_clear_error();
    return ok;
}

bool VerifyDescriptorSignature(int fd, const std::vector<std::string>& public_key_pem_paths) {
    return CheckDescriptorSignature(fd, public_key_pem_paths) == SignatureCheck::Verified;
}

SignatureCheck CheckDescriptorSignature(int fd, const std::vector<std::string>& public_key_pem_paths) {
    // A failed open can be passed straight in: -1 gives Unreadable, not a crash or another result.
    if (fd < 0) return SignatureCheck::Unreadable;
    const SignatureCheck result = CheckOpenFile(fd, public_key_pem_paths);
    // Failed key loads and verifications leave entries on this thread's OpenSSL error queue;
    // the TLS code on the same thread must not see them.
    ERR_clear_error();
    return result;
}

const char* SignatureCheckText(SignatureCheck check) {
    switch (check) {
        case SignatureCheck::Verified: return "signature verified";
        case SignatureCheck::Unreadable: return "file cannot be read";
        case SignatureCheck::NoFooter: return "no footer";
        case SignatureCheck::NoSignature: return "no signature";
        case SignatureCheck::NoUsableKey: return "no usable trusted key";
        case SignatureCheck::Mismatch: return "signature does not verify against a trusted key";
    }
    // Reached only by a value outside the enum. With no default in the switch, compilers can warn
    // when a new enumerator lacks a text.
    return "unknown";
}

}  // namespace orb::platform
