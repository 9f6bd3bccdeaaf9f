// The GTK 3 backend: real windows on the display. The only part of the program that knows GTK.
#pragma once
namespace orb::ui {

// Opens the display connection (gtk_init_check) and registers the Gtk backend; false when no
// display can be opened (the backend then stays unavailable). Safe to call again.
bool InitGtkBackend();

}  // namespace orb::ui
