#include "install/launch.h"

#include <ctime>

#include "app/log.h"
#include "app/text_util.h"
#include "config/run_config.h"
#include "install/orb_mgr.h"
#include "platform/process.h"
#include "telemetry/event_reporter.h"
#include "telemetry/track_report.h"

namespace orb {

std::optional<DownloadTask> FindStartupTask(const std::vector<DownloadTask>& tasks, const std::string& startup_product) {
    const long id = DecimalPrefix(startup_product);
    for (const DownloadTask& t : tasks)
        if (t.TaskId == id) return t;
    return std::nullopt;
}

std::string ProductVersionOf(const std::vector<DownloadTask>& tasks, bool fork_mode, const std::string& service_version) {
    for (const DownloadTask& t : tasks) {
        if (t.Kind == KindProduct || (fork_mode && t.Kind == KindDependent))
            return t.PackageVersion.empty() ? service_version : t.PackageVersion;
    }
    return service_version;
}

std::string OrbMgr::GetProductVersion() const {
    return ProductVersionOf(Tasks(), startup_.ForkMode, product_.Runtime.version);
}

bool OrbMgr::LaunchProduct() {
    const std::optional<DownloadTask> t = FindStartupTask(Tasks(), product_.StartupProduct);
    if (!t) return false;
    // With start arguments the product gets them; without, the desktop shell would start the
    // program alone, which here means: the program with no arguments. Either way as the desktop
    // user, in its install folder.
    std::vector<std::string> argv{t->ExePath};
    for (std::string& a : platform::SplitCommandLine(t->StartArg)) argv.push_back(std::move(a));
    // Only the program at that path: a bare name is never looked up on PATH.
    const int code = t->ExePath.rfind('/', 0) == 0 ? platform::StartDetachedAsInteractiveUser(argv, t->InstallDir) : 2;
    ORB_LOG_INFO("startup ret=[%d]:\n product=[%s] \n arg=[%s] \n dir=[%s]", code, ToAnsi(t->ExePath).c_str(),
                 ToAnsi(t->StartArg).c_str(), ToAnsi(t->InstallDir).c_str());
    TrackReport& track = TrackReport::Instance();
    track.SetTrackField("prodstarttime", static_cast<std::int64_t>(std::time(nullptr)));
    track.SetTrackField("prodstartcode", static_cast<std::int32_t>(code));
    EventReporter::Instance().TrackStartProduct(code);
    return code > 32;
}

}  // namespace orb
