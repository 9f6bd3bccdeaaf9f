// Records between the installer and its tray helper (tray_icon.h), over a stream socket:
//
//   record: type (1 byte) | length (4 bytes, big-endian) | payload (length bytes)
//
// Payload fields are u8, u32 (big-endian), i32 (two's complement, big-endian) and text (u32
// length, then the bytes). Installer to helper:
//
//   Hello    1  id, title, desktop file
//   Add      2  seq u32, icon PNG, tooltip, item count u32, then per item: id u32, text
//   Tooltip  3  text
//   Balloon  4  title, text, timeout ms u32
//   Progress 5  active u8, value u8 (0..100)
//   Remove   6  (empty)
//
// Helper to installer (at most kMaxHelperRecord bytes of payload; anything else ends the link):
//
//   Added    0x81  seq u32, ok u8, reason text (why the desktop refused; for the log)
//   Event    0x82  kind u8, item id u32, x i32, y i32
#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace orb::platform::tray {

enum class Record : std::uint8_t {
    Hello = 1,
    Add = 2,
    Tooltip = 3,
    Balloon = 4,
    Progress = 5,
    Remove = 6,
    Added = 0x81,
    Event = 0x82,
};

inline constexpr std::uint32_t kMaxInstallerRecord = 4u << 20;  // the icon PNG dominates
inline constexpr std::uint32_t kMaxHelperRecord = 4096;
inline constexpr std::size_t kHeaderSize = 5;

// Builds one payload field by field.
class Writer {
public:
    Writer& U8(std::uint8_t v);
    Writer& U32(std::uint32_t v);
    Writer& I32(std::int32_t v);
    Writer& Text(std::string_view v);
    // The whole record: header and payload.
    std::string Frame(Record type) const;

private:
    std::string payload_;
};

// Reads one payload field by field; a field past the end makes ok() false for good.
class Reader {
public:
    explicit Reader(std::string_view payload) : rest_(payload) {}
    std::uint8_t U8();
    std::uint32_t U32();
    std::int32_t I32();
    std::string Text();
    bool ok() const { return ok_; }
    // True when every byte was read and nothing failed.
    bool done() const { return ok_ && rest_.empty(); }

private:
    bool Take(std::size_t n, std::string_view& out);
    std::string_view rest_;
    bool ok_ = true;
};

struct Header {
    std::uint8_t type = 0;
    std::uint32_t length = 0;
};
// Decodes the 5 header bytes.
Header ParseHeader(const unsigned char* bytes);

// Reads one whole record from a blocking descriptor. Empty on end of file, error, or a payload
// longer than max_payload (the caller then ends the link).
struct Frame {
    std::uint8_t type = 0;
    std::string payload;
};
std::optional<Frame> ReadFrame(int fd, std::uint32_t max_payload);
// Writes one whole record (MSG_NOSIGNAL); false when the peer is gone.
bool WriteFrame(int fd, const std::string& frame);

}  // namespace orb::platform::tray
