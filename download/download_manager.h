// CDownloadManager: one package download of one task. StartTask runs a task thread that makes
// up to ten attempts; each attempt probes the remote site, decides whether the target on disk
// is already complete, prepares the resume file, runs one range worker per range, gives parts
// of busy ranges to idle workers and ends in the completion step (download/verify.h).
//
// Ownership. The task manager holds each manager by std::shared_ptr and the task thread holds
// one reference of its own, so a task thread that outlives StopDownload's wait keeps the
// object alive and never touches freed memory; such a manager is then cut off from its observer
// for good (abandoned) and is never started again.
#pragma once
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <vector>

#include "download/block_writer.h"
#include "download/download_base.h"
#include "download/downloader.h"
#include "download/resume_file.h"
#include "download/stall_watch.h"
#include "platform/random_access_file.h"
#include "platform/thread.h"

namespace ns_LUX {

class CDownloadHttp;

class CDownloadManager : public IWorkerOwner, public std::enable_shared_from_this<CDownloadManager> {
public:
    // Pauses and limits of a task. The defaults are the product's; tests shorten them.
    struct Tuning {
        int thread_count = 6;          // range workers when the task thread starts
        int attempts = 10;
        int retry_pause_ms = 1000;     // sleep between attempts (after a 100 ms stop check)
        int stop_wait_ms = 5000;       // StopDownload waits this long for the task thread
        int checkpoint_ms = 1000;      // the trailer is saved this often while workers run (and
                                       // after every write of a worker)
        // Flush the data before each saved trailer. Off by default: a killed or crashed process
        // loses nothing written (the system still holds it), and after a power cut the digest
        // check catches blocks the disk never got, while a flush every second would tie the
        // transfer to the disk's speed.
        bool sync_checkpoint = false;
        // A task that receives no byte of its package for this long, over all its connections
        // and attempts, ends with kTaskStalled (0: no deadline).
        int stall_ms = 120000;

        static Tuning Default();
        static void SetDefault(const Tuning& tuning);  // managers created from now on
    };

    static std::shared_ptr<CDownloadManager> Create();
    ~CDownloadManager() override;
    CDownloadManager(const CDownloadManager&) = delete;
    CDownloadManager& operator=(const CDownloadManager&) = delete;

    // ---- set up by the task manager (command thread) ----
    void SetObserver(IObserver* observer);
    void SetTaskId(int id) { m_nTaskId = id; }
    int TaskId() const { return m_nTaskId; }
    void SetMd5Check(bool on) { m_bMd5Check = on; }
    void SetMd5List(const std::string& list) { m_strMd5List = list; }
    void SetVersion(const std::string& version) { m_strVersion = version; }
    const std::string& Md5List() const { return m_strMd5List; }
    const std::string& Version() const { return m_strVersion; }
    // Switching off waits for notifications already being delivered, so once it returns no
    // notification of this task reaches the observer until it is switched on again.
    void SetNotifyOn(bool on);
    bool NotifyOn() const;
    // Makes the stop event when there is none: true when it was made, false when it existed.
    bool CreateStopEvent();
    // Gives up at once when an earlier task thread of this manager still runs (result 21).
    bool StartTask(const std::string& url, const std::string& folder, const std::string& name, int id, bool force);
    void StopDownload();
    // The forced end of StopDownload happened: the object must not be started again.
    bool Abandoned() const { return m_bAbandoned.load(); }
    // A fresh manager with this one's task id, observer, digests, version, notification state
    // and written count (takes the place of an abandoned one).
    std::shared_ptr<CDownloadManager> CloneSettings() const;

    // ---- read by the task manager (any thread) ----
    std::string GetCurrentResumeFile() const;
    // -1 while no size was probed; the size when finished; else size minus the bytes still due.
    std::int64_t DownloadedTotal() const;
    std::int64_t ProbedSize() const { return m_nProbedSize.load(); }
    std::int64_t WrittenBytes() const { return m_nWritten.load(); }
    std::uint64_t AttemptStartTick() const { return m_nAttemptStart.load(); }
    bool Finished() const { return m_bFinished.load(); }
    // Milliseconds since the task last received a byte of its package (0 while it is not
    // waiting for any).
    std::uint64_t QuietMs() const { return m_stall.QuietMs(); }
    std::string TargetPath() const;

    // ---- range workers ----
    void OnWorkerProgress(int thread_index, std::int64_t downloaded, std::int64_t bytes) override;
    // Posts the task's progress (bytes written plus bytes received and staged), at most every
    // 100 ms whichever worker asks.
    void PostProgress();
    void OnWorkerNotify(int type, int thread_index, std::int64_t value, const std::string& text) override;
    std::shared_ptr<CBlockWriter> BlockWriter() override { return m_blockWriter; }

