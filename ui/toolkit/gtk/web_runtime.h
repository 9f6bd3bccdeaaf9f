// Where the web engine keeps its per-process records, settled before the display opens.
#pragma once

namespace orb::ui {

// Picks the folder WebKit keeps its per-process sandbox records and D-Bus proxy sockets in (the
// user runtime folder as GLib reports it). XDG_RUNTIME_DIR is kept when it is a folder of the
// effective user that nobody else may write; otherwise (unset, or the desktop user's folder
// handed to a root process) a private folder under the user's temporary folder is used, so a
// root process never creates files where another user could have planted links. The variable
// itself is left as it was (programs started for the desktop user still get theirs). Must run
// before anything asks GLib for the runtime folder, that is before the display is opened.
void PrepareWebEngineEnvironment();

}  // namespace orb::ui
