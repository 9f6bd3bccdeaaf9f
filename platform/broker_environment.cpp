/*
 * Sorts the environment of a root run into what root keeps, what the desktop user's processes get,
 * and what is left out. BuildBrokerEnvironment decides this entry by entry with the check
 * functions. ApplyBrokerEnvironment feeds it the real environment, replaces that with root's list
 * and stores the other two lists behind a lock, from which DesktopSessionEnvironment and
 * DroppedEnvironmentNames answer copies. It must run before those two, which are empty until then,
 * and before other threads use the environment, since clearenv and setenv are not thread-safe.
 */
#include "platform/broker_environment.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <mutex>

#include "platform/folders.h"

extern char** environ;

namespace orb::platform {
namespace {

constexpr std::size_t kMaxLocaleName = 64;
// Also the limit for the list of desktop names.
constexpr std::size_t kMaxLocaleList = 256;
constexpr std::size_t kMaxHostName = 255;
constexpr std::size_t kMaxPath = 4096;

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
// max limits the number of digits, not the value: with 5, "99999" passes. Empty text fails, which
// is what refuses the displays ":" and ":0.".
bool IsDigits(std::string_view s, std::size_t max) {
    if (s.empty() || s.size() > max) return false;
    for (char c : s)
        if (c < '0' || c > '9') return false;
    return true;
}
// Empty text passes, so callers that need a name test for that themselves; IsDisplayName relies on
// it for a display without a host, such as ":0".
bool OnlyNameCharacters(std::string_view s, std::string_view extra) {
    for (char c : s)
        if (!IsAsciiAlnum(c) && extra.find(c) == std::string_view::npos) return false;
    return true;
}
bool HasDotDot(std::string_view s) { return s.find("..") != std::string_view::npos; }

bool IsLocaleVariable(std::string_view name) {
    if (name == "LANG") return true;
    // At least one character must follow the prefix: "LC_TIME" is a locale variable, "LC_" and
    // "LC_time" are not.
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
    // lstat looks at the link itself, so a symbolic link fails the directory test even when it
    // leads to a private folder.
    if (lstat(path.c_str(), &st) != 0) return false;
    // Any permission bit for group or others refuses the folder: mode 0700 passes, while 0750
    // leaves 050 under the mask.
    return S_ISDIR(st.st_mode) && st.st_uid == uid && (st.st_mode & 077) == 0;
}

// A cookie file name as the desktop user's own processes may use it: an absolute path without
// control characters. Root never opens it; the window process reads it as the user.
bool IsCookieFileName(std::string_view path) {
    if (path.empty() || path[0] != '/' || path.size() > kMaxPath) return false;
    // Without the cast, bytes above 0x7f would be negative where char is signed, and UTF-8 file
    // names would be refused as control characters.
    for (char c : path)
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) return false;
    return true;
}

struct Applied {
    std::mutex lock;
    std::vector<std::string> desktop, dropped;
};
Applied& State() {
    // Never deleted, so the lists can still be read while static objects are being destroyed at
    // exit.
    static Applied* state = new Applied;
    return *state;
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
        // Without a further colon, npos serves as the length and takes the rest. "de_DE:de" is
        // checked as "de_DE" (colon at 5) and then "de" from 6; a trailing colon leaves an empty
        // last name, which fails.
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
        // The emptiness test is needed here because OnlyNameCharacters accepts empty text.
        if (one.empty() || !OnlyNameCharacters(one, "-_")) return false;
        if (colon == std::string_view::npos) return true;
        start = colon + 1;
    }
}

bool IsDisplayName(std::string_view name) {
    // The last colon separates the host: "host:10.0" gives "host" and "10.0", then display "10"
    // and screen "0". A host that itself contains a colon is refused by the character check.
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
    // An absolute path may hold any characters but control characters; a plain name may hold no
    // slash, so it cannot lead into another folder.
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
        // Each address is checked alone, so one that is not "unix:" refuses the whole list.
        // "unix:path=/run/user/1000/bus" passes; a bare "unix:" is 5 characters long and fails.
        if (one.size() <= 5 || one.substr(0, 5) != "unix:" || !OnlyNameCharacters(one.substr(5), "/_.%,=-")) return false;
        if (semi == std::string_view::npos) return true;
        start = semi + 1;
    }
}

BrokerEnvironment BuildBrokerEnvironment(const std::vector<std::string>& env, unsigned desktop_uid) {
    BrokerEnvironment out;
    for (const std::string& entry : env) {
        const std::size_t eq = entry.find('=');
        if (eq == std::string::npos) continue;
        // Split at the first "=", so a value that contains "=" itself stays whole.
        const std::string name = entry.substr(0, eq), value = entry.substr(eq + 1);
        // These defaults are the rule for a name no branch knows: it goes into neither list, and
        // as checked stays true it is not named in dropped either.
        bool own = false, desktop = false, checked = true;
        if (IsKeptName(name)) {
            // A kept name stays with root whatever its value. For XDG_CONFIG_HOME the folder check
            // decides only about the desktop list, and a failure is not recorded in dropped.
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
            // The display and session values are only ever the window process's: root opens no
            // display and joins no bus.
            checked = desktop = IsDisplayName(value);
        } else if (name == "WAYLAND_DISPLAY") {
            checked = desktop = IsWaylandDisplayName(value);
        } else if (name == "XDG_RUNTIME_DIR") {
            checked = desktop = IsUserPrivateFolder(value, desktop_uid);
        } else if (name == "DBUS_SESSION_BUS_ADDRESS") {
            checked = desktop = IsSessionBusAddress(value);
        } else if (name == "XAUTHORITY") {
            checked = desktop = IsCookieFileName(value);
        }
        if (own) out.own.push_back(entry);
        if (desktop) out.desktop.push_back(entry);
        if (!checked) out.dropped.push_back(name);
    }
    return out;
}

void ApplyBrokerEnvironment() {
    if (geteuid() != 0) return;
    const InteractiveUser user = GetInteractiveUser();
    if (user.uid == 0) return;
    std::vector<std::string> env;
    // Copied into strings first, because clearenv discards the array that environ points to.
    for (char** e = environ; e && *e; ++e) env.emplace_back(*e);
    BrokerEnvironment rebuilt = BuildBrokerEnvironment(env, user.uid);
    clearenv();
    for (const std::string& entry : rebuilt.own) {
        // eq is always found: entries without "=" were skipped when the list was built. When a
        // name occurs twice, the later value overwrites the earlier one.
        const std::size_t eq = entry.find('=');
        setenv(entry.substr(0, eq).c_str(), entry.substr(eq + 1).c_str(), 1);
    }
    Applied& state = State();
    std::lock_guard<std::mutex> hold(state.lock);
    state.desktop = std::move(rebuilt.desktop);
    state.dropped = std::move(rebuilt.dropped);
}

std::vector<std::string> DesktopSessionEnvironment() {
    Applied& state = State();
    std::lock_guard<std::mutex> hold(state.lock);
    // The copy is made before hold releases the lock, so the caller's list is independent of the
    // stored one.
    return state.desktop;
}

std::vector<std::string> DroppedEnvironmentNames() {
    Applied& state = State();
    std::lock_guard<std::mutex> hold(state.lock);
    return state.dropped;
}

}  // namespace orb::platform
