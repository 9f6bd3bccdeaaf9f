// WindowImplBase: the base of every skinned window. A derived class names its skin file and
// supplies hooks; the base builds the control tree from the skin archive, creates the native
// window through the chosen backend, runs notifications, posted messages, timers, modal loops,
// and the window channel through which other processes reach the window by its id.
//
// Threads: everything runs on the main thread except PostMessage (any thread) and SendMessage
// (another thread blocks until the main thread handled it).
#pragma once
#include <atomic>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "ui/toolkit/backend.h"
#include "ui/toolkit/messages.h"
#include "ui/toolkit/notify.h"
#include "ui/toolkit/paint_manager.h"
#include "ui/toolkit/types.h"

namespace orb::platform {
class WindowChannelServer;
}

namespace orb::ui {

class CControlUI;

class WindowImplBase {
public:
    WindowImplBase();
    virtual ~WindowImplBase();
    WindowImplBase(const WindowImplBase&) = delete;
    WindowImplBase& operator=(const WindowImplBase&) = delete;

    // ---- hooks the window supplies ----
    virtual std::string GetWindowClassName() const = 0;
    virtual std::string GetSkinFile() = 0;
    virtual std::string GetSkinFolder() { return ""; }
    // A layout of the window's own, used instead of the skin file when the archive lacks it
    // (nullopt: none; the window then is not created without its skin file).
    virtual std::optional<std::string> GetFallbackSkin() { return std::nullopt; }
    // Runs once after the skin is built and before the window is shown.
    virtual void InitWindow() {}
    // Every notification of the window's controls; the default sends "click" to OnClick.
    virtual void Notify(TNotifyUI& msg);
    virtual void OnClick(TNotifyUI& /*msg*/) {}
    // Posted and sent messages, copy-data records. Set handled when the window dealt with it.
    virtual LResult HandleCustomMessage(MsgId /*msg*/, WParam /*w*/, LParam /*l*/, bool& handled) {
        handled = false;
        return 0;
    }
    // Desktop requests; handled = false lets the toolkit act (Close closes with code 0,
    // Minimize minimises).
    virtual LResult OnSysCommand(SysCommand /*cmd*/, bool& handled) {
        handled = false;
        return 0;
    }
    // Press at a client point: Caption drags the window. Default: inside the skin's caption
    // rectangle (bottom 0 = none) and not on a button, check box, edit or combo.
    virtual HitTest OnNcHitTest(Point client_point);
    // The window moved: the client area's new top-left corner on the screen (by the user or
    // by MoveWindow).
    virtual void OnMove(Point /*top_left*/) {}
    // Another process asked the window forward over the window channel (a second start); the
    // default brings it to front.
    virtual void OnActivateRequest(const std::string& startup_id) { BringToFront(startup_id); }
    // Keys before the default handling; true swallows the key.
    virtual bool ResponseDefaultKeyEvent(Key /*key*/) { return false; }
    // Unknown skin tags: the window's own control classes (nullptr: unknown, skipped).
    virtual CControlUI* CreateControl(std::string_view /*tag*/) { return nullptr; }
    // After the native window is gone (the object may delete itself here).
    virtual void OnFinalMessage() {}

