// CWebBrowserEventHandlerEx: the event handler of the licence page's browser control. It
// lets the page fail quietly (the control keeps what it shows), leaves the browser's own
// context menu in place and shows the page without scroll bars or borders.
#pragma once
#include <cstdint>

#include "ui/toolkit/web_browser.h"

namespace orb::ui {

class CWebBrowserEventHandlerEx : public CWebBrowserEventHandler {
public:
    // No 3-D border (0x4), no scroll bars (0x8), no theme (0x80000), no outer 3-D border (0x200000).
    static constexpr std::uint32_t kHostFlags = 0x28000C;

    void NavigateError(CWebBrowserUI*, const std::string&, bool) override {}
    void DocumentComplete(CWebBrowserUI*, const std::string&) override {}
    bool ShowContextMenu(CWebBrowserUI*) override { return false; }
    std::uint32_t GetHostInfoFlags(CWebBrowserUI*) override { return kHostFlags; }
};

}  // namespace orb::ui
