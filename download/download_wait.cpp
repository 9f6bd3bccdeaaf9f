// While the range workers run: waiting for them, handing part of a busy or failed range to a
// worker that has finished its own, and saving the trailer about once a second (besides the
// save after every write of a worker) so that a process that dies mid-download resumes where
// it was.
#include <chrono>
#include <optional>

#include "app/log.h"
#include "download/download_http.h"
#include "download/download_manager.h"
#include "download/range_plan.h"

namespace ns_LUX {

int CDownloadManager::WaitForWorkers() {
    std::shared_ptr<orb::platform::Event> stop;
    {
        std::lock_guard<std::mutex> lock(m_stopLock);
        stop = m_stopEvent;
    }
    std::vector<std::shared_ptr<CDownloadHttp>> workers;
    {
        std::lock_guard<std::mutex> lock(m_workersLock);
        workers = m_workers;
    }

    int result = kTaskOk;
    for (;;) {
        std::vector<orb::platform::Event*> events;
        std::vector<int> owners;
        for (std::size_t i = 0; i < workers.size(); ++i) {
            orb::platform::Event* done = workers[i] ? workers[i]->ThreadDoneEvent() : nullptr;
            if (m_waiting[i] && done) {
                events.push_back(done);
                owners.push_back(static_cast<int>(i));
            } else {
                m_waiting[i] = false;
            }
        }
        if (events.empty()) {
            const std::int64_t total = DownloadedTotal();
            const std::int64_t size = m_nProbedSize.load();
            result = total == size ? kTaskOk : (total < size ? kTaskIncomplete : kTaskTooManyBytes);
            break;
        }
        events.push_back(stop.get());

        const int hit = orb::platform::WaitAny(events, std::chrono::milliseconds(m_tuning.checkpoint_ms));
        if (m_stall.Stalled()) {
            result = kTaskStalled;
            break;
        }
        if (hit < 0) {
            SaveCheckpoint();
            continue;
        }
        if (hit == static_cast<int>(events.size()) - 1) {
            result = kTaskCancelled;
            break;
        }
        const int index = owners[static_cast<std::size_t>(hit)];
        if (index < 0 || index >= static_cast<int>(workers.size())) {
            result = kTaskUnknownThread;
            break;
        }
        if (!(workers[static_cast<std::size_t>(index)]->Succeeded() && SplitRange(index)))
            m_waiting[static_cast<std::size_t>(index)] = false;
        const std::uint64_t now = orb::platform::TickCountMs();
        if (now - m_nLastCheckpoint >= static_cast<std::uint64_t>(m_tuning.checkpoint_ms)) SaveCheckpoint();
    }
    StopAllWorkers(true);
    return result;
}

bool CDownloadManager::SplitRange(int idle) {
    std::vector<std::shared_ptr<CDownloadHttp>> workers;
    {
        std::lock_guard<std::mutex> lock(m_workersLock);
        workers = m_workers;
    }
    if (m_nThreadCount.load() == 1 || idle < 0 || idle >= static_cast<int>(workers.size())) return false;

    std::optional<SplitPlan> plan;
    std::int64_t old_length = 0;
    std::int64_t given = 0;
    for (std::size_t round = 0; round <= workers.size(); ++round) {
        std::vector<WorkerView> views(workers.size());
        for (std::size_t i = 0; i < workers.size(); ++i) {
            views[i].running = workers[i]->ThreadRunning();
            views[i].succeeded = workers[i]->Succeeded();
            views[i].range_length = workers[i]->RangeLength();
            views[i].remaining = workers[i]->RemainingBytes();
        }
        plan = PlanSplit(views, idle);
        if (!plan) return false;
        CDownloadHttp& candidate = *workers[static_cast<std::size_t>(plan->donor)];
        old_length = candidate.RangeLength();
        // The donor keeps every byte it has written or staged; the amount given may be smaller.
        given = candidate.GiveAwayTail(plan->take);
        if (given > 0) break;
        if (plan->donor_running) return false;
        // A stopped worker with nothing left has its range complete: it counts as done, and
        // the next donor is looked for.
        candidate.SetSucceeded(true);
    }
    if (given <= 0) return false;
    CDownloadHttp& donor = *workers[static_cast<std::size_t>(plan->donor)];
    CDownloadHttp& taker = *workers[static_cast<std::size_t>(idle)];
    const std::int64_t start = donor.RangeStart() + donor.RangeLength();

    LiveRange& mine = m_ranges[static_cast<std::size_t>(idle)];
    LiveRange& theirs = m_ranges[static_cast<std::size_t>(plan->donor)];
    const RangeRecord before{mine.start.load(), mine.length.load(), mine.downloaded.load()};
    {
        // Both records at once: a trailer saved meanwhile shows the split whole or not at all.
        std::lock_guard<std::mutex> lock(m_trailerLock);
        mine.start = start;
        mine.length = given;
        mine.downloaded = 0;
        theirs.length = donor.RangeLength();
    }
    bool started = taker.Reset() && taker.SetResumeFile(GetCurrentResumeFile(), m_resumeFile.fd());
    if (started) {
        taker.SetExpectedFileSize(m_nProbedSize.load());
        // The taker has just finished a range of its own: its first request goes out at once.
        WorkerTuning tuning = WorkerTuning::Default();
        tuning.start_delay_ms = 0;
        taker.SetTuning(tuning);
        started = taker.Download(start, given, 0);
    }
    if (!started) {
        donor.SetRangeLength(old_length);
        {
            std::lock_guard<std::mutex> lock(m_trailerLock);
            mine.start = before.start;
            mine.length = before.length;
            mine.downloaded = before.downloaded;
            theirs.length = old_length;
        }
        taker.SetSucceeded(true);  // its own range was complete before the try
        return false;
    }
    if (!plan->donor_running) donor.SetSucceeded(true);
    return true;
}

void CDownloadManager::SaveCheckpoint() {
    m_nLastCheckpoint = orb::platform::TickCountMs();
    WriteDownloadInfo();
}

}  // namespace ns_LUX
