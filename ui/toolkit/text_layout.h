// Pango layouts in the toolkit's own context (text_measure.h), for the backends that draw text:
// what they draw is what MeasureText measured.
#pragma once
#include <pango/pango.h>

#include <string_view>

#include "ui/toolkit/text_measure.h"

namespace orb::ui {

// The reading order a layout is made for.
enum class TextDirection {
    Natural,           // each paragraph takes the direction of its first strong letter
    RightToLeft,       // a right-to-left window's text: every paragraph reads right to left
    NaturalInRightToLeft,  // what a user typed in a right-to-left window: its own direction
};

// A new layout (caller unrefs) holding text in font, no width limit. Alignment is absolute
// (PANGO_ALIGN_LEFT is the left edge) for RightToLeft and Natural paragraphs.
PangoLayout* NewTextLayout(std::string_view text, const FontStyle& font, TextDirection direction = TextDirection::Natural);

}  // namespace orb::ui
