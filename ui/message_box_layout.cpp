/*
 * Stacks text, OK and Cancel downwards, with bottom carrying the lower edge of the last piece
 * placed.
 */
#include "ui/message_box_layout.h"

#include <algorithm>

namespace orb::ui {

MessageBoxLayout LayoutMessageBox(const MessageBoxInput& in) {
    MessageBoxLayout out;
    int bottom = 0;
    if (in.has_text) {
        // A width of 450 gives 450 / 202 + 1 = 3 lines, 78 pixels high; OK then lands at 186,
        // Cancel at 226 and the window is 290 high.
        const int lines = std::max(in.text_width / kMessageContentWidth + 1, 2);
        out.content_height = lines * 26;
        bottom = kMessageContentTop + out.content_height;
    }
    if (in.has_ok) {
        out.ok_top = std::max(180, bottom + 24);
        bottom = out.ok_top + kMessageButtonHeight;
    }
    if (in.has_cancel) {
        out.cancel_top = std::max(220, bottom + 8);
        bottom = out.cancel_top + kMessageButtonHeight;
    }
    out.window_height = std::max(250, bottom + 32);
    return out;
}

}  // namespace orb::ui