    // ---- operations ----
    // Builds the skin and the native window (hidden). owner may be null. Position and size
    // are of the client area; a size of 0 takes the skin's size, and the skin's size wins over
    // the one given when the skin names one. Returns the window id (0 on failure: no skin
    // layout or no backend).
    WindowId Create(WindowImplBase* owner, const std::string& title, std::uint32_t style, std::uint32_t ex_style,
                    int x = 0, int y = 0, int cx = 0, int cy = 0, std::optional<BackendKind> backend = std::nullopt);
    // show=false hides; activate=false shows without taking focus.
    void ShowWindow(bool show = true, bool activate = true);
    bool IsWindowVisible() const;
    // Shows the window, makes the owner insensitive and runs a nested loop until Close; returns
    // the close code. With a modal responder set (see SetModalResponder) it asks it first.
    int ShowModal();
    // Closes with a code: ends the modal loop of this window, destroys the native window, then
    // OnFinalMessage. Safe to call more than once (later calls do nothing).
    void Close(int code = 0);
    // Centres on the owner (clamped to the work area), or on the work area without an owner.
    void CenterWindow();
    void ResizeClient(int cx, int cy);
    // Client-area top-left on the screen; size kept.
    void MoveWindow(int x, int y);
    // Client-area rectangle on the screen.
    Rect GetWindowRect() const { return window_rect_; }
    void SetTopmost(bool topmost);
    void Minimize();
    // Restores (when minimised), shows and raises the window, then the open boxes it owns
    // (the last one on top). startup_id: see NativeWindow::Present.
    void BringToFront(const std::string& startup_id = {});
    void SetIconPng(std::string_view png);
    void SetTitle(const std::string& title);
    const std::string& GetTitle() const { return title_; }

    // Queues the message for the custom-message hook (any thread; runs in order on the main
    // context). False when the window is already closed; a message still queued when it closes
    // is dropped. The object itself must outlive the call (threads stop before it is deleted).
    bool PostMessage(MsgId msg, WParam w = 0, LParam l = 0);
    // Runs the custom-message hook and returns its result; from another thread, waits until
    // the main thread ran it (0 when the window is gone). A thread the main thread waits for
    // (joins) must not send: both would wait for ever; it posts instead.
    LResult SendMessage(MsgId msg, WParam w = 0, LParam l = 0);

    // The window id (0 before Create and after Close).
    WindowId GetHWND() const { return id_; }
    WindowImplBase* GetOwner() const { return owner_; }
    BackendKind GetBackend() const { return backend_; }
    CPaintManagerUI& GetPaintManager() { return m_pm; }

    // Modal state.
    bool IsModal() const { return modal_depth_ > 0; }
    bool IsClosed() const { return closed_; }
    std::optional<int> GetCloseCode() const { return close_code_; }

    // The window's control tree and skin attributes.
    CPaintManagerUI m_pm{this};

    // ---- toolkit internals: backends report native events here ----
    NativeWindow* GetNativeWindow() const { return native_.get(); }
    void OnNativeMouseDown(Point client);
    void OnNativeMouseUp(Point client);
    void OnNativeMouseMove(Point client);
    void OnNativeMouseLeave();
    void OnNativeKey(Key key);
    void OnNativeFrameMoved(Point top_left);
    void OnNativeCloseRequest();
    int ShadowMargin() const;
    Rect OuterFrame() const;

private:
    void DispatchMessage(MsgId msg, WParam w, LParam l, bool* handled, LResult* result);
    void OnChannelRecord(int kind, const std::string& payload);
    void DestroyNative();
    void ApplyFrame();

    std::string title_;
    WindowImplBase* owner_ = nullptr;
    BackendKind backend_ = BackendKind::Headless;
    std::unique_ptr<NativeWindow> native_;
    std::unique_ptr<platform::WindowChannelServer> channel_;
    WindowId id_ = 0;
    Rect window_rect_;
    bool visible_ = false;
    std::atomic<bool> closed_{false};  // also read from other threads (PostMessage)
    std::optional<int> close_code_;
    int modal_depth_ = 0;
    void* modal_loop_ = nullptr;
    // Shared with queued messages so that a message posted to a window that is gone is dropped.
    std::shared_ptr<std::atomic<WindowImplBase*>> alive_;
};

// Process-wide hook for modal loops (tests, silent mode): when set, ShowModal asks it after the
// box's init hook ran; a value closes the box with that code at once, nullopt runs the loop.
using ModalResponder = std::function<std::optional<int>(WindowImplBase& box)>;
void SetModalResponder(ModalResponder responder);

}  // namespace orb::ui