    // 1-63; 64 or more is refused, the same value accepted silently.
    bool SetThreadCount(int count);
    int ThreadCount() const { return m_nThreadCount.load(); }

private:
    // PrepareAttempt's answer for a target on disk that is already complete.
    static constexpr int kAlreadyComplete = 1;
    // PrepareAttempt's answer for a file without bytes: the empty resume file is complete.
    static constexpr int kNothingToFetch = 2;

    CDownloadManager();

    // ---- task thread ----
    void RunTask(std::shared_ptr<orb::platform::Event> stop);
    int PrepareAttempt();
    void BuildTargetPath();
    bool IsTargetComplete();
    bool ReadDownloadInfo();
    bool WriteDownloadInfo();
    bool AssignDownloadTask();
    int WaitForWorkers();
    bool SplitRange(int idle);
    int HandleDownloadFinished(int result);
    bool CreateWorkers();
    void DestroyWorkers();
    void StopAllWorkers(bool probe_too);
    // StopWorker of one worker; the command thread and the task thread may both stop the same
    // worker (the probe above all), so the calls are taken one at a time.
    void StopWorker(CDownloadHttp& worker);
    void SaveCheckpoint();
    // From a worker's thread after it wrote data: the trailer is saved with the new count at
    // once, so a process killed a moment later loses no more than the bytes still staged. The
    // caller holds m_trailerLock.
    void SaveTrailerAfterWrite();
    // Callers hold m_trailerLock.
    std::vector<RangeRecord> SnapshotRanges() const;
    bool StopRequested(int wait_ms);
    // From the stall watch's thread: every connection of the task is cut.
    void AbortConnections();
    // A proxy refused the credentials of the probe or of a worker of this attempt.
    bool MetProxyAuthRefusal() const;
    // The result of a failed attempt in the words of the two causes no retry can mend.
    int NameUnmendableFailure(int result) const;

    // Notification to the observer, while notifications are on.
    void Post(int type, int thread_index = -1, std::int64_t value = 0, int detail = 0, int code = 0,
              const std::string& text = {});

    struct LiveRange {
        std::atomic<std::int64_t> start{0};
        std::atomic<std::int64_t> length{0};
        std::atomic<std::int64_t> downloaded{0};
        std::atomic<std::int64_t> buffered{0};  // received, not yet written (the worker's staging)
    };

    // Where notifications go; shared lock while one is delivered, exclusive to switch off.
    struct Gate {
        mutable std::shared_mutex lock;
        IObserver* observer = nullptr;
        bool on = true;
        bool detached = false;
    };

    Tuning m_tuning;
    int m_nTaskId = -1;
    bool m_bMd5Check = false;
    std::string m_strMd5List;
    std::string m_strVersion;

    mutable Gate m_gate;

    // Set by StartTask (command thread) before the task thread starts; read by the task thread.
    std::string m_strFolder;
    std::string m_strName;
    std::string m_strUrl;  // percent-decoded
    bool m_bForce = false;

    mutable std::mutex m_pathLock;  // target and resume path (read by other threads)
    std::string m_strTarget;
    std::string m_strResume;

    std::atomic<int> m_nThreadCount{6};
    int m_nAssigned = 0;
    std::atomic<std::int64_t> m_nProbedSize{-1};
    bool m_bByteRanges = false;

    // The worker set: changed only by the task thread while no worker thread runs; the lock
    // keeps the vector itself safe for StopDownload and DownloadedTotal on other threads.
    mutable std::mutex m_workersLock;
    std::mutex m_stopWorkerLock;
    std::shared_ptr<CDownloadHttp> m_pProbe;
    std::vector<std::shared_ptr<CDownloadHttp>> m_workers;
    std::vector<bool> m_waiting;  // task thread only: the worker's thread is still waited for
    std::unique_ptr<LiveRange[]> m_ranges;
    // Held while the records change together (a split) and while a trailer is taken from them,
    // so that a saved trailer never shows half of a split. Never held while a worker is called.
    mutable std::mutex m_trailerLock;
    // Makes the workers' writes to the resume file, one after the other (its thread starts with
    // the first write).
    std::shared_ptr<CBlockWriter> m_blockWriter = std::make_shared<CBlockWriter>();
    std::atomic<int> m_nRangeCount{0};
    orb::platform::RandomAccessFile m_resumeFile;  // open while workers run

    std::atomic<std::int64_t> m_nWritten{0};
    std::atomic<bool> m_bFinished{false};
    std::atomic<std::uint64_t> m_nAttemptStart{0};
    std::atomic<std::uint64_t> m_nLastProgress{0};
    std::uint64_t m_nLastCheckpoint = 0;

    mutable std::mutex m_stopLock;
    std::shared_ptr<orb::platform::Event> m_stopEvent;
    std::unique_ptr<orb::platform::Thread> m_taskThread;
    std::atomic<bool> m_bAbandoned{false};
    StallWatch m_stall;
};

}  // namespace ns_LUX
