/*
 * Fills the box's skin and turns its button clicks into result codes. InitWindow measures the
 * text, has LayoutMessageBox compute the positions and applies them; OnClick later closes the box
 * with the code that ShowModal's caller receives.
 */
#include "ui/message_box_wnd.h"

#include "ui/message_box_layout.h"
#include "ui/toolkit/controls.h"

namespace orb::ui {

CMessageBoxWnd::CMessageBoxWnd(std::string title, int kind, std::string text, std::string ok, std::string cancel)
    : title_(std::move(title)), kind_(kind), text_(std::move(text)), ok_(std::move(ok)), cancel_(std::move(cancel)) {}

void CMessageBoxWnd::InitWindow() {
    CControlUI* lbl_title = m_pm.FindControl("lbl_title");
    CControlUI* lab_icon = m_pm.FindControl("lab_icon");
    CControlUI* edit_content = m_pm.FindControl("edit_content");
    CControlUI* btn_ok = m_pm.FindControl("btn_ok");
    CControlUI* btn_cancel = m_pm.FindControl("btn_cancel");

    if (lbl_title && !title_.empty()) lbl_title->SetText(title_);
    if (CControlUI* close = m_pm.FindControl("btn_close"); close && !close_text_.empty()) close->SetToolTip(close_text_);
    if (lab_icon) lab_icon->SetBkImage(kind_ == 0 ? "success.png" : "warn.png");

    MessageBoxInput in;
    // Set from the text alone: without edit_content the width stays 0 and the layout still
    // reserves the two-line minimum.
    in.has_text = !text_.empty();
    if (in.has_text && edit_content) {
        edit_content->SetText(text_);
        in.text_width = m_pm.MeasureText(text_, edit_content->GetFont()).cx;
    }
    // True only with both a caption and a control, so the blocks below use the button pointers
    // without testing them again.
    in.has_ok = !ok_.empty() && btn_ok;
    in.has_cancel = !cancel_.empty() && btn_cancel;
    const MessageBoxLayout out = LayoutMessageBox(in);

    // With no text content_height is 0, so the control is left alone rather than collapsed.
    if (in.has_text && edit_content) edit_content->SetFixedHeight(out.content_height);
    if (in.has_ok) {
        // The layout decides only the vertical place; x stays as the skin set it.
        btn_ok->SetFixedXY({btn_ok->GetFixedXY().x, out.ok_top});
        btn_ok->SetText(ok_);
        btn_ok->Show();
    }
    if (in.has_cancel) {
        btn_cancel->SetFixedXY({btn_cancel->GetFixedXY().x, out.cancel_top});
        btn_cancel->SetText(cancel_);
        btn_cancel->Show();
    }
    ResizeClient(out.window_width, out.window_height);
    // Return answers with the first button; Escape closes.
    m_pm.SetFocus(in.has_ok ? btn_ok : in.has_cancel ? btn_cancel : nullptr);
}

void CMessageBoxWnd::OnClick(TNotifyUI& msg) {
    if (!msg.pSender) return;
    // Clicks from controls of other names leave the box open.
    const std::string& name = msg.pSender->GetName();
    if (name == "btn_ok") Close(1);
    else if (name == "btn_cancel") Close(2);
    else if (name == "btn_close") Close(8);
}

}  // namespace orb::ui
