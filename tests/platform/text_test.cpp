#include "platform/text.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

namespace orb::platform {
namespace {

// U+00E9, U+20AC, U+E000 (private use, last 3-byte block before the surrogates' order flips),
// U+1F600 (needs a surrogate pair).
const std::string kE = "\xC3\xA9";
const std::string kEuro = "\xE2\x82\xAC";
const std::string kPrivate = "\xEE\x80\x80";
const std::string kSmile = "\xF0\x9F\x98\x80";

struct LengthCase {
    std::string text;
    std::size_t units;
    bool valid;
};

TEST(Utf16Text, LengthAndValidity) {
    const std::vector<LengthCase> cases = {
        {"", 0, true},
        {"abc", 3, true},
        {kE, 1, true},
        {kEuro, 1, true},
        {kSmile, 2, true},
        {"a" + kSmile + "b", 4, true},
        {kSmile + kSmile, 4, true},
        {"\xF4\x8F\xBF\xBF", 2, true},   // U+10FFFF, the last code point
        {"\xFF", 1, false},              // never valid in UTF-8
        {"a\xC3", 2, false},             // truncated two-byte sequence
        {"\xE2\x82", 2, false},          // truncated three-byte sequence: each byte counts
        {"\xC0\x80", 2, false},          // overlong NUL
        {"\xE0\x80\xAF", 3, false},      // overlong '/'
        {"\xED\xA0\x80", 3, false},      // encoded surrogate U+D800
        {"\xF4\x90\x80\x80", 4, false},  // above U+10FFFF
        {"\x80" "a", 2, false},          // stray continuation byte
    };
    for (const auto& c : cases) {
        EXPECT_EQ(Utf16Length(c.text), c.units) << testing::PrintToString(c.text);
        EXPECT_EQ(IsValidUtf8(c.text), c.valid) << testing::PrintToString(c.text);
    }
}

// Invalid bytes become U+FFFD one by one; valid text passes unchanged; the text ends at a NUL.
TEST(Utf16Text, ValidUtf8ReplacesEachInvalidByte) {
    const std::string r = "\xEF\xBF\xBD";
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"", ""},
        {"abc" + kEuro + kSmile, "abc" + kEuro + kSmile},
        {"a\xFF" "b", "a" + r + "b"},
        {"\xE2\x82", r + r},
        {"\xED\xA0\x80", r + r + r},
        {"\xC0\x80" "x", r + r + "x"},
        {std::string("ab\0cd", 5), "ab"},
    };
    for (const auto& [in, want] : cases) EXPECT_EQ(ValidUtf8(in), want) << testing::PrintToString(in);
}

struct TruncateCase {
    std::string text;
    std::size_t max_units;
    std::string expected;
};

TEST(Utf16Text, TruncateNeverCutsACharacter) {
    const std::string mixed = "a" + kSmile + "b";
    const std::vector<TruncateCase> cases = {
        {mixed, 0, ""},
        {mixed, 1, "a"},
        {mixed, 2, "a"},  // the pair does not fit in one remaining unit
        {mixed, 3, "a" + kSmile},
        {mixed, 4, mixed},
        {mixed, 100, mixed},
        {kE + kEuro, 1, kE},
        {kE + kEuro, 2, kE + kEuro},
        {"a\xFF" "b", 2, "a\xFF"},  // an invalid byte is one unit of its own
        {"", 5, ""},
    };
    for (const auto& c : cases) {
        const std::string got = Utf16Truncate(c.text, c.max_units);
        EXPECT_EQ(got, c.expected) << testing::PrintToString(c.text) << " to " << c.max_units;
        EXPECT_LE(Utf16Length(got), c.max_units);
    }
}

