/*
 * Runs a table of inputs through LayoutMessageBox and compares content height, button tops and
 * window size with fixed numbers. The width stays 250 in each row, while the height follows the
 * lowest button and is nowhere under 250.
 */
#include "ui/message_box_layout.h"

#include <gtest/gtest.h>

namespace orb::ui {
namespace {

TEST(MessageBoxLayout, SizeRule) {
    struct Case {
        const char* name;
        MessageBoxInput in;
        int content, ok, cancel, height;
    };
    // For "three lines", content of 78 puts OK at 186 (78 + 108), Cancel 40 lower at 226 and the
    // bottom edge another 64 down at 290.
    const Case cases[] = {
        {"short text, both buttons", {true, 300, true, true}, 52, 180, 220, 284},
        {"short text, OK only", {true, 300, true, false}, 52, 180, 0, 250},
        {"just below two lines", {true, 403, true, true}, 52, 180, 220, 284},
        {"three lines", {true, 500, true, true}, 78, 186, 226, 290},
        {"long text", {true, 1000, true, true}, 130, 238, 278, 342},
        {"no buttons: only the close button", {true, 300, false, false}, 52, 0, 0, 250},
        {"long text without buttons", {true, 1000, false, false}, 130, 0, 0, 250},
        {"no text, both buttons", {false, 0, true, true}, 0, 180, 220, 284},
        {"cancel only after a long text", {true, 1000, false, true}, 130, 0, 222, 286},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto out = LayoutMessageBox(c.in);
        EXPECT_EQ(out.content_height, c.content);
        // The top of an absent button is not compared.
        if (c.in.has_ok) {
            EXPECT_EQ(out.ok_top, c.ok);
        }
        if (c.in.has_cancel) {
            EXPECT_EQ(out.cancel_top, c.cancel);
        }
        EXPECT_EQ(out.window_width, 250);
        EXPECT_EQ(out.window_height, c.height);
    }
}

}  // namespace
}  // namespace orb::ui
