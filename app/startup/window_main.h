// The window process of a run with a desktop user: started by the root broker as that user with
// the channel as descriptor 3, it runs the toolkit, the skin and the main window (with its web
// pages, tray icon, notifications and folder chooser) against the broker's orchestrator.
#pragma once

namespace orb {

// Entry of the window mode (`kvorb --orb-window 3`); the process exit code.
int RunWindowProcess(int argc, char** argv);

}  // namespace orb
