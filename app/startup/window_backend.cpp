#include "app/startup/window_backend.h"

#include "ui/toolkit/gtk/gtk_backend.h"

namespace orb {

std::optional<ui::BackendKind> OpenWindowBackend(const CommandLineArgs& /*args*/) {
    if (!ui::InitGtkBackend()) return std::nullopt;
    ui::SetDefaultBackend(ui::BackendKind::Gtk);
    return ui::BackendKind::Gtk;
}

}  // namespace orb
