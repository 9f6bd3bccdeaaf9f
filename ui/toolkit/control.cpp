/*
 * Holds the state common to all controls: text, geometry, colours, flags and the raw skin
 * attributes. Setters that affect only the look call Invalidate, and those that can move other
 * controls call NeedUpdate; both go to the paint manager and do nothing while the control has
 * none. Skin values arrive as strings through SetAttribute, which parses them and uses the same
 * setters as code does. The parent pointer, set along with the manager, lets IsShown look up the
 * tree.
 */
#include "ui/toolkit/control.h"

#include "ui/toolkit/containers.h"
#include "ui/toolkit/paint_manager.h"

namespace orb::ui {
CControlUI::CControlUI() = default;

CControlUI::~CControlUI() {
    // Tells the manager that this pointer is going away. Derived parts are already destroyed here,
    // so virtual calls on the control reach only the base versions.
    if (manager_) manager_->ReapObject(this);
}

void CControlUI::SetText(const std::string& text) {
    if (text_ == text) return;
    text_ = text;
    Invalidate();
}

void CControlUI::SetVisible(bool visible) {
    if (visible_ == visible) return;
    visible_ = visible;
    // A layout update rather than a repaint, because stacked siblings close up around a hidden
    // control.
    NeedUpdate();
}

// The control's own flag is not enough: a visible control on a hidden page is not shown.
bool CControlUI::IsShown() const {
    for (const CControlUI* c = this; c; c = c->parent_) {
        if (!c->visible_) return false;
    }
    return true;
}

void CControlUI::SetEnabled(bool enabled) {
    if (enabled_ == enabled) return;
    enabled_ = enabled;
    // Drops a hover or press state, which would otherwise still be there when the control is
    // enabled again.
    if (!enabled_) mouse_state_ = MouseState::Normal;
    Invalidate();
}

void CControlUI::SetFixedPos(const Rect& pos) {
    has_pos_ = true;
    pos_ = pos;
    NeedUpdate();
}

// Moves the control and keeps its size. Without a position yet, a missing fixed size is taken from
// the last layout: a control laid out 80 wide and moved to x = 5 spans 5 to 85. Afterwards it no
// longer takes part in stacking.
void CControlUI::SetFixedXY(Point p) {
    int cx = GetFixedWidth();
    int cy = GetFixedHeight();
    if (!has_pos_) {
        if (cx == 0) cx = rect_.width();
        if (cy == 0) cy = rect_.height();
    }
    SetFixedPos({p.x, p.y, p.x + cx, p.y + cy});
}

// Once a position is set its rectangle is the only source of the size, and the separate fixed
// width and height are ignored.
int CControlUI::GetFixedWidth() const { return has_pos_ ? pos_.width() : fixed_cx_; }
int CControlUI::GetFixedHeight() const { return has_pos_ ? pos_.height() : fixed_cy_; }

void CControlUI::SetFixedWidth(int cx) {
    // 0 is also how the containers recognise that no width was given, so a negative width ends up
    // as "none" for a control without a position.
    if (cx < 0) cx = 0;
    if (has_pos_) pos_.right = pos_.left + cx;
    else fixed_cx_ = cx;
    NeedUpdate();
}

void CControlUI::SetFixedHeight(int cy) {
    if (cy < 0) cy = 0;
    if (has_pos_) pos_.bottom = pos_.top + cy;
    else fixed_cy_ = cy;
    NeedUpdate();
}

bool CControlUI::SetAttribute(std::string_view name, std::string_view value) {
    // Stored before parsing, so GetAttribute returns the raw string even when the value is then
    // rejected. Setters called directly do not update it: after SetText, the "text" attribute
    // still holds the old string.
    attributes_[std::string(name)] = std::string(value);
    if (name == "name") {
        name_ = std::string(value);
    } else if (name == "text") {
        SetText(std::string(value));
    } else if (name == "tooltip") {
        tooltip_ = std::string(value);
    } else if (name == "pos") {
        return ApplyParsed(ParseRect(value), [&](const Rect& r) { SetFixedPos(r); });
    } else if (name == "width" || name == "height") {
        auto v = ParseInt(value);
        // Rejects unreadable and negative sizes here, while SetFixedWidth and SetFixedHeight would
        // turn a negative one into 0.
        if (!v || *v < 0) return false;
        name == "width" ? SetFixedWidth(*v) : SetFixedHeight(*v);
    } else if (name == "visible") {
        return ApplyParsed(ParseBool(value), [&](bool b) { SetVisible(b); });
    } else if (name == "enabled") {
        return ApplyParsed(ParseBool(value), [&](bool b) { SetEnabled(b); });
    } else if (name == "mouse") {
        return ApplyParsed(ParseBool(value), [&](bool b) { mouse_enabled_ = b; });
    } else if (name == "font") {
        return ApplyParsed(ParseInt(value), [&](int id) { SetFont(id); });
    } else if (name == "textcolor") {
        return ApplyParsed(ParseColor(value), [&](Argb c) { SetTextColor(c); });
    } else if (name == "bkcolor") {
        return ApplyParsed(ParseColor(value), [&](Argb c) { SetBkColor(c); });
    } else if (name == "bkimage") {
        return ApplyParsed(ParseImageRef(value), [&](const ImageRef& image) {
            bk_image_ = image;
            Invalidate();
        });
    } else if (name == "align") {
        if (value == "left") align_ = TextAlign::Left;
        else if (value == "center") align_ = TextAlign::Center;
        else if (value == "right") align_ = TextAlign::Right;
        else return false;
        Invalidate();
    } else if (name == "wordbreak") {
        return ApplyParsed(ParseBool(value), [&](bool b) {
            word_break_ = b;
            Invalidate();
        });
    }
    // Names not handled above also return true; their stored value is their only effect here, as
    // with "labelledby" and "accessible".
    return true;
}

std::string CControlUI::GetAttribute(std::string_view name) const {
    auto it = attributes_.find(name);
    return it == attributes_.end() ? std::string() : it->second;
}

void CControlUI::SetFont(int id) {
    font_ = id;
    Invalidate();
}

void CControlUI::SetTextColor(Argb c) {
    text_color_ = c;
    Invalidate();
}

void CControlUI::SetBkColor(Argb c) {
    bk_color_ = c;
    Invalidate();
}

void CControlUI::SetBkImage(std::string_view image) { SetAttribute("bkimage", image); }

AccessibleRole CControlUI::GetExposedRole() const {
    // The skin can present a control as a link whatever role its class reports.
    if (GetAttribute("accessiblerole") == "link") return AccessibleRole::Link;
    return GetAccessibleRole();
}

// Tries in order the explicit name, the text of the control named by "labelledby", the control's
// own text and the tooltip. A label that is missing or has no text falls through to the next
// source.
std::string CControlUI::GetAccessibleName() const {
    if (!accessible_name_.empty()) return accessible_name_;
    const std::string label = GetAttribute("labelledby");
    if (!label.empty() && manager_) {
        if (CControlUI* c = manager_->FindControl(label); c && !c->GetText().empty()) return c->GetText();
    }
    // A control whose role is Text does not offer its content as its name, so it goes straight to
    // the tooltip.
    std::string text = GetAccessibleRole() == AccessibleRole::Text ? std::string() : GetText();
    return text.empty() ? tooltip_ : text;
}

// Only the exact string "false" hides the control; an absent attribute or any other value leaves
// it accessible.
bool CControlUI::IsAccessible() const { return GetAttribute("accessible") != "false"; }

bool CControlUI::Activate() { return false; }

void CControlUI::SetMouseState(MouseState s) {
    // Repeated mouse moves over the same control cause no repaint.
    if (mouse_state_ == s) return;
    mouse_state_ = s;
    Invalidate();
}

void CControlUI::SetManager(CPaintManagerUI* manager, CContainerUI* parent) {
    manager_ = manager;
    parent_ = parent;
}

void CControlUI::Layout(const Rect& rect) { rect_ = rect; }

// Checks only this control's own flags; hidden ancestors are ruled out by the container search
// that leads here.
CControlUI* CControlUI::FindControlAt(Point p) {
    if (!visible_ || !mouse_enabled_ || !rect_.Contains(p)) return nullptr;
    return this;
}

CControlUI* CControlUI::FindControlByName(std::string_view name) { return name_ == name ? this : nullptr; }

void CControlUI::NeedUpdate() {
    if (manager_) manager_->NeedUpdate();
}

void CControlUI::RaiseNotify(const char* type, WParam w, LParam l) {
    if (manager_) manager_->SendNotify(this, type, w, l);
}

void CControlUI::Invalidate() {
    // Covers the rectangle of the last layout, so a change of position needs NeedUpdate instead.
    if (manager_) manager_->Invalidate(rect_);
}

}  // namespace orb::ui
