/*
 * Holds the state of an install run (startup state, product and run configuration, task table) and
 * drives the download engine with it. PrepareDown fills the product values and the table,
 * StartDownTask hands the tasks of one kind to the engine, and the engine's callbacks write their
 * results into the same table. mutex_ guards tasks_ and verified_, while the package size, the
 * fork flag and the window pointer are atomics. Tasks or ids are copied out under the lock and the
 * engine is called after its release. StopWorkers comes last, since it destroys the engine.
 */
#include "install/orb_mgr.h"

#include <ctime>

#include "app/lang_table.h"
#include "app/log.h"
#include "app/sys_folders.h"
#include "app/sys_info.h"
#include "app/text_util.h"
#include "config/client_sign.h"
#include "config/effective_values.h"
#include "config/local_xml.h"
#include "config/server_xml.h"
#include "install/offline_layout.h"
#include "install/prerequisites.h"
#include "install/task_builder.h"
#include "install/task_report.h"
#include "download/http_request.h"
#include "telemetry/event_reporter.h"
#include "telemetry/init_telemetry.h"
#include "telemetry/track_report.h"

namespace orb {

// The lambda runs once, at the first call. C++ makes threads that arrive meanwhile wait for it, so
// they all get a manager whose steps are already set.
OrbMgr& OrbMgr::Instance() {
    // Never destroyed: engine threads may still call in while the process ends.
    static OrbMgr* instance = [] {
        auto* mgr = new OrbMgr(std::unique_ptr<ns_LUX::IDownloaderManager>(ns_LUX::CreateDownloaderManager()));
        // The .NET Framework task and the fork instance of a real run.
        mgr->SetPrerequisiteSteps(StandardPrerequisiteSteps());
        return mgr;
    }();
    return *instance;
}

OrbMgr::OrbMgr(std::unique_ptr<ns_LUX::IDownloaderManager> engine, MachineQueries machine)
    : machine_(std::move(machine)), engine_(std::move(engine)) {
    // The defaults come before SetCallBack, so that a callback finds the state already set up.
    InitDefaults();
    if (engine_) engine_->SetCallBack(this);
}

OrbMgr::~OrbMgr() {
    // Tasks are removed while the engine still exists. The engine is then destroyed in the body,
    // before the members are, because its threads may call back into the table and the lock until
    // its destructor is through.
    StopDownTasks();
    engine_.reset();
}

void OrbMgr::InitDefaults() {
    startup_ = StartupState();
    product_ = ProductConfig();
    run_ = RunConfig();
    has_fork_dependents_.store(false);
    package_size_.store(0);
    // Drops the hooks too, so SetPrerequisiteSteps must follow the constructor or a reset. Until
    // then AddDotNetTask does nothing and ForkInstallDependents returns false.
    steps_ = PrerequisiteSteps();
    {
        std::lock_guard<std::mutex> lock(mutex_);
        tasks_.clear();
        verified_.clear();
    }
    window_.store(nullptr);
    // Before loading, the install folder is the native program files folder.
    auto folders = GetProgramFilesFolders();
    product_.DefaultInstallFolder = folders.second.empty() ? folders.first : folders.second;
}

void OrbMgr::ResetForTest() { InitDefaults(); }

bool OrbMgr::LoadLocalXml() { return orb::LoadLocalXml(product_); }

void OrbMgr::ReadRunConfig() { orb::ReadRunConfig(run_, product_.RunConfigPath); }

bool OrbMgr::WriteRunConfig() { return orb::WriteRunConfig(run_, product_.RunConfigPath, startup_.ForkMode); }

// ---- preparation ----

void OrbMgr::PrepareDown() {
    ORB_LOG_INFO("PrepareDown");
    // The service's values come first because the later steps read product_. The .NET hook runs
    // before the product's tasks are appended, so a task it adds stands ahead of them in the
    // table.
    LoadServerXml();
    ComputeDotNetPair(product_);
    AddDotNetTask();
    BuildProductAndDepentTask();
    ComputeEffectiveValues(product_);
}

bool OrbMgr::LoadServerXml() {
    const OfflineKind offline = CurrentOfflineKind();
    // Online, the tracking id is fetched through the callback. With kSource the saved text is
    // passed in instead; with kLayout a null pointer is passed and the text that was used is
    // handed to SetLayoutRuntimeText afterwards.
    if (offline == OfflineKind::kNone) return orb::LoadServerXml(product_, [this] { return FetchTrackId(); });
    const std::string saved = SourceRuntimeText();
    std::string used;
    // Offline the tracking id is not asked for either.
    const bool ok = orb::LoadServerXml(product_, {}, TrackReport::Instance(), EventReporter::Instance(),
                                       offline == OfflineKind::kSource ? &saved : nullptr, &used);
    if (offline == OfflineKind::kLayout) SetLayoutRuntimeText(used, product_.ProductID);
    return ok;
}

std::string OrbMgr::FetchTrackId() { return orb::FetchTrackId(product_.ProductID); }

void OrbMgr::AddDotNetTask() {
    if (steps_.add_dotnet_task) steps_.add_dotnet_task(*this);
}

void OrbMgr::BuildProductAndDepentTask() {
    BuiltTasks built = orb::BuildProductAndDepentTask(product_, startup_.ForkMode, machine_, TrackReport::Instance());
    // Offline nothing is left to a fork instance (it would ask the network): the dependents it
    // would install are tasks of this run.
    if (!startup_.ForkMode && built.has_fork_dependents && CurrentOfflineKind() != OfflineKind::kNone) {
        // A second build with the fork flag set yields the tasks a fork instance would have made.
        // Clearing has_fork_dependents then keeps this build from raising the flag behind
        // HasExtInstall.
        BuiltTasks fork = orb::BuildProductAndDepentTask(product_, true, machine_, TrackReport::Instance());
        for (DownloadTask& t : fork.tasks) built.tasks.push_back(std::move(t));
        built.has_fork_dependents = false;
    }
    package_size_.store(built.package_size);
    // Only raised here: a later build without fork dependents does not lower it, InitDefaults
    // does.
    if (built.has_fork_dependents) has_fork_dependents_.store(true);
    std::lock_guard<std::mutex> lock(mutex_);
    for (DownloadTask& t : built.tasks) tasks_.push_back(std::move(t));
}

bool OrbMgr::InitTelemetry(const std::string& project, const std::string& tid) {
    // The values are taken as they stand at this call. A language chosen or a service version
    // loaded later does not reach this copy.
    TelemetryProduct values;
    values.client_sign = GetClientSign(product_.ProductBrand);
    values.installer_version = GetOwnVersion();
    values.product_id = product_.ProductID;
    values.version = product_.Runtime.version;
    values.channel = product_.Channel;
    values.brand = product_.ProductBrand;
    values.lang_code = LanguageTable::CodeForLanguageName(run_.SelectLang);
    return orb::InitTelemetry(project, tid, values);
}

void OrbMgr::SetPrerequisiteSteps(PrerequisiteSteps steps) { steps_ = std::move(steps); }

bool OrbMgr::ForkInstallDependents() {
    // Offline the fork's dependents are this run's own tasks (a layout installs nothing).
    if (CurrentOfflineKind() != OfflineKind::kNone) return false;
    return steps_.fork_install_dependents ? steps_.fork_install_dependents(*this) : false;
}

// ---- questions ----

bool OrbMgr::IsNotSupportX86() {
    ORB_LOG_INFO("IsNotSupportX86 local config = %s", ToAnsi(product_.NotSupportWin32).c_str());
    ORB_LOG_INFO("IsNotSupportX86 server config = %s", LogText(product_.Runtime.not_support_win32).c_str());
    // A service value that is not empty decides alone: "0" from the service gives false even when
    // the local value is "1".
    if (!product_.Runtime.not_support_win32.empty()) {
        ORB_LOG_INFO("IsNotSupportX86 use server judge");
        return product_.Runtime.not_support_win32 == "1";
    }
    ORB_LOG_INFO("IsNotSupportX86 use local judge");
    return product_.NotSupportWin32 == "1";
}

bool OrbMgr::HasExtInstall() const { return has_fork_dependents_.load() && !startup_.ForkMode; }

void OrbMgr::SetSelectLang(const std::string& name) {
    if (name.empty()) return;
    ORB_LOG_INFO("set select lang=[%s].", ToAnsi(name).c_str());
    run_.SelectLang = name;
}

std::string OrbMgr::GetDisplayName() const {
    // The service's name wins; the local product name serves until one is loaded or when it is
    // empty.
    return product_.Runtime.name.empty() ? product_.ProductName : product_.Runtime.name;
}

bool OrbMgr::IsMd5Verified(std::int32_t task_id) const {
    std::lock_guard<std::mutex> lock(mutex_);
    return verified_.count(task_id) != 0;
}

void OrbMgr::ForgetVerified(std::int32_t task_id) {
    std::lock_guard<std::mutex> lock(mutex_);
    // After this RetryDownTask downloads the package again even if the file is still there, since
    // its shortcut needs the id in verified_.
    verified_.erase(task_id);
}

bool OrbMgr::IsProcessRunning(const std::string& path) const { return IsProcessRunningFromPath(path); }

bool OrbMgr::CheckInstallSpace(const std::string& folder, bool estimate) const {
    // The package size is 0 until BuildProductAndDepentTask has stored it, so this question
    // belongs after PrepareDown.
    return orb::CheckInstallSpace(folder, estimate, package_size_.load(), machine_);
}

std::string OrbMgr::AutoSelectFolder(std::int64_t required) const { return orb::AutoSelectFolder(required, machine_); }

// ---- downloads ----

void OrbMgr::AddToEngine(const DownloadTask& t) {
    // Call this without holding mutex_: FetchFromSource receives the manager itself, and the
    // manager's methods take that lock.
    if (CurrentOfflineKind() == OfflineKind::kSource) {
        FetchFromSource(*this, t);
        return;
    }
    if (!engine_) return;
    engine_->AddTask(t.Url.c_str(), t.SaveFolder.c_str(), "", t.TaskId, t.ServerVersion.c_str(), t.Md5List.c_str(),
                     false);
}

void OrbMgr::StartDownTask(TaskKind kind) {
    if (!engine_) {
        ORB_LOG_ERROR("function interface is null.");
        return;
    }
    // Copies are handed to the engine outside the lock, because callbacks such as OnStarted need
    // the same mutex.
    std::vector<DownloadTask> chosen;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        for (const DownloadTask& t : tasks_)
            if (t.Kind == kind) chosen.push_back(t);
    }
    for (const DownloadTask& t : chosen) {
        ORB_LOG_INFO("OrbMgr StartDownTask: %d, %s, %s, %s", t.TaskId, ToAnsi(t.SaveFolder).c_str(),
                     ToAnsi(t.ServerVersion).c_str(), ToAnsi(t.Md5List).c_str());
        AddToEngine(t);
        TrackReport::Instance().CountCdnUrl(t.Url);
    }
    run_.Status = "1";
}

