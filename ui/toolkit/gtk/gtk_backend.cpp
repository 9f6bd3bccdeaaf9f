/*
 * Opens the GTK window backend first, then registers the WebKit browser views at most once.
 */
#include "ui/toolkit/gtk/gtk_backend.h"

#include "ui/toolkit/gtk/web_view.h"

namespace orb::ui {

bool InitGtkBackend() {
    if (!InitGtkWindowBackend()) return false;
    static const bool registered = (RegisterWebKitBrowserViews(), true);
    return registered;
}

}  // namespace orb::ui
