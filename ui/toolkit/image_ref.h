// A picture reference of the skin: "btn_normal.png", or "file='x.png' corner='l,t,r,b'", or
// "res='136' restype='PNG'" for a picture among the executable's resources. Also "source" (a
// part of the picture) and "fade" (alpha 0..255).
#pragma once
#include <optional>
#include <string>
#include <string_view>

#include "ui/toolkit/types.h"

namespace orb::ui {

struct ImageRef {
    std::string file;       // entry of the skin archive; empty with a resource
    int res_id = 0;         // resource id when the picture is a resource
    std::string res_type;   // resource type ("PNG")
    Rect corner;            // 9-slice insets: left, top, right, bottom (0 = plain stretch)
    Rect source;            // part of the picture (empty = all of it)
    int fade = 255;
    bool Empty() const { return file.empty() && res_id == 0; }
    bool operator==(const ImageRef&) const = default;
};

// Parses a picture reference; nullopt for a malformed one. An empty text gives an empty image.
std::optional<ImageRef> ParseImageRef(std::string_view text);

// Parses "a,b,c,d" into a rectangle (left,top,right,bottom); nullopt unless four integers.
std::optional<Rect> ParseRect(std::string_view text);
// Parses a whole decimal integer (blanks around allowed); nullopt otherwise.
std::optional<int> ParseInt(std::string_view text);
// "true" or "false"; nullopt otherwise.
std::optional<bool> ParseBool(std::string_view text);
// "cx,cy" with both at least 0; nullopt otherwise.
std::optional<Size> ParseSize(std::string_view text);
// Parses "#RRGGBB" (opaque) or "#AARRGGBB"; nullopt otherwise.
std::optional<Argb> ParseColor(std::string_view text);

// Hands a parsed attribute value to apply; false (nothing applied) when it did not parse.
template <class T, class Apply>
bool ApplyParsed(const std::optional<T>& value, Apply apply) {
    if (!value) return false;
    apply(*value);
    return true;
}

}  // namespace orb::ui
