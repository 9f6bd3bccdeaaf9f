// The seam between startup and the installer's main window: startup creates the window object
// here, then its native window (Create), and owns it until the message loop ended.
#pragma once
#include <memory>

#include "ui/toolkit/window.h"

namespace orb {

class LanguageTable;

// The main window object (class "ORB", skin "skin.xml"); nullptr when it cannot be made. Its
// close flow ends the message loop (ui::QuitMessageLoop); its final-message hook must not delete
// it (startup owns it).
std::unique_ptr<ui::WindowImplBase> CreateMainWindow(LanguageTable& lang);

}  // namespace orb
