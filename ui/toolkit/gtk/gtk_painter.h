// Draws a control tree with cairo: background colours and pictures (9-slice), state pictures,
// check boxes, progress bars, texts through the toolkit's Pango layouts, the focus ring, and
// the skin's drop shadow.
#pragma once
#include <cairo.h>

#include "ui/toolkit/paint_manager.h"

namespace orb::ui {

// cr's origin is the client area's top-left; scale is the device scale (1 or 2).
void PaintControls(cairo_t* cr, const CPaintManagerUI& pm, int scale);

// Draws the shadow around a client area of size client whose top-left is at (margin, margin).
void PaintShadow(cairo_t* cr, const ShadowStyle& shadow, Size client, int margin);

}  // namespace orb::ui
