#include "platform/text.h"

#include <cerrno>
#include <cstdint>
#include <iconv.h>
#include <langinfo.h>
#include <strings.h>

namespace orb::platform {
namespace {

// One step of a strict UTF-8 decoder: the code point at text[pos] and the number of bytes it
// takes. Overlong forms, surrogates, values above U+10FFFF and truncated sequences are invalid:
// then `valid` is false and the step covers one byte.
struct Step {
    char32_t code = 0;
    std::size_t bytes = 1;
    bool valid = false;
};

Step DecodeAt(std::string_view text, std::size_t pos) {
    const auto b0 = static_cast<unsigned char>(text[pos]);
    if (b0 < 0x80) return {b0, 1, true};
    std::size_t need = 0;
    char32_t code = 0;
    char32_t min = 0;
    if (b0 >= 0xC2 && b0 <= 0xDF) {
        need = 1, code = b0 & 0x1F, min = 0x80;
    } else if (b0 >= 0xE0 && b0 <= 0xEF) {
        need = 2, code = b0 & 0x0F, min = 0x800;
    } else if (b0 >= 0xF0 && b0 <= 0xF4) {
        need = 3, code = b0 & 0x07, min = 0x10000;
    } else {
        return {};
    }
    if (pos + need >= text.size()) return {};
    for (std::size_t i = 1; i <= need; ++i) {
        const auto b = static_cast<unsigned char>(text[pos + i]);
        if ((b & 0xC0) != 0x80) return {};
        code = (code << 6) | (b & 0x3F);
    }
    if (code < min || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF)) return {};
    return {code, need + 1, true};
}

std::size_t UnitsOf(const Step& s) { return s.valid && s.code > 0xFFFF ? 2 : 1; }

// Yields the UTF-16 code units of UTF-8 text one at a time. A byte that is not part of a valid
// sequence becomes the lone low surrogate 0xDC00 + byte, which no valid text can produce, so
// different byte strings never give the same unit sequence.
class Utf16Units {
public:
    explicit Utf16Units(std::string_view text) : text_(text) {}
    bool Next(std::uint16_t& unit) {
        if (pending_) {
            unit = pending_;
            pending_ = 0;
            return true;
        }
        if (pos_ >= text_.size()) return false;
        const Step s = DecodeAt(text_, pos_);
        pos_ += s.bytes;
        if (!s.valid) {
            unit = static_cast<std::uint16_t>(0xDC00 + static_cast<unsigned char>(text_[pos_ - 1]));
        } else if (s.code > 0xFFFF) {
            const char32_t v = s.code - 0x10000;
            unit = static_cast<std::uint16_t>(0xD800 + (v >> 10));
            pending_ = static_cast<std::uint16_t>(0xDC00 + (v & 0x3FF));
        } else {
            unit = static_cast<std::uint16_t>(s.code);
        }
        return true;
    }

private:
    std::string_view text_;
    std::size_t pos_ = 0;
    std::uint16_t pending_ = 0;
};

bool IsUtf8Name(const char* name) {
    return name && (strcasecmp(name, "UTF-8") == 0 || strcasecmp(name, "UTF8") == 0);
}

// Runs iconv over the whole input. On a sequence the converter rejects, `on_bad` is appended to
// the output and `skip` input bytes are passed over. False when iconv fails otherwise.
bool RunIconv(iconv_t cd, std::string_view in, std::string& out, std::string_view on_bad, std::size_t skip) {
    char* inp = const_cast<char*>(in.data());
    std::size_t inleft = in.size();
    char buffer[4096];
    for (;;) {
        char* outp = buffer;
        std::size_t outleft = sizeof buffer;
        const bool flush = inleft == 0;
        const std::size_t r = flush ? iconv(cd, nullptr, nullptr, &outp, &outleft)
                                    : iconv(cd, &inp, &inleft, &outp, &outleft);
        out.append(buffer, static_cast<std::size_t>(outp - buffer));
        if (r != static_cast<std::size_t>(-1)) {
            if (flush) return true;
            continue;
        }
        if (errno == E2BIG) continue;
        if (errno == EILSEQ || errno == EINVAL) {
            // EINVAL: the input ends inside a sequence; the rest is one bad character.
            const std::size_t n = errno == EINVAL ? inleft : (skip < inleft ? skip : inleft);
            out.append(on_bad);
            inp += n;
            inleft -= n;
            continue;
        }
        return false;
    }
}

}  // namespace

std::size_t Utf16Length(std::string_view utf8) {
    std::size_t units = 0;
    for (std::size_t pos = 0; pos < utf8.size();) {
        const Step s = DecodeAt(utf8, pos);
        units += UnitsOf(s);
        pos += s.bytes;
    }
    return units;
}

