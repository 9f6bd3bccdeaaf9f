#include "app/startup/window_backend.h"

#include "ui/toolkit/gtk/gtk_backend.h"

namespace orb {

std::optional<ui::BackendKind> OpenWindowBackend(const CommandLineArgs& args) {
    // Silent=1 needs no display: the window lives in memory only.
    if (ArgValue(args, "Silent") == "1" && ArgValue(args, "OnlyForkInstallDependent") != "1") {
        ui::SetDefaultBackend(ui::BackendKind::Headless);
        return ui::BackendKind::Headless;
    }
    if (!ui::InitGtkBackend()) return std::nullopt;
    ui::SetDefaultBackend(ui::BackendKind::Gtk);
    return ui::BackendKind::Gtk;
}

}  // namespace orb
