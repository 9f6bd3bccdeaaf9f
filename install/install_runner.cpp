/*
 * Runs installers and keeps the task table in step with them. InstallTask walks the tasks of one
 * kind; each that is downloaded and not yet installed is marked running, run or laid out under a
 * process-wide mutex, and its outcome stored, reported as an event and passed to the window.
 * RunPackage opens the file, checks its signature through that descriptor and starts it from the
 * same one, while RunExe skips the check. A task's final state then decides whether it counts
 * towards the kind being complete.
 */
#include "install/install_runner.h"

#include <ctime>
#include <mutex>

#include "app/log.h"
#include "app/text_util.h"
#include "install/compat_layer.h"
#include "install/failure_meaning.h"
#include "install/offline_layout.h"
#include "install/orb_mgr.h"
#include "install/package_trust.h"
#include "platform/files.h"
#include "platform/held_program.h"
#include "platform/process.h"
#include "telemetry/event_reporter.h"
#include "telemetry/track_report.h"

namespace orb {
namespace {

std::int64_t Now() { return static_cast<std::int64_t>(std::time(nullptr)); }

std::vector<std::string> Arguments(const std::string& path, const std::string& parameters) {
    // The path comes first as argv[0]; the parameter text supplies the rest.
    std::vector<std::string> argv{path};
    for (std::string& a : platform::SplitCommandLine(parameters)) argv.push_back(std::move(a));
    return argv;
}

void LogStart(const std::string& path, const std::string& parameters) {
    ORB_LOG_INFO("RunExe: \n path=[%s] \n param=[%s] \n hide=[%d], block=[%d].", ToAnsi(path).c_str(),
                 ToAnsi(parameters).c_str(), 0, 1);
}

// Folds both outcomes into one number: -1 for a program that did not start, else its exit code.
// The system error goes to the log alone.
std::int32_t Finish(const platform::ExitResult& r) {
    if (!r.started) {
        ORB_LOG_ERROR("RunExe failed! err=[%d]", r.error);
        return -1;
    }
    ORB_LOG_INFO("RunExe ret=[%d].", r.exit_code);
    return r.exit_code;
}

// Runs a program that is held open already.
std::int32_t RunHeld(platform::HeldProgram& program, const std::string& path, const std::string& parameters) {
    const platform::ExitResult r = program.RunAndWait(Arguments(path, parameters));
    // Closed after the wait, so the file stays held for the whole run.
    program.Close();
    return Finish(r);
}

std::int32_t Speed(std::int64_t bytes, std::int64_t seconds) {
    // A transfer that began and ended in the same second, or a clock set back, gives 0 instead of
    // a division by zero or a negative speed. 9000 bytes in 3 seconds give 3000.
    return seconds > 0 ? static_cast<std::int32_t>(bytes / seconds) : 0;
}

// One installer at a time in this process, whichever thread asks.
std::mutex& InstallerMutex() {
    static std::mutex m;
    return m;
}

}  // namespace

std::int32_t RunExe(const std::string& path, const std::string& parameters, bool no_lock) {
    LogStart(path, parameters);
    if (no_lock) {
        platform::SpawnOptions options;
        options.argv = Arguments(path, parameters);
        return Finish(platform::RunAndWait(options, std::nullopt));
    }
    platform::HeldProgram program;
    if (const int err = program.Open(path); err != 0) {
        ORB_LOG_ERROR("RunExe failed! err=[%d]", err);
        return -1;
    }
    return RunHeld(program, path, parameters);
}

std::int32_t RunPackage(const std::string& path, const std::string& parameters, bool* untrusted) {
    // Cleared first, so a caller can tell a file that failed to open from one that was refused,
    // though both answer -1.
    if (untrusted) *untrusted = false;
    platform::HeldProgram program;
    if (const int err = program.Open(path); err != 0) {
        ORB_LOG_ERROR("RunExe failed! err=[%d]", err);
        return -1;
    }
    if (!IsPackageTrusted(program.fd(), path)) {
        ORB_LOG_WARN("package=[%s] is not trusted, it is not started.", ToAnsi(path).c_str());
        if (untrusted) *untrusted = true;
        return -1;
    }
    LogStart(path, parameters);
    return RunHeld(program, path, parameters);
}

bool IsTaskComplete(const DownloadTask& t) {
    if (t.InstallStatus == InstallDone) return true;
    // A required task that failed is not complete, which leaves its kind unfinished until a retry
    // succeeds.
    return t.Kind == KindDependent && !t.Force && (t.DownStatus == DownFailed || t.InstallStatus == InstallFailed);
}

bool OrbMgr::InstallTask(TaskKind kind) {
    // Only the ids are kept; each task is looked up again in its turn, because an earlier install
    // can take long and the table may change meanwhile.
    std::vector<std::int32_t> ids;
    for (const DownloadTask& t : Tasks())
        if (t.Kind == kind) ids.push_back(t.TaskId);

    int n = 0, done = 0;
    for (std::int32_t id : ids) {
        // Counted before the lookup, so a task that has left the table still keeps the answer
        // false.
        ++n;
        std::optional<DownloadTask> current = FindTask(id);
        if (!current) continue;
        auto waiting = [](const DownloadTask& t) { return t.DownStatus == DownDone && t.InstallStatus == InstallNone; };
        if (waiting(*current)) {
            std::unique_lock<std::mutex> one_at_a_time(InstallerMutex());
            // Read again under the mutex: the wait for it may have lasted a whole install, and the
            // earlier copy could lead to the same package being run twice.
            DownloadTask t = *FindTask(id);
            if (!waiting(t)) {  // another thread took it meanwhile
                one_at_a_time.unlock();
                if (IsTaskComplete(t)) ++done;
                continue;
            }
            ORB_LOG_INFO("OrbMgr InstallTask pid: %d", t.TaskId);
            EventReporter& events = EventReporter::Instance();
            const std::string type = KindName(t.Kind);
            // Sent on the first attempt alone, so retries do not report the same download or the
            // beginning again.
            if (t.InstallAttempts == 0) {
                const std::int64_t d = t.DownEnd - t.DownStart;
                events.TrackDownload(type, "finish", t.DownAttempts + 1, run_.StartedBefore ? 1 : 0,
                                     TaskDomain(t.Url), Speed(t.Size, d), static_cast<std::int32_t>(d), 0);
                events.TrackInstall(type, "begin", 1, 0, 0, 0);
            }
            const std::int64_t start = Now();
            // Marked running before the package starts, so another thread looking at the table no
            // longer finds the task waiting.
            UpdateTask(id, [start](DownloadTask& e) {
                e.InstallStart = start;
                e.InstallStatus = InstallRunning;
            });
            if (!t.CompatLayer.empty()) SetCompatLayer(t.PackagePath, t.CompatLayer);

            // Asked before the run, as the clean-up after a failure depends on it and may itself
            // forget the digest.
            const bool verified = IsMd5Verified(id);
            bool untrusted = false;
            const std::int32_t code = CurrentOfflineKind() == OfflineKind::kLayout
                                          ? LayoutPackage(t, verified)
                                          : RunPackage(t.PackagePath, t.InstallParams, &untrusted);
            ORB_LOG_INFO("OrbMgr InstallTask res: %d", code);
            const std::int64_t end = Now();

            std::int32_t result = 0;
            InstallState state = InstallDone;
            if (code != 0) {
                ORB_LOG_ERROR("failing step: task_id=[%d], %s.", id, FailingStepText(0, code).c_str());
                TrackReport::Instance().AddTrackRemark("install_err_" + ToDecimal(id), ToDecimal(code), false);
                // The framework installer that failed twice already is taken as done.
                if (id == DotNetTaskId && t.InstallAttempts > 1) {
                    // InstallAttempts is 2 or more here. The task ends as done and the event and
                    // window get 0, but InstallCode still keeps the real code.
                    state = InstallDone;
                    result = 0;
                } else {
                    state = InstallFailed;
                    result = code;
                }
                // An unverified or untrusted package is fetched anew by a retry; the digest of a
                // file that was refused no longer names a usable package.
                if ((!verified || untrusted) && !t.PackagePath.empty()) platform::RemoveFile(t.PackagePath);
                if (untrusted) ForgetVerified(id);
            }
            DownloadTask after;
            UpdateTask(id, [&](DownloadTask& e) {
                e.InstallCode = code;
                e.InstallEnd = end;
                e.InstallStatus = state;
                // Copied inside the update, so the window and the completeness test see the task
                // as it was stored.
                after = e;
            });
            // A failed install sends no finish event from here; it shows in the log, the track
            // remark and the window call.
            if (state == InstallDone) {
                const std::int64_t e = end - start;
                events.TrackInstall(type, "finish", t.InstallAttempts + 1, Speed(t.Size, e),
                                    static_cast<std::int32_t>(e), result);
            }
            // Released before the window is called: the mutex is not recursive, so a handler that
            // came back into InstallTask on this thread would lock it twice, and a slow one would
            // hold up other installs.
            one_at_a_time.unlock();
            ORB_LOG_INFO("OrbMgr InstallTask: %d, %d, %d, %d, %d", done, static_cast<int>(after.Kind),
                         after.Force ? 1 : 0, static_cast<int>(after.DownStatus), static_cast<int>(after.InstallStatus));
            if (OrbNotifyHandler* window = window_.load()) window->OnInstall(after, result);
            current = after;
        }
        if (IsTaskComplete(*current)) ++done;
    }
    // A task that another thread is still installing is not counted as done, so the answer can be
    // false without any failure.
    return n == done;
}

}  // namespace orb
