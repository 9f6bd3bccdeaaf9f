#include "ui/web_browser_ex.h"

#include <ctime>
#include <string>

#include "app/text_util.h"
#include "install/pages.h"

namespace orb::ui {

CWebBrowserExUI::CWebBrowserExUI()
    : open_([](const std::string& address) { return OpenWebPage(address); }) {
    SetExternalCallHook([this](const std::string& message, ExternalReply reply) {
        reply(AnswerClientMessage(message, static_cast<std::int64_t>(std::time(nullptr)), open_));
    });
}

void* CWebBrowserExUI::GetInterface(std::string_view name) {
    if (EqualsIgnoreCase(name, "WebBrowserEx")) return this;
    if (name == "WebBrowser") return static_cast<CWebBrowserUI*>(this);
    return nullptr;
}

}  // namespace orb::ui
