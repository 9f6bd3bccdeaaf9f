// Internal: how the model reaches its window's native side without knowing the backend.
#pragma once
#include "ui/toolkit/types.h"

namespace orb::ui {

class WindowImplBase;

// Asks the window's native side to redraw a client rectangle (nothing when it has none).
void InvalidateNative(WindowImplBase& window, const Rect& client_rect);

}  // namespace orb::ui
