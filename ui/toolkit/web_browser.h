// CWebBrowserUI: the browser control of a skin (tag "WebBrowser", attribute "clsid" kept as
// the skin gives it). The control is model only; its engine is a BrowserView made by the
// factory its window's backend registered (SetBrowserViewFactory). Events of the engine come
// back to the control's CWebBrowserEventHandler on the main thread.
#pragma once
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "ui/toolkit/backend.h"
#include "ui/toolkit/control.h"

namespace orb::ui {

class CWebBrowserUI;

class CWebBrowserEventHandler {
public:
    virtual ~CWebBrowserEventHandler() = default;
    // A navigation failed; top_level: it was the page itself, not a frame or sub-resource.
    virtual void NavigateError(CWebBrowserUI* /*browser*/, const std::string& /*url*/, bool /*top_level*/) {}
    virtual void DocumentComplete(CWebBrowserUI* /*browser*/, const std::string& /*url*/) {}
    // The page tried to move the top frame to url, of another origin; it was stopped.
    virtual void NavigationRefused(CWebBrowserUI* /*browser*/, const std::string& /*url*/) {}
    // True: the handler dealt with the context menu (no menu is shown).
    virtual bool ShowContextMenu(CWebBrowserUI* /*browser*/) { return false; }
    // Host information flags the page is shown with (engine specific bits; 0 = defaults).
    virtual std::uint32_t GetHostInfoFlags(CWebBrowserUI* /*browser*/) { return 0; }
};

// The engine behind one browser control.
class BrowserView {
public:
    virtual ~BrowserView() = default;
    virtual void Navigate(const std::string& url) = 0;
    // Calls the global script function name(args...) of the loaded document; false when no
    // document is loaded or it has no such function.
    virtual bool InvokeFunction(const std::string& name, const std::vector<std::string>& args) = 0;
    // Why the last InvokeFunction failed, as the engine told it (the page's exception text);
    // empty after a success or when the engine tells nothing.
    virtual std::string LastScriptError() const { return {}; }
    virtual void SetVisible(bool visible) = 0;
    // Client-area rectangle of the control in its window.
    virtual void SetBounds(const Rect& rect) = 0;
};

using BrowserViewFactory = std::function<std::unique_ptr<BrowserView>(CWebBrowserUI& control, NativeWindow* window)>;
void SetBrowserViewFactory(BackendKind kind, BrowserViewFactory factory);

// A process that must start no web engine turns it off before its first window: browser
// controls then make no engine view at all (they show nothing and report nothing).
void SetWebEngineEnabled(bool enabled);
bool WebEngineEnabled();

class CWebBrowserUI : public CControlUI {
public:
    CWebBrowserUI();
    ~CWebBrowserUI() override;
    std::string_view GetClass() const override { return "WebBrowser"; }
    AccessibleRole GetAccessibleRole() const override { return AccessibleRole::WebView; }
    bool SetAttribute(std::string_view name, std::string_view value) override;
    void SetVisible(bool visible) override;
    void Layout(const Rect& rect) override;

    void SetWebBrowserEventHandler(CWebBrowserEventHandler* handler) { handler_ = handler; }
    CWebBrowserEventHandler* GetWebBrowserEventHandler() const { return handler_; }

    void Navigate2(const std::string& url);
    void SetHomePage(const std::string& url) { home_page_ = url; }
    const std::string& GetHomePage() const { return home_page_; }
    void NavigateHomePage() { Navigate2(home_page_); }
    // Last URL asked for (empty before the first navigation).
    const std::string& GetUrl() const { return url_; }
    bool InvokeFunction(const std::string& name, const std::vector<std::string>& args);
    std::string LastScriptError() const { return view_ ? view_->LastScriptError() : std::string(); }
    const std::string& GetClsid() const { return clsid_; }

    // Page scripts call the external object with a message text; the hook answers through
    // reply (now or later, once, on the main thread). No hook: the reply is empty.
    using ExternalReply = std::function<void(const std::string& reply)>;
    using ExternalCallHook = std::function<void(const std::string& message, ExternalReply reply)>;
    void SetExternalCallHook(ExternalCallHook hook) { external_ = std::move(hook); }

    // Engines report here (main thread).
    void OnNavigateError(const std::string& url, bool top_level);
    void OnDocumentComplete(const std::string& url);
    void OnNavigationRefused(const std::string& url);
    bool OnContextMenu();
    std::uint32_t OnHostInfo();
    void OnExternalCall(const std::string& message, ExternalReply reply);

    BrowserView* GetView() const { return view_.get(); }
    // The window is closing: the engine goes (no more events); a closed window makes none.
    void ReleaseView() { view_.reset(); }

private:
    BrowserView* EnsureView();

    CWebBrowserEventHandler* handler_ = nullptr;
    std::unique_ptr<BrowserView> view_;
    std::string home_page_;
    std::string url_;
    std::string clsid_;
    ExternalCallHook external_;
};

}  // namespace orb::ui
