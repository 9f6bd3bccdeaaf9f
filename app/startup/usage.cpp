/*
 * Answers --help and --version on stdout before the installer proper starts, and prints the advice
 * for a start that could not become root. main calls RunUsageRequest ahead of RunInstaller and
 * ends with its code, or goes on when it gets nullopt. For an answer, the resources are installed
 * first, because the product's name is read from the product description among them.
 * PrintNeedsRootAdvice stands apart: it needs no resources and writes to stderr.
 */
#include "app/startup/usage.h"


#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <pugixml.hpp>
#include <string>
#include <string_view>

#include "platform/footer.h"
#include "platform/process.h"
#include "platform/resources.h"
#include "resources/compiled_resources.h"

namespace orb {
namespace {

// A printf format with four %s: the program name three times, then the product name. The arguments
// in RunUsageRequest must keep that count and order, and a literal percent sign added here must be
// doubled. The status 255 listed below is how a shell sees RunInstaller's -1.
constexpr char kUsage[] =
    "usage: %s [KEY=VALUE]...\n"
    "       %s Silent=1 AcceptTerms=1 [InstallPath=FOLDER] [Lang=LANGUAGE] [Reinstall=1]\n"
    "       %s --help | --version\n"
    "\n"
    "Downloads, checks and installs %s for all users of this machine.\n"
    "\n"
    "Modes:\n"
    "  (no keys)              the installer window: agree to the terms, choose a folder and a\n"
    "                         language, press Install. Needs a display; started without root it\n"
    "                         asks for the administrator's password through pkexec.\n"
    "  Silent=1               no window and no display: one progress line a second on stdout,\n"
    "                         then one result line; questions get the answer that changes nothing\n"
    "                         and are written to stderr. Started without root it runs again\n"
    "                         through pkexec, which asks for the password on the terminal.\n"
    "  OnlyForkInstallDependent=1\n"
    "                         used by the installer itself (fork mode)\n"
    "\n"
    "Silent options:\n"
    "  AcceptTerms=1          agree to the privacy policy and the licence agreement (required)\n"
    "  InstallPath=FOLDER     install below this absolute folder (FOLDER/<brand>/<product>/)\n"
    "  Lang=LANGUAGE          the product's language, by name (Deutsch) or code (DEU)\n"
    "  Reinstall=1            install even when the same or a newer version is installed\n"
    "  Proxy=URL|direct       http://[user:password@]host:port or socks5h://host:port for every\n"
    "                         connection (else the desktop's settings, then https_proxy, ...)\n"
    "  MaxSpeed=RATE          at most RATE bytes a second over all downloads (K, M: KiB, MiB)\n"
    "  Telemetry=0            no analytics events, install track report or crash report\n"
    "  Layout=FOLDER          download and verify every package into FOLDER, install nothing\n"
    "  Source=FOLDER          install from such a folder, without any network\n"
    "\n"
    "Exit status:\n"
    "  0    finished (silent: every install task succeeded)\n"
    "  2    silent: the terms were not accepted; nothing was downloaded\n"
    "  255  the installer could not start (not root, product description unreadable, another\n"
    "       instance running)\n"
    "  other (silent) the failing task's download or install code; 1 when that code is 0\n"
    "\n"
    "The log is $TMPDIR/<brand>/ORB/kvORB.log. ORB_SYSROOT=FOLDER takes every machine-wide\n"
    "location under FOLDER, for trial runs. More in kvorb(8).\n";

// Returns the text of one child of the Product element. A missing resource, XML that does not
// parse and an absent element all give an empty string, so callers need one check only. The result
// is a copy, since the parsed document ends with this function.
std::string ProductText(const char* element) {
    auto xml = platform::Resources::Find("XML", 106);
    if (!xml) return "";
    pugi::xml_document doc;
    if (!doc.load_buffer(xml->data(), xml->size())) return "";
    return doc.child("Product").child(element).text().get();
}

// The result points into argv0 and is valid only as long as that is: "/tmp/kvorb" gives "kvorb",
// and a name without a slash comes back whole.
const char* ProgramName(const char* argv0) {
    const char* slash = std::strrchr(argv0, '/');
    return slash ? slash + 1 : argv0;
}

}  // namespace

// The options count at any position, so "Silent=1 --help" prints the help and installs nothing.
// Only exact spellings match, and help wins when both are given.
std::optional<int> RunUsageRequest(int argc, char** argv) {
    bool help = false, version = false;
    for (int i = 1; i < argc; ++i) {
        const std::string_view a = argv[i];
        help = help || a == "--help" || a == "-h";
        version = version || a == "--version";
    }
    // An ordinary start leaves before any resource is touched; RunInstaller loads them itself.
    if (!help && !version) return std::nullopt;
    InstallCompiledResources();
    platform::Resources::LoadAppendedBundle();
    std::string product = ProductText("ProductName");
    // Keeps the sentences readable without a product description: "installs the product for all
    // users".
    if (product.empty()) product = "the product";
    const char* name = ProgramName(argc > 0 ? argv[0] : "kvorb");
    if (help) {
        std::printf(kUsage, name, name, name, product.c_str());
    } else {
        // The version text carried by the running executable comes first; a missing footer and an
        // empty text both fall back to the compiled-in ORB_VERSION_TEXT.
        const std::string footer = platform::FooterVersionText("/proc/self/exe").value_or("");
        std::printf("%s %s, the installer of %s\n", name, footer.empty() ? ORB_VERSION_TEXT : footer.c_str(),
                    product.c_str());
    }
    return 0;
}

// PATH is searched again here because the caller does not say why there is no root. Both inserted
// texts depend on the same result, so the hint to install pkexec appears only together with the
// statement that it is missing.
void PrintNeedsRootAdvice() {
    const bool has_pkexec = !platform::FindOnPath("pkexec").empty();
    std::fprintf(stderr,
                 "kvorb: this installer installs for all users and must run as root.\n"
                 "kvorb: %s; run it with sudo instead (sudo <installer> ...)%s.\n",
                 has_pkexec ? "pkexec refused or could not ask for the administrator's password"
                            : "pkexec, which asks for the administrator's password, is not installed",
                 has_pkexec ? "" : ", or install pkexec (Debian: pkexec)");
}

}  // namespace orb
