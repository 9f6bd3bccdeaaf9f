// The command line of the sample product setup. It understands the installer's switches
//   /VERYSILENT /NOPAGE /LANG=<code> /LOG=<file> /installpath: <folder> /DIR=<folder>
//   /ORBWIN=<window id, hex> /PID=<product id> /TOKEN_PRODUCTINSTALL_ARG=<text> /NOTRUN
//   /HOSTINFOPATH=<file>
// and, for demos and tests,
//   /BRAND=<name> /PRODUCT=<name>   registry key Software\<brand>\<product> (defaults
//                                   "Kestrelvane" and "Kestrelvane Sample")
//   /SIMFAIL=<code>                 fail with that exit code without installing anything
//   /SIMDELAY=<ms>                  wait that long before installing
// The last four may also come from the environment (ORB_SAMPLE_BRAND, ORB_SAMPLE_PRODUCT,
// ORB_SAMPLE_FAIL, ORB_SAMPLE_DELAY_MS), for runs whose command line is fixed by the installer;
// a switch wins over the environment. Switch names are matched without regard to letter case;
// unknown arguments are ignored.
#pragma once
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace sample {

inline constexpr char kDefaultBrand[] = "Kestrelvane";
inline constexpr char kDefaultProduct[] = "Kestrelvane Sample";

struct SetupOptions {
    bool very_silent = false;
    bool no_page = false;
    bool not_run = false;
    std::string lang;
    std::string log_path;
    std::string install_path;  // /installpath:
    std::string dir;           // /DIR=
    std::string token;         // /TOKEN_PRODUCTINSTALL_ARG=
    std::string host_info_path;
    std::optional<unsigned> window;
    std::optional<std::uint32_t> pid;
    std::string brand = kDefaultBrand;
    std::string product = kDefaultProduct;
    int fail_code = 0;
    std::uint32_t delay_ms = 0;
    std::vector<std::string> ignored;   // arguments not understood
    std::vector<std::string> problems;  // switches with unusable values (then ignored)
};

using EnvLookup = std::function<const char*(const char*)>;

// Parses the arguments after the program name; env defaults to getenv.
SetupOptions ParseSetupOptions(const std::vector<std::string>& args, const EnvLookup& env = nullptr);

// The exit status that carries a requested failure code: the low eight bits, which is all a
// process exit status holds, or 1 when those are 0, so that a failure never reads as success.
int ExitStatusForFailure(int code);

// The folder to install into, ending with "/": /DIR, else /installpath:, else
// <program files>/<brand>/<product>/. Empty when the given folder is not an absolute path.
std::string InstallFolder(const SetupOptions& options, const std::string& program_files);

// A name usable as one registry key component: non-empty, no "\", no control characters.
bool IsUsableKeyName(const std::string& name);

// The event record for the installer window: {"pid":"<pid>","event":"<event>","time":"<t>","data":"<data>"}.
std::string EventRecord(std::uint32_t pid, const std::string& event, long long time, const std::string& data);

}  // namespace sample
