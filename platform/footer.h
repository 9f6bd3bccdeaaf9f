// The ORB footer: the last bytes of a package or installer, holding its file version and an
// optional signature over every byte before the footer followed by the footer's eight version
// bytes (so the version is covered too).
//
// Layout (little-endian): u16 major, u16 minor, u16 build, u16 revision, <signature bytes>,
// u32 signature length, "ORBFOOT1".
#pragma once
#include <cstdint>
#include <optional>
#include <string>

namespace orb::platform {

struct Footer {
    std::uint16_t version[4] = {0, 0, 0, 0};
    std::string signature;         // DER-encoded ECDSA signature, may be empty
    std::uint64_t signed_size = 0; // bytes before the footer
    std::uint64_t footer_size = 0;
};

std::optional<Footer> ReadFooter(const std::string& path);
std::optional<Footer> ParseFooter(const std::string& file_bytes);
std::string EncodeFooter(const Footer& footer);
// "%d.%d.%d.%d" of the footer's version; nullopt when the file has no footer.
std::optional<std::string> FooterVersionText(const std::string& path);

}  // namespace orb::platform
