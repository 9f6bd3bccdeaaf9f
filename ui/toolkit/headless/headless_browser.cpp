/*
 * Stands in for a page engine by queueing a failure on the main loop for each address it is given.
 * The view and its queued answers share a flag, so an answer that comes up after the view is
 * destroyed is dropped before it touches the control through a raw pointer.
 */
#include "ui/toolkit/headless/headless_browser.h"

#include "ui/toolkit/message_loop.h"

namespace orb::ui {
namespace {

class HeadlessBrowserView : public BrowserView {
public:
    explicit HeadlessBrowserView(CWebBrowserUI& control) : control_(control), alive_(std::make_shared<bool>(true)) {}
    ~HeadlessBrowserView() override { *alive_ = false; }

    void Navigate(const std::string& url) override {
        // Held weakly so that a queued answer does not prolong the flag's life.
        std::weak_ptr<bool> alive = alive_;
        CWebBrowserUI* control = &control_;
        InvokeOnMain([alive, control, url] {
            auto a = alive.lock();
            if (a && *a) control->OnNavigateError(url, true);
        });
    }
    bool InvokeFunction(const std::string& /*name*/, const std::vector<std::string>& /*args*/) override { return false; }
    void SetVisible(bool /*visible*/) override {}
    void SetBounds(const Rect& /*rect*/) override {}

private:
    CWebBrowserUI& control_;
    std::shared_ptr<bool> alive_;
};

}  // namespace

std::unique_ptr<BrowserView> CreateHeadlessBrowserView(CWebBrowserUI& control, NativeWindow* /*window*/) {
    return std::make_unique<HeadlessBrowserView>(control);
}

}  // namespace orb::ui
