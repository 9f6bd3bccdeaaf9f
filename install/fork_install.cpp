/*
 * Hands the dependents marked for it to a second instance of the program and carries the host's
 * language, version and window id to it on a command line. WriteHostInfoFile puts the product id,
 * both versions and the language into a file in the temporary folder and returns its path for an
 * installer's parameters. StartCompanion starts the companion product apart from this process and
 * records when and with what code.
 */
#include "install/fork_install.h"

#include <ctime>

#include "app/installed_products.h"
#include "app/log.h"
#include "app/sys_folders.h"
#include "app/sys_info.h"
#include "app/text_util.h"
#include "config/run_config.h"
#include "install/orb_mgr.h"
#include "platform/files.h"
#include "platform/held_program.h"
#include "platform/process.h"
#include "platform/self_exec.h"
#include "telemetry/track_report.h"

namespace orb {
namespace {

std::string ForkValue(const std::string& value) {
    // An empty value is left bare, giving "HostLang=" with nothing after it; the key still
    // arrives.
    return value.find_first_of(" \t\"") == std::string::npos ? value : platform::QuoteArgument(value);
}

std::string Pair(const char* key, const std::string& value) {
    return std::string("\"") + key + "\":\"" + value + "\"";
}

}  // namespace

std::string BuildForkCommandLine(const std::string& program, const std::string& select_lang,
                                 const std::string& host_version, unsigned main_hwnd) {
    return "\"" + program + "\"" + " OnlyForkInstallDependent=1" + " HostLang=" + ForkValue(select_lang) +
           " HostVersion=" + ForkValue(host_version) + " HostHwnd=" + ToDecimal(static_cast<int>(main_hwnd));
}

std::string HostVersionOf(const OrbMgr& mgr) {
    // The first product in table order decides, even when its PackageVersion is empty; without a
    // product the version is empty.
    for (const DownloadTask& t : mgr.Tasks())
        if (t.Kind == KindProduct) return t.PackageVersion;
    return std::string();
}

bool ForkInstallDependents(OrbMgr& mgr, int program_fd) {
    // The ForkMode test keeps a fork instance from starting yet another one.
    if (!mgr.HasForkDependents() || mgr.Startup().ForkMode || mgr.Run().AgreeExtInstall.empty()) return false;
    const std::string line =
        BuildForkCommandLine(GetExePath(), mgr.Run().SelectLang, HostVersionOf(mgr), mgr.Startup().MainHwnd);
    ORB_LOG_INFO("Fork install dependent: \n %s", ToAnsi(line).c_str());
    // Started from the open descriptor: the path is only the name the fork instance sees.
    platform::ExecStart start;
    start.argv = platform::SplitCommandLine(line);
    // Nobody here waits for the child, so its exit has to be collected in the background or it
    // would stay a zombie.
    start.reap_in_background = true;
    int err = 0;
    if (platform::StartFromDescriptor(program_fd, start, &err) < 0)
        ORB_LOG_WARN("fork instance not started, err=[%d].", err);
    return true;
}

std::string HostInfoText(const std::string& product_id, const std::string& host_version,
                         const std::string& own_version, const std::string& select_lang) {
    return "{" + Pair("product_id", product_id) + "," + Pair("prodcutver", host_version) + "," +
           Pair("orbversion", own_version) + "," + Pair("selectlang", select_lang) + "}";
}

std::string OrbMgr::WriteHostInfoFile() {
    const std::string folder = GetTempFolder();
    const std::string path = folder + "orb_fork_tev_" + GetTimeStamp() + ".txt";
    const std::string text = HostInfoText(product_.ProductID, startup_.HostVersion, GetOwnVersion(), run_.SelectLang);
    ORB_LOG_INFO("host info path=[%s]", ToAnsi(path).c_str());
    ORB_LOG_INFO("host info=[%s]", ToAnsi(text).c_str());
    // Replaced through a new file renamed over the old one: a link planted there is not followed.
    if (!folder.empty()) platform::WriteFileReplace(path, text);
    return path;
}

bool HasCompanionForkDependent(const ProductConfig& product) {
    for (const DependentItem& d : product.dependents)
        if (DecimalPrefix(d.ProductID) == CompanionProductId && d.ForkInstall == "1") return true;
    return false;
}

// The orb:: prefix is needed: inside the class the member's own name hides the free function.
bool OrbMgr::HasCompanionForkDependent() const { return orb::HasCompanionForkDependent(product_); }

void OrbMgr::StartCompanion() {
    const std::string path = GetCompanionPath();
    const std::string args = "-startmodel:floatmode";
    std::vector<std::string> argv{path};
    for (std::string& a : platform::SplitCommandLine(args)) argv.push_back(std::move(a));
    // An empty path is not tried and gets code 2, which LaunchProduct also uses for a program it
    // does not start; there, codes up to 32 count as failures.
    const int code = path.empty() ? 2 : platform::StartDetachedAsInteractiveUser(argv);
    ORB_LOG_INFO("startup tev ret=[%d]:\n product=[%s] \n arg=[%s]", code, ToAnsi(path).c_str(), ToAnsi(args).c_str());
    TrackReport& track = TrackReport::Instance();
    // Both fields are set after a failed start too, so the time is that of the attempt.
    track.SetTrackField("prodstarttime", static_cast<std::int64_t>(std::time(nullptr)));
    track.SetTrackField("prodstartcode", static_cast<std::int32_t>(code));
}

}  // namespace orb
