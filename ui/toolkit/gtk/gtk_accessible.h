// Accessibility of a Gtk window: the drawn controls are offered to screen readers (ATK) as
// children of the window's canvas, each with its role, its name (text, else tooltip), its
// states (showing, enabled, focused, checked), its place on the screen and a "click" action
// that is the user's click (Activate).
#pragma once
#include <gtk/gtk.h>

namespace orb::ui {

class WindowImplBase;

// The canvas over a window's client area (a GtkFixed that holds engine widgets too), whose
// accessible lists the window's controls.
GtkWidget* NewAccessibleCanvas(WindowImplBase& window);

}  // namespace orb::ui
