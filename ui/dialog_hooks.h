// Behaviour every dialog of the main window shares: a press on lay_main drags the window,
// Escape is the dialog's way out (a click on its EscapeButton), and dialogs are created with the
// owner's backend and style 0x80B.
#pragma once
#include <string>

#include "ui/toolkit/window.h"

namespace orb::ui {

inline constexpr std::uint32_t kDialogStyle = 0x80B;

class DialogBase : public WindowImplBase {
  public:
    HitTest OnNcHitTest(Point client_point) override;
    bool ResponseDefaultKeyEvent(Key key) override;
    // The control Escape clicks: the close button, unless the dialog names another.
    virtual std::string EscapeButton() const { return "btn_close"; }

    // Creates the native window owned by owner at (x, y), the skin giving the size.
    WindowId CreateOwned(WindowImplBase& owner, const std::string& title, int x = 0, int y = 0);
};

}  // namespace orb::ui
