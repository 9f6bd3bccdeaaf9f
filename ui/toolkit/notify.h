// The notification record a control raises and a window's notification hook receives.
#pragma once
#include <string>

#include "ui/toolkit/types.h"

namespace orb::ui {

class CControlUI;

// Types raised by the toolkit.
inline constexpr const char* kNotifyClick = "click";              // button, check box, link
inline constexpr const char* kNotifyItemSelect = "itemselect";    // combo; wParam new index, lParam old index
inline constexpr const char* kNotifyTextChanged = "textchanged";  // edit, rich edit
inline constexpr const char* kNotifyTimer = "timer";              // wParam = timer id
inline constexpr const char* kNotifySelectChanged = "selectchanged";  // check box, after its click

struct TNotifyUI {
    std::string sType;
    CControlUI* pSender = nullptr;
    WParam wParam = 0;
    LParam lParam = 0;
    Point ptMouse;  // client point of the mouse action that raised it ({0,0} otherwise)
};

}  // namespace orb::ui
