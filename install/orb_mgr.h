// The orchestrator: the process-wide object that holds the startup state, the product record,
// the run configuration, the table of download tasks with the set of verified packages, and the
// download engine. The window drives it from its worker threads (preparation, download start,
// install polling); the engine reports every step of every task through the callback interface;
// the window hears about them through its OrbNotifyHandler.
//
// One mutex guards the task table and the verified set. It is never held while the window or
// the engine is called, so a callback may run on any engine thread while the window's threads
// read the table.
#pragma once
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "config/product_config.h"
#include "config/run_config.h"
#include "download/downloader.h"
#include "install/download_task.h"
#include "install/machine_queries.h"
#include "install/orb_notify.h"
#include "install/orb_service.h"

namespace orb {

class OrbMgr;

// Work of the prerequisite and fork-install code, which plugs in here. Unset: no .NET Framework
// task is added, and no fork instance is started.
struct PrerequisiteSteps {
    std::function<void(OrbMgr&)> add_dotnet_task;          // first step of task building
    std::function<bool(OrbMgr&)> fork_install_dependents;  // the last outstanding download ended
};

class OrbMgr : public OrbService, public ns_LUX::IDownloaderManagerCallBack {
public:
    // The orchestrator of the process, with the real engine; created on first use and kept until
    // the process ends.
    static OrbMgr& Instance();

    // An orchestrator around the given engine (null: none), registered as its callback.
    explicit OrbMgr(std::unique_ptr<ns_LUX::IDownloaderManager> engine,
                    MachineQueries machine = MachineQueries::System());
    // Removes every task from the engine, then destroys the engine.
    virtual ~OrbMgr();
    OrbMgr(const OrbMgr&) = delete;
    OrbMgr& operator=(const OrbMgr&) = delete;

    // The records. The window reads the product record only after the preparation finished.
    StartupState& Startup() override { return startup_; }
    ProductConfig& Product() override { return product_; }
    RunConfig& Run() override { return run_; }

    // The window's choices (see OrbService).
    void SetChosenLanguage(const std::string& name) override;
    bool SetInstallPath(const std::string& path) override;
    void SetJoinExp() override { run_.JoinExp = "1"; }
    bool SetTaskSaveFolder(std::int32_t task_id, const std::string& folder) override;
    void RemoveRunConfig() override;

    // The startup steps that fill the records.
    bool LoadLocalXml();
    void ReadRunConfig();
    // Written once per run when the downloads start; never in fork mode.
    bool WriteRunConfig() override;

    // Preparation thread: the runtime description, the tasks and the effective values.
    void PrepareDown() override;
    bool LoadServerXml();
    std::string FetchTrackId();
    void AddDotNetTask();
    void BuildProductAndDepentTask();
    // Configures the event reporter with this product's values; true when it is set up.
    bool InitTelemetry(const std::string& project, const std::string& tid) override;
    void SetPrerequisiteSteps(PrerequisiteSteps steps);
    // Starts the fork instance through the plugged-in step; false when none was started.
    bool ForkInstallDependents();

    // Questions of the window.
    bool IsNotSupportX86() override;
    bool HasExtInstall() const;
    void SetSelectLang(const std::string& name);
    std::string GetDisplayName() const override;
    bool IsMd5Verified(std::int32_t task_id) const;
    // The task's file is no longer the verified package (it was refused and removed).
    void ForgetVerified(std::int32_t task_id);
    bool IsProcessRunning(const std::string& path) const override;
    bool CheckInstallSpace(const std::string& folder, bool estimate) const override;
    std::string AutoSelectFolder(std::int64_t required) const override;
    std::int64_t PackageSize() const override { return package_size_.load(); }
    bool HasForkDependents() const { return has_fork_dependents_.load(); }

    // Download thread: hands every task of the kind to the engine and sets Status "1".
    void StartDownTask(TaskKind kind) override;
    // Install thread: a verified package that is still there is installed again without a new
    // download; any other task is downloaded again without a digest check.
    void RetryDownTask(std::int32_t task_id) override;
    void StopDownTasks() override;
    // Before the process ends: stops the downloads and ends the engine (its threads joined),
    // then the analytics sender (a bounded wait; unsent records stay for the next run) and the
    // track report posted at close (bounded by its request's deadline). False when a thread did
    // not end in time.
    bool StopWorkers();
    // Copies the table's results into the install track report; true when the table has a task.
    bool CollectTaskReport() override;

