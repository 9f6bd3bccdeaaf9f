// The headless backend's native window: state in memory, no display.
#pragma once
#include <memory>

#include "ui/toolkit/backend.h"

namespace orb::ui {

std::unique_ptr<NativeWindow> CreateHeadlessWindow(WindowImplBase& window, const NativeCreateParams& params);

}  // namespace orb::ui
