// The automation surface: tests and the silent mode drive windows with it the way a user
// would. Every action goes through the same path as the user's: a click is a press and release
// at the control's centre, resolved by the window's hit test, so a hidden or disabled control,
// or one another control covers there, does nothing.
//
// Main thread only (other threads wrap calls in InvokeOnMainAndWait).
#pragma once
#include <optional>
#include <string>
#include <vector>

#include "ui/toolkit/types.h"

namespace orb::ui {

class WindowImplBase;

// Open windows (created and not closed), in creation order.
std::vector<WindowImplBase*> OpenWindows();
// The newest open window of that class name; nullptr when none.
WindowImplBase* FindOpenWindow(const std::string& class_name);

// Each returns false when the window has no such control or the action was refused
// (hidden, disabled, read-only, index out of range, wrong kind of control).
bool ClickControl(WindowImplBase& window, const std::string& name);
bool SetEditText(WindowImplBase& window, const std::string& name, const std::string& text);
bool SelectComboItem(WindowImplBase& window, const std::string& name, int index);
bool ToggleCheckBox(WindowImplBase& window, const std::string& name);

struct ControlSnapshot {
    std::string class_name;
    std::string text;
    bool visible = false;  // shown: the control and all its ancestors
    bool enabled = false;
    bool selected = false;  // check boxes
    int cur_sel = -1;       // combos
    int value = 0;          // progress bars
    Rect pos;               // client coordinates
    std::vector<std::string> items;  // combo item texts
};
std::optional<ControlSnapshot> ReadControl(WindowImplBase& window, const std::string& name);

}  // namespace orb::ui
