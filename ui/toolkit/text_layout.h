// Pango layouts in the toolkit's own context (text_measure.h), for the backends that draw text:
// what they draw is what MeasureText measured.
#pragma once
#include <pango/pango.h>

#include <string_view>

#include "ui/toolkit/text_measure.h"

namespace orb::ui {

// A new layout (caller unrefs) holding text in font, no width limit.
PangoLayout* NewTextLayout(std::string_view text, const FontStyle& font);

}  // namespace orb::ui