void OrbMgr::RetryDownTask(std::int32_t task_id) {
    if (!engine_) return;
    bool verified = false;
    std::string package;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        const DownloadTask* t = Find(task_id);
        if (!t) return;
        verified = verified_.count(task_id) != 0;
        package = t->PackagePath;
    }
    // The disk is asked between two locked sections, so the task must be found anew below; it may
    // have changed or gone meanwhile.
    const bool still_there = verified && !package.empty() && PathExists(package);
    DownloadTask again;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        DownloadTask* t = Find(task_id);
        if (!t) return;
        // A verified package that is still on disk needs no new download: only the install status
        // is reset, and the engine is not called.
        if (still_there) {
            t->InstallStatus = InstallNone;
            return;
        }
        t->Size = t->Downloaded = t->Speed = 0;
        t->DownStart = t->DownEnd = 0;
        t->DownStatus = DownNone;
        t->DownCode = 0;
        t->InstallStart = t->InstallEnd = 0;
        t->InstallStatus = InstallNone;
        t->InstallCode = 0;
        // From now on a failure counts even for an optional dependent: OnFailed passes the real
        // code to the window when Force is set.
        t->Force = true;
        t->HistoryMd5.clear();
        t->Md5List.clear();
        verified_.erase(task_id);
        again = *t;
    }
    AddToEngine(again);
}

