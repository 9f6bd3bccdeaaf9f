/*
 * Works out machine-wide and per-user folders from environment variables, the password database
 * and the file system, trying sources in a fixed order. Nothing is cached, so a later call sees a
 * changed environment. Two identities run through it: the effective user, to whom temporary and
 * state folders belong, and the interactive user, who may have started the process through sudo or
 * pkexec. HOME and XDG variables are applied to the interactive user only when both have the same
 * uid. An empty string reports that a user's folder could not be determined.
 */
#include "platform/folders.h"

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "platform/files.h"
#include "platform/text.h"

namespace orb::platform {
namespace {

// An unset variable and one set to nothing both come back empty, so callers treat them alike.
std::string Env(const char* name) {
    const char* v = std::getenv(name);
    return v ? std::string(v) : std::string();
}

// An empty path becomes "/", so callers must rule out an empty folder first or they would end up
// at the root.
std::string WithSlash(std::string path) {
    if (path.empty() || path.back() != '/') path += '/';
    return path;
}

// Stops at one character so that the root "/" stays intact.
std::string WithoutSlash(std::string path) {
    while (path.size() > 1 && path.back() == '/') path.pop_back();
    return path;
}

// A user or group id written in decimal; the all-ones value is no id.
bool ParseId(const std::string& text, unsigned& id) {
    if (text.empty() || text.size() > 10) return false;
    unsigned long long v = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return false;
        v = v * 10 + static_cast<unsigned>(c - '0');
    }
    if (v >= 0xFFFFFFFFull) return false;
    id = static_cast<unsigned>(v);
    return true;
}

struct PasswordEntry {
    bool found = false;
    unsigned gid = 0;
    std::string name;
    std::string home;
};

// found stays false both for an unknown uid and for a failed lookup.
PasswordEntry LookupUser(unsigned uid) {
    PasswordEntry entry;
    long hint = sysconf(_SC_GETPW_R_SIZE_MAX);
    std::vector<char> buffer(hint > 0 ? static_cast<std::size_t>(hint) : 16384);
    for (;;) {
        passwd pw{};
        passwd* result = nullptr;
        const int rc = getpwuid_r(static_cast<uid_t>(uid), &pw, buffer.data(), buffer.size(), &result);
        // ERANGE means that the buffer was too small for the entry. It is doubled and the lookup
        // repeated until it has reached 1 MiB, which bounds the loop.
        if (rc == ERANGE && buffer.size() < (1u << 20)) {
            buffer.resize(buffer.size() * 2);
            continue;
        }
        if (rc == 0 && result) {
            entry.found = true;
            entry.gid = pw.pw_gid;
            // The fields of pw point into buffer, so they are copied into strings before the
            // buffer goes away.
            entry.name = pw.pw_name ? pw.pw_name : "";
            entry.home = pw.pw_dir ? pw.pw_dir : "";
        }
        return entry;
    }
}

// A folder only we can change: a real directory (not a link), owned by the effective user,
// writable by nobody else. With exact_mode, its permission bits must be exactly 0700.
bool IsPrivateFolder(const std::string& path, bool exact_mode) {
    struct stat st {};
    if (lstat(path.c_str(), &st) != 0) return false;
    if (!S_ISDIR(st.st_mode) || st.st_uid != geteuid()) return false;
    // The mask 07777 includes the setuid, setgid and sticky bits, so 01700 fails here as well as
    // 0755. Without exact_mode, 0755 passes, because others may read but not write.
    if (exact_mode) return (st.st_mode & 07777) == 0700;
    return (st.st_mode & (S_IWGRP | S_IWOTH)) == 0;
}

// Reads XDG_DESKTOP_DIR from a user-dirs.dirs file: "$HOME/..." or an absolute path, in double
// quotes, backslash escaping the next character. Empty when absent or not of that form.
std::string DesktopFromUserDirs(const std::string& file, const std::string& home) {
    const auto text = ReadFile(file);
    if (!text) return {};
    for (const std::string& line : SplitLines(*text)) {
        std::size_t i = line.find_first_not_of(" \t");
        if (i == std::string::npos) continue;
        static const std::string kKey = "XDG_DESKTOP_DIR=\"";
        if (line.compare(i, kKey.size(), kKey) != 0) continue;
        std::string value;
        bool closed = false;
        for (i += kKey.size(); i < line.size(); ++i) {
            if (line[i] == '\\' && i + 1 < line.size()) {
                value += line[++i];
            } else if (line[i] == '"') {
                closed = true;
                break;
            } else {
                value += line[i];
            }
        }
        if (!closed) continue;
        static const std::string kHome = "$HOME";
        // The character after "$HOME" must be a slash or the end, so that a longer variable name
        // such as "$HOMEDIR" is not mistaken for it.
        if (value.compare(0, kHome.size(), kHome) == 0 && (value.size() == kHome.size() || value[kHome.size()] == '/')) {
            if (home.empty()) return {};
            return WithSlash(WithoutSlash(home) + value.substr(kHome.size()));
        }
        if (!value.empty() && value[0] == '/') return WithSlash(value);
    }
    return {};
}

}  // namespace

