/*
 * Runs the text helpers over tables of input and expected output: UTF-8 repair, conversion to and
 * from the locale's charset, log escaping, number formatting, trimming, splitting, replacing and
 * URL recognition. The charset tests depend on the process-wide C locale, so they switch it
 * through a LocaleScope that puts the old one back. Non-ASCII text is spelled as byte escapes,
 * which makes the expected bytes visible.
 */
#include "app/text_util.h"
#include "platform/text.h"

#include <gtest/gtest.h>

#include <clocale>
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

namespace orb {
namespace {

// The texts are std::string rather than char pointers because one case holds a NUL byte, which
// would end a C string early.
struct Utf8Case {
    const char* what;
    std::string in;
    std::string out;
};

// An unfinished sequence that was valid so far becomes one replacement: E2 82 at the end gives
// one. Bytes that can never form a character are replaced one by one: E0 80 AF gives three,
// because 80 may not follow E0.
TEST(TextUtilTest, FromUtf8KeepsWellFormedTextAndReplacesEachBadSubpart) {
    // These three bytes are U+FFFD, the replacement character, in UTF-8.
    const std::string r = "\xEF\xBF\xBD";
    const std::vector<Utf8Case> cases = {
        {"empty", "", ""},
        {"ascii", "abc", "abc"},
        {"two three four byte forms", "\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80", "\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80"},
        {"highest code point", "\xF4\x8F\xBF\xBF", "\xF4\x8F\xBF\xBF"},
        {"stray continuation", "a\x80z", "a" + r + "z"},
        {"overlong slash", "\xC0\xAF", r + r},
        {"overlong three byte", "\xE0\x80\xAF", r + r + r},
        {"surrogate", "\xED\xA0\x80", r + r + r},
        {"above U+10FFFF", "\xF4\x90\x80\x80", r + r + r + r},
        {"lead byte F5", "\xF5\x80", r + r},
        {"truncated at end", "ab\xE2\x82", "ab" + r},
        {"truncated before ascii", "\xF0\x9F\x98z", r + "z"},
        {"lead then lead", "\xC3\xC3\xA9", r + "\xC3\xA9"},
        {"embedded nul kept", std::string("a\0b", 3), std::string("a\0b", 3)},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(FromUtf8(c.in), c.out) << c.what;
        // Both directions run over the same table, so damaged text is repaired in the same way
        // whichever one it passes through.
        EXPECT_EQ(ToUtf8(c.in), c.out) << c.what;
    }
}

// The process starts in the "C" locale, whose charset is plain ASCII.
class LocaleScope {
public:
    // The current name is copied into old_ before the switch, because a later setlocale call may
    // overwrite the text the first one returned. If the wanted locale is not installed, setlocale
    // returns null and leaves the current locale in force, which ok() reports.
    explicit LocaleScope(const char* name) : old_(std::setlocale(LC_ALL, nullptr)) { ok_ = std::setlocale(LC_ALL, name) != nullptr; }
    // Runs on every way out of a test, including the early return of GTEST_SKIP, so the next test
    // finds the locale it expects.
    ~LocaleScope() { std::setlocale(LC_ALL, old_.c_str()); }
    bool ok() const { return ok_; }

private:
    std::string old_;
    bool ok_ = false;
};

TEST(TextUtilTest, AnsiConversionIsIdentityOnUtf8Locale) {
    LocaleScope scope("C.UTF-8");
    if (!scope.ok()) GTEST_SKIP() << "no C.UTF-8 locale";
    const std::string text = "Caf\xC3\xA9 \xE2\x82\xAC";
    EXPECT_EQ(ToAnsi(text), text);
    EXPECT_EQ(FromAnsiUserLocale(text), text);
    EXPECT_EQ(ToAnsi(""), "");
}

TEST(TextUtilTest, AnsiConversionOnAsciiLocaleKeepsUtf8) {
    // The C locale's charset holds no character beyond ASCII: the ANSI charset is UTF-8 then, so
    // a fork instance's "HostLang=Fran\xC3\xA7ais" arrives whole.
    LocaleScope scope("C");
    ASSERT_TRUE(scope.ok());
    EXPECT_EQ(orb::platform::AnsiCharset(), "UTF-8");
    EXPECT_EQ(ToAnsi("abc"), "abc");
    EXPECT_EQ(ToAnsi("Caf\xC3\xA9"), "Caf\xC3\xA9");
    // The literal is split because 'a' is a hex digit and would otherwise be read as part of the
    // \xA7 escape.
    EXPECT_EQ(FromAnsiUserLocale("HostLang=Fran\xC3\xA7" "ais"), "HostLang=Fran\xC3\xA7" "ais");
}

TEST(TextUtilTest, AnsiConversionOnARealOtherCharset) {
    LocaleScope scope("de_DE.ISO-8859-1");
    if (!scope.ok()) GTEST_SKIP() << "no ISO-8859-1 locale installed";
    EXPECT_EQ(orb::platform::AnsiCharset(), "ISO-8859-1");
    // é has the single byte E9 in ISO-8859-1, while the euro sign has no place there and turns
    // into '?'. On the ASCII locale the same call leaves non-ASCII text whole.
    EXPECT_EQ(ToAnsi("Caf\xC3\xA9 \xE2\x82\xAC"), "Caf\xE9 ?");
    EXPECT_EQ(FromAnsiUserLocale("Fran\xE7" "ais"), "Fran\xC3\xA7" "ais");
}

TEST(TextUtilTest, LogTextWritesOutEveryControlCharacter) {
    struct Case {
        std::string in, out;
    };
    // The third input is joined from pieces because a plain literal would stop at the NUL; the
    // first 9 bytes run from 'a' to the 7F byte.
    const Case cases[] = {
        {"https://vendor.test/a?b=1", "https://vendor.test/a?b=1"},
        {"x\r\n[2026-12-25 8:00:00] [INFO] 1 - forged", "x\\r\\n[2026-12-25 8:00:00] [INFO] 1 - forged"},
        {std::string("a\tb\x1b[2Jc\x7f", 9) + std::string(1, '\0') + "d", "a\\tb\\x1B[2Jc\\x7F\\x00d"},
        {"\xC2\x85next \xC2\xA0nbsp \xC3\xA9", "\\u0085next \xC2\xA0nbsp \xC3\xA9"},  // C1 NEL; NBSP and é stay
        {"", ""},
    };
    for (const Case& c : cases) EXPECT_EQ(LogText(c.in), c.out) << c.in;
}

TEST(TextUtilTest, NumberFormatting) {
    EXPECT_EQ(ToDecimal(std::int64_t{0}), "0");
    EXPECT_EQ(ToDecimal(std::int64_t{5000000000LL}), "5000000000");
    // The smallest value has no positive counterpart in 64 bits, so formatting by negating first
    // would overflow.
    EXPECT_EQ(ToDecimal(std::numeric_limits<std::int64_t>::min()), "-9223372036854775808");
    EXPECT_EQ(ToDecimal(-42), "-42");
    EXPECT_EQ(ToDecimal(std::numeric_limits<int>::max()), "2147483647");
    // Zero still gives one digit; hex output has no prefix and no leading zeros.
    EXPECT_EQ(ToHex(0u), "0");
    EXPECT_EQ(ToHex(0xABCDu), "ABCD");
    EXPECT_EQ(ToHex(static_cast<unsigned>(-1)), "FFFFFFFF");
}

// Only blanks and tabs are removed, so line feeds at the ends stay.
TEST(TextUtilTest, Trim) {
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"", ""}, {"   ", ""}, {"\t \t", ""}, {" a b ", "a b"}, {"\tx\t", "x"}, {"x", "x"}, {"\nx\n", "\nx\n"},
    };
    for (const auto& [in, out] : cases) EXPECT_EQ(Trim(in), out) << "[" << in << "]";
}

