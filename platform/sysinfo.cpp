/*
 * Answers questions about the user's locale, the time zone and the machine by reading environment
 * variables, small configuration files and system calls. The user's and the system's locale names
 * take different routes in but meet in one parser, which splits them into language and territory
 * and looks the pair up in a table. Nothing is cached in this code, so a later call sees a changed
 * environment or file. Most failures turn into a usable default instead of an error; the random
 * source reports its failure to the caller.
 */
#include "platform/sysinfo.h"

#include <cerrno>
#include <cstdlib>
#include <ctime>
#include <sys/random.h>
#include <sys/utsname.h>
#include <unistd.h>

#include "platform/files.h"
#include "platform/text.h"
#include "platform/folders.h"

namespace orb::platform {
namespace {

constexpr int kDefaultLocaleId = 1033;

std::string Env(const char* name) {
    const char* v = std::getenv(name);
    return v ? std::string(v) : std::string();
}

// The locale name without its ".charset" and "@modifier" parts.
std::string BareLocale(const std::string& name) {
    return name.substr(0, name.find_first_of(".@"));
}

// LC_ALL, else LC_MESSAGES, else LANG: the first that is set and not empty.
std::string UserLocaleName() {
    for (const char* var : {"LC_ALL", "LC_MESSAGES", "LANG"}) {
        std::string v = Env(var);
        if (!v.empty()) return v;
    }
    return {};
}

// The value of LANG= in a shell-style assignment file (double or single quotes allowed).
std::string LangFromFile(const std::string& path) {
    const auto text = ReadFile(path);
    if (!text) return {};
    std::string found;
    for (std::string line : SplitLines(*text)) {
        while (!line.empty() && (line.back() == '\r' || line.back() == ' ' || line.back() == '\t')) line.pop_back();
        std::size_t i = line.find_first_not_of(" \t");
        if (i == std::string::npos) continue;
        // Skips the blanks after "export" too; when nothing follows, i becomes npos, which the
        // next line has to test before comparing.
        if (line.compare(i, 7, "export ") == 0) i = line.find_first_not_of(" \t", i + 7);
        if (i == std::string::npos || line.compare(i, 5, "LANG=") != 0) continue;
        std::string value = line.substr(i + 5);
        // The length check keeps a value that is one lone quote from counting as both its opening
        // and closing quote.
        if (value.size() >= 2 && (value[0] == '"' || value[0] == '\'') && value.back() == value[0])
            value = value.substr(1, value.size() - 2);
        found = value;  // the last assignment wins, as in the shell
    }
    return found;
}

}  // namespace

int LocaleIdFromName(const std::string& posix_locale) {
    const std::string bare = BareLocale(posix_locale);
    if (bare.empty() || bare == "C" || bare == "POSIX") return kDefaultLocaleId;
    const std::size_t sep = bare.find_first_of("_-");
    std::string language = bare.substr(0, sep);
    std::string territory = sep == std::string::npos ? std::string() : bare.substr(sep + 1);
    // The table expects lower-case language and upper-case territory, so "PT-br" is looked up as
    // "pt" and "BR". The ASCII ranges keep the result independent of the process locale.
    for (char& c : language)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    for (char& c : territory)
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    const int id = LocaleIdFor(language, territory);
    return id != 0 ? id : kDefaultLocaleId;
}

int UserLocaleId() { return LocaleIdFromName(UserLocaleName()); }

int SystemLocaleId() {
    std::string lang = LangFromFile(SysPath("/etc/default/locale"));
    // Also reached when the first file exists but sets no LANG, or an empty one.
    if (lang.empty()) lang = LangFromFile(SysPath("/etc/locale.conf"));
    return LocaleIdFromName(lang);
}

std::string PreferredUiLanguage() {
    const std::string languages = Env("LANGUAGE");
    // With no colon, find gives npos and the whole value is the first entry. "pt_BR:en" gives
    // "pt_BR", whose territory is kept, unlike that of the locale name used below.
    std::string first = BareLocale(languages.substr(0, languages.find(':')));
    if (first.empty()) {
        first = BareLocale(UserLocaleName());
        first = first.substr(0, first.find_first_of("_-"));
    }
    // The C/POSIX locale names no language: nothing is known, which is not English.
    if (first.empty() || first == "C" || first == "POSIX") return {};
    for (char& c : first)
        if (c == '_') c = '-';
    return first;
}

int TimeZoneBiasMinutes() {
    // localtime_r need not read TZ by itself, so the zone is loaded first.
    tzset();
    const std::time_t now = std::time(nullptr);
    std::tm today{};
    if (!localtime_r(&now, &today)) return 0;
    // Mid-January and mid-July of this year: at least one of them is in standard time.
    for (int month : {0, 6}) {
        std::tm probe{};
        probe.tm_year = today.tm_year;
        probe.tm_mon = month;
        probe.tm_mday = 15;
        probe.tm_hour = 12;
        // A negative value makes mktime work out whether daylight time applies on that date.
        probe.tm_isdst = -1;
        const std::time_t t = mktime(&probe);
        std::tm local{};
        // West of Greenwich comes out positive: an offset of -18000 seconds gives 300, and 19800
        // gives -330.
        if (t != static_cast<std::time_t>(-1) && localtime_r(&t, &local) && local.tm_isdst == 0)
            return static_cast<int>(-local.tm_gmtoff / 60);
    }
    // Reached when neither probe gave standard time; today's offset then stands in.
    return static_cast<int>(-today.tm_gmtoff / 60);
}

KernelVersion ParseKernelRelease(const std::string& release) {
    KernelVersion v;
    int* parts[] = {&v.major, &v.minor, &v.patch};
    std::size_t pos = 0;
    for (int* part : parts) {
        if (pos >= release.size() || release[pos] < '0' || release[pos] > '9') break;
        long value = 0;
        while (pos < release.size() && release[pos] >= '0' && release[pos] <= '9') {
            // Further digits are passed over once the value reaches 1000000, so it stays at or
            // below 9999999 and fits an int.
            if (value < 1000000) value = value * 10 + (release[pos] - '0');
            ++pos;
        }
        *part = static_cast<int>(value);
        if (pos >= release.size() || release[pos] != '.') break;
        ++pos;
    }
    return v;
}

KernelVersion GetKernelVersion() {
    utsname u{};
    if (uname(&u) != 0) return {};
    return ParseKernelRelease(u.release);
}

bool Is64BitMachine() {
    utsname u{};
    if (uname(&u) != 0) return false;
    const std::string m = u.machine;
    return m == "x86_64" || m == "aarch64" || m == "arm64" || m == "ppc64" || m == "ppc64le" || m == "s390x" ||
           m == "riscv64" || m == "loongarch64" || m == "mips64" || m == "sparc64";
}

bool IsElevated() { return geteuid() == 0; }

bool RandomBytes(void* buffer, std::size_t size) {
    auto* out = static_cast<unsigned char*>(buffer);
    while (size > 0) {
        // getrandom may deliver fewer bytes than asked, so the loop requests the rest. After a
        // false return the buffer may be partly filled.
        const ssize_t n = getrandom(out, size, 0);
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        out += n;
        size -= static_cast<std::size_t>(n);
    }
    return true;
}

int CurrentThreadId() { return static_cast<int>(gettid()); }

}  // namespace orb::platform
