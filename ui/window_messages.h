// The main window's own messages, with the numbers peers and the mask window send them by, the
// tray menu item, the tray icon's id and events, and the close types written to the install
// track report's "closetype" field on the way out.
#pragma once
#include <cstdint>

namespace orb::ui {

enum : std::uint32_t {
    WMU_PREPARE = 0x8064,
    WMU_START_DOWNLOAD = 0x8065,
    WMU_INSTALL_DONE = 0x8066,
    WMU_PREPARE_AND_START = 0x8067,
    WMU_BANNER_READY = 0x8068,
    WMU_HIDE_TO_TRAY = 0x8069,
    WMU_EXIT = 0x81BC,
    WMU_TRAY_NOTIFY = 0x87C0,
};

inline constexpr std::uint32_t ID_TRAY_EXIT = 0x208;
inline constexpr int kTrayIconId = 101;

// Tray icon events (the lParam of WMU_TRAY_NOTIFY).
enum : std::uint32_t {
    kTrayLeftUp = 0x202,
    kTrayLeftDouble = 0x203,
    kTrayRightUp = 0x205,
    kTrayRightDouble = 0x206,
    kTrayBalloonClick = 0x405,
};

enum class CloseType : std::int32_t {
    RunOrForkDone = 0,     // Run pressed, or a fork instance finished its installs
    TrayExit = 1,
    SystemClose = 2,       // Alt+F4 and the like outside the download page
    StartPage = 3,
    FinishPage = 4,
    PackagePage = 8,       // the package page opened, or a fork instance's final failure
    FailurePage = 9,
    ReportSent = 10,
    ProductStopped = 11,   // the product's download was stopped
    Not64Bit = 12,         // a 32-bit machine the product does not support
};

// The id of the one-second progress timer on progress_download.
inline constexpr int TIMER_PROGRESS = 1;

}  // namespace orb::ui