// Pieces are trimmed first and empty ones are then dropped, so "a, ,b" gives two entries. An index
// in the result therefore does not tell the position in the original list.
TEST(TextUtilTest, SplitTrim) {
    struct Case {
        std::string in;
        char sep;
        std::vector<std::string> out;
    };
    const std::vector<Case> cases = {
        {"", ',', {}},
        {",,,", ',', {}},
        {"a", ',', {"a"}},
        {" a , b ,c ", ',', {"a", "b", "c"}},
        {",,a,,b,", ',', {"a", "b"}},
        {"a, ,b", ',', {"a", "b"}},
        {"ENG|CHS| DEU", '|', {"ENG", "CHS", "DEU"}},
        {"a,b", '|', {"a,b"}},
    };
    for (const auto& c : cases) EXPECT_EQ(SplitTrim(c.in, c.sep), c.out) << "[" << c.in << "]";
}

// The search goes on behind the inserted text: "abab" with "ab" to "b" gives "bb", and "a" to "aa"
// comes to an end. An empty search text leaves the input as it is.
TEST(TextUtilTest, ReplaceAllDoesNotRescan) {
    struct Case {
        std::string text, from, to, out;
    };
    const std::vector<Case> cases = {
        {"aaa", "a", "aa", "aaaaaa"},
        {"abab", "ab", "b", "bb"},
        {"aaaa", "aa", "a", "aa"},
        {"x%1y%1", "%1", "", "xy"},
        {"none", "z", "q", "none"},
        {"keep", "", "q", "keep"},
        {"", "a", "b", ""},
    };
    for (const auto& c : cases) EXPECT_EQ(ReplaceAll(c.text, c.from, c.to), c.out) << c.text << " " << c.from;
}

TEST(TextUtilTest, EqualsIgnoreCase) {
    EXPECT_TRUE(EqualsIgnoreCase("ENG", "eng"));
    EXPECT_TRUE(EqualsIgnoreCase("", ""));
    EXPECT_FALSE(EqualsIgnoreCase("eng", "en"));
    EXPECT_FALSE(EqualsIgnoreCase("a[", "A{"));  // '[' and '{' differ by the case bit but are not letters
    // Only ASCII letters differ in case here; the two bytes of é are the same on both sides.
    EXPECT_TRUE(EqualsIgnoreCase("Caf\xC3\xA9", "CAF\xC3\xA9"));
}

TEST(TextUtilTest, IsHttpUrl) {
    const std::vector<std::pair<std::string, bool>> cases = {
        {"http://", false},
        {"https://", false},
        {"http://x", true},
        {"https://x", true},
        {" https://x", true},
        {"\thttp://a.b/c \t", true},
        {"  http://  ", false},
        {"ftp://x", false},
        {"httpx://x", false},
        {"", false},
        {"www.example.test", false},
    };
    for (const auto& [in, out] : cases) EXPECT_EQ(IsHttpUrl(in), out) << "[" << in << "]";
}

}  // namespace
}  // namespace orb
