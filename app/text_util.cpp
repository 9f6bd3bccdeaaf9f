/*
 * Converts, escapes and takes apart text without keeping any state. FromUtf8 and ToUtf8 share one
 * repair routine that works byte by byte, while ToAnsi and FromAnsiUserLocale convert in opposite
 * directions using the charset the platform reports. LogText escapes first and calls ToAnsi last.
 * Blank and letter tests are ASCII-only and ignore the locale, so Trim, and SplitTrim and
 * IsHttpUrl which build on it, act the same everywhere.
 */
#include "app/text_util.h"

#include <cinttypes>
#include <cstdio>

#include "platform/text.h"

namespace orb {

namespace {

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";  // U+FFFD

// Well-formed UTF-8 (RFC 3629): the bounds of the second byte depend on the lead byte, so that
// overlong forms, surrogates and values above U+10FFFF never decode.
std::string MakeWellFormedUtf8(std::string_view in) {
    std::string out;
    out.reserve(in.size());
    std::size_t i = 0;
    while (i < in.size()) {
        const auto lead = static_cast<unsigned char>(in[i]);
        if (lead < 0x80) {
            out.push_back(static_cast<char>(lead));
            ++i;
            continue;
        }
        std::size_t need = 0;
        // Allowed range of the second byte, narrowed below for four lead bytes; later bytes always
        // use 80..BF.
        unsigned char lo = 0x80, hi = 0xBF;
        if (lead >= 0xC2 && lead <= 0xDF) {
            need = 1;
        } else if (lead >= 0xE0 && lead <= 0xEF) {
            need = 2;
            // E0 80..9F would be an overlong form of a value below U+0800.
            if (lead == 0xE0) lo = 0xA0;
            // ED A0..BF would encode the surrogates U+D800..U+DFFF.
            if (lead == 0xED) hi = 0x9F;
        } else if (lead >= 0xF0 && lead <= 0xF4) {
            need = 3;
            // F0 80..8F would be an overlong form of a value below U+10000.
            if (lead == 0xF0) lo = 0x90;
            // F4 90 and up would go beyond U+10FFFF.
            if (lead == 0xF4) hi = 0x8F;
        } else {
            out.append(kReplacement);  // C0, C1, F5..FF or a stray continuation byte
            ++i;
            continue;
        }
        std::size_t j = i + 1;
        std::size_t got = 0;
        while (got < need && j < in.size()) {
            const auto c = static_cast<unsigned char>(in[j]);
            const unsigned char min = got == 0 ? lo : 0x80;
            const unsigned char max = got == 0 ? hi : 0xBF;
            if (c < min || c > max) break;
            ++j;
            ++got;
        }
        // A short count means a byte out of range or the end of the text. For E2 82 41, the first
        // two bytes become one U+FFFD and the 41 is kept as "A".
        if (got == need)
            out.append(in.substr(i, j - i));
        else
            out.append(kReplacement);  // the maximal subpart i..j is one error
        // j is at least i + 1, so the loop always advances. The byte that broke the sequence was
        // not consumed and is examined next as a possible lead byte.
        i = j;
    }
    return out;
}

char LowerAscii(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

bool StartsWith(std::string_view text, std::string_view prefix) {
    return text.size() >= prefix.size() && text.substr(0, prefix.size()) == prefix;
}

}  // namespace

std::string ToAnsi(std::string_view text) {
    if (text.empty()) return {};
    const std::string charset = platform::AnsiCharset();
    return platform::ConvertCharset(text, "UTF-8", charset.c_str());
}

std::string FromAnsiUserLocale(std::string_view text) {
    if (text.empty()) return {};
    const std::string charset = platform::AnsiCharset();
    return platform::ConvertCharset(text, charset.c_str(), "UTF-8");
}

std::string FromUtf8(std::string_view text) { return MakeWellFormedUtf8(text); }

std::string ToUtf8(std::string_view text) { return MakeWellFormedUtf8(text); }

std::string LogText(std::string_view text) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        const auto c = static_cast<unsigned char>(text[i]);
        if (c == '\n') out += "\\n";
        else if (c == '\r') out += "\\r";
        else if (c == '\t') out += "\\t";
        else if (c < 0x20 || c == 0x7F) out += std::string("\\x") + kHex[c >> 4] + kHex[c & 0xF];
        else if (c == 0xC2 && i + 1 < text.size() && static_cast<unsigned char>(text[i + 1]) >= 0x80 &&
                 static_cast<unsigned char>(text[i + 1]) <= 0x9F) {
            const auto code = static_cast<unsigned char>(text[++i]);
            out += std::string("\\u00") + kHex[code >> 4] + kHex[code & 0xF];
        } else out += static_cast<char>(c);
    }
    // Conversion comes last because the C1 test above reads UTF-8 byte pairs, which another
    // charset would not have.
    return ToAnsi(out);
}

