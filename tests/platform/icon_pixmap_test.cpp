/*
 * Builds small PNG files in memory, with zlib for compression and checksums, and checks what
 * PixmapFromPng makes of them. Png joins the file signature and the chunks, each framed by Chunk
 * with big-endian numbers from Be32. One test compares the pixels byte by byte, the other expects
 * no pixmap from broken or oversized input.
 */
#include "platform/icon_pixmap.h"

#include <gtest/gtest.h>
#include <zlib.h>

using orb::platform::PixmapFromPng;

namespace {

std::string Be32(std::uint32_t v) {
    return {static_cast<char>(v >> 24), static_cast<char>(v >> 16), static_cast<char>(v >> 8), static_cast<char>(v)};
}

// The length counts the data alone, while the checksum covers type and data. The empty IEND chunk
// therefore has length 0 but still takes 12 bytes.
std::string Chunk(const std::string& type, const std::string& data) {
    const std::string body = type + data;
    const auto crc = crc32(0, reinterpret_cast<const Bytef*>(body.data()), static_cast<uInt>(body.size()));
    return Be32(static_cast<std::uint32_t>(data.size())) + body + Be32(static_cast<std::uint32_t>(crc));
}

// A PNG of w x h pixels, every row the given pixel bytes repeated (RGBA for color type 6, RGB for 2).
std::string Png(std::uint32_t w, std::uint32_t h, int color_type, const std::string& pixel) {
    std::string raw;
    for (std::uint32_t y = 0; y < h; ++y) {
        raw.push_back('\0');  // no filter
        for (std::uint32_t x = 0; x < w; ++x) raw += pixel;
    }
    // compress reads size as the room available and overwrites it with the length used, so the
    // string must be cut afterwards or zero padding would end up in IDAT.
    uLongf size = compressBound(static_cast<uLong>(raw.size()));
    std::string packed(size, '\0');
    compress(reinterpret_cast<Bytef*>(packed.data()), &size, reinterpret_cast<const Bytef*>(raw.data()),
             static_cast<uLong>(raw.size()));
    packed.resize(size);
    const std::string ihdr = Be32(w) + Be32(h) + std::string{8, static_cast<char>(color_type), 0, 0, 0};
    return std::string("\x89PNG\r\n\x1a\n", 8) + Chunk("IHDR", ihdr) + Chunk("IDAT", packed) + Chunk("IEND", "");
}

}  // namespace

TEST(PixmapFromPng, GivesStraightArgbInNetworkOrder) {
    struct Case {
        const char* name;
        int color_type;
        std::string pixel;
        std::string argb;
    };
    // Alpha moves to the front and the colours are not multiplied by it: red stays ff at alpha 80.
    // RGB input gets alpha ff.
    const Case cases[] = {
        {"half-transparent red", 6, std::string("\xff\x00\x00\x80", 4), std::string("\x80\xff\x00\x00", 4)},
        {"opaque image without alpha", 2, std::string("\x10\xa0\x20", 3), std::string("\xff\x10\xa0\x20", 4)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto pixmap = PixmapFromPng(Png(3, 2, c.color_type, c.pixel));
        ASSERT_TRUE(pixmap);
        EXPECT_EQ(pixmap->width, 3);
        EXPECT_EQ(pixmap->height, 2);
        std::string expected;
        // 3 x 2 pixels follow each other with no padding between rows.
        for (int i = 0; i < 6; ++i) expected += c.argb;
        EXPECT_EQ(pixmap->argb, expected);
    }
}

TEST(PixmapFromPng, RefusesWhatIsNoIconImage) {
    const std::string good = Png(2, 2, 6, std::string("\x01\x02\x03\x04", 4));
    struct Case {
        const char* name;
        std::string bytes;
    };
    const Case cases[] = {
        {"empty", ""},
        {"not a PNG", "GIF89a........................"},
        {"cut short", good.substr(0, good.size() / 2)},
        {"wider than 1024", Png(1025, 1, 6, std::string(4, '\0'))},
        {"taller than 1024", Png(1, 1025, 6, std::string(4, '\0'))},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_FALSE(PixmapFromPng(c.bytes));
    }
    // The limit is inclusive, and this shows that the 1025 cases fail for their size alone.
    EXPECT_TRUE(PixmapFromPng(Png(1024, 1, 6, std::string(4, '\0'))));
}
