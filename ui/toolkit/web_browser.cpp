/*
 * Connects a browser control to an engine view that is made late and may never exist. Navigate2
 * and InvokeFunction go through EnsureView, which picks a factory by the window's backend; Layout
 * and SetVisible touch only a view that is already there. Events travel the other way: the engine
 * calls the On... methods, which pass them to the handler or the external hook if one is set, and
 * otherwise give a default answer or drop them.
 */
#include "ui/toolkit/web_browser.h"

#include <atomic>
#include <map>

#include "ui/toolkit/headless/headless_browser.h"
#include "ui/toolkit/paint_manager.h"
#include "ui/toolkit/window.h"

namespace orb::ui {
namespace {

// Built on first call, so a factory can be registered at any point of start-up, even from another
// static initialiser. The headless entry is there from the start, which gives EnsureView its
// fallback.
std::map<BackendKind, BrowserViewFactory>& Factories() {
    static std::map<BackendKind, BrowserViewFactory> f{{BackendKind::Headless, CreateHeadlessBrowserView}};
    return f;
}

std::atomic<bool> g_web_engine_enabled{true};

}  // namespace

// Replaces an earlier factory of the same backend. Views already made keep running; only controls
// that have no view yet see the change.
void SetBrowserViewFactory(BackendKind kind, BrowserViewFactory factory) { Factories()[kind] = std::move(factory); }

void SetWebEngineEnabled(bool enabled) { g_web_engine_enabled = enabled; }
bool WebEngineEnabled() { return g_web_engine_enabled; }

CWebBrowserUI::CWebBrowserUI() = default;
CWebBrowserUI::~CWebBrowserUI() = default;

bool CWebBrowserUI::SetAttribute(std::string_view name, std::string_view value) {
    // The result is the base's alone: clsid and homepage are stored whatever it returns. Storing
    // homepage loads nothing until NavigateHomePage is called.
    bool ok = CControlUI::SetAttribute(name, value);
    if (name == "clsid") clsid_ = std::string(value);
    else if (name == "homepage") home_page_ = std::string(value);
    return ok;
}

// The engine is made on first use, by the factory of the window's backend; a backend without
// an engine of its own gets the headless one (every navigation fails), so the window's logic
// still sees an answer.
BrowserView* CWebBrowserUI::EnsureView() {
    if (view_) return view_.get();
    if (!WebEngineEnabled()) return nullptr;
    WindowImplBase* window = manager_ ? manager_->GetWindow() : nullptr;
    if (!window || window->IsClosed()) return nullptr;
    auto& f = Factories();
    auto it = f.find(window->GetBackend());
    if (it == f.end()) it = f.find(BackendKind::Headless);
    // The factory may return null; view_ then stays empty and the next call tries again.
    view_ = it->second(*this, window->GetNativeWindow());
    if (view_) {
        // Layout and SetVisible skip a control without a view, so a new view has to be given the
        // current rectangle and visibility here.
        view_->SetBounds(rect_);
        view_->SetVisible(IsShown());
    }
    return view_.get();
}

void CWebBrowserUI::SetVisible(bool visible) {
    CControlUI::SetVisible(visible);
    if (view_) view_->SetVisible(IsShown());
}

void CWebBrowserUI::Layout(const Rect& rect) {
    CControlUI::Layout(rect);
    if (view_) {
        view_->SetBounds(rect);
        view_->SetVisible(IsShown());
    }
}

void CWebBrowserUI::Navigate2(const std::string& url) {
    // Stored before the engine is asked for, so GetUrl returns the requested address even when no
    // view can be made.
    url_ = url;
    if (BrowserView* v = EnsureView()) v->Navigate(url);
}

bool CWebBrowserUI::InvokeFunction(const std::string& name, const std::vector<std::string>& args) {
    BrowserView* v = EnsureView();
    return v && v->InvokeFunction(name, args);
}

void CWebBrowserUI::OnNavigateError(const std::string& url, bool top_level) {
    if (handler_) handler_->NavigateError(this, url, top_level);
}

void CWebBrowserUI::OnDocumentComplete(const std::string& url) {
    if (handler_) handler_->DocumentComplete(this, url);
}

void CWebBrowserUI::OnNavigationRefused(const std::string& url) {
    if (handler_) handler_->NavigationRefused(this, url);
}

bool CWebBrowserUI::OnContextMenu() { return handler_ && handler_->ShowContextMenu(this); }

std::uint32_t CWebBrowserUI::OnHostInfo() { return handler_ ? handler_->GetHostInfoFlags(this) : 0; }

void CWebBrowserUI::OnExternalCall(const std::string& message, ExternalReply reply) {
    // Without a hook the reply is still called, with an empty text, so the engine gets its answer.
    if (external_) external_(message, std::move(reply));
    else reply(std::string());
}

}  // namespace orb::ui
