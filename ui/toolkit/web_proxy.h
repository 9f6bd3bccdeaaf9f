// The proxy the browser views use, set once before the first view is made (main thread). The
// system mode follows the desktop user's own settings, which the window process reads as that
// user; the other modes carry the process's own choice to the pages.
#pragma once
#include <string>
#include <utility>
#include <vector>

namespace orb::ui {

struct WebProxy {
    enum class Mode { kSystem, kNone, kCustom };
    Mode mode = Mode::kSystem;
    std::string default_uri;                                  // kCustom: for every other scheme
    std::vector<std::pair<std::string, std::string>> schemes;  // kCustom: ("https", uri), ...
    std::vector<std::string> ignore_hosts;                    // kCustom: hosts reached directly
};

void SetWebProxy(const WebProxy& proxy);
const WebProxy& CurrentWebProxy();

}  // namespace orb::ui
