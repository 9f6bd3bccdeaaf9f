/*
 * Hooks the toolkit calls on a dialog for mouse hits and keys, plus the creation step that hands
 * the owner's text settings down.
 */
#include "ui/dialog_hooks.h"

#include "ui/toolkit/control.h"
#include "ui/toolkit/paint_manager.h"

namespace orb::ui {

HitTest DialogBase::OnNcHitTest(Point client_point) {
    CControlUI* hit = m_pm.FindControl(client_point);
    // Only a hit on lay_main itself drags; a control lying on it is reported as Client.
    if (hit && hit->GetName() == "lay_main") return HitTest::Caption;
    return HitTest::Client;
}

bool DialogBase::ResponseDefaultKeyEvent(Key key) {
    if (key != Key::Escape) return false;
    // Without such a button on screen nothing is activated, yet Escape still counts as handled.
    if (CControlUI* c = m_pm.FindControl(EscapeButton()); c && m_pm.IsOnScreen(*c)) c->Activate();
    return true;
}

WindowId DialogBase::CreateOwned(WindowImplBase& owner, const std::string& title, int x, int y) {
    // A box reads in its owner's direction from its first layout on.
    m_pm.SetRightToLeft(owner.GetPaintManager().IsRightToLeft());
    m_pm.SetTextLanguage(owner.GetPaintManager().GetTextLanguage());
    return Create(&owner, title, kDialogStyle, 0, x, y, 0, 0, owner.GetBackend());
}

}  // namespace orb::ui
