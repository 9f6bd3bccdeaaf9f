#include "app/startup/window_backend.h"

#include <glib-unix.h>

#include <csignal>

#include "app/log.h"
#include "ui/toolkit/gtk/gtk_backend.h"
#include "ui/toolkit/message_loop.h"

namespace orb {
namespace {

gboolean QuitOnSignal(gpointer) {
    ui::RequestTermination();
    return G_SOURCE_CONTINUE;
}

}  // namespace

void RunMainWindowLoop(ui::WindowImplBase& window) {
    guint term = g_unix_signal_add(SIGTERM, QuitOnSignal, nullptr);
    guint intr = g_unix_signal_add(SIGINT, QuitOnSignal, nullptr);
    ORB_LOG_INFO("MessageLoop");
    ui::RunMessageLoop();
    ORB_LOG_INFO("MessageLoop end");
    g_source_remove(term);
    g_source_remove(intr);
    if (!window.IsClosed()) window.Close(0);
    ui::DrainPendingEvents();
}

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
