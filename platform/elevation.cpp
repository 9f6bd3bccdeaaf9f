/*
 * Restarts the program as root through pkexec and carries chosen environment variables across as
 * arguments. ReexecThroughPkexec gathers the environment, BuildElevationArgv filters it into pairs
 * of flag and value closed by an end marker, and the elevated process hands its arguments to
 * ApplyCarriedEnvironment, which unpacks the pairs and gives back the original arguments. Both
 * sides use the same name checks, so the two stay in step.
 */
#include "platform/elevation.h"

#include <cstdlib>
#include <cstring>

#include "platform/broker_environment.h"
#include "platform/folders.h"
#include "platform/process.h"
#include "platform/proxy_settings.h"

extern char** environ;

namespace orb::platform {
namespace {

constexpr const char* kEnvFlag = "--orb-env";
constexpr const char* kEnvEnd = "--orb-env-end";
// pkexec's own exit codes: 126 when the user dismisses the authentication dialog, 127 when
// authorization is not obtained or an error occurs.
constexpr int kPkexecRefused = 126;
constexpr int kPkexecNotAuthorized = 127;

}  // namespace

// LC_TIME passes, while LC_ alone and LC_time do not.
bool IsKeptElevationVariable(const std::string& name) {
    static const char* const kKept[] = {"DISPLAY",  "WAYLAND_DISPLAY", "XAUTHORITY", "XDG_RUNTIME_DIR",
                                        "DBUS_SESSION_BUS_ADDRESS", "LANG", "LANGUAGE", "LC_ALL",
                                        // which desktop's settings the window process reads, and where
                                        "XDG_CURRENT_DESKTOP", "XDG_CONFIG_HOME",
                                        // checked where read (LaunchStartupId)
                                        "DESKTOP_STARTUP_ID", "XDG_ACTIVATION_TOKEN"};
    for (const char* k : kKept) {
        if (name == k) return true;
    }
    // The locale categories: LC_ followed by upper-case letters and underscores.
    if (name.size() <= 3 || name.compare(0, 3, "LC_") != 0) return false;
    for (char c : name.substr(3)) {
        if (!(c >= 'A' && c <= 'Z') && c != '_') return false;
    }
    return true;
}

bool HasDisplayEnvironment() {
    const char* x = std::getenv("DISPLAY");
    const char* w = std::getenv("WAYLAND_DISPLAY");
    if ((x && *x) || (w && *w)) return true;
    // The sizes 8 and 16 are the lengths of the two prefixes, so DISPLAY= with nothing after it
    // does not count.
    for (const std::string& e : DesktopSessionEnvironment())
        if ((e.rfind("DISPLAY=", 0) == 0 && e.size() > 8) || (e.rfind("WAYLAND_DISPLAY=", 0) == 0 && e.size() > 16))
            return true;
    return false;
}

std::vector<std::string> BuildElevationArgv(const std::string& pkexec, const std::string& exe,
                                            const std::vector<std::string>& arguments, const std::vector<std::string>& env) {
    std::vector<std::string> argv{pkexec, exe};
    for (const std::string& entry : env) {
        std::size_t eq = entry.find('=');
        if (eq == std::string::npos) continue;
        const std::string name = entry.substr(0, eq);
        // Tested first because a network variable travels with the value CarriedNetworkValue
        // returns, whereas the kept names below travel unchanged.
        if (IsCarriedNetworkVariable(name, entry.substr(eq + 1))) {
            argv.push_back(kEnvFlag);
            argv.push_back(name + "=" + CarriedNetworkValue(name, entry.substr(eq + 1)));
            continue;
        }
        if (!IsKeptElevationVariable(name)) continue;
        argv.push_back(kEnvFlag);
        argv.push_back(entry);
    }
    // Added even when nothing is carried, so that original arguments that happen to begin with the
    // same flag are not taken for carried ones.
    argv.push_back(kEnvEnd);
    argv.insert(argv.end(), arguments.begin(), arguments.end());
    return argv;
}

std::optional<int> ReexecThroughPkexec(const std::vector<std::string>& arguments) {
    std::string pkexec = FindOnPath("pkexec");
    std::string exe = ExePath();
    if (pkexec.empty() || exe.empty()) return std::nullopt;
    std::vector<std::string> env;
    for (char** e = environ; e && *e; ++e) env.emplace_back(*e);
    SpawnOptions o;
    o.argv = BuildElevationArgv(pkexec, exe, arguments, env);
    o.null_stdio = false;  // pkexec may ask for the password on the terminal
    ExitResult r = RunAndWait(o, std::nullopt);
    // A child that itself exits with 126 or 127 looks the same as a refusal here, so those two
    // codes cannot carry a result of the program's own.
    if (!r.started || r.exit_code == kPkexecRefused || r.exit_code == kPkexecNotAuthorized) return std::nullopt;
    return r.exit_code;
}

std::vector<std::string> ApplyCarriedEnvironment(const std::vector<std::string>& arguments) {
    std::vector<std::string> own = arguments;
    if (!arguments.empty() && (arguments[0] == kEnvFlag || arguments[0] == kEnvEnd)) {
        std::size_t i = 0;
        while (i + 1 < arguments.size() && arguments[i] == kEnvFlag) i += 2;
        // With --orb-env LANG=C --orb-env-end --x, i steps from 0 to 2 and stops on the marker;
        // the values sit at the odd positions below i, and --x alone is returned.
        if (i < arguments.size() && arguments[i] == kEnvEnd) {  // else not our shape: leave it
            for (std::size_t k = 1; k < i; k += 2) {
                const std::string& entry = arguments[k];
                std::size_t eq = entry.find('=');
                // Names are checked again on this side, because the arguments may come from a
                // caller other than BuildElevationArgv.
                if (eq != std::string::npos && (IsKeptElevationVariable(entry.substr(0, eq)) ||
                                                IsCarriedNetworkVariable(entry.substr(0, eq), entry.substr(eq + 1)))) {
                    setenv(entry.substr(0, eq).c_str(), entry.substr(eq + 1).c_str(), 1);
                }
            }
            // The root run shares the user's runtime folder: desktop settings stay in memory, so
            // that no root-owned settings file lands there (the folder chooser saves its
            // settings on close).
            setenv("GSETTINGS_BACKEND", "memory", 1);
            own.assign(arguments.begin() + static_cast<long>(i) + 1, arguments.end());
        }
    }
    // Carried or inherited through sudo: what the desktop user set reaches root only checked.
    ApplyBrokerEnvironment();
    return own;
}

}  // namespace orb::platform
