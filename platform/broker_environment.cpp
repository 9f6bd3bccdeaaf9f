#include "platform/broker_environment.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <mutex>
#include <optional>

#include "platform/files.h"
#include "platform/folders.h"

extern char** environ;

namespace orb::platform {
namespace {

constexpr std::size_t kMaxLocaleName = 64;
constexpr std::size_t kMaxLocaleList = 256;
constexpr std::size_t kMaxHostName = 255;
constexpr std::size_t kMaxPath = 4096;
constexpr off_t kMaxCookieFile = 1 << 20;

// Kept as they are: the installer's own settings, the user's identity, folders that are checked
// where they are used, and the proxy settings.
const char* const kKeptNames[] = {
    "PATH",          "HOME",           "USER",           "LOGNAME",         "SHELL",      "TERM",
    "PKEXEC_UID",    "SUDO_UID",       "SUDO_GID",       "SUDO_USER",       "TMPDIR",     "XDG_STATE_HOME",
    "XDG_DATA_HOME", "XDG_CONFIG_HOME", "XDG_CACHE_HOME", "GSETTINGS_BACKEND", "NO_AT_BRIDGE",
    "http_proxy",    "https_proxy",    "HTTPS_PROXY",    "all_proxy",       "ALL_PROXY",  "no_proxy",
    "NO_PROXY",      "DO_NOT_TRACK",
    // The launch's startup id, handed to a running installer's window (checked where read).
    "DESKTOP_STARTUP_ID", "XDG_ACTIVATION_TOKEN",
#if defined(__SANITIZE_ADDRESS__)
    "ASAN_OPTIONS",  "LSAN_OPTIONS",   "UBSAN_OPTIONS",
#endif
};

bool IsAsciiAlpha(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }
bool IsAsciiAlnum(char c) { return IsAsciiAlpha(c) || (c >= '0' && c <= '9'); }
bool IsDigits(std::string_view s, std::size_t max) {
    if (s.empty() || s.size() > max) return false;
    for (char c : s)
        if (c < '0' || c > '9') return false;
    return true;
}
bool OnlyNameCharacters(std::string_view s, std::string_view extra) {
    for (char c : s)
        if (!IsAsciiAlnum(c) && extra.find(c) == std::string_view::npos) return false;
    return true;
}
bool HasDotDot(std::string_view s) { return s.find("..") != std::string_view::npos; }
std::string WithSlash(std::string path) {
    if (path.empty() || path.back() != '/') path += '/';
    return path;
}

bool IsLocaleVariable(std::string_view name) {
    if (name == "LANG") return true;
    if (name.size() <= 3 || name.substr(0, 3) != "LC_") return false;
    for (char c : name.substr(3))
        if (!(c >= 'A' && c <= 'Z') && c != '_') return false;
    return true;
}

bool IsKeptName(std::string_view name) {
    if (name.size() > 4 && name.substr(0, 4) == "ORB_") return true;
    for (const char* k : kKeptNames)
        if (name == k) return true;
    return false;
}

// A folder of the desktop user that nobody else may change: a real directory (not a link).
bool IsUserPrivateFolder(const std::string& path, unsigned uid) {
    if (path.empty() || path[0] != '/' || path.size() > kMaxPath || HasDotDot(path)) return false;
    struct stat st {};
    if (lstat(path.c_str(), &st) != 0) return false;
    return S_ISDIR(st.st_mode) && st.st_uid == uid && (st.st_mode & 077) == 0;
}

// The cookie file's bytes, when it is a regular file the desktop user owns and may read. The file
// is first reached without opening it (O_PATH: no device or fifo is ever opened), checked on
// that descriptor, and then read through it, so that what was checked is what is read.
std::optional<std::string> ReadUserCookieFile(const std::string& path, unsigned uid) {
    if (path.empty() || path[0] != '/' || path.size() > kMaxPath) return std::nullopt;
    const int where = open(path.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC);
    if (where < 0) return std::nullopt;
    struct stat st {};
    std::optional<std::string> bytes;
    if (fstat(where, &st) == 0 && S_ISREG(st.st_mode) && st.st_uid == uid && (st.st_mode & S_IRUSR) &&
        st.st_size <= kMaxCookieFile) {
        const std::string self = "/proc/self/fd/" + std::to_string(where);
        const int fd = open(self.c_str(), O_RDONLY | O_NOCTTY | O_CLOEXEC);
        if (fd >= 0) {
            std::string text;
            char buf[4096];
            ssize_t n;
            while ((n = read(fd, buf, sizeof buf)) > 0 && text.size() <= static_cast<std::size_t>(kMaxCookieFile))
                text.append(buf, static_cast<std::size_t>(n));
            if (n == 0) bytes = std::move(text);
            close(fd);
        }
    }
    close(where);
    return bytes;
}

struct Applied {
    std::mutex lock;
    std::vector<std::string> desktop, dropped;
    std::string cookie_copy;
};
Applied& State() {
    static Applied* state = new Applied;
    return *state;
}

void RemoveCookieCopy() {
    const std::string& copy = State().cookie_copy;
    if (!copy.empty()) unlink(copy.c_str());
}

}  // namespace

bool IsPlainLocaleName(std::string_view name) {
    return !name.empty() && name.size() <= kMaxLocaleName && IsAsciiAlpha(name[0]) &&
           OnlyNameCharacters(name, "_-.@+") && !HasDotDot(name);
}

bool IsLocaleNameList(std::string_view list) {
    if (list.empty() || list.size() > kMaxLocaleList) return false;
    std::size_t start = 0;
    for (;;) {
        const std::size_t colon = list.find(':', start);
        if (!IsPlainLocaleName(list.substr(start, colon == std::string_view::npos ? colon : colon - start))) return false;
        if (colon == std::string_view::npos) return true;
        start = colon + 1;
    }
}

bool IsDesktopNameList(std::string_view list) {
    if (list.empty() || list.size() > kMaxLocaleList) return false;
    std::size_t start = 0;
    for (;;) {
        const std::size_t colon = list.find(':', start);
        const std::string_view one = list.substr(start, colon == std::string_view::npos ? colon : colon - start);
        if (one.empty() || !OnlyNameCharacters(one, "-_")) return false;
        if (colon == std::string_view::npos) return true;
        start = colon + 1;
    }
}

bool IsDisplayName(std::string_view name) {
    const std::size_t colon = name.rfind(':');
    if (colon == std::string_view::npos) return false;
    const std::string_view host = name.substr(0, colon), rest = name.substr(colon + 1);
    if (host.size() > kMaxHostName || !OnlyNameCharacters(host, "-._") || HasDotDot(host)) return false;
    const std::size_t dot = rest.find('.');
    if (dot == std::string_view::npos) return IsDigits(rest, 5);
    return IsDigits(rest.substr(0, dot), 5) && IsDigits(rest.substr(dot + 1), 5);
}

bool IsWaylandDisplayName(std::string_view name) {
    if (name.empty() || name.size() > kMaxPath || HasDotDot(name)) return false;
    if (name[0] == '/') {
        for (char c : name)
            if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) return false;
        return true;
    }
    return name != "." && OnlyNameCharacters(name, "-._");
}