void OrbMgr::StopDownTasks() {
    if (!engine_) return;
    std::vector<std::int32_t> ids;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        for (const DownloadTask& t : tasks_) ids.push_back(t.TaskId);
    }
    // Tasks leave the engine but stay in the table, so their last state can still be reported.
    for (std::int32_t id : ids) engine_->RemoveTask(id);
}

bool OrbMgr::StopWorkers() {
    // The engine goes first because its callbacks feed the event reporter and the track report,
    // which are wound up after it. With engine_ null, StartDownTask and RetryDownTask return
    // without doing anything further.
    StopDownTasks();
    // Called once every thread that queues work for the engine has ended; the engine's
    // destructor joins its command thread and stops every task.
    engine_.reset();
    const bool reporter_ended = EventReporter::Instance().Stop();
    if (!reporter_ended) ORB_LOG_ERROR("stop workers, the analytics sender did not end.");
    // The track report posted at close ends within its request's deadline.
    const bool report_sent = TrackReport::Instance().WaitForBackgroundSend(
        std::chrono::milliseconds(ns_LUX::CHttpRequest::kExchangeDeadlineMs + 2000));
    if (!report_sent) ORB_LOG_ERROR("stop workers, the track report is still on its way.");
    return reporter_ended && report_sent;
}

bool OrbMgr::CollectTaskReport() {
    // Works on a copy of the table, so the lock is not held while the report is put together.
    return orb::CollectTaskReport(Tasks(), startup_.ForkMode, static_cast<std::int64_t>(std::time(nullptr)),
                                  TrackReport::Instance());
}

