#include "app/startup/window_backend.h"

#include "ui/toolkit/gtk/gtk_backend.h"

namespace orb {

std::optional<ui::BackendKind> OpenWindowBackend(bool silent) {
    // A silent run needs no display: the window lives in memory only.
    if (silent) {
        ui::SetDefaultBackend(ui::BackendKind::Headless);
        return ui::BackendKind::Headless;
    }
    if (!ui::InitGtkBackend()) return std::nullopt;
    ui::SetDefaultBackend(ui::BackendKind::Gtk);
    return ui::BackendKind::Gtk;
}

}  // namespace orb
