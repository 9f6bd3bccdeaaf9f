// The headless backend's browser engine: no pages. Every navigation is answered, after the
// caller returned, with a navigate error for the top-level document.
#pragma once
#include <memory>

#include "ui/toolkit/web_browser.h"

namespace orb::ui {

std::unique_ptr<BrowserView> CreateHeadlessBrowserView(CWebBrowserUI& control, NativeWindow* window);

}  // namespace orb::ui
