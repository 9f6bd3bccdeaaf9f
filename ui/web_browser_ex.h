// CWebBrowserExUI: the browser control of the installer's pages (skin tag "WebBrowserEx"): the
// toolkit's browser control whose page gets window.external.KVClientFunction(message). A page's
// request to open an address is answered with the fixed replies of ui/web_client_message.h; the
// address is opened in the desktop user's browser (the orchestrator's OpenUrl: never as root,
// http(s) only), at most one a second: later requests within that second get the failure reply
// and a log line, and open nothing.
//
// All methods must be called on the main thread; page calls arrive on the main thread.
#pragma once
#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "ui/toolkit/web_browser.h"
#include "ui/web_client_message.h"

namespace orb::ui {

// Root's own window (root with no desktop user) starts no web engine: its pages are shown as
// their pictures. The download page keeps its banner picture and the licence area offers the
// page's address to the desktop's browser. Called before the first window is made.
void ShowWebPagesAsPictures();
bool WebPagesShownAsPictures();

class CWebBrowserExUI : public CWebBrowserUI {
public:
    CWebBrowserExUI();

    std::string_view GetClass() const override { return "WebBrowserExUI"; }
    // This control for "WebBrowserEx" (any letter case), the base control for "WebBrowser";
    // nullptr otherwise.
    void* GetInterface(std::string_view name);

    // How requested addresses are opened; the default is the orchestrator's OpenUrl.
    void SetAddressOpener(PageAddressOpener open) { open_ = std::move(open); }

private:
    bool OpenAtMostOncePerSecond(const std::string& address);

    PageAddressOpener open_;
    std::optional<std::chrono::steady_clock::time_point> last_open_;
};

}  // namespace orb::ui