// With ORB_SYSROOT "/srv/img/", "/var/lib/x" becomes "/srv/img/var/lib/x". A root made only of
// slashes is trimmed to nothing and counts as unset. A relative argument is given a leading slash.
std::string SysPath(const std::string& absolute) {
    std::string root = Env("ORB_SYSROOT");
    while (!root.empty() && root.back() == '/') root.pop_back();
    if (root.empty()) return absolute.empty() || absolute[0] != '/' ? "/" + absolute : absolute;
    std::size_t skip = 0;
    while (skip < absolute.size() && absolute[skip] == '/') ++skip;
    return root + "/" + absolute.substr(skip);
}

std::string ExePath() {
    std::vector<char> buffer(PATH_MAX);
    for (;;) {
        const ssize_t n = readlink("/proc/self/exe", buffer.data(), buffer.size());
        if (n < 0) return {};
        // readlink cuts a long path silently and adds no terminator. A result that fills the whole
        // buffer may therefore be cut, and only a shorter one is accepted.
        if (static_cast<std::size_t>(n) < buffer.size()) return std::string(buffer.data(), static_cast<std::size_t>(n));
        buffer.resize(buffer.size() * 2);
    }
}

std::string ExeFolder() {
    const std::string exe = ExePath();
    const std::size_t slash = exe.rfind('/');
    if (slash == std::string::npos) return {};
    return slash == 0 ? std::string("/") : exe.substr(0, slash);
}

