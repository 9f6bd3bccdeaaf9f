// The message boxes of the startup failures: fixed English texts, caption, error icon, one OK
// button, no owner. Shown only when a display opens; the caller logs the failure either way.
#pragma once
#include <string>

namespace orb {

// Shows the box and waits until the user closes it; false when no display could be opened.
// Works before the product is loaded (needs only the compiled-in skin, and has a built-in
// layout when the skin cannot be read).
bool ShowStartupMessageBox(const std::string& caption, const std::string& text);

}  // namespace orb
