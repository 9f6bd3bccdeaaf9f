// The GTK 3 backend: real windows on the display. The only part of the program that knows GTK.
#pragma once
#include <gtk/gtk.h>

namespace orb::ui {

class NativeWindow;

// Opens the display connection (gtk_init_check) and registers the Gtk backend and its folder
// chooser; false when no display can be opened (the backend then stays unavailable). Safe to
// call again. Browser views of Gtk windows come from the factory set apart from it (the web
// engine is a library of its own, loaded when the first view is made).
bool InitGtkWindowBackend();

// InitGtkWindowBackend with the WebKit browser views registered at once, for a program that
// links the web engine itself.
bool InitGtkBackend();

// The GTK parts of a Gtk window, for engines that put widgets in it (the browser view): the
// toplevel, the GtkFixed over the client area (child positions are client coordinates) and
// the shadow margin. Null parts for a window of another backend.
struct GtkWindowParts {
    GtkWidget* window = nullptr;
    GtkWidget* fixed = nullptr;
    int margin = 0;
};
GtkWindowParts GetGtkWindowParts(NativeWindow* native);

}  // namespace orb::ui
