#include "ui/web_browser_ex.h"

#include <strings.h>

#include <ctime>
#include <string>

#include "install/orb_mgr.h"

namespace orb::ui {
namespace {

bool SameLetters(std::string_view a, std::string_view b) {
    return a.size() == b.size() && strncasecmp(a.data(), b.data(), a.size()) == 0;
}

}  // namespace

CWebBrowserExUI::CWebBrowserExUI()
    : open_([](const std::string& address) { return OrbMgr::Instance().OpenUrl(address, false); }) {
    SetExternalCallHook([this](const std::string& message, ExternalReply reply) {
        reply(AnswerClientMessage(message, static_cast<std::int64_t>(std::time(nullptr)), open_));
    });
}

void* CWebBrowserExUI::GetInterface(std::string_view name) {
    if (SameLetters(name, "WebBrowserEx")) return this;
    if (name == "WebBrowser") return static_cast<CWebBrowserUI*>(this);
    return nullptr;
}

}  // namespace orb::ui