// ---- the table ----

DownloadTask* OrbMgr::Find(std::int32_t task_id) {
    // The caller must hold mutex_ and drop the pointer before releasing it, since a later
    // push_back may move the tasks. With duplicate ids the first entry wins.
    for (DownloadTask& t : tasks_)
        if (t.TaskId == task_id) return &t;
    return nullptr;
}

const DownloadTask* OrbMgr::Find(std::int32_t task_id) const {
    for (const DownloadTask& t : tasks_)
        if (t.TaskId == task_id) return &t;
    return nullptr;
}

void OrbMgr::AppendTask(DownloadTask task) {
    std::lock_guard<std::mutex> lock(mutex_);
    tasks_.push_back(std::move(task));
}

std::vector<DownloadTask> OrbMgr::Tasks() const {
    std::lock_guard<std::mutex> lock(mutex_);
    // Returns a copy: changes to it do not reach the table, UpdateTask is the way to make them.
    return tasks_;
}

std::optional<DownloadTask> OrbMgr::FindTask(std::int32_t task_id) const {
    std::lock_guard<std::mutex> lock(mutex_);
    const DownloadTask* t = Find(task_id);
    if (!t) return std::nullopt;
    return *t;
}

bool OrbMgr::UpdateTask(std::int32_t task_id, const std::function<void(DownloadTask&)>& change) {
    std::lock_guard<std::mutex> lock(mutex_);
    DownloadTask* t = Find(task_id);
    if (!t) return false;
    // Runs under mutex_, so the function must not call methods that lock it again, such as Tasks
    // or FindTask; that would deadlock.
    change(*t);
    return true;
}

std::int32_t OrbMgr::CountDownAttempt(std::int32_t task_id) {
    std::lock_guard<std::mutex> lock(mutex_);
    DownloadTask* t = Find(task_id);
    // Returns the count including this try, so the first call gives 1; 0 means there is no such
    // task.
    return t ? ++t->DownAttempts : 0;
}

std::int32_t OrbMgr::CountInstallAttempt(std::int32_t task_id) {
    std::lock_guard<std::mutex> lock(mutex_);
    DownloadTask* t = Find(task_id);
    // Counted apart from the download tries. RetryDownTask resets neither counter, so both run on
    // over retries.
    return t ? ++t->InstallAttempts : 0;
}

}  // namespace orb
