// The leaf controls of a skin: labels, buttons, check boxes, edits, rich edits, progress bars,
// combos with their list label items. Tag names in the skin are the GetClass() names.
#pragma once
#include <string>

#include "ui/toolkit/containers.h"
#include "ui/toolkit/control.h"

namespace orb::ui {

class CLabelUI : public CControlUI {
public:
    std::string_view GetClass() const override { return "Label"; }
    AccessibleRole GetAccessibleRole() const override { return AccessibleRole::Label; }
};

// State pictures: "normalimage", "hotimage", "pushedimage", "disabledimage" (a disabled
// button without a disabled picture draws its normal one at half alpha).
class CButtonUI : public CLabelUI {
public:
    std::string_view GetClass() const override { return "Button"; }
    AccessibleRole GetAccessibleRole() const override { return AccessibleRole::PushButton; }
    bool IsTabStop() const override { return true; }
    bool SetAttribute(std::string_view name, std::string_view value) override;
    bool Activate() override;

    // The picture for the current state (normal when no picture of that state is set).
    const ImageRef& StateImage() const;
    const ImageRef& GetNormalImage() const { return normal_; }

protected:
    ImageRef normal_, hot_, pushed_, disabled_;
};

// A check box: "selectedimage" / "selectedhotimage" draw the selected state; "selected" the
// initial state. A click toggles the state, then raises "click" and "selectchanged".
class CCheckBoxUI : public CButtonUI {
public:
    std::string_view GetClass() const override { return "CheckBox"; }
    AccessibleRole GetAccessibleRole() const override { return AccessibleRole::CheckBox; }
    bool SetAttribute(std::string_view name, std::string_view value) override;
    bool Activate() override;

    bool IsSelected() const { return selected_; }
    // notify: raise "selectchanged" when the state changes.
    void Selected(bool selected, bool notify = true);
    const ImageRef& SelectedImage() const { return selected_image_; }

private:
    bool selected_ = false;
    ImageRef selected_image_, selected_hot_;
};
using COptionUI = CCheckBoxUI;

// A single-line edit. "readonly" edits take no typing; "placeholder" shows while empty.
// Every change of its text by the user (typing, SetUserText) raises "textchanged"; SetText
// from code does not.
class CEditUI : public CLabelUI {
public:
    std::string_view GetClass() const override { return "Edit"; }
    AccessibleRole GetAccessibleRole() const override { return AccessibleRole::Text; }
    bool IsTabStop() const override { return !read_only_; }
    bool SetAttribute(std::string_view name, std::string_view value) override;

    bool IsReadOnly() const { return read_only_; }
    void SetReadOnly(bool read_only) { read_only_ = read_only; }
    const std::string& GetPlaceholderText() const { return placeholder_; }
    void SetPlaceholderText(const std::string& text);
    // What the placeholder asks for is the edit's description.
    std::string GetAccessibleDescription() const override {
        std::string own = CLabelUI::GetAccessibleDescription();
        return own.empty() ? placeholder_ : own;
    }
    // Maximum length in characters (0 = none).
    int GetMaxChar() const { return max_char_; }
    // The user's edit: sets the text (cut to the maximum length) and raises "textchanged";
    // false when the edit is read-only, hidden or disabled.
    bool SetUserText(const std::string& text);

protected:
    bool read_only_ = false;
    int max_char_ = 0;
    std::string placeholder_;
};

// A multi-line edit with word wrap.
class CRichEditUI : public CEditUI {
public:
    CRichEditUI() { word_break_ = true; }
    std::string_view GetClass() const override { return "RichEdit"; }
};

// Progress bar: value in [min, max]; "foreimage" draws the done part, "bkimage" the rest.
class CProgressUI : public CLabelUI {
public:
    std::string_view GetClass() const override { return "Progress"; }
    AccessibleRole GetAccessibleRole() const override { return AccessibleRole::ProgressBar; }
    bool SetAttribute(std::string_view name, std::string_view value) override;
    int GetMinValue() const { return min_; }
    int GetMaxValue() const { return max_; }
    void SetMinValue(int v);
    void SetMaxValue(int v);
    int GetValue() const { return value_; }
    // Clamped into [min, max].
    void SetValue(int v);
    const ImageRef& GetForeImage() const { return fore_; }
    Argb GetForeColor() const { return fore_color_; }

private:
    int min_ = 0, max_ = 100, value_ = 0;
    ImageRef fore_;
    Argb fore_color_ = 0xFF2F80ED;
};

// One item of a combo's list; height 32 unless the skin says otherwise.
class CListLabelElementUI : public CLabelUI {
public:
    CListLabelElementUI();
    std::string_view GetClass() const override { return "ListLabelElement"; }
    AccessibleRole GetAccessibleRole() const override { return AccessibleRole::ListItem; }
};

// A combo: its children are the list items; its text is the selected item's. "dropboxsize"
// sizes the drop-down list.
class CComboUI : public CContainerUI {
public:
    std::string_view GetClass() const override { return "Combo"; }
    AccessibleRole GetAccessibleRole() const override { return AccessibleRole::ComboBox; }
    bool IsTabStop() const override { return true; }
    bool SetAttribute(std::string_view name, std::string_view value) override;
    std::string GetText() const override;
    // The user's click: opens the list (on a display).
    bool Activate() override;
    void Layout(const Rect& rect) override;
    CControlUI* FindControlAt(Point p) override;

    // Adds an item with this text and height; returns it.
    CListLabelElementUI* AddItem(const std::string& text, int height = 32);
    std::string GetItemText(int index) const;  // empty out of range
    int GetCurSel() const { return cur_sel_; }
    // Selects without taking focus; raises "itemselect" (wParam new, lParam old) when notify
    // and the selection changes. False for an index out of range (-1 clears, no notification).
    bool SelectItem(int index, bool take_focus = false, bool notify = true);
    Size GetDropBoxSize() const { return drop_box_; }
    void SetDropBoxSize(Size s) { drop_box_ = s; }

    // Removing items keeps the selection on the same item (none when it went).
    bool RemoveAt(int index) override;
    void RemoveAll() override;

private:
    int cur_sel_ = -1;
    Size drop_box_{0, 150};
};

}  // namespace orb::ui
