#include "platform/window_process.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "platform/broker_environment.h"
#include "platform/elevation.h"
#include "platform/proxy_settings.h"
#include "platform/self_exec.h"

namespace orb::platform {
namespace {

// What pkexec carries for the desktop session (the launch's startup id stays with the broker, which
// hands it to a running installer's window), the test root, and the proxy settings.
bool CarriedName(const std::string& name) {
    if (name == "DESKTOP_STARTUP_ID" || name == "XDG_ACTIVATION_TOKEN") return false;
    return IsKeptElevationVariable(name) || name == "ORB_SYSROOT" || IsProxyVariableName(name);
}

}  // namespace

std::vector<std::string> WindowProcessCarriedValues() {
    std::vector<std::string> values = DesktopSessionEnvironment();
    const bool checked = !values.empty();
    for (const std::string& e : ProcessEnvironment()) {
        const std::string name = e.substr(0, e.find('='));
        if (!checked || name == "ORB_SYSROOT" || IsProxyVariableName(name)) values.push_back(e);
    }
    return values;
}

std::vector<std::string> WindowProcessEnvironment(const std::vector<std::string>& from, const InteractiveUser& user) {
    std::vector<std::string> env;
    for (const std::string& e : from) {
        const std::size_t eq = e.find('=');
        if (eq == std::string::npos || !CarriedName(e.substr(0, eq))) continue;
        bool clean = true;
        for (unsigned char c : e) clean = clean && c >= 0x20 && c != 0x7f;
        if (clean) env.push_back(e);
    }
    // Without a bus address the libraries would start a bus of their own through X11 autolaunch,
    // which outlives the run: the session's standard bus socket is named instead, or none.
    bool has_bus = false;
    std::string runtime_dir;
    for (const std::string& e : env) {
        if (e.rfind("DBUS_SESSION_BUS_ADDRESS=", 0) == 0) has_bus = true;
        if (e.rfind("XDG_RUNTIME_DIR=", 0) == 0) runtime_dir = e.substr(16);
    }
    if (!has_bus)
        env.push_back(runtime_dir.empty() || runtime_dir[0] != '/' ? std::string("DBUS_SESSION_BUS_ADDRESS=disabled:")
                                                                   : "DBUS_SESSION_BUS_ADDRESS=unix:path=" + runtime_dir + "/bus");
    if (!user.home.empty()) env.push_back("HOME=" + user.home);
    if (!user.name.empty()) {
        env.push_back("USER=" + user.name);
        env.push_back("LOGNAME=" + user.name);
    }
    env.push_back("PATH=/usr/local/bin:/usr/bin:/bin");
    return env;
}

int SpawnWindowProcess(const WindowProcessPlan& plan, int* error) {
    if (plan.channel_fd < 3 || plan.user.uid == 0) {
        if (error) *error = EINVAL;
        return -1;
    }
    ExecStart start;
    start.argv = {"kvorb", kWindowProcessArgument, std::to_string(plan.channel_fd)};
    start.env = plan.env;
    start.keep_fds = {plan.channel_fd};
    start.uid = plan.user.uid;
    start.gid = plan.user.gid;
    start.null_stdio = false;  // the toolkit's and the web engine's complaints reach our stderr
    return StartOwnExecutable(start, error);
}

int WindowChannelFromArgument(const char* text) {
    if (!text || !*text || std::strlen(text) > 4) return -1;
    for (const char* c = text; *c; ++c)
        if (*c < '0' || *c > '9') return -1;
    const int fd = std::atoi(text);
    struct stat st {};
    if (fd < 3 || fstat(fd, &st) != 0 || !S_ISSOCK(st.st_mode)) return -1;
    return fd;
}

std::vector<std::string> ProcessEnvironment() {
    std::vector<std::string> out;
    for (char** e = environ; e && *e; ++e) out.emplace_back(*e);
    return out;
}

void RefuseSessionBus() {
    setenv("DBUS_SESSION_BUS_ADDRESS", "disabled:", 1);
    setenv("NO_AT_BRIDGE", "1", 1);
}

}  // namespace orb::platform
