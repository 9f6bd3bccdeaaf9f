// Text helpers: charset conversion, number formatting, splitting and trimming, and a few tests on
// text. All return new strings; an empty input gives an empty output. Text is UTF-8 throughout.
#pragma once
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace orb {

// UTF-8 text to the "ANSI" charset (platform::AnsiCharset: the locale's charset, UTF-8 when that
// is ASCII or unknown), which log arguments and socket requests are written in. Identity on
// UTF-8 and ASCII locales; characters a real other charset cannot hold become '?'.
std::string ToAnsi(std::string_view text);
// Text from outside (a page, the service) for a log argument: ToAnsi of it with every control
// character written out - \n, \r, \t, \xHH for the other C0 codes and DEL, \u00HH for the C1
// codes U+0080..U+009F - so that it can neither start a log line of its own nor drive a terminal.
std::string LogText(std::string_view text);
// Text in the same charset (the command line) to UTF-8. Identity on UTF-8 and ASCII locales.
std::string FromAnsiUserLocale(std::string_view text);
// UTF-8 from outside (network answers, XML files) checked and made well-formed: every ill-formed
// sequence (stray continuation byte, overlong form, surrogate, value above U+10FFFF, truncated
// sequence) is replaced by U+FFFD, one per maximal ill-formed subpart.
std::string FromUtf8(std::string_view text);
// UTF-8 for request bodies and reports, made well-formed the same way as FromUtf8.
std::string ToUtf8(std::string_view text);

std::string ToDecimal(std::int64_t value);
std::string ToDecimal(int value);
// Capital hexadecimal digits without a prefix ("%X"); a negative int gives its 32-bit pattern.
std::string ToHex(unsigned value);

// Blanks are spaces and horizontal tabs.
bool IsBlank(char c);
// Leading and trailing blanks removed; an all-blank text becomes empty.
std::string Trim(std::string_view text);
// Splits at each separator and trims every piece. Pieces that are empty after trimming are left
// out, so consecutive separators (or a separator at either end) add nothing.
std::vector<std::string> SplitTrim(std::string_view text, char separator);
// Every occurrence of from, left to right, replaced by to; replaced text is not scanned again.
// An empty from leaves the text unchanged.
std::string ReplaceAll(std::string_view text, std::string_view from, std::string_view to);
// Equal after lower-casing both (ASCII letters; other characters compare as they are).
bool EqualsIgnoreCase(std::string_view a, std::string_view b);
// The trimmed text starts with "http://" and has more after it, or with "https://" and has more
// after it. The scheme is matched as written (lower case).
bool IsHttpUrl(std::string_view text);
// A value as it goes into a URL query: letters, digits, "-._~" and the braces of a client sign
// stay as they are, every other byte becomes escape_prefix + two upper-case hex digits, so no
// value can end the request line or add a parameter. A client that decodes its address once
// before sending is given "%25" as the prefix.
std::string EncodeQueryValue(std::string_view text, std::string_view escape_prefix = "%");

}  // namespace orb
