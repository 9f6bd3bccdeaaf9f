// The version of the web engine the window toolkit embeds, as the engine reported it when it was
// set up; empty while none is (no display, or a backend without one). Any thread.
#pragma once
#include <string>

namespace orb::platform {

void SetWebEngineVersion(const std::string& version);
std::string WebEngineVersion();

}  // namespace orb::platform
