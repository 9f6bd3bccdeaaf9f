// Accessibility of a Gtk window: the drawn controls on screen are offered to screen readers (ATK)
// as children of the window's canvas, each with its role (the skin may make a button a link),
// its name (see CControlUI::GetAccessibleName), its description, its label relations, its states
// (showing, enabled, focused, checked), its place on the screen, an edit's value as its text and
// a "click" action that is the user's click (Activate). Controls below the window's current
// height, pictures the skin keeps out and engine widgets that show no titled page are left out.
// The canvas also shows the tooltip of the control under the pointer.
#pragma once
#include <gtk/gtk.h>

namespace orb::ui {

class WindowImplBase;

// The canvas over a window's client area (a GtkFixed that holds engine widgets too), whose
// accessible lists the window's controls.
GtkWidget* NewAccessibleCanvas(WindowImplBase& window);

}  // namespace orb::ui