// Tries the three places in order and returns the first that passes IsPrivateFolder. A rejected
// TMPDIR is not an error; the next place is tried.
std::string PrivateTempFolderFrom(const char* tmpdir, const std::string& shared_tmp, const std::string& home) {
    if (tmpdir && *tmpdir) {
        char* real = realpath(tmpdir, nullptr);
        if (real) {
            const std::string resolved = real;
            std::free(real);
            if (IsPrivateFolder(resolved, false)) return WithSlash(resolved);
        }
    }
    if (!shared_tmp.empty()) {
        const std::string own = WithoutSlash(shared_tmp) + "/orb-" + std::to_string(geteuid());
        // An existing folder makes mkdir fail and goes straight to the check below without being
        // altered, so one with a different owner or mode is refused and not repaired.
        if (mkdir(own.c_str(), 0700) == 0) {
            // Restore the bits the umask took away; the folder is new and ours.
            const int fd = open(own.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
            if (fd >= 0) {
                struct stat st {};
                // A umask of 0200 would have left 0500, which the exact check below rejects.
                // Changing the mode through a descriptor opened with O_NOFOLLOW keeps it from
                // reaching through a link.
                if (fstat(fd, &st) == 0 && st.st_uid == geteuid()) fchmod(fd, 0700);
                close(fd);
            }
        }
        if (IsPrivateFolder(own, true)) return WithSlash(own);
    }
    if (!home.empty()) {
        const std::string cache = WithoutSlash(home) + "/.cache/orb/tmp";
        if (MakeFolders(cache, 0700) && IsPrivateFolder(cache, false)) return WithSlash(cache);
    }
    return {};
}

std::string PrivateTempFolder() {
    return PrivateTempFolderFrom(std::getenv("TMPDIR"), "/tmp", HomeFolder());
}

// HOME is returned as given, without a check that it is absolute or exists. The result is empty
// when the password database has no home either.
std::string HomeFolder() {
    std::string home = Env("HOME");
    if (!home.empty()) return home;
    return LookupUser(geteuid()).home;
}

std::string UserStateFolder() {
    const std::string state = Env("XDG_STATE_HOME");
    // A relative XDG_STATE_HOME is ignored, since it would depend on the current folder.
    if (!state.empty() && state[0] == '/') return WithoutSlash(state);
    const std::string home = HomeFolder();
    if (home.empty()) return {};
    return WithoutSlash(home) + "/.local/state";
}

std::string SharedDataFolder() { return SysPath("/var/lib/"); }

std::string ProgramFilesFolder() { return SysPath("/opt/"); }

// Under sudo from uid 1000, uid becomes 1000 while the effective uid is 0, so the home comes from
// the password database and not from HOME. Values that ParseId refuses are treated as absent.
InteractiveUser GetInteractiveUser() {
    InteractiveUser user;
    unsigned uid = 0, gid = 0;
    bool have_gid = false;
    if (ParseId(Env("SUDO_UID"), uid)) {
        have_gid = ParseId(Env("SUDO_GID"), gid);
    } else if (!ParseId(Env("PKEXEC_UID"), uid)) {
        uid = getuid();
        gid = getgid();
        have_gid = true;
    }
    const PasswordEntry entry = LookupUser(uid);
    // Reached when the group is still unknown, through pkexec or a missing or malformed SUDO_GID.
    // The user's password entry then supplies it.
    if (!have_gid) gid = entry.found ? entry.gid : 65534u;
    user.uid = uid;
    user.gid = gid;
    user.name = entry.name;
    user.home = entry.home;
    if (uid == geteuid()) {
        const std::string home = Env("HOME");
        if (!home.empty()) user.home = home;
    }
    user.home = WithoutSlash(user.home);
    return user;
}

std::string InteractiveUserDataFolder() {
    const InteractiveUser user = GetInteractiveUser();
    // XDG_DATA_HOME belongs to the environment of the effective user, so it would be the wrong
    // folder for anyone else.
    if (user.uid == geteuid()) {
        const std::string data = Env("XDG_DATA_HOME");
        if (!data.empty() && data[0] == '/') return WithSlash(data);
    }
    if (user.home.empty()) return {};
    return WithSlash(user.home) + ".local/share/";
}

std::string DesktopFolderFromUserDirs(const std::string& path, const std::string& home) {
    return DesktopFromUserDirs(path, home);
}

std::string InteractiveUserDesktopFolder() {
    const InteractiveUser user = GetInteractiveUser();
    if (user.home.empty()) return {};
    std::string config;
    if (user.uid == geteuid()) {
        config = Env("XDG_CONFIG_HOME");
        // A relative value is cleared so that the default below applies, just as if the variable
        // were unset.
        if (!config.empty() && config[0] != '/') config.clear();
    }
    if (config.empty()) config = WithSlash(user.home) + ".config";
    const std::string desktop = DesktopFromUserDirs(WithSlash(config) + "user-dirs.dirs", user.home);
    if (!desktop.empty()) return desktop;
    return WithSlash(user.home) + "Desktop/";
}

}  // namespace orb::platform
