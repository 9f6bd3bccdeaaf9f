// UTF-8 text with UTF-16 counting, and conversion to and from the locale's charset.
#pragma once
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace orb::platform {

// Number of UTF-16 code units the UTF-8 text would take (invalid bytes count as one unit each).
std::size_t Utf16Length(std::string_view utf8);
// The longest prefix of the text that fits in max_units UTF-16 code units; never cuts a character.
std::string Utf16Truncate(std::string_view utf8, std::size_t max_units);
// Orders two UTF-8 texts by their UTF-16 code units (ascending).
bool Utf16Less(std::string_view a, std::string_view b);
// True when the bytes are well-formed UTF-8.
bool IsValidUtf8(std::string_view text);
// The text with every byte that is not part of a valid sequence replaced by U+FFFD; it ends at
// the first NUL byte.
std::string ValidUtf8(const std::string& text);

// The lines of a text, split at each LF (the LF is not kept; a last line without LF counts).
std::vector<std::string> SplitLines(std::string_view text);

// The charset of the current locale (nl_langinfo(CODESET)), for example "UTF-8"; the program
// must have called setlocale(LC_ALL, "") for the environment's locale to count.
std::string LocaleCharset();
// The charset that stands for the "ANSI code page": the locale's charset, but UTF-8 when that
// is plain ASCII or unknown to iconv. The C/POSIX locale, and a LANG naming a locale that is not
// installed (what pkexec and service managers give a root process), have an ASCII charset in
// which every other character would be lost; the program's text is UTF-8 in any case.
std::string AnsiCharset();
// Converts between charsets with iconv; characters that cannot be converted become '?'.
// Input bytes invalid in the source charset become '?' too. Identity when both names denote
// UTF-8; empty when iconv does not know a charset.
std::string ConvertCharset(std::string_view text, const char* from, const char* to);

}  // namespace orb::platform
