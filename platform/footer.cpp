// The ORB footer: encoding, parsing from bytes and reading from the tail of a file.
#include "platform/footer.h"
#include "platform/files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

namespace orb::platform {
namespace {

constexpr char kMagic[] = "ORBFOOT1";
constexpr std::size_t kMagicSize = 8;
// The fixed parts add up to 20 bytes, so a footer with a 70-byte signature takes 90. The version
// comes first and the magic last, with the signature and its length between them, which lets a
// reader start from the end of the file.
constexpr std::size_t kFixedSize = 8 + 4 + kMagicSize;  // version, signature length, magic
// A DER ECDSA signature is well under this; anything larger is not a footer of ours.
constexpr std::uint32_t kMaxSignature = 4096;

// The least significant byte comes first whatever the machine's own order: E8 03 00 00 is 232 + 3
// * 256 = 1000. PutU32 writes the same order.
std::uint32_t GetU32(const unsigned char* p) {
    return static_cast<std::uint32_t>(p[0]) | (static_cast<std::uint32_t>(p[1]) << 8) |
           (static_cast<std::uint32_t>(p[2]) << 16) | (static_cast<std::uint32_t>(p[3]) << 24);
}

std::uint16_t GetU16(const unsigned char* p) {
    return static_cast<std::uint16_t>(p[0] | (p[1] << 8));
}

void PutU16(std::string& out, std::uint16_t v) {
    out.push_back(static_cast<char>(v & 0xff));
    out.push_back(static_cast<char>(v >> 8));
}

void PutU32(std::string& out, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xff));
}

// Parses a footer that ends exactly at the end of tail; total_size is the size of the whole file
// the tail was taken from.
std::optional<Footer> ParseTail(const std::string& tail, std::uint64_t total_size) {
    if (tail.size() < kFixedSize || total_size < tail.size()) return std::nullopt;
    const auto* end = reinterpret_cast<const unsigned char*>(tail.data()) + tail.size();
    if (std::memcmp(end - kMagicSize, kMagic, kMagicSize) != 0) return std::nullopt;
    std::uint32_t sig_len = GetU32(end - kMagicSize - 4);
    if (sig_len > kMaxSignature) return std::nullopt;
    std::uint64_t footer_size = kFixedSize + static_cast<std::uint64_t>(sig_len);
    // This must hold before start is computed, since a larger length would put the pointer in
    // front of the buffer.
    if (footer_size > tail.size()) return std::nullopt;

    const unsigned char* start = end - footer_size;
    Footer f;
    for (int i = 0; i < 4; ++i) f.version[i] = GetU16(start + 2 * i);
    f.signature.assign(reinterpret_cast<const char*>(start + 8), sig_len);
    f.footer_size = footer_size;
    f.signed_size = total_size - footer_size;
    return f;
}


}  // namespace

std::optional<Footer> ParseFooter(const std::string& file_bytes) {
    return ParseTail(file_bytes, file_bytes.size());
}

// Uses only version and signature; the two size fields are ignored. ParseTail accepts the result
// only if the signature is at most kMaxSignature bytes long.
std::string EncodeFooter(const Footer& footer) {
    std::string out;
    out.reserve(kFixedSize + footer.signature.size());
    for (std::uint16_t v : footer.version) PutU16(out, v);
    out += footer.signature;
    PutU32(out, static_cast<std::uint32_t>(footer.signature.size()));
    out.append(kMagic, kMagicSize);
    return out;
}

// Reads twice from the end, first the 12 bytes of length and magic, then the whole footer, so a
// large file is not loaded. An unopenable or irregular file and a missing footer all give nullopt.
std::optional<Footer> ReadFooter(const std::string& path) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return std::nullopt;
    std::optional<Footer> result;
    struct stat st {};
    if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) {
        auto size = static_cast<std::uint64_t>(st.st_size);
        std::string fixed(4 + kMagicSize, '\0');
        // The size test comes first because size - fixed.size() would wrap around for a file
        // shorter than 12 bytes.
        if (size >= kFixedSize && ReadAt(fd, fixed.data(), fixed.size(), size - fixed.size())) {
            std::uint32_t sig_len = GetU32(reinterpret_cast<const unsigned char*>(fixed.data()));
            std::uint64_t want = kFixedSize + static_cast<std::uint64_t>(sig_len);
            // The length is bounded before it is used to allocate the buffer, so a stray value
            // cannot ask for gigabytes.
            if (fixed.compare(4, kMagicSize, kMagic, kMagicSize) == 0 && sig_len <= kMaxSignature && want <= size) {
                std::string tail(static_cast<std::size_t>(want), '\0');
                if (ReadAt(fd, tail.data(), tail.size(), size - want)) result = ParseTail(tail, size);
            }
        }
    }
    ::close(fd);
    return result;
}

std::optional<std::string> FooterVersionText(const std::string& path) {
    auto footer = ReadFooter(path);
    if (!footer) return std::nullopt;
    // The longest text, "65535.65535.65535.65535", needs 23 characters and a terminator, so it
    // fits.
    char buf[32];
    std::snprintf(buf, sizeof buf, "%d.%d.%d.%d", footer->version[0], footer->version[1], footer->version[2],
                  footer->version[3]);
    return std::string(buf);
}

}  // namespace orb::platform
