// Internal: open windows join the process's list in creation order (main thread).
#pragma once

namespace orb::ui {

class WindowImplBase;

void RegisterOpenWindow(WindowImplBase* window);
void UnregisterOpenWindow(WindowImplBase* window);

}  // namespace orb::ui