bool IsSessionBusAddress(std::string_view address) {
    if (address.empty() || address.size() > kMaxPath || HasDotDot(address)) return false;
    std::size_t start = 0;
    for (;;) {
        const std::size_t semi = address.find(';', start);
        const std::string_view one = address.substr(start, semi == std::string_view::npos ? semi : semi - start);
        if (one.size() <= 5 || one.substr(0, 5) != "unix:" || !OnlyNameCharacters(one.substr(5), "/_.%,=-")) return false;
        if (semi == std::string_view::npos) return true;
        start = semi + 1;
    }
}

BrokerEnvironment BuildBrokerEnvironment(const std::vector<std::string>& env, unsigned desktop_uid,
                                         const std::string& home, const std::string& private_folder) {
    BrokerEnvironment out;
    bool has_display = false;
    std::optional<std::string> cookie;
    for (const std::string& entry : env) {
        const std::size_t eq = entry.find('=');
        if (eq == std::string::npos) continue;
        const std::string name = entry.substr(0, eq), value = entry.substr(eq + 1);
        bool own = false, desktop = false, checked = true;
        if (IsKeptName(name)) {
            own = true;
            // The user's own settings folder, for the user's processes (proxy and desktop settings).
            if (name == "XDG_CONFIG_HOME") desktop = IsUserPrivateFolder(value, desktop_uid);
        } else if (name == "XDG_CURRENT_DESKTOP") {
            checked = IsDesktopNameList(value);
            desktop = checked;  // root reads no desktop's settings
        } else if (IsLocaleVariable(name)) {
            checked = IsPlainLocaleName(value);
            own = desktop = checked;
        } else if (name == "LANGUAGE") {
            checked = IsLocaleNameList(value);
            own = desktop = checked;
        } else if (name == "DISPLAY") {
            checked = IsDisplayName(value);
            own = desktop = has_display = checked;
        } else if (name == "WAYLAND_DISPLAY") {
            checked = IsWaylandDisplayName(value);
            own = desktop = checked;
        } else if (name == "XDG_RUNTIME_DIR") {
            checked = IsUserPrivateFolder(value, desktop_uid);
            own = desktop = checked;
        } else if (name == "DBUS_SESSION_BUS_ADDRESS") {
            checked = IsSessionBusAddress(value);
            desktop = checked;  // root itself never joins the user's bus
        } else if (name == "XAUTHORITY") {
            cookie = value;
            continue;
        }
        if (own) out.own.push_back(entry);
        if (desktop) out.desktop.push_back(entry);
        if (!checked) out.dropped.push_back(name);
    }
    // Without a cookie file of its own, the X library would fall back to root's own
    // ~/.Xauthority and hand root's cookie to whichever display the user named.
    if (cookie || has_display) {
        const std::string path = cookie ? *cookie : (home.empty() ? std::string() : WithSlash(home) + ".Xauthority");
        std::optional<std::string> bytes = ReadUserCookieFile(path, desktop_uid);
        std::string copy;
        if (bytes && !private_folder.empty()) {
            copy = WithSlash(private_folder) + "xauthority-" + std::to_string(getpid());
            if (!WriteFileReplace(copy, *bytes, 0600)) copy.clear();
        }
        out.own.push_back("XAUTHORITY=" + (copy.empty() ? std::string("/dev/null") : copy));
        if (bytes && cookie) out.desktop.push_back("XAUTHORITY=" + *cookie);
        if (cookie && !bytes) out.dropped.push_back("XAUTHORITY");
    }
    return out;
}

