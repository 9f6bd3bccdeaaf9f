// The entry points of the toolkit's two loadable modules, looked up by name once a module is
// loaded: the window module (GTK) and the web module (WebKit, loaded after the window module,
// whose symbols it uses). Neither header nor caller needs GTK.
#pragma once
#include "ui/toolkit/web_browser.h"

namespace orb::ui {

// Window module: InitGtkWindowBackend (false when no display can be opened).
inline constexpr char kGtkModuleOpen[] = "orb_gtk_module_open";
using GtkModuleOpen = bool (*)();

// Web module: the WebKit browser view factory for Gtk windows, written into *factory.
inline constexpr char kWebModuleFactory[] = "orb_web_module_factory";
using WebModuleFactory = void (*)(BrowserViewFactory* factory);

}  // namespace orb::ui