    // The window to notify (null: none).
    void SetNotifyHandler(OrbNotifyHandler* handler) override { window_.store(handler); }

    // Download thread, once, before StartDownTask: the installer command line, install folder and
    // program path of every task, for the language code the user chose (install/install_para.cpp).
    void BuildInstallPara(const std::string& language_code) override;
    // Install thread: installs the downloaded tasks of the kind that wait for it, one installer at
    // a time, and answers whether the kind is complete (install/install_runner.cpp).
    bool InstallTask(TaskKind kind) override;
    // Whether no .NET Framework task is needed (install/prerequisites.cpp).
    bool IsDotNetReady();
    // Fork instance, companion task: writes the host information file; answers its path
    // (install/fork_install.cpp).
    std::string WriteHostInfoFile();
    // The dependent list names the companion product for a fork install.
    bool HasCompanionForkDependent() const override;
    // Starts the installed companion product as the desktop user.
    void StartCompanion() override;
    // Starts the startup product as the desktop user; true when it started (install/launch.cpp).
    bool LaunchProduct() override;
    // The product version the follow-up pages are told about.
    std::string GetProductVersion() const;
    // The follow-up pages, the package page and the install-error page (install/pages.cpp).
    bool OpenFollowUpPages() override;
    bool OpenPackagePage() override;
    bool OpenInstallErrorPage() override;
    bool OpenUrl(const std::string& url, bool thank_you) override;

    // The task table. AppendTask belongs to task building (preparation); the table is fixed
    // afterwards. The readers answer copies.
    void AppendTask(DownloadTask task);
    std::vector<DownloadTask> Tasks() const override;
    std::optional<DownloadTask> FindTask(std::int32_t task_id) const override;
    // Runs change on the entry under the table's mutex (change must not call the window or the
    // engine); false when there is no such task.
    bool UpdateTask(std::int32_t task_id, const std::function<void(DownloadTask&)>& change);
    // The window's restart counters, counted up under the mutex; the new value (0: no such task).
    std::int32_t CountDownAttempt(std::int32_t task_id) override;
    std::int32_t CountInstallAttempt(std::int32_t task_id) override;

    // The engine's callbacks (engine threads).
    void OnFileName(int taskId, const std::string& fileName) override;
    void OnFileSize(int taskId, std::int64_t size) override;
    void OnProgress(int taskId, std::int64_t downloaded, std::int64_t total, int speed) override;
    void OnFinished(int taskId) override;
    void OnFailed(int taskId, int result) override;
    void OnRangeInfo(int taskId, int threadIndex, int kind, std::int64_t value) override;
    void OnStarted(int taskId) override;
    void OnServerIp(int taskId, std::string address) override;
    void OnRetry(int taskId, int attempt) override;
    void OnRetryResult(int taskId, int attempt, int result) override;
    void OnFileMd5(int taskId, std::string digest) override;
    void OnMd5Matched(int taskId) override;
    void OnFileOpFailed(int taskId, int kind, int error) override;
    void OnPkgInfoFailed(int taskId, int reason) override;
    void OnDnsCacheCleared(int taskId, int error) override;
    void OnDnsQueried(int taskId, std::string host, std::string addresses) override;
    void OnPrepare(int taskId) override;

    // Back to the state of a new process, keeping the engine (tests).
    void ResetForTest();

private:
    struct Sums {
        std::int64_t total = 0;
        std::int64_t downloaded = 0;
    };
    void InitDefaults();
    // The entry with the id; caller holds mutex_.
    DownloadTask* Find(std::int32_t task_id);
    const DownloadTask* Find(std::int32_t task_id) const;
    // Sums the table and tells the window; answers the sums.
    Sums NotifyProgress();
    void AddToEngine(const DownloadTask& task);

    StartupState startup_;
    ProductConfig product_;
    RunConfig run_;
    std::atomic<bool> has_fork_dependents_{false};
    std::atomic<std::int64_t> package_size_{0};
    MachineQueries machine_;
    PrerequisiteSteps steps_;

    mutable std::mutex mutex_;  // the table and the verified set
    std::vector<DownloadTask> tasks_;
    std::set<std::int32_t> verified_;

    std::unique_ptr<ns_LUX::IDownloaderManager> engine_;
    std::atomic<OrbNotifyHandler*> window_{nullptr};
};

}  // namespace orb
