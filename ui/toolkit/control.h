// CControlUI: one node of a window's control tree (the model; backends only read it to draw).
// A control has a name, a text, state (visible, enabled), a position given by the skin and
// skin attributes. Its position is relative to its parent's origin; GetPos() gives it in the
// window's client coordinates.
//
// All methods must be called on the main thread. The parent owns its children; the window's
// CPaintManagerUI owns the root.
#pragma once
#include <map>
#include <memory>
#include <string>
#include <string_view>

#include "ui/toolkit/image_ref.h"
#include "ui/toolkit/types.h"

namespace orb::ui {

class CPaintManagerUI;
class CContainerUI;

// What a screen reader is told the control is.
enum class AccessibleRole { Panel, Label, PushButton, CheckBox, Text, ComboBox, ListItem, ProgressBar, WebView, Link };

enum class TextAlign { Left, Center, Right };

class CControlUI {
public:
    CControlUI();
    virtual ~CControlUI();
    CControlUI(const CControlUI&) = delete;
    CControlUI& operator=(const CControlUI&) = delete;

    // The skin tag of the class ("Control", "Label", "Button", ...).
    virtual std::string_view GetClass() const { return "Control"; }

    const std::string& GetName() const { return name_; }
    void SetName(std::string name) { name_ = std::move(name); }

    virtual std::string GetText() const { return text_; }
    virtual void SetText(const std::string& text);

    const std::string& GetToolTip() const { return tooltip_; }
    void SetToolTip(const std::string& tip) { tooltip_ = tip; }

    // Own flag; IsShown() also asks the ancestors.
    bool IsVisible() const { return visible_; }
    virtual void SetVisible(bool visible = true);
    void Show() { SetVisible(true); }
    void Hide() { SetVisible(false); }
    bool IsShown() const;

    bool IsEnabled() const { return enabled_; }
    virtual void SetEnabled(bool enabled = true);
    bool IsMouseEnabled() const { return mouse_enabled_; }
    void SetMouseEnabled(bool enabled) { mouse_enabled_ = enabled; }

    // Skin position relative to the parent: "pos" = left,top,right,bottom. A control without
    // a position of its own fills its parent (or is stacked by a layout parent).
    bool HasFixedPos() const { return has_pos_; }
    Rect GetFixedPos() const { return pos_; }
    void SetFixedPos(const Rect& pos);
    Point GetFixedXY() const { return {pos_.left, pos_.top}; }
    // Moves the control keeping its size.
    void SetFixedXY(Point p);
    int GetFixedWidth() const;
    int GetFixedHeight() const;
    void SetFixedWidth(int cx);
    void SetFixedHeight(int cy);
    // Client-area rectangle of the window after layout.
    Rect GetPos() const { return rect_; }

    // Sets a skin attribute by name ("pos", "bkimage", "textcolor", "wordbreak", "font", ...).
    // Unknown names are kept and readable with GetAttribute. Returns false for a bad value.
    virtual bool SetAttribute(std::string_view name, std::string_view value);
    std::string GetAttribute(std::string_view name) const;

    int GetFont() const { return font_; }  // -1: the manager's default font
    void SetFont(int id);
    Argb GetTextColor() const { return text_color_; }
    void SetTextColor(Argb c);
    Argb GetBkColor() const { return bk_color_; }
    void SetBkColor(Argb c);
    const ImageRef& GetBkImage() const { return bk_image_; }
    void SetBkImage(std::string_view image);
    TextAlign GetTextAlign() const { return align_; }
    bool IsWordBreak() const { return word_break_; }

    CContainerUI* GetParent() const { return parent_; }
    CPaintManagerUI* GetManager() const { return manager_; }

    // Accessibility. The class's own role; GetExposedRole() is what a screen reader is told:
    // the skin's "accessiblerole" ("link") over the class's role.
    virtual AccessibleRole GetAccessibleRole() const { return AccessibleRole::Panel; }
    AccessibleRole GetExposedRole() const;
    // The name set by the window, else the text of the control the skin's "labelledby" names,
    // else the text (not an edit's: that is its value), else the tooltip.
    std::string GetAccessibleName() const;
    void SetAccessibleName(std::string name) { accessible_name_ = std::move(name); }
    // The description set by the window (an edit falls back to its placeholder).
    virtual std::string GetAccessibleDescription() const { return accessible_description_; }
    void SetAccessibleDescription(std::string text) { accessible_description_ = std::move(text); }
    // False when the skin says accessible="false": a picture that repeats another control's
    // command is not a second object in the tree.
    bool IsAccessible() const;
    // Takes part in Tab order (enabled, shown, and of a kind a user acts on).
    virtual bool IsTabStop() const { return false; }

    // The user's action on the control (a click, Space on the focused control): raises the
    // control's notification when it is shown and enabled. Returns true when one was raised.
    virtual bool Activate();

    // Mouse state the backend reports; changes which state picture is drawn.
    enum class MouseState { Normal, Hot, Pushed };
    MouseState GetMouseState() const { return mouse_state_; }
    void SetMouseState(MouseState s);

    // Toolkit internals: tree wiring and layout.
    void SetManager(CPaintManagerUI* manager, CContainerUI* parent);
    virtual void Layout(const Rect& rect);
    // Mirrors the laid-out rectangle about the middle of a client area this wide (this control
    // only: the manager mirrors every control after each layout of a right-to-left window).
    void MirrorLayout(int width) { rect_ = {width - rect_.right, rect_.top, width - rect_.left, rect_.bottom}; }
    virtual CControlUI* FindControlAt(Point p);
    virtual CControlUI* FindControlByName(std::string_view name);
    void NeedUpdate();

protected:
    void RaiseNotify(const char* type, WParam w = 0, LParam l = 0);
    void Invalidate();

    std::string name_;
    std::string text_;
    std::string tooltip_;
    std::string accessible_name_;
    std::string accessible_description_;
    bool visible_ = true;
    bool enabled_ = true;
    bool mouse_enabled_ = true;
    bool has_pos_ = false;
    Rect pos_;
    int fixed_cx_ = 0;  // "width" / "height" of a control without a position (0 = fill)
    int fixed_cy_ = 0;
    Rect rect_;
    int font_ = -1;
    Argb text_color_ = 0xFF000000;
    Argb bk_color_ = 0;
    ImageRef bk_image_;
    TextAlign align_ = TextAlign::Left;
    bool word_break_ = false;
    MouseState mouse_state_ = MouseState::Normal;
    std::map<std::string, std::string, std::less<>> attributes_;
    CPaintManagerUI* manager_ = nullptr;
    CContainerUI* parent_ = nullptr;
};

}  // namespace orb::ui
