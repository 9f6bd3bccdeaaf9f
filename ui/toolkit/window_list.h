// Internal: the open windows of the process, in creation order (main thread).
#pragma once
#include <vector>

namespace orb::ui {

class WindowImplBase;

void RegisterOpenWindow(WindowImplBase* window);
void UnregisterOpenWindow(WindowImplBase* window);
const std::vector<WindowImplBase*>& OpenWindowList();

}  // namespace orb::ui
