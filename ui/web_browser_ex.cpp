/*
 * Links page calls to the address opener. The hook set in the constructor hands the message to
 * AnswerClientMessage, which calls back into OpenAtMostOncePerSecond for an acceptable address;
 * the result picks the reply, given within the same hook call.
 */
#include "ui/web_browser_ex.h"

#include <ctime>
#include <string>

#include "app/log.h"
#include "app/text_util.h"
#include "install/pages.h"
#include "platform/text.h"

namespace orb::ui {

CWebBrowserExUI::CWebBrowserExUI()
    : open_([](const std::string& address) { return OpenWebPage(address); }) {
    SetExternalCallHook([this](const std::string& message, ExternalReply reply) {
        reply(AnswerClientMessage(message, static_cast<std::int64_t>(std::time(nullptr)),
                                  [this](const std::string& address) { return OpenAtMostOncePerSecond(address); }));
    });
}

void ShowWebPagesAsPictures() { SetWebEngineEnabled(false); }
bool WebPagesShownAsPictures() { return !WebEngineEnabled(); }

bool CWebBrowserExUI::OpenAtMostOncePerSecond(const std::string& address) {
    const auto now = std::chrono::steady_clock::now();
    // A refused request leaves last_open_ alone: after an open at 0 s, one at 0.4 s is refused and
    // one at 1.0 s passes.
    if (last_open_ && now - *last_open_ < std::chrono::seconds(1)) {
        ORB_LOG_WARN("page asked to open url=[%s] within a second of the last one, refused.",
                     LogText(platform::Utf16Truncate(address, 256)).c_str());
        return false;
    }
    // Set before opening, so a failed attempt uses up the second too.
    last_open_ = now;
    return open_ && open_(address);
}

void* CWebBrowserExUI::GetInterface(std::string_view name) {
    if (EqualsIgnoreCase(name, "WebBrowserEx")) return this;
    if (name == "WebBrowser") return static_cast<CWebBrowserUI*>(this);
    return nullptr;
}

}  // namespace orb::ui
