/*
 * Appends encoded footers to payloads and checks that the in-memory parser, the file reader and
 * the version-text function agree on them. A footer ends the file and holds eight bytes of
 * version, the signature, its 32-bit length and an eight-byte magic, so parsing works backwards
 * from the end. Malformed tails go through the same three functions and must give no result.
 */
#include "platform/footer.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "tests/support/temp_tree.h"

namespace orb::platform {
namespace {

// The low byte goes first, as in the footer's length field: U32(4097) gives 01 10 00 00.
std::string U32(std::uint32_t v) {
    std::string s;
    for (int i = 0; i < 4; ++i) s.push_back(static_cast<char>((v >> (8 * i)) & 0xff));
    return s;
}

struct RoundTrip {
    const char* name;
    std::uint16_t version[4];
    std::string signature;
    std::string payload;
    const char* version_text;
};

TEST(FooterTest, EncodeThenParseAndReadGiveTheSameFooter) {
    // 4096 is the longest signature accepted; 4097 is refused further down. The last case has the
    // magic in payload and signature too, so searching for its first occurrence would cut in the
    // wrong place.
    const RoundTrip cases[] = {
        {"unsigned", {1, 0, 0, 1}, "", "payload bytes", "1.0.0.1"},
        {"signed", {2, 5, 17, 300}, std::string(71, '\x30'), std::string(1000, 'x'), "2.5.17.300"},
        {"largest numbers", {65535, 65535, 0, 65535}, "sig", "p", "65535.65535.0.65535"},
        {"largest signature", {0, 0, 0, 0}, std::string(4096, '\x7f'), "", "0.0.0.0"},
        {"signature holding the magic", {3, 1, 4, 1}, "xxORBFOOT1", "ORBFOOT1", "3.1.4.1"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        orb::test::TempTree tree;
        Footer f;
        for (int i = 0; i < 4; ++i) f.version[i] = c.version[i];
        f.signature = c.signature;
        std::string file = c.payload + EncodeFooter(f);
        // The fixed part is 8 + 4 + 8 = 20 bytes, so the "signed" case makes 1000 + 20 + 71 =
        // 1091.
        EXPECT_EQ(file.size(), c.payload.size() + 20 + c.signature.size());

        auto parsed = ParseFooter(file);
        ASSERT_TRUE(parsed);
        for (int i = 0; i < 4; ++i) EXPECT_EQ(parsed->version[i], c.version[i]);
        EXPECT_EQ(parsed->signature, c.signature);
        EXPECT_EQ(parsed->signed_size, c.payload.size());
        EXPECT_EQ(parsed->footer_size, 20 + c.signature.size());

        tree.Write("pkg.bin", file);
        auto read = ReadFooter(tree.Path("pkg.bin"));
        ASSERT_TRUE(read);
        EXPECT_EQ(read->signature, c.signature);
        EXPECT_EQ(read->signed_size, c.payload.size());
        EXPECT_EQ(read->footer_size, parsed->footer_size);
        EXPECT_EQ(FooterVersionText(tree.Path("pkg.bin")).value_or("none"), c.version_text);
    }
}

TEST(FooterTest, LayoutIsLittleEndianVersionSignatureLengthMagic) {
    Footer f;
    f.version[0] = 0x0102;
    f.version[1] = 0x0304;
    f.version[2] = 0x0506;
    f.version[3] = 0x0708;
    f.signature = "AB";
    // The explicit length keeps the zero bytes, at which a plain C string would end. The literal
    // is split before "AB" because a hex escape would swallow those letters as further digits.
    std::string expected("\x02\x01\x04\x03\x06\x05\x08\x07" "AB" "\x02\x00\x00\x00" "ORBFOOT1", 22);
    EXPECT_EQ(EncodeFooter(f), expected);
}

TEST(FooterTest, MalformedTailsAreNotFooters) {
    const std::string version(8, '\x01');
    struct Case {
        const char* name;
        std::string bytes;
    };
    // The length near 2^32 would wrap to 19 if 20 were added in 32 bits, and so seem to fit the
    // 20-byte file. The 4097 case has 5020 bytes, enough for its signature, so only the limit can
    // refuse it.
    const Case cases[] = {
        {"empty file", ""},
        {"magic alone", "ORBFOOT1"},
        {"one byte short of the fixed part", std::string(7, '\x01') + U32(0) + "ORBFOOT1"},
        {"wrong magic", version + U32(0) + "ORBFOOT2"},
        {"lower-case magic", version + U32(0) + "orbfoot1"},
        {"signature longer than the file", version + "abc" + U32(4) + "ORBFOOT1"},
        {"signature length near 2^32", version + U32(0xffffffffu) + "ORBFOOT1"},
        {"signature length above the limit", std::string(5000, 'z') + version + U32(4097) + "ORBFOOT1"},
        {"magic not at the very end", version + U32(0) + "ORBFOOT1" + "\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_FALSE(ParseFooter(c.bytes));
        orb::test::TempTree tree;
        tree.Write("f.bin", c.bytes);
        EXPECT_FALSE(ReadFooter(tree.Path("f.bin")));
        EXPECT_FALSE(FooterVersionText(tree.Path("f.bin")));
    }
}

TEST(FooterTest, MissingFileOrFolderHasNoFooter) {
    orb::test::TempTree tree;
    EXPECT_FALSE(ReadFooter(tree.Path("absent.bin")));
    EXPECT_FALSE(FooterVersionText(tree.Path("absent.bin")));
    std::filesystem::create_directories(tree.Path("dir"));
    // Linux lets a folder be opened for reading and fails only the read itself, so a successful
    // open proves nothing.
    EXPECT_FALSE(ReadFooter(tree.Path("dir")));
}

}  // namespace
}  // namespace orb::platform
