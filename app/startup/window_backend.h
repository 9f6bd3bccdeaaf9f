// Which toolkit backend the installer's windows use, chosen once at startup.
#pragma once
#include <optional>

#include "ui/toolkit/backend.h"
#include "ui/toolkit/window.h"

namespace orb {

// Headless for a silent run (Silent=1, not in fork mode); otherwise Gtk when the display opens,
// nullopt when it does not (the startup then fails as when the toolkit cannot start). The choice
// is made here only, and becomes the toolkit's default.
std::optional<ui::BackendKind> OpenWindowBackend(bool silent);

// Starts mapping the GTK module on a helper thread, for a process that will show a window, so
// that the dynamic loader's work overlaps what the process does before its window. Safe to call
// again; OpenGtkBackend waits for it.
void StartLoadingGtkBackend();

// Loads the window toolkit's GTK module (once) and opens the display; false, with the reason
// logged, when the module cannot be loaded or no display opens. Browser views of Gtk windows then
// load the web engine's module when the first one is made.
bool OpenGtkBackend();

// Runs the message loop until the main window's close flow (or SIGTERM / SIGINT) ends it, then
// closes the window if it is still open and runs what its close posted.
void RunMainWindowLoop(ui::WindowImplBase& window);

}  // namespace orb
