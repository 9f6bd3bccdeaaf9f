#include "ui/main_window_factory.h"

#include "install/orb_mgr.h"
#include "ui/orb_wnd.h"

namespace orb {

// The installer window of the process's orchestrator. Its WMU_EXIT ends the message loop after
// CloseORB; startup owns the object and destroys it once the loop returned.
std::unique_ptr<ui::WindowImplBase> CreateMainWindow(LanguageTable& lang) {
    return std::make_unique<ui::OrbWnd>(OrbMgr::Instance(), lang);
}

}  // namespace orb