std::string ToDecimal(std::int64_t value) {
    // The longest value, -9223372036854775808, takes 20 characters plus the terminator.
    char buf[32];
    std::snprintf(buf, sizeof buf, "%" PRId64, value);
    return buf;
}

std::string ToDecimal(int value) { return ToDecimal(static_cast<std::int64_t>(value)); }

std::string ToHex(unsigned value) {
    char buf[16];
    std::snprintf(buf, sizeof buf, "%X", value);
    return buf;
}

bool IsBlank(char c) { return c == ' ' || c == '\t'; }

std::string Trim(std::string_view text) {
    // The kept text is the half-open range b..e; for an all-blank text the two meet and the result
    // is empty.
    std::size_t b = 0, e = text.size();
    while (b < e && IsBlank(text[b])) ++b;
    while (e > b && IsBlank(text[e - 1])) --e;
    return std::string(text.substr(b, e - b));
}

std::vector<std::string> SplitTrim(std::string_view text, char separator) {
    std::vector<std::string> pieces;
    std::size_t pos = 0;
    while (pos < text.size()) {
        if (text[pos] == separator) {
            ++pos;
            continue;
        }
        std::size_t end = text.find(separator, pos);
        if (end == std::string_view::npos) end = text.size();
        std::string piece = Trim(text.substr(pos, end - pos));
        if (!piece.empty()) pieces.push_back(std::move(piece));
        // Stops on the separator, not after it; the branch at the top of the loop skips it. " a,
        // ,b,," split at "," gives "a" and "b".
        pos = end;
    }
    return pieces;
}

std::string ReplaceAll(std::string_view text, std::string_view from, std::string_view to) {
    // An empty from would be found at every position without moving pos, so the loop would never
    // end.
    if (from.empty()) return std::string(text);
    std::string out;
    out.reserve(text.size());
    std::size_t pos = 0;
    for (;;) {
        const std::size_t hit = text.find(from, pos);
        if (hit == std::string_view::npos) break;
        out.append(text.substr(pos, hit - pos));
        out.append(to);
        // Continues behind the match in the source text, so replacing "aa" by "a" in "aaaa" gives
        // "aa", not "a".
        pos = hit + from.size();
    }
    out.append(text.substr(pos));
    return out;
}

bool EqualsIgnoreCase(std::string_view a, std::string_view b) {
    // Lower-casing ASCII letters never changes the length, so different sizes settle it, and the
    // loop can index both texts.
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i)
        if (LowerAscii(a[i]) != LowerAscii(b[i])) return false;
    return true;
}

bool IsHttpUrl(std::string_view text) {
    const std::string t = Trim(text);
    if (StartsWith(t, "http://")) return t.size() > 7;
    if (StartsWith(t, "https://")) return t.size() > 8;
    return false;
}

std::string EncodeQueryValue(std::string_view text, std::string_view escape_prefix) {
    static const char kHex[] = "0123456789ABCDEF";
    std::string out;
    for (char ch : text) {
        // The unsigned value is needed for the table index: a negative char shifted right would
        // index before the table. UTF-8 letters are escaped byte by byte, "é" becoming %C3%A9.
        const auto c = static_cast<unsigned char>(ch);
        const bool plain = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
                           c == '.' || c == '_' || c == '~' || c == '{' || c == '}';
        if (plain) {
            out += ch;
        } else {
            // A blank becomes "%20", or "%2520" with the prefix "%25", which one decoding turns
            // back into "%20". A "%" in the value is escaped too, so text that is already encoded
            // gets encoded again.
            out += escape_prefix;
            out += kHex[c >> 4];
            out += kHex[c & 0x0F];
        }
    }
    return out;
}

}  // namespace orb
