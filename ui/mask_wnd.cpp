/*
 * Passes the mask's moves and its minimise click on to the main window.
 */
#include "ui/mask_wnd.h"

#include "ui/toolkit/control.h"
#include "ui/window_messages.h"

namespace orb::ui {

void CMaskWnd::InitWindow() {
    btn_minimal_ = m_pm.FindControl("btn_minimal");
    btn_close_ = m_pm.FindControl("btn_close");
}

void CMaskWnd::OnClick(TNotifyUI& msg) {
    if (msg.pSender && msg.pSender == btn_minimal_) main_.SendMessage(WMU_HIDE_TO_TRAY);
}

void CMaskWnd::OnMove(Point /*top_left*/) {
    const Rect mine = GetWindowRect();
    const Rect main = main_.GetWindowRect();
    // OrbWnd::OnMove moves the mask in turn; the position test on both sides stops the exchange
    // once they coincide.
    if (mine.left != main.left || mine.top != main.top) main_.MoveWindow(mine.left, mine.top);
}

}  // namespace orb::ui
