/*
 * Gathers facts about the machine, files and processes, mostly by passing platform calls on and
 * settling what an empty input or a missing answer gives. The version functions share one tolerant
 * parser: ParseVersion fills four numbers through ReadInt and leaves the rest at 0, so
 * CompareVersions and GetOwnVersion work on numbers, not on text. Nothing is cached, so each call
 * asks again.
 */
#include "app/sys_info.h"

#include <cctype>
#include <climits>
#include <cstdio>
#include <ctime>

#include "app/text_util.h"
#include "platform/files.h"
#include "platform/footer.h"
#include "platform/process.h"
#include "platform/sysinfo.h"
#include "platform/web_engine.h"

#ifndef ORB_VERSION_TEXT
#error "ORB_VERSION_TEXT must name the build's version"
#endif

namespace orb {

namespace {

// The zeros matter: ParseVersion stops early on short or broken text, and the numbers it did not
// reach must compare as 0.
struct VersionNumbers {
    int n[4] = {0, 0, 0, 0};
};

// Reads one decimal integer the way "%d" does: optional blanks, optional sign, digits. Returns
// false (and leaves pos) when there is no number. Values beyond int are clamped.
bool ReadInt(const std::string& text, std::size_t& pos, int& value) {
    std::size_t i = pos;
    while (i < text.size() && std::isspace(static_cast<unsigned char>(text[i]))) ++i;
    bool negative = false;
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) negative = text[i++] == '-';
    const std::size_t digits_start = i;
    long long v = 0;
    while (i < text.size() && text[i] >= '0' && text[i] <= '9') {
        // Once v has passed INT_MAX it stops growing, which keeps it far inside long long, but the
        // remaining digits are still consumed. "99999999999" stops at 9999999999 and is then
        // clamped to 2147483647.
        if (v <= INT_MAX) v = v * 10 + (text[i] - '0');
        ++i;
    }
    // A sign without digits is no number: value and pos stay untouched, so the caller's 0 remains.
    if (i == digits_start) return false;
    if (negative) v = -v;
    if (v > INT_MAX) v = INT_MAX;
    if (v < INT_MIN) v = INT_MIN;
    value = static_cast<int>(v);
    pos = i;
    return true;
}

// "%d.%d.%d.%d": reading stops at the first number or dot that is not there.
VersionNumbers ParseVersion(const std::string& text) {
    VersionNumbers v;
    std::size_t pos = 0;
    for (int k = 0; k < 4; ++k) {
        if (k > 0) {
            // "12.5-rc" gives 12, 5, 0, 0: after the 5 comes "-" instead of a dot, so reading ends
            // there.
            if (pos >= text.size() || text[pos] != '.') break;
            ++pos;
        }
        if (!ReadInt(text, pos, v.n[k])) break;
    }
    return v;
}

}  // namespace

bool IsWow64() { return platform::Is64BitMachine(); }

std::string GetOsVersion() {
    const platform::KernelVersion k = platform::GetKernelVersion();
    return ToDecimal(k.major) + "." + ToDecimal(k.minor) + "." + ToDecimal(k.patch);
}

std::string GetIeVersion() {
    const std::string version = platform::WebEngineVersion();
    return version.empty() ? "-" : version;
}

std::string GetTimeStamp() {
    const std::time_t now = std::time(nullptr);
    std::tm local{};
    // localtime_r fills the caller's own struct, so threads do not share a result buffer as they
    // would with localtime.
    if (!localtime_r(&now, &local)) return {};
    char buf[32];
    if (std::strftime(buf, sizeof buf, "%Y%m%d%H%M%S", &local) == 0) return {};
    return buf;
}

std::uint64_t GetDiskFreeBytes(const std::string& folder) {
    if (folder.empty()) return 0;
    return platform::FreeBytes(folder);
}

std::vector<std::string> GetFixedDrives() { return platform::FixedMountPoints(); }

std::optional<std::string> GetFileVersion(const std::string& file) {
    if (file.empty()) return std::nullopt;
    return platform::FooterVersionText(file);
}

std::string GetOwnVersion() {
    const VersionNumbers v = ParseVersion(ORB_VERSION_TEXT);
    char buf[64];
    std::snprintf(buf, sizeof buf, "%d.%d.%d.%d", v.n[0], v.n[1], v.n[2], v.n[3]);
    return buf;
}

int CompareVersions(const std::string& a, const std::string& b) {
    const VersionNumbers va = ParseVersion(a);
    const VersionNumbers vb = ParseVersion(b);
    // Numbers are compared, not characters, so "1.10" is newer than "1.9", and "2.0" equals
    // "2.0.0".
    for (int k = 0; k < 3; ++k) {
        if (va.n[k] > vb.n[k]) return 1;
        if (va.n[k] < vb.n[k]) return -1;
    }
    return 0;
}

bool IsProcessRunningFromPath(const std::string& full_path) {
    const std::size_t slash = full_path.rfind('/');
    const std::string name = slash == std::string::npos ? full_path : full_path.substr(slash + 1);
    // An empty path, or one ending with "/", names no executable.
    if (name.empty()) return false;
    const int self = platform::CurrentProcessId();
    for (const int pid : platform::ListProcessIds()) {
        // Without this, asking about this program's own path would always find this process.
        if (pid == self) continue;
        const std::string exe = platform::ProcessExePath(pid);
        const std::size_t s = exe.rfind('/');
        const std::string exe_name = s == std::string::npos ? exe : exe.substr(s + 1);
        if (exe_name == name && exe == full_path) return true;
    }
    return false;
}

}  // namespace orb
