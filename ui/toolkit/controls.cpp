/*
 * Turns skin attributes, user actions and calls from code into state changes of buttons, check
 * boxes, edits, progress bars and combos. Every SetAttribute here passes the pair to its base
 * class first and then handles its own names, so a name it doesn't know keeps the base's result.
 * The user's entry points, Activate and SetUserText, refuse a hidden or disabled control. Where
 * they change state they do so before raising a notification, so a handler reads the new value.
 */
#include "ui/toolkit/controls.h"

#include <algorithm>

#include <glib.h>

#include "ui/toolkit/notify.h"
#include "ui/toolkit/paint_manager.h"
#include "ui/toolkit/window.h"

namespace orb::ui {
namespace {

// Leaves target untouched when the value doesn't parse, so a bad skin value keeps the picture set
// before.
bool SetImage(ImageRef& target, std::string_view value) {
    auto image = ParseImageRef(value);
    if (!image) return false;
    target = *image;
    return true;
}

}  // namespace

// ---- CButtonUI ----

bool CButtonUI::SetAttribute(std::string_view name, std::string_view value) {
    bool ok = CLabelUI::SetAttribute(name, value);
    if (name == "normalimage") ok = SetImage(normal_, value);
    else if (name == "hotimage") ok = SetImage(hot_, value);
    else if (name == "pushedimage") ok = SetImage(pushed_, value);
    else if (name == "disabledimage") ok = SetImage(disabled_, value);
    else return ok;
    // Reached only for the four picture names; the other names have returned with the base's
    // result.
    Invalidate();
    return ok;
}

bool CButtonUI::Activate() {
    if (!IsShown() || !IsEnabled()) return false;
    RaiseNotify(kNotifyClick);
    return true;
}

const ImageRef& CButtonUI::StateImage() const {
    if (!IsEnabled()) return disabled_.Empty() ? normal_ : disabled_;
    // A missing picture falls through: a pushed button without a pushed picture tries the hot one,
    // then the normal one.
    if (mouse_state_ == MouseState::Pushed && !pushed_.Empty()) return pushed_;
    if (mouse_state_ != MouseState::Normal && !hot_.Empty()) return hot_;
    return normal_;
}

// ---- CCheckBoxUI ----

bool CCheckBoxUI::SetAttribute(std::string_view name, std::string_view value) {
    bool ok = CButtonUI::SetAttribute(name, value);
    if (name == "selectedimage") ok = SetImage(selected_image_, value);
    else if (name == "selectedhotimage") ok = SetImage(selected_hot_, value);
    else if (name == "selected") {
        auto b = ParseBool(value);
        if (!b) return false;
        // Written directly, not through Selected(), so loading a skin raises no "selectchanged".
        selected_ = *b;
    } else return ok;
    Invalidate();
    return ok;
}

bool CCheckBoxUI::Activate() {
    if (!IsShown() || !IsEnabled()) return false;
    // The state changes first, so the click handler reads the new state.
    selected_ = !selected_;
    Invalidate();
    RaiseNotify(kNotifyClick);
    RaiseNotify(kNotifySelectChanged);
    return true;
}

void CCheckBoxUI::Selected(bool selected, bool notify) {
    // Setting the state it already has neither repaints nor notifies, so a handler that sets the
    // same value again can't loop.
    if (selected_ == selected) return;
    selected_ = selected;
    Invalidate();
    if (notify) RaiseNotify(kNotifySelectChanged);
}

// ---- CEditUI ----

bool CEditUI::SetAttribute(std::string_view name, std::string_view value) {
    bool ok = CLabelUI::SetAttribute(name, value);
    if (name == "readonly") {
        auto b = ParseBool(value);
        if (!b) return false;
        read_only_ = *b;
    } else if (name == "placeholder") {
        placeholder_ = std::string(value);
    } else if (name == "maxchar") {
        auto v = ParseInt(value);
        // Zero is accepted and means no limit. A refused value leaves the former limit in place.
        if (!v || *v < 0) return false;
        max_char_ = *v;
    }
    return ok;
}

void CEditUI::SetPlaceholderText(const std::string& text) {
    placeholder_ = text;
    Invalidate();
}

bool CEditUI::SetUserText(const std::string& text) {
    if (read_only_ || !IsShown() || !IsEnabled()) return false;
    std::string value = text;
    // The limit counts characters while the string is resized in bytes, so the cut point comes
    // from the UTF-8 offset. With a limit of 2, "añb" is cut at byte 3 and leaves "añ", never half
    // a character.
    if (max_char_ > 0 && g_utf8_validate(value.data(), static_cast<gssize>(value.size()), nullptr) &&
        g_utf8_strlen(value.data(), static_cast<gssize>(value.size())) > max_char_) {
        const char* end = g_utf8_offset_to_pointer(value.data(), max_char_);
        value.resize(static_cast<std::size_t>(end - value.data()));
    }
    // Compared after the cut: with a limit of 3, typing a fourth letter after "abc" gives "abc"
    // again, which succeeds without a notification.
    if (value == text_) return true;
    SetText(value);
    RaiseNotify(kNotifyTextChanged);
    return true;
}

// ---- CProgressUI ----

bool CProgressUI::SetAttribute(std::string_view name, std::string_view value) {
    bool ok = CLabelUI::SetAttribute(name, value);
    if (name == "min" || name == "max" || name == "value") {
        auto v = ParseInt(value);
        if (!v) return false;
        if (name == "min") SetMinValue(*v);
        else if (name == "max") SetMaxValue(*v);
        else SetValue(*v);
    } else if (name == "foreimage") {
        ok = SetImage(fore_, value);
    } else if (name == "forecolor") {
        auto c = ParseColor(value);
        if (!c) return false;
        fore_color_ = *c;
    }
    return ok;
}

void CProgressUI::SetMinValue(int v) {
    min_ = v;
    // Keeps min_ <= max_, which std::clamp in SetValue() requires. From 0..100 with value 50, a
    // minimum of 120 moves the maximum to 120, and the value follows to 120.
    if (max_ < min_) max_ = min_;
    SetValue(value_);
}

void CProgressUI::SetMaxValue(int v) {
    max_ = v;
    if (min_ > max_) min_ = max_;
    SetValue(value_);
}

void CProgressUI::SetValue(int v) {
    v = std::clamp(v, min_, max_);
    if (v == value_) return;
    value_ = v;
    Invalidate();
}

// ---- CListLabelElementUI, CComboUI ----

CListLabelElementUI::CListLabelElementUI() { fixed_cy_ = 32; }

bool CComboUI::SetAttribute(std::string_view name, std::string_view value) {
    bool ok = CContainerUI::SetAttribute(name, value);
    if (name == "dropboxsize") {
        auto size = ParseSize(value);
        if (!size) return false;
        drop_box_ = *size;
    }
    return ok;
}

std::string CComboUI::GetText() const { return GetItemText(cur_sel_); }

bool CComboUI::Activate() {
    // Raises no notification of its own; it hands the combo to the native window and returns false
    // when there is none to open a list on.
    if (!IsShown() || !IsEnabled() || !manager_ || !manager_->GetWindow()) return false;
    NativeWindow* native = manager_->GetWindow()->GetNativeWindow();
    if (!native) return false;
    native->ShowDropDown(*this);
    return true;
}

// The items live in the drop-down list, not in the combo's own rectangle.
void CComboUI::Layout(const Rect& rect) {
    rect_ = rect;
    int y = rect.bottom;
    for (auto& c : children_) {
        // An item of height 0 takes 32. Under a combo whose bottom is 40, items of heights 0 and
        // 20 get 40..72 and 72..92.
        int cy = c->GetFixedHeight() ? c->GetFixedHeight() : 32;
        c->Layout({rect.left, y, rect.right, y + cy});
        y += cy;
    }
}

// Skips the container's search, because the items' rectangles lie below the combo and stand for
// the list.
CControlUI* CComboUI::FindControlAt(Point p) { return CControlUI::FindControlAt(p); }

CListLabelElementUI* CComboUI::AddItem(const std::string& text, int height) {
    auto* item = new CListLabelElementUI();
    item->SetText(text);
    item->SetFixedHeight(height);
    // The combo owns the item from here on; the returned pointer is only borrowed and dies with
    // the item.
    Add(item);
    return item;
}

std::string CComboUI::GetItemText(int index) const {
    CControlUI* item = GetItemAt(index);
    return item ? item->GetText() : std::string();
}

bool CComboUI::SelectItem(int index, bool /*take_focus*/, bool notify) {
    if (index < -1 || index >= GetCount()) return false;
    if (index == cur_sel_) return true;
    int old = cur_sel_;
    cur_sel_ = index;
    Invalidate();
    // The old index may be -1, when nothing was selected before. Clearing the selection repaints
    // but stays silent.
    if (notify && index >= 0) RaiseNotify(kNotifyItemSelect, static_cast<WParam>(index), old);
    return true;
}

bool CComboUI::RemoveAt(int index) {
    if (!CContainerUI::RemoveAt(index)) return false;
    // Later items move up by one, so with item 3 selected, removing item 1 leaves index 2 on the
    // same item. No "itemselect" is raised, even when the selected item goes.
    if (cur_sel_ == index) cur_sel_ = -1;
    else if (cur_sel_ > index) --cur_sel_;
    Invalidate();
    return true;
}

void CComboUI::RemoveAll() {
    CContainerUI::RemoveAll();
    cur_sel_ = -1;
    Invalidate();
}

}  // namespace orb::ui
