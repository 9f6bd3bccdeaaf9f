#include "ui/dialog_hooks.h"

#include "ui/toolkit/control.h"

namespace orb::ui {

HitTest DialogBase::OnNcHitTest(Point client_point) {
    CControlUI* hit = m_pm.FindControl(client_point);
    if (hit && hit->GetName() == "lay_main") return HitTest::Caption;
    return HitTest::Client;
}

WindowId DialogBase::CreateOwned(WindowImplBase& owner, const std::string& title, int x, int y) {
    return Create(&owner, title, kDialogStyle, 0, x, y, 0, 0, owner.GetBackend());
}

}  // namespace orb::ui
