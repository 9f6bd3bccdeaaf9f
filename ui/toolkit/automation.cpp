/*
 * Keeps a list of registered windows and acts on their controls by name as a user would. An action
 * looks up the control through the window's paint manager, refuses if the control can't take it,
 * and otherwise goes through the window's mouse handlers or the control's own user-level call.
 * ReadControl only copies state out. The list holds plain pointers, so a window must be
 * unregistered before it is destroyed.
 */
#include "ui/toolkit/automation.h"

#include <algorithm>

#include "ui/toolkit/controls.h"
#include "ui/toolkit/window.h"
#include "ui/toolkit/window_list.h"

namespace orb::ui {
namespace {

std::vector<WindowImplBase*>& List() {
    static std::vector<WindowImplBase*> list;
    return list;
}

}  // namespace

void RegisterOpenWindow(WindowImplBase* window) { List().push_back(window); }

void UnregisterOpenWindow(WindowImplBase* window) {
    auto& l = List();
    l.erase(std::remove(l.begin(), l.end(), window), l.end());
}

// Returns a separate vector, so opening or closing windows while walking it does not disturb the
// walk; the pointers are not owned.
std::vector<WindowImplBase*> OpenWindows() {
    std::vector<WindowImplBase*> out;
    for (WindowImplBase* w : List()) {
        if (!w->IsClosed()) out.push_back(w);
    }
    return out;
}

WindowImplBase* FindOpenWindow(const std::string& class_name) {
    auto open = OpenWindows();
    // Registration appends, so the backward walk meets the newest window first.
    for (auto it = open.rbegin(); it != open.rend(); ++it) {
        if ((*it)->GetWindowClassName() == class_name) return *it;
    }
    return nullptr;
}

bool ClickControl(WindowImplBase& window, const std::string& name) {
    CControlUI* c = window.GetPaintManager().FindControl(name);
    if (!c || window.IsClosed() || !c->IsShown() || !c->IsEnabled()) return false;
    if (!dynamic_cast<CButtonUI*>(c) && !dynamic_cast<CComboUI*>(c)) return false;  // takes no clicks
    // A press at the control's centre meets what a mouse meets there: the caption (a drag), or
    // whatever control lies on top at that point.
    const Rect r = c->GetPos();
    // For a control spanning 10 to 30 across and 40 to 60 down this is (20, 50).
    const Point centre{(r.left + r.right) / 2, (r.top + r.bottom) / 2};
    if (window.OnNcHitTest(centre) == HitTest::Caption) return false;
    if (window.GetPaintManager().FindControl(centre) != c) return false;
    window.OnNativeMouseDown(centre);
    // The press must have been taken by this very control, or the release would not be a click on
    // it.
    if (window.GetPaintManager().GetPressed() != c) return false;
    window.OnNativeMouseUp(centre);  // may close the window: nothing after this
    return true;
}

bool SetEditText(WindowImplBase& window, const std::string& name, const std::string& text) {
    auto* edit = dynamic_cast<CEditUI*>(window.GetPaintManager().FindControl(name));
    return edit && !window.IsClosed() && edit->SetUserText(text);
}

bool SelectComboItem(WindowImplBase& window, const std::string& name, int index) {
    auto* combo = dynamic_cast<CComboUI*>(window.GetPaintManager().FindControl(name));
    if (!combo || window.IsClosed() || !combo->IsShown() || !combo->IsEnabled()) return false;
    if (index < 0 || index >= combo->GetCount()) return false;
    return combo->SelectItem(index, false, true);
}

bool ToggleCheckBox(WindowImplBase& window, const std::string& name) {
    // The cast refuses buttons and combos, which ClickControl alone would accept.
    return dynamic_cast<CCheckBoxUI*>(window.GetPaintManager().FindControl(name)) && ClickControl(window, name);
}

// Hidden and disabled controls are read too; fields that don't apply to the control's kind keep
// their defaults.
std::optional<ControlSnapshot> ReadControl(WindowImplBase& window, const std::string& name) {
    CControlUI* c = window.GetPaintManager().FindControl(name);
    if (!c) return std::nullopt;
    ControlSnapshot s;
    s.class_name = std::string(c->GetClass());
    s.text = c->GetText();
    s.visible = c->IsShown();
    s.enabled = c->IsEnabled();
    s.pos = c->GetPos();
    if (auto* box = dynamic_cast<CCheckBoxUI*>(c)) s.selected = box->IsSelected();
    if (auto* combo = dynamic_cast<CComboUI*>(c)) {
        s.cur_sel = combo->GetCurSel();
        for (int i = 0; i < combo->GetCount(); ++i) s.items.push_back(combo->GetItemText(i));
    }
    if (auto* bar = dynamic_cast<CProgressUI*>(c)) s.value = bar->GetValue();
    return s;
}

}  // namespace orb::ui