std::string Utf16Truncate(std::string_view utf8, std::size_t max_units) {
    std::size_t units = 0;
    std::size_t pos = 0;
    while (pos < utf8.size()) {
        const Step s = DecodeAt(utf8, pos);
        if (units + UnitsOf(s) > max_units) break;
        units += UnitsOf(s);
        pos += s.bytes;
    }
    return std::string(utf8.substr(0, pos));
}

bool Utf16Less(std::string_view a, std::string_view b) {
    Utf16Units ua(a), ub(b);
    for (;;) {
        std::uint16_t x = 0, y = 0;
        const bool hx = ua.Next(x);
        const bool hy = ub.Next(y);
        if (!hx || !hy) return !hx && hy;
        if (x != y) return x < y;
    }
}

bool IsValidUtf8(std::string_view text) {
    for (std::size_t pos = 0; pos < text.size();) {
        const Step s = DecodeAt(text, pos);
        if (!s.valid) return false;
        pos += s.bytes;
    }
    return true;
}

std::string LocaleCharset() {
    const char* cs = nl_langinfo(CODESET);
    return cs ? std::string(cs) : std::string();
}

std::string AnsiCharset() {
    const std::string charset = LocaleCharset();
    for (const char* ascii : {"ANSI_X3.4-1968", "ANSI_X3.4-1986", "ASCII", "US-ASCII", "646", "ISO646-US"})
        if (strcasecmp(charset.c_str(), ascii) == 0) return "UTF-8";
    if (charset.empty() || IsUtf8Name(charset.c_str())) return "UTF-8";
    iconv_t probe = iconv_open("UTF-8", charset.c_str());
    if (probe == reinterpret_cast<iconv_t>(-1)) return "UTF-8";
    iconv_close(probe);
    return charset;
}

std::string ConvertCharset(std::string_view text, const char* from, const char* to) {
    if (IsUtf8Name(from) && IsUtf8Name(to)) return std::string(text);
    if (!from || !to) return {};

    // Two passes through UTF-32: a byte the source charset rejects is skipped on the way in, and a
    // character the target charset lacks (always 4 bytes in UTF-32) is skipped on the way out.
    static constexpr const char* kWide = "UTF-32LE";
    std::string wide;
    iconv_t in = iconv_open(kWide, from);
    if (in == reinterpret_cast<iconv_t>(-1)) return {};
    static constexpr char kWideQuestion[] = {'?', 0, 0, 0};
    const bool ok_in = RunIconv(in, text, wide, std::string_view(kWideQuestion, 4), 1);
    iconv_close(in);
    if (!ok_in) return {};

    iconv_t out = iconv_open(to, kWide);
    if (out == reinterpret_cast<iconv_t>(-1)) return {};
    // The replacement character as the target charset writes it in the middle of a text (the
    // difference between "??" and "?" leaves out any byte-order mark the charset starts with).
    static constexpr char kWideTwo[] = {'?', 0, 0, 0, '?', 0, 0, 0};
    std::string one, two;
    const bool ok_q = RunIconv(out, std::string_view(kWideQuestion, 4), one, "?", 4);
    iconv(out, nullptr, nullptr, nullptr, nullptr);
    const bool ok_q2 = ok_q && RunIconv(out, std::string_view(kWideTwo, 8), two, "?", 4);
    iconv(out, nullptr, nullptr, nullptr, nullptr);
    std::string question = "?";
    if (ok_q2 && two.size() > one.size() && two.compare(0, one.size(), one) == 0) question = two.substr(one.size());
    std::string result;
    const bool ok_out = RunIconv(out, wide, result, question, 4);
    iconv_close(out);
    if (!ok_out) return {};
    return result;
}

std::string ValidUtf8(const std::string& text) {
    const std::string_view in(text.c_str());  // up to the first NUL
    std::string out;
    out.reserve(in.size());
    for (std::size_t pos = 0; pos < in.size();) {
        const Step s = DecodeAt(in, pos);
        if (s.valid)
            out.append(in, pos, s.bytes);
        else
            out.append("\xEF\xBF\xBD");  // U+FFFD for each invalid byte
        pos += s.bytes;
    }
    return out;
}

std::vector<std::string> SplitLines(std::string_view text) {
    std::vector<std::string> lines;
    std::size_t pos = 0;
    while (pos < text.size()) {
        std::size_t end = text.find('\n', pos);
        if (end == std::string_view::npos) end = text.size();
        lines.emplace_back(text.substr(pos, end - pos));
        pos = end + 1;
    }
    return lines;
}

}  // namespace orb::platform
