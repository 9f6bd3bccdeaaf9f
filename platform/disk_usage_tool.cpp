/*
 * Works out which mounted file system holds a folder and starts a disk-usage program on that mount
 * point. The folder is first resolved to an existing real path, then compared with the mount
 * points the kernel lists, and the longest one that contains it wins.
 */
#include "platform/disk_usage_tool.h"

#include <limits.h>
#include <stdlib.h>

#include <fstream>
#include <sstream>

#include "platform/process.h"

namespace orb::platform {

namespace {

// mountinfo escapes blanks, tabs, newlines and backslashes as \ooo.
std::string Unescape(const std::string& field) {
    std::string out;
    for (std::size_t i = 0; i < field.size(); ++i) {
        // The escape \040 is octal for 32, a blank. A backslash without three octal digits after
        // it is copied as it stands.
        if (field[i] == '\\' && i + 3 < field.size()) {
            const std::string digits = field.substr(i + 1, 3);
            if (digits.find_first_not_of("01234567") == std::string::npos) {
                out.push_back(static_cast<char>(std::stoi(digits, nullptr, 8)));
                i += 3;
                continue;
            }
        }
        out.push_back(field[i]);
    }
    return out;
}

// The real path of path or of its nearest existing parent.
std::string ExistingRealPath(std::string path) {
    if (path.empty() || path[0] != '/') return "/";
    for (;;) {
        char resolved[PATH_MAX];
        if (realpath(path.c_str(), resolved)) return resolved;
        // For /data/new/file with only /data present, the last part is cut twice before realpath
        // succeeds; reaching the root ends the loop.
        const std::size_t slash = path.find_last_of('/');
        if (slash == 0 || slash == std::string::npos) return "/";
        path.resize(slash);
    }
}

bool Contains(const std::string& mount, const std::string& path) {
    if (mount == "/") return true;
    // The slash test keeps whole names apart: /data contains /data/x but not /database.
    return path == mount || (path.size() > mount.size() && path.compare(0, mount.size(), mount) == 0 &&
                             path[mount.size()] == '/');
}

}  // namespace

std::string MountPointOf(const std::string& path) {
    const std::string real = ExistingRealPath(path);
    std::ifstream info("/proc/self/mountinfo");
    std::string best = "/";
    std::string line;
    while (std::getline(info, line)) {
        std::istringstream fields(line);
        std::string id, parent, device, root, mount;
        if (!(fields >> id >> parent >> device >> root >> mount)) continue;
        mount = Unescape(mount);
        // Later lines are later mounts: on the same point they hide the earlier ones.
        if (Contains(mount, real) && mount.size() >= best.size()) best = mount;
    }
    return best;
}

int RunDiskUsageTool(const std::string& tool, const std::string& folder) {
    SpawnOptions options;
    options.argv = SplitCommandLine(tool.empty() ? kDefaultDiskUsageTool : tool);
    // Without a program word, the mount point pushed next would itself become the command to run.
    if (options.argv.empty()) return -1;
    options.argv.push_back(MountPointOf(folder));
    options.as_interactive_user = true;
    ExitResult result = RunAndWait(options, std::nullopt);
    return result.started ? result.exit_code : -1;
}

}  // namespace orb::platform
