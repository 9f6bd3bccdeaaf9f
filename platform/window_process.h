// Starting the window process: the installer's own program, run from the descriptor opened at
// its start, as the desktop user, with one end of the broker's channel as its descriptor 3.
#pragma once
#include <string>
#include <vector>

#include "platform/folders.h"

namespace orb::platform {

// The window mode's marker: `<program> --orb-window <fd>`, fd the inherited end of the channel.
inline constexpr const char* kWindowProcessArgument = "--orb-window";

// The window process's whole environment: of `from` ("NAME=value" entries) only the display,
// session bus, runtime folder and locale variables (DISPLAY, WAYLAND_DISPLAY, XAUTHORITY,
// XDG_RUNTIME_DIR, DBUS_SESSION_BUS_ADDRESS, LANG, LANGUAGE, LC_*), the desktop's name and the
// user's settings folder (XDG_CURRENT_DESKTOP, XDG_CONFIG_HOME: the desktop's proxy settings
// are read there), the proxy variables (so that the web pages go the way the downloads go) and
// ORB_SYSROOT; then the
// user's HOME, USER and LOGNAME and a fixed PATH. A value holding a control character is left out.
// Without a carried bus address: the session's bus socket under XDG_RUNTIME_DIR, else "disabled:".
std::vector<std::string> WindowProcessEnvironment(const std::vector<std::string>& from, const InteractiveUser& user);
// What a root run hands WindowProcessEnvironment: the checked desktop values as the user gave
// them (not root's copies), with this process's proxy variables and ORB_SYSROOT; this process's
// whole environment when no desktop values were checked (WindowProcessEnvironment filters it).
std::vector<std::string> WindowProcessCarriedValues();

struct WindowProcessPlan {
    std::vector<std::string> env;
    int channel_fd = -1;  // inherited at its number, which the command line names
    InteractiveUser user; // uid 0 is refused
};

// Starts the own executable (from the descriptor opened at startup, never a path) in window mode
// as the user: its groups, gid and uid (real, effective and saved, checked), only the channel
// kept. Answers the pid, or -1 with the errno value of the failing step in *error.
int SpawnWindowProcess(const WindowProcessPlan& plan, int* error);

// The channel descriptor named on a window mode command line: a decimal number of at least 3
// that is an open socket; -1 otherwise.
int WindowChannelFromArgument(const char* text);

// The process's environment as "NAME=value" entries.
std::vector<std::string> ProcessEnvironment();
// A root process never joins a session bus: the bus address becomes one that every D-Bus library
// refuses (so none is started through X11 autolaunch either), and the toolkit's accessibility
// bridge stays off.
void RefuseSessionBus();

}  // namespace orb::platform
