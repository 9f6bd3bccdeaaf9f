/*
 * Builds each package's parameter text by its kind, starting from a fixed silent-install part and
 * appending what the task calls for. FillInstallParams works on a plain list and takes its inputs
 * as arguments, while BuildInstallPara gathers those from the manager, runs it on a copy of the
 * task table and writes the results back. The order matters within a task, since the install
 * folder is set before the program path and the parameters that are made from it.
 */
#include "install/install_para.h"

#include "app/log.h"
#include "app/sys_folders.h"
#include "app/text_util.h"
#include "install/orb_mgr.h"
#include "telemetry/track_report.h"

namespace orb {
namespace {

std::string Quoted(const std::string& text) { return "\"" + text + "\""; }

std::string LogPath(const InstallParaInputs& in, const DownloadTask& t) {
    return in.log_folder + "ORB-" + t.Name + ".log";
}

void AppendInstallArg(DownloadTask& t, TrackReport& track) {
    track.SetTrackField("token", t.InstallArg);
    t.InstallParams += " /TOKEN_PRODUCTINSTALL_ARG=" + t.InstallArg;
}

}  // namespace

void FillInstallParams(std::vector<DownloadTask>& tasks, const InstallParaInputs& in, TrackReport& track,
                       const std::function<std::string()>& host_info) {
    // Relies on install_path ending with "/": "/opt/" with brand "B" and product "P" gives
    // "/opt/B/P/".
    const std::string product_folder = in.install_path + in.brand + "/" + in.product_name + "/";
    std::string startup_dependent_folder;
    // Found before the main loop because a product may stand ahead of the startup dependent in the
    // table and still need its folder. The first such dependent wins; without one this stays
    // empty.
    for (const DownloadTask& t : tasks) {
        if (t.Kind == KindDependent && t.IsStartup) {
            startup_dependent_folder = in.install_path + in.brand + "/" + t.Name + "/";
            break;
        }
    }
    // Hexadecimal here, unlike the decimal HostHwnd of the fork command line: id 255 is passed as
    // FF.
    const std::string window = ToHex(in.main_hwnd);

    for (DownloadTask& t : tasks) {
        const std::string pid = ToDecimal(t.TaskId);
        if (t.Kind == KindDotNet) {
            ORB_LOG_INFO("BuildInstallPara, common.");
            t.InstallParams = "/VERYSILENT /NOPAGE ";
            // The framework has no folder or program of ours; ExePath is left as it was.
            t.InstallDir.clear();
        } else if (t.Kind == KindDependent) {
            ORB_LOG_INFO("BuildInstallPara dependent startup=[%d].", t.IsStartup ? 1 : 0);
            t.InstallParams = "/VERYSILENT /NOPAGE /LANG=" + in.language_code + " /LOG=" + Quoted(LogPath(in, t)) +
                              " /ORBWIN=" + window + " /PID=" + pid;
            if (t.IsStartup) {
                t.InstallDir = startup_dependent_folder;
                t.ExePath = t.InstallDir + t.Exe;
                t.InstallParams += " /installpath: " + Quoted(t.InstallDir) + " /DIR=" + Quoted(t.InstallDir);
            } else {
                t.InstallDir.clear();
                // Cleared along with the folder, so a second call leaves no path from an earlier
                // one.
                t.ExePath.clear();
            }
            if (!t.InstallArg.empty()) {
                ORB_LOG_INFO("BuildInstallPara dependent arg.");
                AppendInstallArg(t, track);
            }
            if (in.fork_mode && t.TaskId == CompanionProductId) {
                t.InstallParams += " /NOTRUN";
                // host_info writes a file, so it is called for this one case and not up front.
                // Without a callback the option is still passed, with an empty quoted path.
                const std::string path = host_info ? host_info() : std::string();
                t.InstallParams += " /HOSTINFOPATH=" + Quoted(path);
            }
        } else {
            ORB_LOG_INFO("BuildInstallPara, product startup=[%d].", t.IsStartup ? 1 : 0);
            // A product that is not the one to start goes into the startup dependent's folder,
            // beside the program it belongs to; the folder is empty when there is no such
            // dependent.
            t.InstallDir = t.IsStartup ? product_folder : startup_dependent_folder;
            const std::string log_path = LogPath(in, t);
            track.SetInstallerLogPath(log_path);
            t.ExePath = t.InstallDir + t.Exe;
            t.InstallParams = "/VERYSILENT /NOPAGE /LANG=" + in.language_code + " /LOG=" + Quoted(log_path) +
                              " /installpath: " + Quoted(t.InstallDir) + " /DIR=" + Quoted(t.InstallDir) +
                              " /ORBWIN=" + window + " /PID=" + pid;
            if (!t.InstallArg.empty()) {
                ORB_LOG_INFO("BuildInstallPara product arg.");
                AppendInstallArg(t, track);
            }
            if (t.TaskId == CompanionProductId) t.InstallParams += " /NOTRUN";
        }
    }
}

void OrbMgr::BuildInstallPara(const std::string& language_code) {
    InstallParaInputs in;
    in.language_code = language_code;
    in.install_path = run_.InstallPath;
    in.brand = product_.ProductBrand;
    in.product_name = product_.ProductName;
    in.main_hwnd = startup_.MainHwnd;
    in.fork_mode = startup_.ForkMode;
    in.log_folder = GetTempFolder();

    std::vector<DownloadTask> tasks = Tasks();
    FillInstallParams(tasks, in, TrackReport::Instance(), [this] { return WriteHostInfoFile(); });
    for (const DownloadTask& filled : tasks) {
        // Copies back just the three fields filled here. Storing the whole copied task would undo
        // download progress or states that changed in the table meanwhile.
        UpdateTask(filled.TaskId, [&filled](DownloadTask& t) {
            t.InstallDir = filled.InstallDir;
            t.InstallParams = filled.InstallParams;
            t.ExePath = filled.ExePath;
        });
    }
}

}  // namespace orb
