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

// Created on first use; never freed (it lives as long as the process's web processes).
WebKitWebContext* SharedWebContext();

// "major.minor.micro" of the WebKitGTK library the process runs with.
std::string WebKitVersionText();

}  // namespace orb::ui
