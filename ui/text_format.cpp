/*
 * Turns a language text with printf-style placeholders into the finished string in one
 * left-to-right pass. FormatLangText parses each conversion itself and takes the next argument by
 * its stored type, and Pad then widens the value.
 */
#include "ui/text_format.h"

#include <string>

namespace orb::ui {
namespace {

// Zeros go between a minus sign and the digits: "-5" at width 4 becomes "-005". Longer text is
// never cut.
std::string Pad(std::string text, std::size_t width, bool zero) {
    if (text.size() >= width) return text;
    const std::size_t n = width - text.size();
    if (zero && !text.empty() && text[0] == '-') return "-" + std::string(n, '0') + text.substr(1);
    return std::string(n, zero ? '0' : ' ') + text;
}

}  // namespace

std::string FormatLangText(const std::string& format, const std::vector<FormatArg>& args) {
    std::string out;
    std::size_t next = 0;
    for (std::size_t i = 0; i < format.size(); ++i) {
        const char c = format[i];
        if (c != '%') {
            out += c;
            continue;
        }
        std::size_t j = i + 1;
        if (j < format.size() && format[j] == '%') {
            out += '%';
            i = j;
            continue;
        }
        bool zero = false;
        if (j < format.size() && format[j] == '0') {
            zero = true;
            ++j;
        }
        std::size_t width = 0;
        // Stops once width reaches 100, which bounds the padding: in "%1234d" it stops at 123,
        // meets '4' and leaves the placeholder as written.
        while (j < format.size() && format[j] >= '0' && format[j] <= '9' && width < 100) {
            width = width * 10 + static_cast<std::size_t>(format[j] - '0');
            ++j;
        }
        if (j >= format.size() || (format[j] != 's' && format[j] != 'd')) {
            // Only the '%' is copied; i stays put, so the loop copies the rest as plain
            // characters.
            out += c;  // not one of ours: kept as written
            continue;
        }
        std::string value;
        if (next < args.size()) {
            const FormatArg& a = args[next];
            if (const auto* n = std::get_if<long long>(&a)) value = std::to_string(*n);
            else value = std::get<std::string>(a);
        }
        ++next;
        out += Pad(std::move(value), width, zero && format[j] == 'd');
        i = j;
    }
    return out;
}

}  // namespace orb::ui
