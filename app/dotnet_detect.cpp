/*
 * Looks up installed .NET Framework versions in the machine registry and runs an external checker
 * process. The two lookups use separate evidence: IsDotNet2Present reads the policy keys and
 * InstallRoot, while IsDotNetAtLeast walks the setup keys and compares versions. RunDotNetCheck
 * uses the first as its gate, adjusts a machine-wide registry value, hands over to
 * RunHiddenAndWait and then undoes its change. Nothing is cached, so each call sees the registry
 * as it is then.
 */
#include "app/dotnet_detect.h"

#include <climits>
#include <optional>

#include "platform/process.h"
#include "platform/registry.h"

namespace orb {

namespace {

using platform::RegRoot;
using platform::Registry;

const char* const kFrameworkKey = "SOFTWARE\\Microsoft\\.NETFramework";
const char* const kSetupKey = "Software\\Microsoft\\NET Framework Setup\\NDP";

// The leading decimal digits of the text as an integer (0 when there are none), like _wtoi
// without the sign.
int LeadingInt(const std::string& text) {
    long long v = 0;
    for (const char c : text) {
        if (c < '0' || c > '9') break;
        // Growth stops once v passes INT_MAX, so a long digit run cannot overflow long long; the
        // return then clamps to INT_MAX.
        if (v <= INT_MAX) v = v * 10 + (c - '0');
    }
    return v > INT_MAX ? INT_MAX : static_cast<int>(v);
}

// Major of a setup subkey name such as "v2.0.50727" or "v4": the text between the leading letter
// and the first dot.
int SubkeyMajor(const std::string& name) {
    if (name.size() < 2) return 0;
    const std::string rest = name.substr(1);
    const std::size_t dot = rest.find('.');
    const std::string major = dot == std::string::npos ? rest : rest.substr(0, dot);
    // A name whose part before the dot is not all digits gives 0, which the caller skips: "v3.5"
    // gives 3, "CDF" leaves "DF" and gives 0.
    if (major.empty() || major.find_first_not_of("0123456789") != std::string::npos) return 0;
    return LeadingInt(major);
}

// The number between the first and the second dot of a version text ("4.8.09037" gives 8).
int VersionMinor(const std::string& version) {
    const std::size_t dot = version.find('.');
    if (dot == std::string::npos) return 0;
    return LeadingInt(version.substr(dot + 1));
}

bool Meets(int installed_major, int installed_minor, int required_major, int required_minor) {
    if (installed_major == 2 || installed_major == 3)
        return required_major < installed_major ||
               (required_major == installed_major && installed_minor >= required_minor);
    if (installed_major == 4) return required_major == 4 && installed_minor >= required_minor;
    return false;
}

}  // namespace

bool IsDotNet2Present() {
    const std::string policy = std::string(kFrameworkKey) + "\\policy\\";
    const bool policy_present = Registry::KeyExists(RegRoot::LocalMachine, policy + "v2.0") ||
                                Registry::KeyExists(RegRoot::LocalMachine, policy + "v2.0.50727");
    if (!policy_present) return false;
    const auto root = Registry::GetString(RegRoot::LocalMachine, kFrameworkKey, "InstallRoot");
    return root && !root->empty();
}

bool IsDotNetAtLeast(const std::string& required) {
    const std::size_t dot = required.find('.');
    // Without a dot, substr takes the whole text, so "4" means 4.0. Parts after the minor are
    // ignored: "4.5.2" is treated as 4.5.
    const int required_major = LeadingInt(required.substr(0, dot));
    const int required_minor = dot == std::string::npos ? 0 : LeadingInt(required.substr(dot + 1));
    if (required_major < 2 || required_major > 4) return false;

    for (const std::string& sub : Registry::ListSubkeys(RegRoot::LocalMachine, kSetupKey)) {
        const int major = SubkeyMajor(sub);
        if (major < 2 || major > 4) continue;
        std::string key = std::string(kSetupKey) + "\\" + sub;
        if (major == 4) key += "\\Full";
        const auto install = Registry::GetDword(RegRoot::LocalMachine, key, "Install");
        // A subkey alone proves nothing; Install must be present and equal to 1.
        if (!install || *install != 1) continue;
        // A missing Version counts as minor 0, so such an install can still meet a requirement
        // like "4.0" but not "4.5".
        const int minor = VersionMinor(Registry::GetString(RegRoot::LocalMachine, key, "Version").value_or(""));
        if (Meets(major, minor, required_major, required_minor)) return true;
    }
    return false;
}

bool RunHiddenAndWait(const std::string& command_line, std::chrono::milliseconds deadline) {
    platform::SpawnOptions options;
    options.argv = platform::SplitCommandLine(command_line);
    if (options.argv.empty()) return false;
    options.null_stdio = true;
    const platform::ExitResult r = platform::RunAndWait(options, deadline);
    // The exit code counts only for a process that started and ended by itself within the
    // deadline.
    return r.started && !r.timed_out && r.exit_code == 0;
}

bool RunDotNetCheck(const std::string& command_line, std::chrono::milliseconds deadline) {
    if (command_line.empty() || !IsDotNet2Present()) return false;

    // Keep the runtime from showing a dialog while the checker runs.
    bool set_here = false;
    const auto no_gui = Registry::GetDword(RegRoot::LocalMachine, kFrameworkKey, "NoGuiFromShim");
    // A nonzero value already there is left alone, and set_here stays false so that it is not
    // deleted below. If the write fails, the checker still runs.
    if (!no_gui || *no_gui == 0)
        set_here = Registry::SetDword(RegRoot::LocalMachine, kFrameworkKey, "NoGuiFromShim", 1);

    const bool ok = RunHiddenAndWait(command_line, deadline);

    // Deleted whatever the checker's result; a value that was 0 before ends up absent, not 0.
    if (set_here) Registry::DeleteValue(RegRoot::LocalMachine, kFrameworkKey, "NoGuiFromShim");
    return ok;
}

}  // namespace orb
