// What the installer window asks of the orchestrator: the one seam between the window and the
// part of the installer that owns the machine. Two implementations: OrbMgr itself (one process:
// silent mode, tests, a root login without a desktop user) and the channel client of the window
// process, which forwards every call to the root broker (install/orb_channel_client.h).
//
// The records are read-only mirrors: the window changes them only through the setters below, so
// that the broker can check each change. Calls come from the window's UI thread and its worker
// threads; every call may block for the broker's answer, so none is made while a lock is held.
#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "config/product_config.h"
#include "config/run_config.h"
#include "install/download_task.h"
#include "install/orb_notify.h"

namespace orb {

// Values the startup sequence sets for every other part to read.
struct StartupState {
    bool ForkMode = false;      // this instance only installs dependents for a host instance
    std::string HostVersion;    // version handed over by the host instance (fork mode)
    unsigned HostHwnd = 0;      // the host instance's main window id (fork mode), 0 when none
    unsigned MainHwnd = 0;      // this instance's main window id once created
};

class OrbService {
public:
    virtual ~OrbService() = default;

    // The records. The product record is complete only after PrepareDown returned.
    virtual const StartupState& Startup() = 0;
    virtual const ProductConfig& Product() = 0;
    virtual const RunConfig& Run() = 0;

    // The user's choices. SetInstallPath checks the folder (absolute, no "." or ".." part, not a
    // protected folder when the product forbids those) and stores it with a trailing "/"; false
    // (nothing stored) when it is refused. An empty language name is ignored.
    virtual void SetChosenLanguage(const std::string& name) = 0;
    virtual bool SetInstallPath(const std::string& path) = 0;
    virtual void SetJoinExp() = 0;
    // A task's download folder after the disk ran full (a folder AutoSelectFolder answered; the
    // broker refuses any other); false when there is no such task.
    virtual bool SetTaskSaveFolder(std::int32_t task_id, const std::string& folder) = 0;
    // Removes the run configuration after a complete install (never in fork mode).
    virtual void RemoveRunConfig() = 0;

    virtual void SetNotifyHandler(OrbNotifyHandler* handler) = 0;

    // Preparation, download and install threads of the window.
    virtual void PrepareDown() = 0;
    virtual bool InitTelemetry(const std::string& project, const std::string& tid) = 0;
    virtual bool IsNotSupportX86() = 0;
    virtual void BuildInstallPara(const std::string& language_code) = 0;
    virtual void StartDownTask(TaskKind kind) = 0;
    virtual bool WriteRunConfig() = 0;
    virtual bool InstallTask(TaskKind kind) = 0;
    virtual void RetryDownTask(std::int32_t task_id) = 0;
    virtual void StopDownTasks() = 0;
    virtual bool CollectTaskReport() = 0;

    // Questions of the window.
    virtual std::string GetDisplayName() const = 0;
    virtual bool IsProcessRunning(const std::string& path) const = 0;
    virtual bool CheckInstallSpace(const std::string& folder, bool estimate) const = 0;
    virtual std::string AutoSelectFolder(std::int64_t required) const = 0;
    virtual std::int64_t PackageSize() const = 0;
    virtual bool HasCompanionForkDependent() const = 0;

    // The task table: copies.
    virtual std::vector<DownloadTask> Tasks() const = 0;
    virtual std::optional<DownloadTask> FindTask(std::int32_t task_id) const = 0;
    virtual std::int32_t CountDownAttempt(std::int32_t task_id) = 0;
    virtual std::int32_t CountInstallAttempt(std::int32_t task_id) = 0;

    // Starting the product and opening pages, always as the desktop user.
    virtual void StartCompanion() = 0;
    virtual bool LaunchProduct() = 0;
    virtual bool OpenFollowUpPages() = 0;
    virtual bool OpenPackagePage() = 0;
    virtual bool OpenInstallErrorPage() = 0;
    virtual bool OpenUrl(const std::string& url, bool thank_you) = 0;
};

}  // namespace orb
