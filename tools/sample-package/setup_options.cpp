// Command line of the sample product setup.
#include "tools/sample-package/setup_options.h"

#include <cerrno>
#include <cstdlib>
#include <limits>

namespace sample {
namespace {

// Covers ASCII letters only and does not depend on the locale; other bytes pass unchanged.
char Lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

// When arg starts with the switch name (any letter case), the rest of it.
std::optional<std::string> After(const std::string& arg, const std::string& name) {
    // This check keeps arg[i] in range below. A name with nothing after it yields an empty string,
    // which still counts as a match: "/LOG=" sets an empty path.
    if (arg.size() < name.size()) return std::nullopt;
    for (std::size_t i = 0; i < name.size(); ++i)
        if (Lower(arg[i]) != Lower(name[i])) return std::nullopt;
    return arg.substr(name.size());
}

// Stricter than strtoull alone: a sign, a space or a "0x" prefix fails the digit check, so the
// whole text must be digits of the base.
std::optional<unsigned long long> Number(const std::string& text, int base, unsigned long long max) {
    // 20 characters are enough for the largest 64-bit value, 18446744073709551615; leading zeros
    // count too.
    if (text.empty() || text.size() > 20) return std::nullopt;
    for (char c : text) {
        bool digit = (c >= '0' && c <= '9') || (base == 16 && ((c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F')));
        if (!digit) return std::nullopt;
    }
    char* end = nullptr;
    errno = 0;
    unsigned long long v = std::strtoull(text.c_str(), &end, base);
    // errno catches a text such as twenty nines, which passes the length check but overflows 64
    // bits.
    if (errno != 0 || *end != '\0' || v > max) return std::nullopt;
    return v;
}

void SetFail(SetupOptions& o, const std::string& text, const char* what) {
    // A signed code: negative values are allowed like any other non-zero code.
    bool negative = !text.empty() && text[0] == '-';
    // The limit applies to the magnitude, so -2147483647 is accepted, -2147483648 is not, and the
    // negation below cannot overflow. A lone "-" leaves an empty text and is refused.
    auto v = Number(negative ? text.substr(1) : text, 10, static_cast<unsigned long long>(std::numeric_limits<int>::max()));
    if (!v) {
        // fail_code keeps its earlier value: with ORB_SAMPLE_FAIL=3, an unusable /SIMFAIL=x still
        // leaves 3.
        o.problems.push_back(std::string(what) + "=" + text);
        return;
    }
    o.fail_code = negative ? -static_cast<int>(*v) : static_cast<int>(*v);
}

void SetDelay(SetupOptions& o, const std::string& text, const char* what) {
    auto v = Number(text, 10, std::numeric_limits<std::uint32_t>::max());
    if (!v)
        o.problems.push_back(std::string(what) + "=" + text);
    else
        o.delay_ms = static_cast<std::uint32_t>(*v);
}

}  // namespace

SetupOptions ParseSetupOptions(const std::vector<std::string>& args, const EnvLookup& env_lookup) {
    EnvLookup env = env_lookup ? env_lookup : EnvLookup([](const char* n) { return std::getenv(n); });
    SetupOptions o;
    // The environment is read before the arguments, so that a later switch simply overwrites it.
    // An unset or empty variable leaves the default.
    if (const char* v = env("ORB_SAMPLE_BRAND"); v && *v) o.brand = v;
    if (const char* v = env("ORB_SAMPLE_PRODUCT"); v && *v) o.product = v;
    if (const char* v = env("ORB_SAMPLE_FAIL"); v && *v) SetFail(o, v, "ORB_SAMPLE_FAIL");
    if (const char* v = env("ORB_SAMPLE_DELAY_MS"); v && *v) SetDelay(o, v, "ORB_SAMPLE_DELAY_MS");

    for (std::size_t i = 0; i < args.size(); ++i) {
        // The reference stays bound to the switch even when a branch below advances i. When a
        // switch is repeated, the last usable value stands.
        const std::string& a = args[i];
        std::optional<std::string> v;
        // After matches prefixes, so the length makes this an exact match: "/VERYSILENT" has 11
        // characters, and "/VERYSILENTX" ends up in ignored.
        if (After(a, "/VERYSILENT") && a.size() == 11) {
            o.very_silent = true;
        } else if (After(a, "/NOPAGE") && a.size() == 7) {
            o.no_page = true;
        } else if (After(a, "/NOTRUN") && a.size() == 7) {
            o.not_run = true;
        } else if ((v = After(a, "/LANG="))) {
            o.lang = *v;
        } else if ((v = After(a, "/LOG="))) {
            o.log_path = *v;
        } else if ((v = After(a, "/installpath:"))) {
            // Written as two arguments ("/installpath:" then the folder); one argument works too.
            if (v->empty() && i + 1 < args.size()) v = args[++i];
            // A folder given as its own argument has been consumed by now, so "/opt/x" is not
            // taken for a switch in the next round. As the last argument, a bare "/installpath:"
            // leaves the path empty.
            o.install_path = *v;
        } else if ((v = After(a, "/DIR="))) {
            o.dir = *v;
        } else if ((v = After(a, "/ORBWIN="))) {
            // Hexadecimal without a prefix: "1a" gives 26. Zero is refused, so a window that is
            // set is never 0.
            auto n = Number(*v, 16, std::numeric_limits<std::uint32_t>::max());
            if (n && *n != 0)
                o.window = static_cast<unsigned>(*n);
            else
                o.problems.push_back(a);
        } else if ((v = After(a, "/PID="))) {
            auto n = Number(*v, 10, std::numeric_limits<std::uint32_t>::max());
            if (n)
                o.pid = static_cast<std::uint32_t>(*n);
            else
                o.problems.push_back(a);
        } else if ((v = After(a, "/TOKEN_PRODUCTINSTALL_ARG="))) {
            o.token = *v;
        } else if ((v = After(a, "/HOSTINFOPATH="))) {
            o.host_info_path = *v;
        } else if ((v = After(a, "/BRAND="))) {
            // Unlike an empty variable, "/BRAND=" does clear the name, which IsUsableKeyName then
            // rejects during the install.
            o.brand = *v;
        } else if ((v = After(a, "/PRODUCT="))) {
            o.product = *v;
        } else if ((v = After(a, "/SIMFAIL="))) {
            SetFail(o, *v, "/SIMFAIL");
        } else if ((v = After(a, "/SIMDELAY="))) {
            SetDelay(o, *v, "/SIMDELAY");
        } else {
            o.ignored.push_back(a);
        }
    }
    return o;
}

int ExitStatusForFailure(int code) {
    // 259 gives 3 and -1 gives 255; 256 gives 0, which becomes 1 below.
    int status = code & 0xff;
    return status == 0 ? 1 : status;
}

std::string InstallFolder(const SetupOptions& o, const std::string& program_files) {
    std::string dir = !o.dir.empty() ? o.dir : o.install_path;
    // No separator is added after program_files, so it must end with a slash itself. The slashes
    // added here also keep dir non-empty for front() and back() below.
    if (dir.empty()) dir = program_files + o.brand + "/" + o.product + "/";
    if (dir.front() != '/') return {};
    if (dir.back() != '/') dir += '/';
    return dir;
}

bool IsUsableKeyName(const std::string& name) {
    if (name.empty()) return false;
    // With a signed char, UTF-8 bytes above 0x7f would be negative and fail the control character
    // test; unsigned char lets them through.
    for (unsigned char c : name)
        if (c == '\\' || c < 0x20 || c == 0x7f) return false;
    return true;
}

// The texts go in without JSON escaping, so event and data must hold no quotes, backslashes or
// control characters. Setup passes fixed words and numbers.
std::string EventRecord(std::uint32_t pid, const std::string& event, long long time, const std::string& data) {
    return "{\"pid\":\"" + std::to_string(pid) + "\",\"event\":\"" + event + "\",\"time\":\"" + std::to_string(time) +
           "\",\"data\":\"" + data + "\"}";
}

}  // namespace sample
