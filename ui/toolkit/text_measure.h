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
    bool operator==(const FontStyle&) const = default;
};

// Families tried for a skin family, in order: the skin's own, then the fonts that come with the
// setup (DejaVu Sans, then the Noto families of every script of the language table), so that
// every machine measures the same.
std::string FontFamilyList(std::string_view skin_family);

// Width and height in pixels of text laid out as one line (newlines included as they are);
// an empty text measures {0, 0}.
Size MeasureText(std::string_view text, const FontStyle& font);

// Characters of text that no font of the family list can draw (shown as boxes).
int UnknownGlyphs(std::string_view text, const FontStyle& font);

}  // namespace orb::ui
