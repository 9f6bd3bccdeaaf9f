/*
 * Runs a skinned window from the loading of its skin to its teardown, and turns native events,
 * channel records and messages into calls on its controls and hooks. Create has to succeed before
 * the window can be shown; Close marks it closed at once and leaves the destruction to a queued
 * call. window_rect_ holds the client area on the screen without the shadow: OuterFrame adds the
 * margin for the native window, OnNativeFrameMoved takes it off again. Work queued for the main
 * thread holds alive_ instead of the window, so it finds null once the destructor has run.
 */
#include "ui/toolkit/window.h"

#include <glib.h>

#include <algorithm>
#include <cassert>
#include <condition_variable>
#include <mutex>
#include <vector>

#include "platform/window_channel.h"
#include "ui/toolkit/automation.h"
#include "ui/toolkit/controls.h"
#include "ui/toolkit/message_loop.h"
#include "ui/toolkit/native_bridge.h"
#include "ui/toolkit/skin.h"
#include "ui/toolkit/web_browser.h"
#include "ui/toolkit/window_list.h"

namespace orb::ui {
namespace {

ModalResponder g_responder;

// Drops the engine of each browser control but keeps the control itself. Calling it again does no
// harm, since resetting an empty view does nothing.
void ReleaseBrowserViews(CPaintManagerUI& pm) {
    pm.ForEachControl([](CControlUI* c) {
        if (auto* web = dynamic_cast<CWebBrowserUI*>(c)) web->ReleaseView();
    });
}

}  // namespace

void SetModalResponder(ModalResponder responder) { g_responder = std::move(responder); }

void InvalidateNative(WindowImplBase& window, const Rect& client_rect) {
    if (NativeWindow* n = window.GetNativeWindow()) n->Invalidate(client_rect);
}

// The shared cell outlives the window as long as some queued call holds a copy of it.
WindowImplBase::WindowImplBase() : alive_(std::make_shared<std::atomic<WindowImplBase*>>(this)) {}

WindowImplBase::~WindowImplBase() {
    // Cleared first, so that a queued call which runs from here on finds no window and does
    // nothing.
    alive_->store(nullptr);
    if (modal_loop_) g_main_loop_quit(static_cast<GMainLoop*>(modal_loop_));
    DestroyNative();
    // Controls may still reach the manager while they go.
    m_pm.AttachRoot(nullptr);
}

void WindowImplBase::Notify(TNotifyUI& msg) {
    if (msg.sType == kNotifyClick) OnClick(msg);
}

HitTest WindowImplBase::OnNcHitTest(Point p) {
    Rect caption = m_pm.GetCaptionRect();
    if (caption.bottom <= 0) return HitTest::Client;
    Size client = m_pm.GetClientSize();
    // left and top are positions, but right is a distance from the client's right edge and bottom
    // is the caption's lower edge. With a caption of {0, 0, 90, 32} and a client width of 400 the
    // area is {0, 0, 310, 32}: x = 309 can drag, x = 310 cannot.
    Rect area{caption.left, caption.top, client.cx - caption.right, caption.bottom};
    if (!area.Contains(p)) return HitTest::Client;
    CControlUI* c = m_pm.FindControl(p);
    // Controls that take input win over the caption, or a press on them would drag the window
    // instead of reaching them.
    if (c && (c->IsTabStop() || dynamic_cast<CButtonUI*>(c))) return HitTest::Client;
    return HitTest::Caption;
}

WindowId WindowImplBase::Create(WindowImplBase* owner, const std::string& title, std::uint32_t style, std::uint32_t ex_style,
                                int x, int y, int cx, int cy, std::optional<BackendKind> backend) {
    InitMainThread();
    assert(IsMainThread());
    // One object makes one window: a second Create fails while the first exists, and a closed
    // object cannot be used again.
    if (native_ || closed_) return 0;
    BackendKind kind = backend.value_or(DefaultBackend());
    if (!BackendAvailable(kind)) return 0;

    // The skin first: the window's size comes from it.
    std::optional<std::string> xml = SkinArchive::Read(GetSkinFile(), GetSkinFolder());
    if (!xml) xml = GetFallbackSkin();
    if (!xml || !BuildSkin(*xml, m_pm, [this](std::string_view tag) { return CreateControl(tag); })) return 0;
    Size skin = m_pm.GetInitSize();
    if (skin.cx > 0 && skin.cy > 0) {
        cx = skin.cx;
        cy = skin.cy;
    }
    if (cx <= 0 || cy <= 0) return 0;

    owner_ = owner;
    backend_ = kind;
    title_ = title;
    window_rect_ = {x, y, x + cx, y + cy};
    m_pm.SetClientSize({cx, cy});

    auto channel = std::make_unique<platform::WindowChannelServer>();
    auto alive = alive_;
    // The channel starts before the native window because it supplies the window id; if it cannot
    // listen, no native window is made. The callback captures alive and not this, as a record can
    // still be queued when the window goes.
    bool listening = channel->StartWithFreeId(
        [alive](platform::WindowRecord kind_of, const std::string& payload) {
            // Channel thread: hand the record to the main context.
            InvokeOnMain([alive, kind_of, payload] {
                if (WindowImplBase* w = alive->load()) w->OnChannelRecord(static_cast<int>(kind_of), payload);
            });
        },
        GetWindowClassName());
    if (!listening) return 0;

    // native_ is still null here, so OuterFrame counts the skin's full shadow margin.
    NativeCreateParams params{owner, title, GetWindowClassName(), style, ex_style, OuterFrame()};
    native_ = CreateNativeWindow(kind, *this, params);
    if (!native_) {
        // channel_ is not set yet, so DestroyNative would not stop this channel; it has to be
        // stopped here.
        channel->Stop();
        return 0;
    }
    channel_ = std::move(channel);
    id_ = channel_->id();
    ApplyFrame();  // the margin depends on what the native window can show
    RegisterOpenWindow(this);
    // Comes last so that the hook finds the id, the channel and the native window in place and can
    // already move, resize or title the window.
    InitWindow();
    return id_;
}

int WindowImplBase::ShadowMargin() const {
    const ShadowStyle& s = m_pm.GetShadow();
    // The margin is 0 when the skin shows no shadow or the native window has no alpha. Before
    // there is a native window, only the skin decides.
    if (!s.show || (native_ && !native_->SupportsAlpha())) return 0;
    return s.size;
}

Rect WindowImplBase::OuterFrame() const {
    int m = ShadowMargin();
    // A client area of {100, 100, 500, 400} with a margin of 10 gives the frame {90, 90, 510,
    // 410}.
    return {window_rect_.left - m, window_rect_.top - m, window_rect_.right + m, window_rect_.bottom + m};
}

void WindowImplBase::ApplyFrame() {
    if (native_) native_->SetFrame(OuterFrame());
}

void WindowImplBase::ShowWindow(bool show, bool activate) {
    assert(IsMainThread());
    if (!native_ || closed_) return;
    visible_ = show;
    if (show) native_->Show(activate);
    else native_->Hide();
}

bool WindowImplBase::IsWindowVisible() const { return native_ && visible_ && native_->IsMapped(); }

int WindowImplBase::ShowModal() {
    assert(IsMainThread());
    // A window closed earlier, for example from InitWindow, returns the code it was closed with;
    // one that was never created returns -1.
    if (!native_ || closed_) return close_code_.value_or(-1);
    ++modal_depth_;
    NativeWindow* owner_native = owner_ ? owner_->GetNativeWindow() : nullptr;
    if (owner_native) owner_native->SetSensitive(false);
    // The owner can be destroyed while the nested loop runs, so its alive cell is kept and asked
    // again before the owner is made sensitive.
    std::shared_ptr<std::atomic<WindowImplBase*>> owner_alive = owner_ ? owner_->alive_ : nullptr;

    std::optional<int> answer;
    if (TerminationRequested()) answer = 8;  // the process is on its way out: closed unseen
    else if (g_responder) answer = g_responder(*this);
    if (answer) {
        Close(*answer);
    } else if (!closed_) {
        // Reached only while the window is open. If the responder closed it and gave no answer, a
        // loop started now would never be quit, because Close has already run.
        ShowWindow(true, true);
        GMainLoop* loop = g_main_loop_new(nullptr, FALSE);
        modal_loop_ = loop;
        auto alive = alive_;
        const int terminator = PushModalTerminator([alive] {
            if (WindowImplBase* w = alive->load()) w->Close(8);
        });
        g_main_loop_run(loop);
        PopModalTerminator(terminator);
        // Cleared before the loop is released, so that a later Close does not quit a loop that is
        // gone.
        modal_loop_ = nullptr;
        g_main_loop_unref(loop);
    }
    if (owner_alive && owner_alive->load()) {
        if (NativeWindow* n = owner_alive->load()->GetNativeWindow()) n->SetSensitive(true);
    }
    --modal_depth_;
    return close_code_.value_or(-1);
}

void WindowImplBase::Close(int code) {
    assert(IsMainThread());
    // The first call wins: later ones change neither the close code nor queue a second teardown.
    if (closed_) return;
    closed_ = true;
    close_code_ = code;
    if (native_) native_->Hide();
    visible_ = false;
    m_pm.RemoveAllTimers();
    ReleaseBrowserViews(m_pm);
    // This only asks the loop to stop; ShowModal goes on after the current handler has returned,
    // and by then close_code_ is set.
    if (modal_loop_) g_main_loop_quit(static_cast<GMainLoop*>(modal_loop_));
    // The rest happens after the current handler returned: the caller may still be inside a
    // notification of one of this window's controls.
    auto alive = alive_;
    InvokeOnMain([alive] {
        WindowImplBase* w = alive->load();
        if (!w) return;
        w->DestroyNative();
        w->OnFinalMessage();
    });
}

// Runs from the call queued by Close and again from the destructor, so each step here has to bear
// a window that is already torn down.
void WindowImplBase::DestroyNative() {
    UnregisterOpenWindow(this);
    // Browser engines live inside the native window: they go first.
    ReleaseBrowserViews(m_pm);
    // The channel stops before the native window goes and before id_ is cleared, so no new records
    // come in for a window that is half gone.
    if (channel_) channel_->Stop();
    channel_.reset();
    native_.reset();
    id_ = 0;
}

void WindowImplBase::CenterWindow() {
    if (!native_) return;
    Rect area = native_->WorkArea();
    int cx = window_rect_.width(), cy = window_rect_.height();
    Rect around = area;
    if (owner_ && !owner_->IsClosed()) around = owner_->GetWindowRect();
    // Half of the spare room goes on each side. An owner at {100, 100, 900, 700} and a 400 by 200
    // window give x = 100 + (800 - 400) / 2 = 300 and y = 100 + (600 - 200) / 2 = 300.
    int x = around.left + (around.width() - cx) / 2;
    int y = around.top + (around.height() - cy) / 2;
    // Keep the window inside the work area (its top-left wins when it is larger).
    x = std::max(area.left, std::min(x, area.right - cx));
    y = std::max(area.top, std::min(y, area.bottom - cy));
    MoveWindow(x, y);
}

void WindowImplBase::ResizeClient(int cx, int cy) {
    // A negative size is ignored; zero is accepted. The top-left corner stays, so OnMove is not
    // called.
    if (cx < 0 || cy < 0) return;
    window_rect_.right = window_rect_.left + cx;
    window_rect_.bottom = window_rect_.top + cy;
    m_pm.SetClientSize({cx, cy});
    ApplyFrame();
}

void WindowImplBase::MoveWindow(int x, int y) {
    // Compared before window_rect_ is overwritten; afterwards the old position is lost.
    bool moved = x != window_rect_.left || y != window_rect_.top;
    // The braces are evaluated in full before the assignment, so width() and height() still read
    // the old rectangle.
    window_rect_ = {x, y, x + window_rect_.width(), y + window_rect_.height()};
    ApplyFrame();
    // The frame is applied even when the position is the same, but OnMove is called only for a
    // real change.
    if (moved && native_) OnMove({x, y});
}

void WindowImplBase::SetTopmost(bool topmost) {
    if (native_) native_->SetTopmost(topmost);
}

void WindowImplBase::Minimize() {
    if (native_) native_->Minimize();
}

void WindowImplBase::BringToFront(const std::string& startup_id) {
    if (!native_ || closed_) return;
    visible_ = true;
    native_->Present(startup_id);
    // Boxes are presented after the window itself, or it would cover them. Only modal windows
    // owned directly by this one are taken.
    for (WindowImplBase* w : OpenWindows())
        if (w != this && w->GetOwner() == this && w->IsModal() && w->native_) w->native_->Present(startup_id);
}

void WindowImplBase::SetIconPng(std::string_view png) {
    if (native_) native_->SetIconPng(png);
}

void WindowImplBase::SetTitle(const std::string& title) {
    title_ = title;
    if (native_) native_->SetTitle(title);
}

bool WindowImplBase::PostMessage(MsgId msg, WParam w, LParam l) {
    if (closed_) return false;
    auto alive = alive_;
    InvokeOnMain([alive, msg, w, l] {
        WindowImplBase* win = alive->load();
        // closed_ is tested again because the window may have closed between posting and delivery;
        // the message is then dropped.
        if (win && !win->closed_) {
            bool handled = false;
            LResult r = 0;
            win->DispatchMessage(msg, w, l, &handled, &r);
        }
    });
    return true;
}

LResult WindowImplBase::SendMessage(MsgId msg, WParam w, LParam l) {
    LResult result = 0;
    bool handled = false;
    // The main thread calls the hook directly: waiting for itself would never end.
    if (IsMainThread()) {
        DispatchMessage(msg, w, l, &handled, &result);
        return result;
    }
    auto alive = alive_;
    // Capturing locals by reference works only because this thread waits until the call has run;
    // PostMessage copies its values instead.
    InvokeOnMainAndWait([&] {
        WindowImplBase* win = alive->load();
        if (win && !win->closed_) win->DispatchMessage(msg, w, l, &handled, &result);
    });
    return result;
}

void WindowImplBase::DispatchMessage(MsgId msg, WParam w, LParam l, bool* handled, LResult* result) {
    *handled = false;
    *result = HandleCustomMessage(msg, w, l, *handled);
}

void WindowImplBase::OnChannelRecord(int kind, const std::string& payload) {
    if (closed_) return;
    if (kind == static_cast<int>(platform::WindowRecord::Text)) {
        // The record lives on this stack frame and the hook gets its address as the LParam, so a
        // handler that needs the text later must copy it.
        CopyDataRecord record{payload};
        bool handled = false;
        LResult r = 0;
        DispatchMessage(kWmCopyData, 0, reinterpret_cast<LParam>(&record), &handled, &r);
    } else if (kind == static_cast<int>(platform::WindowRecord::Activate)) {
        OnActivateRequest(payload);
    }
}

// ---- native events ----

void WindowImplBase::OnNativeMouseDown(Point p) {
    CControlUI* c = m_pm.FindControl(p);
    // Remembered so that the release goes to the control that was pressed, wherever the pointer is
    // by then. A press on no control clears it.
    m_pm.SetPressed(c);
    if (c && c->IsEnabled()) {
        c->SetMouseState(CControlUI::MouseState::Pushed);
        if (c->IsTabStop()) m_pm.SetFocus(c);
    }
}

void WindowImplBase::OnNativeMouseUp(Point p) {
    CControlUI* c = m_pm.GetPressed();
    // Cleared before Activate, which may close the window or start a nested loop with mouse events
    // of its own.
    m_pm.SetPressed(nullptr);
    if (!c) return;
    // Releasing outside the pressed control cancels the click: it returns to normal and is not
    // activated.
    bool inside = c->GetPos().Contains(p);
    c->SetMouseState(inside ? CControlUI::MouseState::Hot : CControlUI::MouseState::Normal);
    if (inside) c->Activate();  // may close the window: nothing after this
}

void WindowImplBase::OnNativeMouseMove(Point p) {
    CControlUI* c = m_pm.FindControl(p);
    CControlUI* hot = m_pm.GetHot();
    if (c == hot) return;
    // The pressed control keeps its pushed look while the pointer is away from it; the release
    // sets its next state.
    if (hot && hot != m_pm.GetPressed()) hot->SetMouseState(CControlUI::MouseState::Normal);
    m_pm.SetHot(c);
    if (c && c->IsEnabled() && c != m_pm.GetPressed()) c->SetMouseState(CControlUI::MouseState::Hot);
}

void WindowImplBase::OnNativeMouseLeave() {
    if (CControlUI* hot = m_pm.GetHot()) {
        if (hot != m_pm.GetPressed()) hot->SetMouseState(CControlUI::MouseState::Normal);
    }
    m_pm.SetHot(nullptr);
}

void WindowImplBase::OnNativeKey(Key key) {
    // The window's own hook comes first, and a key it takes neither moves the focus nor activates
    // a control.
    if (ResponseDefaultKeyEvent(key)) return;
    switch (key) {
        case Key::Tab:
            m_pm.MoveFocus(true);
            break;
        case Key::ShiftTab:
            m_pm.MoveFocus(false);
            break;
        case Key::Space:
        case Key::Return:
            if (CControlUI* f = m_pm.GetFocus()) f->Activate();
            break;
        default:
            break;
    }
}

void WindowImplBase::OnNativeFrameMoved(Point top_left) {
    // The reverse of OuterFrame: a frame at 90 with a margin of 10 puts the client area at 100.
    int m = ShadowMargin();
    int x = top_left.x + m, y = top_left.y + m;
    // MoveWindow stores the new position before it sets the frame, so a backend that reports this
    // same move back does not cause a second OnMove.
    if (x == window_rect_.left && y == window_rect_.top) return;
    window_rect_ = {x, y, x + window_rect_.width(), y + window_rect_.height()};
    OnMove({x, y});
}

void WindowImplBase::OnNativeCloseRequest() {
    bool handled = false;
    // The hook can refuse or replace the close by setting handled; otherwise the window closes
    // with code 0.
    OnSysCommand(SysCommand::Close, handled);
    if (!handled) Close(0);
}

}  // namespace orb::ui
