// The orchestrator's side of the download engine: every notification of every task updates the
// task table and goes on, condensed, to the window, the track report and the event reporter.
#include <ctime>

#include "app/log.h"
#include "app/sys_info.h"
#include "app/text_util.h"
#include "install/failure_meaning.h"
#include "install/orb_mgr.h"
#include "telemetry/event_reporter.h"
#include "telemetry/track_report.h"

namespace orb {
namespace {

std::int64_t Now() { return static_cast<std::int64_t>(std::time(nullptr)); }

std::string Id(int task_id) { return ToDecimal(task_id); }

}  // namespace

// Adds up the table under the lock but calls the window after releasing it: mutex_ is not
// recursive, so a handler that asks the orchestrator for a task would otherwise block itself. The
// sums are returned so that OnFinished decides on the same figures the window was given.
OrbMgr::Sums OrbMgr::NotifyProgress() {
    Sums sums;
    std::int32_t count = 0, active = 0;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        for (const DownloadTask& t : tasks_) {
            sums.total += t.Size;
            sums.downloaded += t.Downloaded;
            // Counts the tasks that have received bytes and know their size, finished ones
            // included. Tasks at 50 of 100, 0 of 200 and 30 of 30 give total 330, downloaded 80,
            // count 3 and active 2.
            if (t.Downloaded > 0 && t.Size > 0) ++active;
        }
        count = static_cast<std::int32_t>(tasks_.size());
    }
    if (OrbNotifyHandler* window = window_.load()) window->OnProgress(sums.total, sums.downloaded, count, active);
    return sums;
}

void OrbMgr::OnFileName(int taskId, const std::string& fileName) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (DownloadTask* t = Find(taskId)) {
        t->FileName = fileName;
        // Joined without a separator, so SaveFolder must already end with one: "/tmp/x/" and
        // "a.pkg" give "/tmp/x/a.pkg".
        t->PackagePath = t->SaveFolder + fileName;
    }
}

void OrbMgr::OnFileSize(int taskId, std::int64_t size) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (DownloadTask* t = Find(taskId)) t->Size = size;
}

void OrbMgr::OnProgress(int taskId, std::int64_t downloaded, std::int64_t total, int speed) {
    {
        // The inner block releases the lock before NotifyProgress, which takes the same mutex.
        std::lock_guard<std::mutex> lock(mutex_);
        DownloadTask* t = Find(taskId);
        if (!t) return;
        t->Downloaded = downloaded;
        t->Size = total;
        t->Speed = static_cast<std::int64_t>(speed);
    }
    NotifyProgress();
}

void OrbMgr::OnFinished(int taskId) {
    DownloadTask done;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        DownloadTask* t = Find(taskId);
        if (!t) return;
        // Brings the task's share of the sums to its full size, whatever the last progress notice
        // said. The comparison at the end of this method relies on it.
        t->Downloaded = t->Size;
        t->DownStatus = DownDone;
        t->DownEnd = Now();
        done = *t;
    }
    if (OrbNotifyHandler* window = window_.load()) window->OnFinished(done, 0);
    // The file is read without the lock, so that other callbacks need not wait for the disk. The
    // task is then looked up again, because a pointer from the first lookup may no longer be
    // valid.
    const std::string version = GetFileVersion(done.PackagePath).value_or(std::string());
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (DownloadTask* t = Find(taskId)) t->PackageVersion = version;
    }
    const Sums sums = NotifyProgress();
    // With one task done at 100 and another at 40 of 60, the sums are 140 and 160 and the fork
    // step waits; the second task's own finish makes them equal.
    if (sums.downloaded == sums.total) ForkInstallDependents();
}