TEST(Utf16Text, LessComparesCodeUnitsNotBytes) {
    // In UTF-16 the surrogate pair of U+1F600 (D83D DE00) sorts before U+E000; in UTF-8 bytes
    // (F0 > EE) it would sort after.
    EXPECT_TRUE(Utf16Less(kSmile, kPrivate));
    EXPECT_FALSE(Utf16Less(kPrivate, kSmile));
    EXPECT_GT(kSmile, kPrivate);  // the byte order the helper must not use

    struct Case {
        std::string a, b;
        bool less;
    };
    const std::vector<Case> cases = {
        {"", "", false},   {"", "a", true},      {"a", "", false},   {"ab", "abc", true}, {"abc", "ab", false},
        {"abc", "abc", false}, {"B", "a", true}, {"a", "B", false},  {kE, kEuro, true},   {kEuro, kE, false},
        {"\xFE", "\xFF", true}, {"\xFF", "\xFE", false}, {"a\xFF", "a", false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(Utf16Less(c.a, c.b), c.less) << testing::PrintToString(c.a) << " < " << testing::PrintToString(c.b);
}

TEST(Utf16Text, LessIsAStrictOrderForSorting) {
    std::vector<std::string> items = {kPrivate, "z", kSmile, "a", kEuro, "\xFF", "A", kE, "a" + kSmile, "\xFE"};
    std::sort(items.begin(), items.end(), Utf16Less);
    for (std::size_t i = 0; i + 1 < items.size(); ++i) {
        EXPECT_TRUE(Utf16Less(items[i], items[i + 1])) << i;
        EXPECT_FALSE(Utf16Less(items[i + 1], items[i])) << i;
    }
    const auto pos = [&](const std::string& s) { return std::find(items.begin(), items.end(), s) - items.begin(); };
    EXPECT_LT(pos("A"), pos("a"));
    EXPECT_LT(pos(kSmile), pos(kPrivate));
}

struct ConvertCase {
    std::string text;
    const char* from;
    const char* to;
    std::string expected;
};

TEST(Charset, ConvertReplacesWhatCannotBeConverted) {
    const std::vector<ConvertCase> cases = {
        {"caf" + kE, "UTF-8", "ISO-8859-1", "caf\xE9"},
        {"caf\xE9", "ISO-8859-1", "UTF-8", "caf" + kE},
        {"a" + kEuro + "b", "UTF-8", "ISO-8859-1", "a?b"},    // no euro sign in Latin-1
        {"a" + kEuro + "b", "UTF-8", "CP1252", "a\x80" "b"},  // but there is one in CP1252
        {"a" + kSmile + "b", "UTF-8", "ASCII", "a?b"},        // one replacement per character
        {"a\xFF" "b", "UTF-8", "ISO-8859-1", "a?b"},          // invalid input byte
        {"ab\xE2\x82", "UTF-8", "ISO-8859-1", "ab?"},         // input ends inside a character
        {"a" + kEuro, "UTF-8", "UTF-16LE", std::string("a\0\xAC\x20", 4)},
        {"a\xFF", "UTF-8", "UTF-16LE", std::string("a\0?\0", 4)},  // '?' written in the target charset
        {"x\xFF", "UTF-8", "utf8", "x\xFF"},                  // UTF-8 to UTF-8 is left alone
        {"", "UTF-8", "ISO-8859-1", ""},
    };
    for (const auto& c : cases)
        EXPECT_EQ(ConvertCharset(c.text, c.from, c.to), c.expected)
            << testing::PrintToString(c.text) << " " << c.from << " -> " << c.to;
}

TEST(Charset, LongTextsAndUnknownCharsets) {
    // Longer than the converter's working buffer, with replacements spread over it.
    std::string text, expected;
    for (int i = 0; i < 5000; ++i) {
        text += kE + kEuro + "x";
        expected += "\xE9?x";
    }
    EXPECT_EQ(ConvertCharset(text, "UTF-8", "ISO-8859-1"), expected);
    EXPECT_EQ(ConvertCharset("abc", "UTF-8", "NO-SUCH-CHARSET"), "");
    EXPECT_EQ(ConvertCharset("abc", "NO-SUCH-CHARSET", "UTF-8"), "");
}

}  // namespace
}  // namespace orb::platform
