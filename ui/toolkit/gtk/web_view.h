// WebKitBrowserView: the engine behind a CWebBrowserUI in GTK windows, a WebKitWebView placed
// in its window's GtkFixed at the control's rectangle.
//
// What reaches the engine: only "about:blank" and http(s) addresses, for the page itself, its
// frames and the links it follows (anything else is refused; a refused address the program
// asked for is reported as a navigation error). New windows, downloads and permission requests
// (location, camera, notifications, ...) are refused. Pages run in the sandboxed web process of
// SharedWebContext().
//
// The top frame stays on the origin of the address the program navigated to: a page moving it
// to another origin (a link, a script, a redirect of its own navigation) is stopped and logged;
// frames may show other origins.
//
// Events go to the control: OnNavigateError for a page that cannot be shown (network error,
// HTTP status 400 and above, refused address, the web process ended; top_level false for a
// frame or sub-resource),
// OnDocumentComplete when the page itself has loaded, OnContextMenu on a right click (true:
// no menu), OnHostInfo when a page is opened (bit 0x8 hides the scroll bars; scrolling with the
// wheel and keys still works), OnExternalCall for window.external.KVClientFunction calls of the
// page - only while the page shown is of the origin (scheme, host, port) of the address the
// program last navigated to; other calls are refused and never reach the control.
//
// All methods must be called on the main thread; events arrive on the main thread.
#pragma once
#include <memory>
#include <string>
#include <vector>

#include "ui/toolkit/web_browser.h"

typedef struct _GtkWidget GtkWidget;
typedef struct _WebKitWebView WebKitWebView;

namespace orb::ui {

class WebBridge;

class WebKitBrowserView final : public BrowserView {
public:
    // host: the GtkFixed of the window's client area. The view starts hidden.
    WebKitBrowserView(CWebBrowserUI& control, GtkWidget* host);
    ~WebKitBrowserView() override;

    void Navigate(const std::string& url) override;
    // Calls window[name](args...) of the page shown, the arguments as strings, and waits for it
    // (the main loop keeps running meanwhile, at most 5 s). False when no http(s) page is
    // shown, name is not a plain identifier, the page has no such function or it threw.
    bool InvokeFunction(const std::string& name, const std::vector<std::string>& args) override;
    void SetVisible(bool visible) override;
    void SetBounds(const Rect& rect) override;

    WebKitWebView* web_view() const { return view_; }
    // The error text of the last failed InvokeFunction ("" after a success).
    const std::string& last_script_error() const { return script_error_; }
    std::string LastScriptError() const override { return script_error_; }

private:
    struct Signals;

    CWebBrowserUI& control_;
    GtkWidget* host_;
    WebKitWebView* view_;
    std::unique_ptr<WebBridge> bridge_;
    std::string bridge_origin_;  // "" = no page may call
    bool load_failed_ = false;
    bool program_load_pending_ = false;  // Navigate asked; its load has not started yet
    bool program_load_ = false;          // the load under way is the program's own
    std::string script_error_;
    // Cleared when the view goes; pending script calls check it.
    std::shared_ptr<bool> alive_;
};

// The factory of WebKitBrowserViews for Gtk windows; records the engine's version
// (platform/web_engine.h) when asked. Called once the display is open.
BrowserViewFactory WebKitBrowserViewFactory();

// Makes WebKitBrowserView the engine of browser controls in Gtk windows (with the factory above).
void RegisterWebKitBrowserViews();

// The address's origin as "scheme://host:port" for http(s) addresses (default port filled
// in, scheme and host lower case); "" for anything else.
std::string WebOrigin(const std::string& url);
// "about:blank" or an http(s) address.
bool IsAllowedWebAddress(const std::string& url);

}  // namespace orb::ui
