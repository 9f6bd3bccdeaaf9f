// CDownloadManager: life cycle, the task thread's attempt loop, stopping, notifications and
// progress. The attempt itself is in download_attempt.cpp, the wait for the workers in
// download_wait.cpp.
#include "download/download_manager.h"

#include <algorithm>
#include <chrono>
#include <thread>

#include "app/log.h"
#include "download/download_http.h"
#include "download/http_request.h"
#include "download/target_path.h"
#include "download/url_util.h"
#include "platform/random_access_file.h"
#include "platform/text.h"

namespace ns_LUX {
namespace {

// 10 MiB: 10 * 1024 * 1024.
constexpr std::size_t kTaskThreadStack = 10485760;
// Counted in UTF-16 units after percent-decoding, so a character outside the basic plane takes
// two. 1023 units pass, 1024 are refused.
constexpr std::size_t kMaxDecodedUrlUnits = 1023;
constexpr std::uint64_t kProgressIntervalMs = 100;

// Function-local statics are built on first use and their construction is thread-safe, so the
// default tuning does not depend on the order in which globals are initialised.
std::mutex& TuningLock() {
    static std::mutex m;
    return m;
}
CDownloadManager::Tuning& TuningStore() {
    static CDownloadManager::Tuning t;
    return t;
}

}  // namespace

// Hands out a copy taken under the lock, so a reader cannot see a half-assigned tuning.
CDownloadManager::Tuning CDownloadManager::Tuning::Default() {
    std::lock_guard<std::mutex> lock(TuningLock());
    return TuningStore();
}

// Reaches managers constructed afterwards; an existing one keeps the copy it took in its
// constructor.
void CDownloadManager::Tuning::SetDefault(const Tuning& tuning) {
    std::lock_guard<std::mutex> lock(TuningLock());
    TuningStore() = tuning;
}

// The object has to be owned by a shared_ptr from the start, because StartTask calls
// shared_from_this.
std::shared_ptr<CDownloadManager> CDownloadManager::Create() {
    return std::shared_ptr<CDownloadManager>(new CDownloadManager());
}

// A new manager already has a stop event, so its first StartTask needs no CreateStopEvent. A later
// one does, since the event is dropped when a task ends or is stopped.
CDownloadManager::CDownloadManager()
    : m_tuning(Tuning::Default()), m_stopEvent(std::make_shared<orb::platform::Event>(true, false)) {
    m_nThreadCount = m_tuning.thread_count;
}

// Cannot run while RunTask does: the task thread's closure holds a shared_ptr to this object.
CDownloadManager::~CDownloadManager() {
    // Nothing may call back into this object once it goes: cut every worker off first.
    std::vector<std::shared_ptr<CDownloadHttp>> workers;
    std::shared_ptr<CDownloadHttp> probe;
    {
        // The lists are emptied under the lock, but the workers are stopped after its release, so
        // other users of m_workersLock do not wait for them.
        std::lock_guard<std::mutex> lock(m_workersLock);
        workers.swap(m_workers);
        probe.swap(m_pProbe);
    }
    for (auto& w : workers)
        if (w) StopWorker(*w);
    if (probe) StopWorker(*probe);
}

// The copy gets its own stop event, no workers, and no url or folder. Its tuning is the current
// default, not this manager's.
std::shared_ptr<CDownloadManager> CDownloadManager::CloneSettings() const {
    auto copy = Create();
    copy->m_nTaskId = m_nTaskId;
    copy->m_bMd5Check = m_bMd5Check;
    copy->m_strMd5List = m_strMd5List;
    copy->m_strVersion = m_strVersion;
    {
        std::shared_lock<std::shared_mutex> lock(m_gate.lock);
        copy->m_gate.observer = m_gate.observer;
        copy->m_gate.on = m_gate.on;
    }
    copy->m_nWritten = m_nWritten.load();
    return copy;
}

// ---- notifications ----

void CDownloadManager::SetObserver(IObserver* observer) {
    // The exclusive lock waits until notifications in progress have returned, so afterwards the
    // previous observer is no longer being called. For the same reason an observer must not call
    // this from inside Notify: that thread already holds the lock shared.
    std::unique_lock<std::shared_mutex> lock(m_gate.lock);
    m_gate.observer = observer;
}

void CDownloadManager::SetNotifyOn(bool on) {
    std::unique_lock<std::shared_mutex> lock(m_gate.lock);
    m_gate.on = on;
}

// Only a hint that saves work, as the gate may close right after the return. Post and PostProgress
// test it again under the lock they hold while notifying.
bool CDownloadManager::NotifyOn() const {
    std::shared_lock<std::shared_mutex> lock(m_gate.lock);
    return m_gate.on && !m_gate.detached && m_gate.observer;
}

void CDownloadManager::Post(int type, int thread_index, std::int64_t value, int detail, int code,
                            const std::string& text) {
    // Held shared across the Notify call: several threads can post at once, while closing the gate
    // or changing the observer waits for them.
    std::shared_lock<std::shared_mutex> lock(m_gate.lock);
    if (!m_gate.on || m_gate.detached || !m_gate.observer) return;
    auto* record = new TaskNotify();
    record->threadIndex = thread_index;
    record->taskId = m_nTaskId;
    record->type = type;
    record->value = static_cast<std::intptr_t>(value);
    record->detail = detail;
    record->code = code;
    switch (type) {
        case NotifyFileName:
        case NotifyServerIp:
        case NotifyFileMd5:
        case NotifyDnsQueried:
            // The text is stored in the record first and the pointer taken from that copy, so it
            // stays valid as long as the record does, whatever happens to the caller's string.
            record->text = text;
            record->value = reinterpret_cast<std::intptr_t>(record->text.c_str());
            break;
        default: break;
    }
    // The raw record leaves with this call; nothing here deletes it afterwards.
    m_gate.observer->Notify(record, 0);
}

// Translates worker events into observer events. Facts about the file as a whole go out with
// thread index -1, whichever worker reported them.
void CDownloadManager::OnWorkerNotify(int type, int thread_index, std::int64_t value, const std::string& text) {
    switch (type) {
        // The name comes from the remote side, so it goes through CleanRemoteFileName before the
        // observer sees it.
        case kWorkerNotifyFileName: Post(NotifyFileName, -1, 0, 0, 0, CleanRemoteFileName(text)); break;
        case kWorkerNotifyFileSize: Post(NotifyFileSize, -1, value); break;
        case kWorkerNotifyRangeLength: Post(NotifyRangeLength, thread_index, value); break;
        case kWorkerNotifyRangeBuffered:
            if (value > 0) m_stall.Feed();
            // The probe worker reports with index -1, which must not be used to index m_ranges.
            if (thread_index >= 0 && thread_index < m_nRangeCount.load())
                m_ranges[static_cast<std::size_t>(thread_index)].buffered = value;
            Post(NotifyRangeBuffered, thread_index, value);
            // A slow range stages for a long time before its next write: what it received
            // still moves the bar.
            if (NotifyOn()) PostProgress();
            break;
        case kWorkerNotifyServerIp: Post(NotifyServerIp, thread_index, 0, 0, 0, text); break;
        case kWorkerNotifyPkgInfoFailed: Post(NotifyPkgInfoFailed, -1, value); break;
        case kWorkerNotifyDnsQueried: Post(NotifyDnsQueried, -1, 0, 0, 0, text); break;
        default: break;
    }
}

void CDownloadManager::OnWorkerProgress(int thread_index, std::int64_t downloaded, std::int64_t bytes) {
    const int count = m_nRangeCount.load();
    // Drops reports from the probe worker (index -1) and negative positions before they can touch
    // the counters.
    if (thread_index < 0 || thread_index >= m_nThreadCount.load() || downloaded < 0) return;
    if (downloaded > 0 && thread_index < count) {
        // One hold of the lock for the new count and the trailer that carries it.
        std::lock_guard<std::mutex> lock(m_trailerLock);
        LiveRange& r = m_ranges[static_cast<std::size_t>(thread_index)];
        r.downloaded = downloaded;
        if (bytes > 0) r.buffered = 0;  // a write takes what the worker had staged
        if (bytes > 0) SaveTrailerAfterWrite();
    }
    // Atomic because workers report in parallel and the trailer lock is already released here.
    m_nWritten.fetch_add(bytes);
    if (bytes > 0) m_stall.Feed();

    if (!NotifyOn()) return;
    Post(NotifyRangeWritten, thread_index, downloaded);
    PostProgress();
}

// Sends at most one progress record per interval over all workers. With the last one at tick 5000,
// a call at 5100 returns and one at 5101 goes on.
void CDownloadManager::PostProgress() {
    const int count = m_nRangeCount.load();
    const std::int64_t size = m_nProbedSize.load();
    if (size <= 0 || count <= 0) return;
    const std::uint64_t now = orb::platform::TickCountMs();
    std::uint64_t last = m_nLastProgress.load();
    if (now - last <= kProgressIntervalMs) return;
    // Two workers can read the same last tick and both pass the test above. The exchange succeeds
    // for one of them; the other finds the value changed and leaves.
    if (!m_nLastProgress.compare_exchange_strong(last, now)) return;  // another worker posts this one

    // Progress is worked out from what is still missing. For 1000 bytes in two ranges of 500, one
    // complete and one with 200 written and 100 staged, due is 200 and downloaded is 800.
    std::int64_t due = 0, staged = 0;
    for (int i = 0; i < count; ++i) {
        const LiveRange& r = m_ranges[static_cast<std::size_t>(i)];
        const std::int64_t held = std::max<std::int64_t>(r.buffered.load(), 0);
        const std::int64_t rest = r.length.load() - r.downloaded.load() - held;
        // A negative rest is left out, so one range's surplus cannot hide bytes missing in
        // another.
        if (rest > 0) due += rest;
        staged += held;
    }
    const std::int64_t received = m_nWritten.load() + staged;
    const std::uint64_t elapsed = now - m_nAttemptStart.load();
    ProgressInfo info;
    info.taskId = m_nTaskId;
    info.total = size;
    info.downloaded = size - due;
    // Bytes per second, from whole bytes per millisecond: 3000000 bytes in 2000 ms give 1500 *
    // 1000 = 1500000. The test for 0 avoids a division by zero in the first millisecond.
    info.speed = elapsed == 0 ? 0 : static_cast<int>(received / static_cast<std::int64_t>(elapsed) * 1000);

    std::shared_lock<std::shared_mutex> lock(m_gate.lock);
    if (!m_gate.on || m_gate.detached || !m_gate.observer) return;
    auto* record = new TaskNotify();
    record->taskId = m_nTaskId;
    record->type = NotifyProgress;
    record->progress = info;
    // Points into the record's own copy, not at the local info, which is gone once this method
    // returns.
    record->value = reinterpret_cast<std::intptr_t>(&record->progress);
    m_gate.observer->Notify(record, 0);
}

// ---- state read by other threads ----

std::string CDownloadManager::GetCurrentResumeFile() const {
    // Returns a copy, because the task may change the path while another thread uses the result.
    std::lock_guard<std::mutex> lock(m_pathLock);
    return m_strResume;
}

std::string CDownloadManager::TargetPath() const {
    std::lock_guard<std::mutex> lock(m_pathLock);
    return m_strTarget;
}

std::int64_t CDownloadManager::DownloadedTotal() const {
    const std::int64_t size = m_nProbedSize.load();
    // -1 means the size is not known yet, or is zero.
    if (size <= 0) return -1;
    if (m_bFinished.load()) return size;
    std::lock_guard<std::mutex> lock(m_workersLock);
    if (m_workers.empty()) return size;
    std::int64_t due = 0;
    for (const auto& w : m_workers)
        if (w) due += w->RemainingBytes();
    return size - due;
}

bool CDownloadManager::SetThreadCount(int count) {
    // Accepts 1 to 63, which fits the range worker indexes 0 to 62.
    if (count >= 64 || count < 1) return false;
    if (count == m_nThreadCount.load()) return true;
    ORB_LOG_INFO("set thread count=[%d].", count);
    m_nThreadCount = count;
    return true;
}

// ---- start and stop ----

bool CDownloadManager::CreateStopEvent() {
    std::lock_guard<std::mutex> lock(m_stopLock);
    // Refuses while an event exists, so a running task's event is not replaced under it.
    if (m_stopEvent) return false;
    m_stopEvent = std::make_shared<orb::platform::Event>(true, false);
    return true;
}

// A missing event counts as a stop. An abandoned thread therefore still sees the request after
// StopDownload has dropped the event.
bool CDownloadManager::StopRequested(int wait_ms) {
    std::shared_ptr<orb::platform::Event> stop;
    {
        std::lock_guard<std::mutex> lock(m_stopLock);
        stop = m_stopEvent;
    }
    if (!stop) return true;
    // Waits on its own reference with m_stopLock released; otherwise StopDownload could not get
    // the lock to set the event during the wait.
    return stop->Wait(std::chrono::milliseconds(wait_ms));
}

bool CDownloadManager::StartTask(const std::string& url, const std::string& folder, const std::string& name, int id,
                                 bool force) {
    Post(NotifyPrepare);
    int code = kTaskOk;
    std::shared_ptr<orb::platform::Event> stop;
    {
        std::lock_guard<std::mutex> lock(m_stopLock);
        stop = m_stopEvent;
    }
    if (!stop) {
        ORB_LOG_ERROR("end event is invalid.");
        code = kTaskNoStopEvent;
    } else if (folder.empty()) {
        ORB_LOG_ERROR("save file path is empty.");
        code = kTaskEmptyFolder;
    } else if (id <= 0) {
        ORB_LOG_ERROR("pid=[%d] error.", id);
        code = kTaskBadTaskId;
    } else if (url.empty()) {
        ORB_LOG_ERROR("download url is empty.");
        code = kTaskEmptyUrl;
    }
    // Fields change only after the arguments passed. The folder is known to be non-empty here, so
    // back() is valid; "/data/in" is stored as "/data/in/".
    if (code == kTaskOk) {
        m_nTaskId = id;
        m_strFolder = folder;
        if (m_strFolder.back() != '/') m_strFolder += '/';
        m_strName = name;
        m_bForce = force;
        const std::string decoded = CHttpRequest::DecodeUrl(url);
        UrlParts parts;
        if (orb::platform::Utf16Length(decoded) > kMaxDecodedUrlUnits || !SplitUrl(decoded, parts, SplitVariant::kEngine)) {
            ORB_LOG_ERROR("parse url diy failed!");
            code = kTaskBadUrl;
        } else {
            m_strUrl = decoded;
            ORB_LOG_INFO("download url=[%s].", m_strUrl.c_str());
        }
    }
    if (code == kTaskOk) {
        auto probe = CDownloadHttp::Create(-1, m_nTaskId, this, m_strUrl);
        if (!probe) {
            ORB_LOG_ERROR("create download pub info failed!");
            code = HandleDownloadFinished(kTaskRemoteSiteFailed);
        } else {
            std::shared_ptr<CDownloadHttp> old;
            {
                std::lock_guard<std::mutex> lock(m_workersLock);
                old = std::move(m_pProbe);
                m_pProbe = std::move(probe);
            }
            // The replaced probe is stopped outside m_workersLock.
            if (old) StopWorker(*old);
        }
    }
    if (code == kTaskOk) {
        ORB_LOG_INFO("create download main thread.");
        bool started = false;
        // A thread that has just closed its stop event may still be on its way out.
        // An abandoned manager's thread may still run: it is never joined by a second one.
        if (!m_bAbandoned && (!m_taskThread || m_taskThread->Join(std::chrono::milliseconds(1000)))) {
            m_taskThread = std::make_unique<orb::platform::Thread>();
            // The closure keeps this object alive until RunTask returns, and carries the event of
            // this very start, so an event created later does not affect the run.
            std::shared_ptr<CDownloadManager> self = shared_from_this();
            started = m_taskThread->Start([self, stop] { self->RunTask(stop); }, kTaskThreadStack);
        }
        if (!started) {
            ORB_LOG_ERROR("create download main thread failed!");
            code = kTaskThreadFailed;
        }
    }
    // Failures found here also end in NotifyFinished, so the observer gets a closing record
    // whether or not the thread ever started.
    if (code != kTaskOk) {
        Post(NotifyFinished, -1, code);
        return false;
    }
    return true;
}

void CDownloadManager::StopDownload() {
    std::shared_ptr<orb::platform::Event> stop;
    {
        std::lock_guard<std::mutex> lock(m_stopLock);
        stop = m_stopEvent;
    }
    // Has to come before the Join, which otherwise waits for a thread that was never told to end.
    if (stop) stop->Set();
    bool ended = true;
    if (m_taskThread) {
        ORB_LOG_INFO("StopDownload, begin timeout=[%d]", m_tuning.stop_wait_ms);
        ended = m_taskThread->Join(std::chrono::milliseconds(m_tuning.stop_wait_ms));
        ORB_LOG_INFO("StopDownload, end=[%d].", ended ? 1 : 0);
        if (!ended) {
            ORB_LOG_INFO("StopDownload, force close thread.");
            m_taskThread->Detach();
            // Must precede setting detached below, because Post drops everything from then on and
            // the observer would miss the end.
            Post(NotifyFinished, -1, kTaskCancelled);
            // The thread goes on until its next stop check, holding this object: from here on
            // it reaches neither the observer nor the files' next owner.
            m_bAbandoned = true;
            std::unique_lock<std::shared_mutex> lock(m_gate.lock);
            m_gate.detached = true;
        } else {
            // With the handle gone, the next StartTask has no old thread to wait for.
            m_taskThread.reset();
        }
    }

    if (ended) {
        DestroyWorkers();
        std::shared_ptr<CDownloadHttp> old;
        {
            std::lock_guard<std::mutex> lock(m_workersLock);
            old = std::move(m_pProbe);
        }
        if (old) StopWorker(*old);
    }
    // Otherwise the late thread still uses its workers and probe: it meets the stop event at
    // its next check and stops them itself; they go with the object when it lets go of it.
    std::lock_guard<std::mutex> lock(m_stopLock);
    // From here StartTask fails with kTaskNoStopEvent until CreateStopEvent is called. A late task
    // thread is unaffected, as it holds its own reference to the event.
    m_stopEvent.reset();
}

// ---- the task thread ----

void CDownloadManager::RunTask(std::shared_ptr<orb::platform::Event> stop) {
    Post(NotifyStarted);
    // Returns to the tuned count for this run; a tuned value outside 1 to 63 leaves the current
    // count in place.
    SetThreadCount(m_tuning.thread_count);
    m_bFinished = false;
    // The callback captures a bare this, so the watch is stopped after the loop, while the thread
    // still holds the object. Arriving bytes feed it from OnWorkerNotify and OnWorkerProgress.
    m_stall.Start(m_tuning.stall_ms, [this] { AbortConnections(); });

    int result = kTaskOk;
    int attempt = 0;
    bool posted_end = false;
    for (;; ++attempt) {
        ORB_LOG_INFO("start download, retry=[%d]", attempt);
        Post(NotifyRetry, -1, attempt);
        int ret = PrepareAttempt();
        ORB_LOG_INFO("start download, retry=[%d] result=[%d]", attempt, ret);
        if (ret == kAlreadyComplete) {
            m_bFinished = true;
            result = kTaskOk;
            break;
        }
        if (ret == kNothingToFetch) {
            ORB_LOG_INFO("download finished, the file is empty.");
            m_bFinished = true;
            result = HandleDownloadFinished(stop->IsSet() ? kTaskCancelled : kTaskOk);
            if (result == kTaskCancelled) break;
        } else if (ret != kTaskOk) {
            result = HandleDownloadFinished(ret);
            // These two end the task at once; other preparation failures go on to the retry test
            // below. posted_end keeps the closing records from being sent twice.
            if (result == kTaskNoDiskSpace || result == kTaskCancelled) {
                Post(NotifyRetryResult, -1, 0, attempt, result);
                Post(NotifyFinished, -1, result);
                posted_end = true;
                break;
            }
        } else {
            ORB_LOG_INFO("wait for download finished.");
            result = WaitForWorkers();
            if (result == kTaskOk) {
                // A clean end of the wait is not enough: one worker that did not succeed turns the
                // attempt into kTaskWorkerFailed.
                bool all = true;
                {
                    std::lock_guard<std::mutex> lock(m_workersLock);
                    for (const auto& w : m_workers)
                        if (w && !w->Succeeded()) all = false;
                }
                if (all) {
                    ORB_LOG_INFO("download finished.");
                    m_bFinished = true;
                } else {
                    ORB_LOG_ERROR("download failed!");
                    result = kTaskWorkerFailed;
                }
            }
            // A stop that came while the data was being completed is still a stop: the file
            // is not finished under its final name by a task that has been cancelled.
            if (result == kTaskOk && stop->IsSet()) result = kTaskCancelled;
            result = HandleDownloadFinished(result);
            if (result == kTaskCancelled) break;
        }
        // The bytes on disk are wrong, so the data and its resume file are removed; the next
        // attempt would otherwise continue from them.
        if (result == kTaskMd5Mismatch || result == kTaskTooManyBytes) {
            const std::string target = TargetPath();
            orb::platform::UnlinkFile(target);
            if (!target.empty()) orb::platform::UnlinkFile(GetCurrentResumeFile());
        }
        result = NameUnmendableFailure(result);
        // The workers of this attempt go before the next PrepareAttempt.
        DestroyWorkers();
        // Attempts count from 0: with attempts = 3 the loop ends after attempt 2. A stall or a
        // proxy that wants authentication ends it at once, whatever is left.
        if (attempt >= m_tuning.attempts - 1 || result == kTaskOk || result == kTaskStalled ||
            result == kTaskProxyAuth) {
            ORB_LOG_INFO("download finished, retry=[%d], result=[%d].", attempt, result);
            break;
        }
        if (stop->Wait(std::chrono::milliseconds(100))) {
            ORB_LOG_WARN("download delay retry, cancel.");
            result = kTaskCancelled;
            break;
        }
        // Sent here only when another attempt follows; the last attempt's result is posted after
        // the loop.
        Post(NotifyRetryResult, -1, 0, attempt, result);
        std::this_thread::sleep_for(std::chrono::milliseconds(m_tuning.retry_pause_ms));
    }
    m_stall.Stop();
    if (!posted_end) {
        Post(NotifyRetryResult, -1, 0, attempt, result);
        Post(NotifyFinished, -1, result);
    }
    std::lock_guard<std::mutex> lock(m_stopLock);
    // Clears the event only if it is still this run's, so one created meanwhile for the next task
    // survives. The thread may still be leaving when a new StartTask comes, which is why that one
    // joins it first.
    if (m_stopEvent == stop) m_stopEvent.reset();
}

}  // namespace ns_LUX
