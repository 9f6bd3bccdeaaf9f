// Backends: the view half of the toolkit. A window's model (controls, state, notifications) is
// the same for every backend; the backend chosen when the window is created makes its native
// window. Headless keeps windows in memory only (no display needed); Gtk draws real windows.
//
// All methods must be called on the main thread; native events arrive on the main thread.
#pragma once
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "ui/toolkit/types.h"

namespace orb::ui {

class WindowImplBase;
class CComboUI;

enum class BackendKind { Headless, Gtk };

struct NativeCreateParams {
    WindowImplBase* owner = nullptr;
    std::string title;
    std::string class_name;
    std::uint32_t style = 0;
    std::uint32_t ex_style = 0;
    Rect frame;  // outer window rectangle on the screen, shadow margin included
};

// The native side of one window. Owned by its WindowImplBase; destroyed before it.
class NativeWindow {
public:
    virtual ~NativeWindow() = default;
    virtual void Show(bool activate) = 0;
    virtual void Hide() = 0;
    virtual bool IsMapped() const = 0;
    // Outer rectangle (shadow margin included) on the screen.
    virtual void SetFrame(const Rect& frame) = 0;
    virtual void Invalidate(const Rect& client_area) = 0;
    virtual void SetSensitive(bool sensitive) = 0;
    virtual bool IsSensitive() const = 0;
    virtual void SetTopmost(bool topmost) = 0;
    virtual bool IsTopmost() const = 0;
    virtual void Minimize() = 0;
    // Deiconifies, shows and raises. startup_id: the startup-notification id or activation
    // token of the launch that asked (empty: none), with which the desktop hands the focus over.
    virtual void Present(const std::string& startup_id) = 0;
    virtual void SetTitle(const std::string& title) = 0;
    // PNG bytes of the window icon; empty clears it.
    virtual void SetIconPng(std::string_view png) = 0;
    // Work area of the monitor the window is on (or of the primary monitor).
    virtual Rect WorkArea() const = 0;
    // Device pixels per layout pixel of the window's monitor (1 or 2).
    virtual int ScaleFactor() const = 0;
    // Whether see-through pixels stay see-through (a compositing screen): only then is the
    // skin's drop shadow drawn in a margin around the client area.
    virtual bool SupportsAlpha() const = 0;
    // A part of the client area shown above the engine views (a button of the window over a
    // page): drawn and answering presses there as the window does; an empty rectangle: none.
    virtual void SetRaisedPart(const Rect& /*client_area*/) {}
    // Opens a menu of these items where the pointer is (a tray icon's menu); chosen gets the
    // index of the item chosen, nothing when the menu is dismissed.
    virtual void ShowMenuAtPointer(const std::vector<std::string>& /*items*/, std::function<void(int)> /*chosen*/) {}
    // Opens the combo's list under it; choosing an item selects it (with "itemselect").
    virtual void ShowDropDown(CComboUI& combo) = 0;
};

using NativeWindowFactory = std::function<std::unique_ptr<NativeWindow>(WindowImplBase& window, const NativeCreateParams& params)>;

// Registers the factory of a backend (the GTK library does this in InitGtkBackend; the
// headless one is always there).
void RegisterBackend(BackendKind kind, NativeWindowFactory factory);
bool BackendAvailable(BackendKind kind);
std::unique_ptr<NativeWindow> CreateNativeWindow(BackendKind kind, WindowImplBase& window, const NativeCreateParams& params);

// The backend windows get when Create is not told another. Starts as Headless.
void SetDefaultBackend(BackendKind kind);
BackendKind DefaultBackend();

// Headless screen: the work area windows are centred in (default 0,0,1920,1080).
void SetHeadlessWorkArea(const Rect& area);
Rect HeadlessWorkArea();

}  // namespace orb::ui
