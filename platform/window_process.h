// Starting the window process: the installer's own program, run from the descriptor opened at
// its start, as the desktop user, with one end of the broker's channel as its descriptor 3.
#pragma once
#include <string>
#include <vector>

#include "platform/folders.h"

namespace orb::platform {

// The window mode's marker: `<program> --orb-window 3`.
inline constexpr const char* kWindowProcessArgument = "--orb-window";
inline constexpr int kWindowChannelFd = 3;

// The window process's whole environment: of `from` ("NAME=value" entries) only the display,
// session bus, runtime folder and locale variables (DISPLAY, WAYLAND_DISPLAY, XAUTHORITY,
// XDG_RUNTIME_DIR, DBUS_SESSION_BUS_ADDRESS, LANG, LANGUAGE, LC_*) and ORB_SYSROOT; then the
// user's HOME, USER and LOGNAME and a fixed PATH. A value holding a control character is left out.
// Without a carried bus address: the session's bus socket under XDG_RUNTIME_DIR, else "disabled:".
std::vector<std::string> WindowProcessEnvironment(const std::vector<std::string>& from, const InteractiveUser& user);

struct WindowProcessPlan {
    int exec_fd = -1;     // the own program, open for execution
    std::vector<std::string> argv;
    std::vector<std::string> env;
    int channel_fd = -1;  // becomes descriptor kWindowChannelFd of the new process
    InteractiveUser user; // uid 0 is refused
};

// Forks; the child takes the user's groups (its supplementary groups from the group database),
// its gid and uid (real, effective and saved), checks that root cannot be regained, keeps only
// the channel and starts the program from exec_fd. Answers the pid, or -1 with the errno value
// of the failing step in *error (the child's own failures come back through a pipe).
int SpawnWindowProcess(const WindowProcessPlan& plan, int* error);

// The own program opened for execution (close-on-exec); -1 with errno when it cannot be.
int OpenOwnProgram();
// The process's environment as "NAME=value" entries.
std::vector<std::string> ProcessEnvironment();
// A root process never joins a session bus: the bus address becomes one that every D-Bus library
// refuses (so none is started through X11 autolaunch either), and the toolkit's accessibility
// bridge stays off.
void RefuseSessionBus();

}  // namespace orb::platform
