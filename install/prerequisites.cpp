/*
 * Decides whether the .NET Framework has to be installed and, if so, puts its download task into
 * the orchestrator's table. IsDotNetAtLeast answers for the required version, and for "2.0" an
 * embedded program, run from the configuration folder, has the last word.
 * StandardPrerequisiteSteps wraps the task step and the fork start as closures that OrbMgr keeps
 * and calls later.
 */
#include "install/prerequisites.h"

#include "app/dotnet_detect.h"
#include "app/log.h"
#include "app/sys_folders.h"
#include "app/text_util.h"
#include "config/product_config.h"
#include "install/fork_install.h"
#include "platform/files.h"
#include "platform/held_program.h"
#include "platform/process.h"
#include "platform/resources.h"
#include "platform/self_exec.h"
#include "telemetry/track_report.h"

namespace orb {
namespace {

// The checker decides alone whether framework 2.0 is usable; the registry answer stands when the
// program or its configuration is not embedded.
bool CheckerSaysReady(const std::string& folder, bool registry_answer) {
    const auto checker = platform::Resources::Find("EXE", 105);
    if (!checker) return registry_answer;
    const std::string program = folder + "NFWCHK.exe";
    if (const int err = platform::WriteProgramFile(program, *checker); err != 0)
        ORB_LOG_WARN("dotnet checker=[%s] not written, err=[%d].", ToAnsi(program).c_str(), err);
    const auto config = platform::Resources::Find("XML", 109);
    if (!config) return registry_answer;
    const std::string config_path = program + ".config";
    if (!platform::WriteFileReplace(config_path, std::string(*config)))
        ORB_LOG_WARN("dotnet checker config=[%s] not written.", ToAnsi(config_path).c_str());

    // The path is quoted because a blank in the configuration folder would otherwise split the
    // command line. Both files are needed until the program has ended, so they are removed only
    // after the wait.
    const bool ready = RunHiddenAndWait(platform::QuoteArgument(program));
    ORB_LOG_INFO("dotnet checker=[%s] ready=[%d].", ToAnsi(program).c_str(), ready ? 1 : 0);
    platform::RemoveFile(program);
    platform::RemoveFile(config_path);
    return ready;
}

}  // namespace

bool IsDotNetReady(const ProductConfig& product) {
    const std::string& required = product.EffectiveDotnetMinVer;
    if (required.empty()) return true;
    const bool ready = IsDotNetAtLeast(required);
    // The comparison is with the exact text, so "2.0.1" would keep the answer of IsDotNetAtLeast.
    // That answer is also the fallback handed to the checker.
    if (required == "2.0") return CheckerSaysReady(product.ConfigFolder, ready);
    return ready;
}

bool OrbMgr::IsDotNetReady() { return orb::IsDotNetReady(product_); }

void AddDotNetTask(OrbMgr& mgr) {
    if (mgr.IsDotNetReady()) return;
    const ProductConfig& p = mgr.Product();
    DownloadTask t;
    t.TaskId = DotNetTaskId;
    t.Kind = KindDotNet;
    t.Url = p.EffectiveDotnetUrl;
    t.SaveFolder = p.ConfigFolder;
    t.Name = ".NET Framework";
    t.IsStartup = false;
    t.Force = true;
    mgr.AppendTask(t);
    TrackReport::Instance().SetTrackField("dotnetver", p.EffectiveDotnetMinVer);
}

PrerequisiteSteps StandardPrerequisiteSteps(int fork_program_fd) {
    PrerequisiteSteps steps;
    steps.add_dotnet_task = [](OrbMgr& mgr) { AddDotNetTask(mgr); };
    // The descriptor number is captured by value and must still be open when the step runs. With 7
    // the fork starts from descriptor 7; with -1 the own executable is looked up at that moment.
    steps.fork_install_dependents = [fork_program_fd](OrbMgr& mgr) {
        return ForkInstallDependents(mgr, fork_program_fd >= 0 ? fork_program_fd : platform::OwnExecutableFd());
    };
    return steps;
}

}  // namespace orb