void OrbMgr::OnFailed(int taskId, int result) {
    DownloadTask failed;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        DownloadTask* t = Find(taskId);
        if (!t) return;
        t->DownStatus = DownFailed;
        t->DownCode = result;
        t->DownEnd = Now();
        failed = *t;
    }
    ORB_LOG_ERROR("failing step: task_id=[%d], %s.", taskId, FailingStepText(result, 0).c_str());
    // Only the code given to the window may be turned into 0 below. DownCode and DownStatus keep
    // the failure, both in the table and in the copy the window receives.
    int reported = result;
    if (failed.Kind == KindDependent && !failed.Force) {
        // An optional dependent does not stop the install; its code goes to the track report.
        TrackReport::Instance().SetDependentDownCode(taskId, result);
        reported = 0;
    }
    if (OrbNotifyHandler* window = window_.load()) window->OnFinished(failed, reported);
}

void OrbMgr::OnRangeInfo(int, int, int, std::int64_t) {}

void OrbMgr::OnStarted(int taskId) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (DownloadTask* t = Find(taskId)) {
        t->DownStatus = DownRunning;
        t->DownStart = Now();
    }
}

void OrbMgr::OnServerIp(int, std::string address) { TrackReport::Instance().CountCdnIp(address); }

void OrbMgr::OnRetry(int, int attempt) { TrackReport::Instance().SetTrackField("retrytips", static_cast<std::int32_t>(attempt)); }

void OrbMgr::OnRetryResult(int, int, int) {}

void OrbMgr::OnFileMd5(int taskId, std::string digest) {
    TrackReport& track = TrackReport::Instance();
    track.SetTrackField("downpackagemd5", digest);
    // The remark's name carries the task id, which keeps the digests of several tasks apart; the
    // field above has one name for all tasks.
    track.AddTrackRemark("filemd5_" + Id(taskId), digest, true);
}

void OrbMgr::OnMd5Matched(int taskId) {
    TrackReport::Instance().AddTrackRemark("matchmd5_" + Id(taskId), "1", false);
    std::lock_guard<std::mutex> lock(mutex_);
    // Kept by id beside the table, not in the task. IsMd5Verified answers from it, and
    // RetryDownTask uses it to decide whether a package can be kept.
    verified_.insert(taskId);
}

void OrbMgr::OnFileOpFailed(int taskId, int kind, int error) {
    // Kind and error are joined into one value: kind 2 with error 13 is noted as "2-13".
    TrackReport::Instance().AddTrackRemark("pkg_opt_failed_" + Id(taskId), Id(kind) + "-" + Id(error), true);
}

void OrbMgr::OnPkgInfoFailed(int taskId, int reason) {
    ORB_LOG_INFO("get pkg info failed! task_id=[%d], err=[%d].", taskId, reason);
    TrackReport::Instance().AddTrackRemark("get_pkg_info_failed_" + Id(taskId), Id(reason), false);
}

void OrbMgr::OnDnsCacheCleared(int taskId, int error) {
    ORB_LOG_INFO("clear dns cache, task_id=[%d], err=[%d].", taskId, error);
    TrackReport::Instance().AddTrackRemark("clear_dns_cache_" + Id(taskId), Id(error), false);
}

void OrbMgr::OnDnsQueried(int, std::string host, std::string addresses) {
    ORB_LOG_INFO("query dns, domain=[%s], ips=[%s].", ToAnsi(host).c_str(), ToAnsi(addresses).c_str());
    EventReporter::Instance().TrackDns(host, addresses);
}

void OrbMgr::OnPrepare(int taskId) {
    ORB_LOG_INFO("prepare download, task_id=[%d].", taskId);
    DownloadTask t;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        const DownloadTask* found = Find(taskId);
        if (!found) return;
        t = *found;
    }
    // Limits the "begin" event to a first try. RetryDownTask sets the status back to DownNone but
    // leaves DownAttempts alone, so the counter is what keeps a counted task from sending the
    // event again.
    if (t.DownAttempts != 0 || t.DownStatus != DownNone) return;
    EventReporter::Instance().TrackDownload(KindName(t.Kind), "begin", 1, run_.StartedBefore ? 1 : 0,
                                            TaskDomain(t.Url), 0, 0, 0);
}

}  // namespace orb
