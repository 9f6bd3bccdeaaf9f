#include "app/startup/window_backend.h"

#include <glib-unix.h>

#include <csignal>
#include <future>
#include <mutex>
#include <string>
#include <system_error>
#include <thread>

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

struct ModuleEntry {
    void* entry = nullptr;
    std::string error;  // why there is none, for the log
};

// Loads one of the carried modules and finds its entry point.
ModuleEntry LoadModuleEntry(const char* name, const unsigned char* begin, const unsigned char* end, const char* entry) {
    std::string error;
    const platform::EmbeddedModule module =
        platform::LoadEmbeddedModule(name, begin, static_cast<std::size_t>(end - begin), &error);
    if (!module.handle) return {nullptr, std::string("cannot load the ") + name + " module: " + error};
    if (void* symbol = module.Symbol(entry)) return {symbol, {}};
    return {nullptr, std::string("the ") + name + " module has no " + entry};
}

// The GTK module, mapped by the dynamic loader (with GTK and everything it needs) on a helper
// thread from StartLoadingGtkBackend on; the display is opened on the main thread.
ModuleEntry LoadGtkModule() {
    return LoadModuleEntry("kvorb-gtk", orb_gtk_module_image, orb_gtk_module_image_end, ui::kGtkModuleOpen);
}
std::mutex& GtkLoadMutex() {
    static std::mutex m;
    return m;
}
std::shared_future<ModuleEntry>& GtkLoad() {
    static std::shared_future<ModuleEntry> load;
    return load;
}

// Browser views of Gtk windows: the web module is loaded when the first one is made (the start
// page has none); a module that cannot be loaded leaves every view empty, logged once.
std::unique_ptr<ui::BrowserView> CreateWebView(ui::CWebBrowserUI& control, ui::NativeWindow* window) {
    static const ui::BrowserViewFactory factory = [] {
        ui::BrowserViewFactory made;
        const ModuleEntry loaded =
            LoadModuleEntry("kvorb-web", orb_web_module_image, orb_web_module_image_end, ui::kWebModuleFactory);
        if (loaded.entry)
            reinterpret_cast<ui::WebModuleFactory>(loaded.entry)(&made);
        else
            ORB_LOG_ERROR("%s", loaded.error.c_str());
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

void StartLoadingGtkBackend() {
    std::lock_guard<std::mutex> hold(GtkLoadMutex());
    if (GtkLoad().valid()) return;
    std::promise<ModuleEntry> loaded;
    std::shared_future<ModuleEntry> result = loaded.get_future().share();
    try {
        std::thread([loaded = std::move(loaded)]() mutable { loaded.set_value(LoadGtkModule()); }).detach();
        GtkLoad() = std::move(result);
    } catch (const std::system_error&) {
        // No thread to be had: the module is loaded when the window backend opens.
        GtkLoad() = std::async(std::launch::deferred, LoadGtkModule).share();
    }
}

bool OpenGtkBackend() {
    static const ui::GtkModuleOpen open = [] {
        StartLoadingGtkBackend();
        const ModuleEntry loaded = GtkLoad().get();
        if (!loaded.entry) ORB_LOG_ERROR("%s", loaded.error.c_str());
        return reinterpret_cast<ui::GtkModuleOpen>(loaded.entry);
    }();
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
