// Running as root through polkit: a process started without root re-executes itself with
// pkexec. pkexec clears the environment, so the display and locale variables travel as leading
// arguments that the elevated process applies again before anything else:
//
//   pkexec <own executable> --orb-env NAME=value ... --orb-env-end <original arguments>
//
// Only the names IsKeptElevationVariable accepts are carried; they change the environment, never
// which program runs or with which arguments, and the root run checks each value before it keeps
// it (platform/broker_environment.h).
#pragma once
#include <optional>
#include <string>
#include <vector>

namespace orb::platform {

// DISPLAY, WAYLAND_DISPLAY, XAUTHORITY, XDG_RUNTIME_DIR, DBUS_SESSION_BUS_ADDRESS, LANG,
// LANGUAGE, LC_ALL (and LC_*), XDG_CURRENT_DESKTOP, XDG_CONFIG_HOME, DESKTOP_STARTUP_ID and
// XDG_ACTIVATION_TOKEN.
bool IsKeptElevationVariable(const std::string& name);

// Whether a graphical session is reachable: DISPLAY or WAYLAND_DISPLAY set, in this process's
// environment or, in a root run for a desktop user, among the checked values kept for the
// window process.
bool HasDisplayEnvironment();

// The pkexec command line that re-runs this executable (exe: absolute path) with arguments,
// carrying the kept variables of env ("NAME=value" entries).
std::vector<std::string> BuildElevationArgv(const std::string& pkexec, const std::string& exe,
                                            const std::vector<std::string>& arguments, const std::vector<std::string>& env);

// Runs this executable again through pkexec found on PATH and waits for it. Returns the child's
// exit code; nullopt when pkexec is missing, could not start, or refused (exit 126 or 127).
std::optional<int> ReexecThroughPkexec(const std::vector<std::string>& arguments);

// The elevated side: when arguments start with the carried variables, applies them (kept names
// only), keeps desktop settings in memory (GSETTINGS_BACKEND=memory: the root run writes no
// settings file into the user's runtime folder) and returns the original arguments; otherwise
// returns arguments unchanged. Then, in a root run for another desktop user, rebuilds the
// environment from the checked list (ApplyBrokerEnvironment).
std::vector<std::string> ApplyCarriedEnvironment(const std::vector<std::string>& arguments);

}  // namespace orb::platform
