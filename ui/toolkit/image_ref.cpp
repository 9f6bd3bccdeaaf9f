/*
 * Turns skin attribute text into values, giving nullopt unless the whole text fits, so a caller
 * can tell a bad value from a zero. ParseImageRef cuts the text into pairs and passes numbers to
 * ParseInt and rectangles to ParseRect, whose parts go through ParseInt too, so blanks and
 * overflow are treated alike in both. No state is kept between calls.
 */
#include "ui/toolkit/image_ref.h"

#include <charconv>
#include <cstdlib>

namespace orb::ui {
// Strips spaces but not tabs. A leading minus is accepted and a plus is not; "12px" fails because
// parsing stops before the end, and a number too large for int fails through ec.
std::optional<int> ParseInt(std::string_view text) {
    while (!text.empty() && text.front() == ' ') text.remove_prefix(1);
    while (!text.empty() && text.back() == ' ') text.remove_suffix(1);
    int out = 0;
    if (text.empty()) return std::nullopt;
    auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), out);
    if (ec != std::errc() || ptr != text.data() + text.size()) return std::nullopt;
    return out;
}

std::optional<bool> ParseBool(std::string_view text) {
    if (text == "true") return true;
    if (text == "false") return false;
    return std::nullopt;
}

std::optional<Size> ParseSize(std::string_view text) {
    std::size_t comma = text.find(',');
    if (comma == std::string_view::npos) return std::nullopt;
    auto a = ParseInt(text.substr(0, comma));
    auto b = ParseInt(text.substr(comma + 1));
    if (!a || !b || *a < 0 || *b < 0) return std::nullopt;
    return Size{*a, *b};
}

namespace {

bool ParseIntInto(std::string_view text, int& out) {
    auto v = ParseInt(text);
    if (v) out = *v;
    return v.has_value();
}

}  // namespace

std::optional<Rect> ParseRect(std::string_view text) {
    int v[4];
    for (int i = 0; i < 4; ++i) {
        std::size_t comma = text.find(',');
        // The first three parts need a comma after them and the fourth must have none: "1,2,3"
        // fails at i = 2, "1,2,3,4,5" at i = 3.
        if ((i < 3) != (comma != std::string_view::npos)) return std::nullopt;
        if (!ParseIntInto(text.substr(0, comma), v[i])) return std::nullopt;
        text = i < 3 ? text.substr(comma + 1) : std::string_view();
    }
    return Rect{v[0], v[1], v[2], v[3]};
}

std::optional<Argb> ParseColor(std::string_view text) {
    if (text.empty() || text.front() != '#') return std::nullopt;
    text.remove_prefix(1);
    if (text.size() != 6 && text.size() != 8) return std::nullopt;
    Argb value = 0;
    auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), value, 16);
    if (ec != std::errc() || ptr != text.data() + text.size()) return std::nullopt;
    // Six digits carry no alpha, so it is set to full: "#102030" gives 0xFF102030.
    if (text.size() == 6) value |= 0xFF000000u;
    return value;
}

std::optional<ImageRef> ParseImageRef(std::string_view text) {
    ImageRef image;
    while (!text.empty() && text.front() == ' ') text.remove_prefix(1);
    if (text.empty()) return image;
    if (text.find('=') == std::string_view::npos) {
        image.file = std::string(text);
        return image;
    }
    // key='value' pairs separated by blanks.
    while (true) {
        while (!text.empty() && text.front() == ' ') text.remove_prefix(1);
        if (text.empty()) break;
        std::size_t eq = text.find('=');
        if (eq == std::string_view::npos || eq + 1 >= text.size() || text[eq + 1] != '\'') return std::nullopt;
        // The key is not trimmed at its end, so a blank before '=' makes it an unknown key.
        std::string_view key = text.substr(0, eq);
        // In file='a.png' eq is 4, the search starts at 6 and close is 11, so the value has 11 - 4
        // - 2 = 5 characters. A value cannot contain a quote.
        std::size_t close = text.find('\'', eq + 2);
        if (close == std::string_view::npos) return std::nullopt;
        std::string_view value = text.substr(eq + 2, close - eq - 2);
        text.remove_prefix(close + 1);
        if (key == "file") {
            image.file = std::string(value);
        } else if (key == "res") {
            if (!ParseIntInto(value, image.res_id) || image.res_id <= 0) return std::nullopt;
        } else if (key == "restype") {
            image.res_type = std::string(value);
        } else if (key == "corner") {
            auto r = ParseRect(value);
            if (!r) return std::nullopt;
            image.corner = *r;
        } else if (key == "source") {
            auto r = ParseRect(value);
            if (!r) return std::nullopt;
            image.source = *r;
        } else if (key == "fade") {
            if (!ParseIntInto(value, image.fade) || image.fade < 0 || image.fade > 255) return std::nullopt;
        }
        // Other keys (dest, mask, ...) are not drawn by this toolkit and are ignored.
    }
    // Pairs that name no picture, such as fade='128' alone, are malformed, unlike blank text,
    // which returned an empty image above.
    if (image.file.empty() && image.res_id == 0) return std::nullopt;
    if (image.res_id != 0 && image.res_type.empty()) image.res_type = "PNG";
    return image;
}

}  // namespace orb::ui
