// The process's one web engine context: every browser view of every window shares it.
// Web content runs in WebKit's sandboxed web process (its own mount and pid namespace, no
// access to the installer's files); nothing a page stores outlives the process (ephemeral
// website data); downloads a page starts are cancelled.
//
// Main thread only.
#pragma once
#include <string>

typedef struct _WebKitWebContext WebKitWebContext;

namespace orb::ui {

// Picks the folder WebKit keeps its per-process sandbox records and D-Bus proxy sockets in (the
// user runtime folder as GLib reports it). XDG_RUNTIME_DIR is kept when it is a folder of the
// effective user that nobody else may write; otherwise (unset, or the desktop user's folder
// handed to a root process) a private folder under the user's temporary folder is used, so a
// root process never creates files where another user could have planted links. The variable
// itself is left as it was (programs started for the desktop user still get theirs). Must run
// before anything asks GLib for the runtime folder, that is before the display is opened.
void PrepareWebEngineEnvironment();

// Created on first use; never freed (it lives as long as the process's web processes).
WebKitWebContext* SharedWebContext();

// "major.minor.micro" of the WebKitGTK library the process runs with.
std::string WebKitVersionText();

}  // namespace orb::ui
