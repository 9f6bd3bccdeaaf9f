#include "app/startup/window_backend.h"

#include <glib-unix.h>

#include <csignal>
#include <string>

#include "app/log.h"
#include "platform/embedded_module.h"
#include "ui/toolkit/gtk/module_entries.h"
#include "ui/toolkit/message_loop.h"
#include "ui/toolkit/web_browser.h"

// The modules' bytes inside this executable (embedded_modules.S).
extern "C" const unsigned char orb_gtk_module_image[], orb_gtk_module_image_end[];
extern "C" const unsigned char orb_web_module_image[], orb_web_module_image_end[];

namespace orb {
namespace {

gboolean QuitOnSignal(gpointer) {
    ui::RequestTermination();
    return G_SOURCE_CONTINUE;
}

// Loads one of the carried modules and finds its entry point; null (logged) when either fails.
void* LoadModuleEntry(const char* name, const unsigned char* begin, const unsigned char* end, const char* entry) {
    std::string error;
    const platform::EmbeddedModule module =
        platform::LoadEmbeddedModule(name, begin, static_cast<std::size_t>(end - begin), &error);
    if (!module.handle) {
        ORB_LOG_ERROR("cannot load the %s module: %s", name, error.c_str());
        return nullptr;
    }
    void* symbol = module.Symbol(entry);
    if (!symbol) ORB_LOG_ERROR("the %s module has no %s", name, entry);
    return symbol;
}

// Browser views of Gtk windows: the web module is loaded when the first one is made (the start
// page has none); a module that cannot be loaded leaves every view empty, logged once.
std::unique_ptr<ui::BrowserView> CreateWebView(ui::CWebBrowserUI& control, ui::NativeWindow* window) {
    static const ui::BrowserViewFactory factory = [] {
        ui::BrowserViewFactory made;
        auto entry = reinterpret_cast<ui::WebModuleFactory>(
            LoadModuleEntry("kvorb-web", orb_web_module_image, orb_web_module_image_end, ui::kWebModuleFactory));
        if (entry) entry(&made);
        return made;
    }();
    return factory ? factory(control, window) : nullptr;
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

bool OpenGtkBackend() {
    static const ui::GtkModuleOpen open = reinterpret_cast<ui::GtkModuleOpen>(
        LoadModuleEntry("kvorb-gtk", orb_gtk_module_image, orb_gtk_module_image_end, ui::kGtkModuleOpen));
    if (!open || !open()) return false;
    static const bool views = (ui::SetBrowserViewFactory(ui::BackendKind::Gtk, CreateWebView), true);
    return views;
}

std::optional<ui::BackendKind> OpenWindowBackend(bool silent) {
    // A silent run needs no display: the window lives in memory only.
    if (silent) {
        ui::SetDefaultBackend(ui::BackendKind::Headless);
        return ui::BackendKind::Headless;
    }
    if (!OpenGtkBackend()) return std::nullopt;
    ui::SetDefaultBackend(ui::BackendKind::Gtk);
    return ui::BackendKind::Gtk;
}

}  // namespace orb
