/*
 * Packs and unpacks the records of the tray link. A Writer collects fields and Frame puts type and
 * length before them; ReadFrame takes one such record off a descriptor, and a Reader then yields
 * its fields, which must be read in the order they were written.
 */
#include "platform/tray_protocol.h"

#include "platform/socket_io.h"

namespace orb::platform::tray {

Writer& Writer::U8(std::uint8_t v) {
    payload_.push_back(static_cast<char>(v));
    return *this;
}

Writer& Writer::U32(std::uint32_t v) {
    // Highest byte first: 258 is sent as 0, 0, 1, 2.
    for (int shift = 24; shift >= 0; shift -= 8) payload_.push_back(static_cast<char>((v >> shift) & 0xFF));
    return *this;
}

Writer& Writer::I32(std::int32_t v) { return U32(static_cast<std::uint32_t>(v)); }

Writer& Writer::Text(std::string_view v) {
    // The length goes first, so the text may hold NUL bytes, as PNG data does.
    U32(static_cast<std::uint32_t>(v.size()));
    payload_.append(v);
    return *this;
}

std::string Writer::Frame(Record type) const {
    Writer header;
    header.U8(static_cast<std::uint8_t>(type)).U32(static_cast<std::uint32_t>(payload_.size()));
    return header.payload_ + payload_;
}

bool Reader::Take(std::size_t n, std::string_view& out) {
    // One short read fails all later ones, so callers can read every field and check once at the
    // end.
    if (!ok_ || rest_.size() < n) {
        ok_ = false;
        return false;
    }
    out = rest_.substr(0, n);
    rest_.remove_prefix(n);
    return true;
}

std::uint8_t Reader::U8() {
    std::string_view b;
    return Take(1, b) ? static_cast<std::uint8_t>(b[0]) : 0;
}

std::uint32_t Reader::U32() {
    std::string_view b;
    if (!Take(4, b)) return 0;
    std::uint32_t v = 0;
    // Without the unsigned cast a byte from 0x80 up could sign-extend and overwrite the higher
    // bits.
    for (char c : b) v = (v << 8) | static_cast<unsigned char>(c);
    return v;
}

std::int32_t Reader::I32() { return static_cast<std::int32_t>(U32()); }

std::string Reader::Text() {
    std::uint32_t n = U32();
    std::string_view b;
    return Take(n, b) ? std::string(b) : std::string();
}

Header ParseHeader(const unsigned char* bytes) {
    Header h;
    h.type = bytes[0];
    h.length = (std::uint32_t{bytes[1]} << 24) | (std::uint32_t{bytes[2]} << 16) |
               (std::uint32_t{bytes[3]} << 8) | std::uint32_t{bytes[4]};
    return h;
}

std::optional<Frame> ReadFrame(int fd, std::uint32_t max_payload) {
    unsigned char header[kHeaderSize];
    if (!RecvAll(fd, reinterpret_cast<char*>(header), sizeof header)) return std::nullopt;
    Header h = ParseHeader(header);
    // Checked before the resize, so a bogus length cannot cause a huge allocation.
    if (h.length > max_payload) return std::nullopt;
    Frame frame;
    frame.type = h.type;
    frame.payload.resize(h.length);
    if (h.length > 0 && !RecvAll(fd, frame.payload.data(), h.length)) return std::nullopt;
    return frame;
}

bool WriteFrame(int fd, const std::string& frame) { return SendAll(fd, frame.data(), frame.size()); }

}  // namespace orb::platform::tray
