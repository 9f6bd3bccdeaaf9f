// The message box's size rule: the text's measured single-line width decides how many 26-pixel
// lines the content gets, and the buttons follow below it; the box never gets smaller than its
// skin (250 × 250). A pure function, so the rule is tested without a window.
#pragma once

namespace orb::ui {

struct MessageBoxInput {
    bool has_text = false;
    int text_width = 0;  // the whole text measured as one line in the content's font
    bool has_ok = false;
    bool has_cancel = false;
};

struct MessageBoxLayout {
    int content_height = 0;  // 0 when there is no text (the control keeps its skin height)
    int ok_top = 0;          // meaningful only with an OK button
    int cancel_top = 0;      // meaningful only with a Cancel button
    int window_width = 250;
    int window_height = 250;
};

inline constexpr int kMessageContentTop = 84;
inline constexpr int kMessageContentWidth = 202;
inline constexpr int kMessageButtonHeight = 32;

MessageBoxLayout LayoutMessageBox(const MessageBoxInput& in);

}  // namespace orb::ui
