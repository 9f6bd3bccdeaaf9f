/*
 * Provides the bytes of one package, either read from a file or computed from a seed, together
 * with its size, MD5 and modification time. Open settles the source and then hashes the content
 * through Read, so the digest covers the very bytes that are served later. Read keeps no position
 * and changes no member, so several threads can fetch different ranges at once.
 */
#include "tools/orb-vendor-sim/package_content.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <memory>
#include <vector>

namespace orb::vendorsim {
namespace {
constexpr std::int64_t kDefaultLastModified = 1700000000;  // Tue, 14 Nov 2023 22:13:20 GMT

std::uint64_t Mix(std::uint64_t x) {  // splitmix64 finaliser
    x += 0x9e3779b97f4a7c15ull;
    x = (x ^ (x >> 30)) * 0xbf58476d1ce4e5b9ull;
    x = (x ^ (x >> 27)) * 0x94d049bb133111ebull;
    return x ^ (x >> 31);
}

// Each byte depends only on the seed and its own position, so a range request yields the same
// bytes as that part of a full download. Position 10, for example, lies in word 1 at byte 2 and is
// taken by a shift of 16.
void Generate(std::uint64_t seed, std::uint64_t offset, size_t length, char* out) {
    for (size_t i = 0; i < length; ++i) {
        std::uint64_t pos = offset + i;
        std::uint64_t word = Mix(seed * 0x100000001b3ull ^ (pos >> 3));
        out[i] = static_cast<char>((word >> ((pos & 7) * 8)) & 0xff);
    }
}
}  // namespace

bool PackageContent::Open(const PackageConfig& config, std::string& error) {
    file_ = config.file;
    seed_ = config.seed;
    last_modified_ = config.last_modified >= 0 ? config.last_modified : kDefaultLastModified;
    if (!file_.empty()) {
        struct stat st {};
        if (stat(file_.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) {
            error = "package " + config.path + ": cannot read " + file_;
            return false;
        }
        file_size_ = static_cast<std::uint64_t>(st.st_size);
        // A configured size overrides the file's: a smaller one cuts the content, a larger one
        // makes Read fill the rest with zeros. Zero means the file's own length. Both sizes must
        // be set before the hashing loop, which depends on them.
        size_ = config.size ? config.size : file_size_;
        if (config.last_modified < 0) last_modified_ = static_cast<std::int64_t>(st.st_mtime);
    } else {
        size_ = config.size;
    }
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
    if (!ctx || EVP_DigestInit_ex(ctx.get(), EVP_md5(), nullptr) != 1) {
        error = "md5 unavailable";
        return false;
    }
    std::vector<char> buf(1 << 20);
    for (std::uint64_t off = 0; off < size_;) {
        size_t n = static_cast<size_t>(std::min<std::uint64_t>(buf.size(), size_ - off));
        if (!Read(off, n, buf.data())) {
            error = "package " + config.path + ": read failed";
            return false;
        }
        EVP_DigestUpdate(ctx.get(), buf.data(), n);
        off += n;
    }
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    EVP_DigestFinal_ex(ctx.get(), md, &len);
    static const char kDigits[] = "0123456789abcdef";
    md5_.clear();
    for (unsigned i = 0; i < len; ++i) {
        // High half first: a byte of 0xd4 becomes "d4".
        md5_ += kDigits[md[i] >> 4];
        md5_ += kDigits[md[i] & 15];
    }
    return true;
}

bool PackageContent::Read(std::uint64_t offset, size_t length, char* out) const {
    if (file_.empty()) {
        Generate(seed_, offset, length, out);
        return true;
    }
    // Zeroing first supplies the padding past the end of the file. With a 100-byte file, offset 90
    // and length 20, ten bytes are read and the other ten stay zero.
    std::memset(out, 0, length);
    if (offset >= file_size_) return true;
    size_t want = static_cast<size_t>(std::min<std::uint64_t>(length, file_size_ - offset));
    int fd = open(file_.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    size_t done = 0;
    while (done < want) {
        ssize_t n = pread(fd, out + done, want - done, static_cast<off_t>(offset + done));
        if (n <= 0) break;
        done += static_cast<size_t>(n);
    }
    close(fd);
    // False when the file has become shorter than it was at Open, since pread then ends early.
    return done == want;
}

}  // namespace orb::vendorsim
