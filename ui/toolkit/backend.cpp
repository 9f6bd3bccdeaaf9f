/*
 * Maps each backend kind to the factory that makes its native windows, with the headless one
 * present from the start, and holds the process-wide default kind and headless work area.
 */
#include "ui/toolkit/backend.h"

#include <map>

#include "ui/toolkit/headless/headless_window.h"

namespace orb::ui {
namespace {

// Built on first call, so registering is possible even during static initialisation.
std::map<BackendKind, NativeWindowFactory>& Factories() {
    static std::map<BackendKind, NativeWindowFactory> factories{{BackendKind::Headless, CreateHeadlessWindow}};
    return factories;
}

BackendKind g_default = BackendKind::Headless;
Rect g_headless_area{0, 0, 1920, 1080};

}  // namespace

// Registering a kind again replaces its factory; windows already made are unaffected.
void RegisterBackend(BackendKind kind, NativeWindowFactory factory) { Factories()[kind] = std::move(factory); }

bool BackendAvailable(BackendKind kind) { return Factories().count(kind) != 0; }

std::unique_ptr<NativeWindow> CreateNativeWindow(BackendKind kind, WindowImplBase& window, const NativeCreateParams& params) {
    auto it = Factories().find(kind);
    // An unregistered kind gives nullptr, which the caller has to handle.
    if (it == Factories().end()) return nullptr;
    return it->second(window, params);
}

void SetDefaultBackend(BackendKind kind) { g_default = kind; }
BackendKind DefaultBackend() { return g_default; }

void SetHeadlessWorkArea(const Rect& area) { g_headless_area = area; }
Rect HeadlessWorkArea() { return g_headless_area; }

}  // namespace orb::ui