void ApplyBrokerEnvironment() {
    if (geteuid() != 0) return;
    const InteractiveUser user = GetInteractiveUser();
    if (user.uid == 0) return;
    std::vector<std::string> env;
    for (char** e = environ; e && *e; ++e) env.emplace_back(*e);
    // Root's private temporary folder: TMPDIR only when it is root's own, never a folder of the
    // user's home.
    const std::string folder = PrivateTempFolderFrom(std::getenv("TMPDIR"), "/tmp", std::string());
    BrokerEnvironment rebuilt = BuildBrokerEnvironment(env, user.uid, user.home, folder);
    clearenv();
    for (const std::string& entry : rebuilt.own) {
        const std::size_t eq = entry.find('=');
        setenv(entry.substr(0, eq).c_str(), entry.substr(eq + 1).c_str(), 1);
    }
    Applied& state = State();
    std::lock_guard<std::mutex> hold(state.lock);
    state.desktop = std::move(rebuilt.desktop);
    state.dropped = std::move(rebuilt.dropped);
    if (const char* copy = std::getenv("XAUTHORITY"); copy && std::string(copy) != "/dev/null" && state.cookie_copy.empty()) {
        state.cookie_copy = copy;
        std::atexit(RemoveCookieCopy);
    }
}

std::vector<std::string> DesktopSessionEnvironment() {
    Applied& state = State();
    std::lock_guard<std::mutex> hold(state.lock);
    return state.desktop;
}

std::vector<std::string> DroppedEnvironmentNames() {
    Applied& state = State();
    std::lock_guard<std::mutex> hold(state.lock);
    return state.dropped;
}

}  // namespace orb::platform
