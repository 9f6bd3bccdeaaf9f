// Text measurement and the fonts of a skin. Measures with Pango on a pangocairo font map of its
// own (no display needed), at absolute pixel sizes with hinting off, so the headless and the GTK
// backend get the same numbers, and drawing uses the same layouts.
#pragma once
#include <string>
#include <string_view>

#include "ui/toolkit/types.h"

namespace orb::ui {

struct FontStyle {
    std::string family = "Segoe UI";
    int size = 12;  // pixels
    bool bold = false;
    bool underline = false;
    bool italic = false;
    // The language of the text (a BCP 47 tag, "zh-CN"; empty: not known): picks the regional
    // forms of a script that several languages share (Han in Chinese, Japanese and Korean).
    std::string language;
    bool operator==(const FontStyle&) const = default;
};

// Families tried for a skin family, in order: the skin's own, then the fonts that come with the
// setup (DejaVu Sans, then the Noto families of every script of the language table), so that
// every machine measures the same.
// A language tag puts the fonts of its own region first.
std::string FontFamilyList(std::string_view skin_family, std::string_view language = "");

// Width and height in pixels of text laid out as one line (newlines included as they are);
// an empty text measures {0, 0}.
Size MeasureText(std::string_view text, const FontStyle& font);

// Characters of text that no font of the family list can draw (shown as boxes).
int UnknownGlyphs(std::string_view text, const FontStyle& font);

}  // namespace orb::ui
