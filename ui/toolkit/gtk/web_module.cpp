// The web module's entry point (module_entries.h).
#include "ui/toolkit/gtk/module_entries.h"
#include "ui/toolkit/gtk/web_view.h"

extern "C" void orb_web_module_factory(orb::ui::BrowserViewFactory* factory) {
    *factory = orb::ui::WebKitBrowserViewFactory();
}
