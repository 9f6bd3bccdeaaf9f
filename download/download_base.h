// One connection of a task: the range workers that fetch one byte range each into the resume
// file, and the probe worker that asks the remote site for size and byte-range support.
//
// How a manager drives a range worker:
//
//   auto w = CDownloadHttp::Create(index, task_id, owner, url);   // owner: IWorkerOwner*
//   w->SetResumeFile(resume_path, fd);     // fd opened O_RDWR|O_NOFOLLOW by the manager; the
//                                          // worker keeps its own duplicate, so the manager may
//                                          // close its descriptor at any time
//   w->SetWholeFile(thread_count == 1);
//   w->SetExpectedFileSize(probed_size);   // -1 when unknown
//   w->Download(start, length, downloaded);   // starts the worker thread (8 MB stack)
//   ... WaitAny on w->ThreadDoneEvent() ...
//   w->Succeeded(), w->RemainingBytes(), w->GiveAwayTail(take), w->Reset(), w->Download(...)
//   w->StopWorker();                        // before the manager lets go of a worker
//
// Reporting. The worker calls IWorkerOwner::OnWorkerProgress after every write (and with 0 bytes
// after a failed try), and IWorkerOwner::OnWorkerNotify for the notifications the worker posts
// (types 0, 1, 4, 6, 8, 14, 16 of the engine's notification table). The owner decides whether
// its notifications are on. Calls come from the worker's own thread (range workers), from the
// thread that made the write through the owner's block writer (the writer's thread or another
// worker's, for progress after a write) or from the caller's thread
// (probe worker, Download posting type 4). Received bytes are reported (type 6) as they arrive;
// staged bytes are written within kGatherMs of their arrival.
//
// Lifetime. Workers are always held by std::shared_ptr; a running thread holds one reference
// itself, so a thread that outlives StopWorker's wait never touches a freed worker. Once
// StopWorker has returned, the worker's thread never again calls its owner and never again
// writes to the resume file, even if it is still blocked somewhere: the owner may be destroyed
// and the file renamed right after.
//
// Every member is used by the manager's task thread except where a comment says otherwise;
// values the worker thread changes while it runs (downloaded, buffered, range length, success)
// are safe to read from any thread.
#pragma once
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "download/customize_socket.h"
#include "platform/thread.h"

namespace ns_LUX {

// Notification types a worker posts (numbers of the engine's notification table).
enum WorkerNotifyType : int {
    kWorkerNotifyFileName = 0,       // text: the probe's current path (after redirects); the owner
                                     // turns it into the remote file name as for the target path
    kWorkerNotifyFileSize = 1,       // value: the probed file size
    kWorkerNotifyRangeLength = 4,    // value: the worker's new range length
    kWorkerNotifyRangeBuffered = 6,  // value: bytes received and staged, not yet handed to a write
    kWorkerNotifyServerIp = 8,       // text: dotted quad of the connection's address
    kWorkerNotifyPkgInfoFailed = 14, // value: 1 host not resolved, 2 remote site did not answer
    kWorkerNotifyDnsQueried = 16,    // text: host ":" comma-separated addresses
};

class CBlockWriter;

// What a worker needs of its task's manager.
class IWorkerOwner {
public:
    virtual ~IWorkerOwner() = default;
    // After each write: downloaded = bytes of the range written so far, bytes = this write.
    // After a failed try: (index, downloaded, 0).
    virtual void OnWorkerProgress(int thread_index, std::int64_t downloaded, std::int64_t bytes) = 0;
    // A notification for the orchestrator; text is valid during the call.
    virtual void OnWorkerNotify(int type, int thread_index, std::int64_t value, const std::string& text) = 0;
    // What makes the writes of the workers of this owner's file, one at a time; null: each
    // worker writes on its own thread. OnWorkerProgress then comes from whichever thread made
    // the write (the writer's thread or a worker's).
    virtual std::shared_ptr<CBlockWriter> BlockWriter() { return nullptr; }
};

// Time limits and pauses of a worker. The defaults are the product's; tests make them short.
struct WorkerTuning {
    int start_delay_ms = 200;         // pause before the first try of a thread
    int tries = 10;                   // tries per thread
    int retry_pause_ms = 100;         // wait on the stop event between tries
    int io_wait_ms = 30000;           // each send and receive waits this long for the peer
    int slow_window_ms = 16000;       // a connection is measured over windows this long...
    std::int64_t min_speed = 1024;    // ...and dropped below this many bytes per second
    int stop_wait_ms = 1000;          // StopWorker waits this long for the thread

    // Tuning given to workers created from now on (process-wide; tests only change it).
    static WorkerTuning Default();
    static void SetDefault(const WorkerTuning& tuning);
};

class CDownloadBase : public std::enable_shared_from_this<CDownloadBase> {
public:
    // Largest response head read; a longer head fails the try.
    static constexpr std::size_t kMaxHeadBytes = 64 * 1024;
    // Requests of one try (redirects and the HTTP/1.0 retry) before it gives up.
    static constexpr int kMaxRedirects = 20;
    // Staging buffer of a range worker (two with a block writer: one is received into while
    // the other is written). What it holds is written out in one positioned write when less
    // than kWriteRoom is free, when its oldest byte has waited kGatherMs, and when the try ends.
    static constexpr std::size_t kStagingBytes = 256 * 1024;
    static constexpr std::size_t kWriteRoom = 64 * 1024;
    static constexpr int kGatherMs = 100;

    virtual ~CDownloadBase();
    CDownloadBase(const CDownloadBase&) = delete;
    CDownloadBase& operator=(const CDownloadBase&) = delete;

    // ---- set up before Download ----

    // The request URL (already percent-decoded); false when it does not split. Clears the
    // redirected URL.
    bool SetUrl(const std::string& url);
    // path: used in log lines and to open the file when fd is -1 (O_RDWR|O_CREAT|O_NOFOLLOW).
    // A non-negative fd is duplicated; the caller keeps (and closes) its own descriptor.
    // False for an empty path or a failed duplicate.
    bool SetResumeFile(const std::string& path, int fd = -1);
    // Single worker of a task: the range is the whole file, asked from the written position.
    void SetWholeFile(bool whole) { m_bWholeFile = whole; }
    // The file's size as probed (-1 unknown). A ranged answer naming another total size fails
    // the try: that server holds another file.
    void SetExpectedFileSize(std::int64_t size) { m_nExpectedSize = size; }
    void SetTuning(const WorkerTuning& tuning) { m_tuning = tuning; }

    // ---- driving ----

    // Starts the worker thread on a range (length -1: open-ended, 0: nothing to do, success at
    // once without a thread). False when the thread could not start or an earlier thread of
    // this worker is still running.
    virtual bool Download(std::int64_t start, std::int64_t length, std::int64_t downloaded);
    // Wakes the thread (its connection is shut down, its stop event set), releases the
    // connection's address and waits up to stop_wait_ms for the thread. Afterwards the worker
    // never calls its owner or writes again until it is reset and started again.
    void StopWorker();
    // Before the worker takes over a split range: only while no thread runs (false otherwise).
    // Clears range, counters and flags (whole-file flag included); url and resume file stay.
    bool Reset();

    // ---- state ----

    int ThreadIndex() const { return m_nThreadIndex; }
    int TaskId() const { return m_nTaskId; }
    bool ThreadRunning() const;
    // Set when the thread ends; null while no thread was started. Valid until the next Download
    // or Reset.
    orb::platform::Event* ThreadDoneEvent() const;
    bool Succeeded() const { return m_bSuccess.load(); }
    // A proxy refused this worker's credentials (407) at some time; safe from any thread.
    bool ProxyAuthRefused() const { return m_socket.ProxyAuthRefused(); }
    void SetSucceeded(bool success) { m_bSuccess.store(success); }
    std::int64_t RangeStart() const { return m_nRangeStart.load(); }
    std::int64_t RangeLength() const;
    // Sets the range length and posts type 4. A running worker stops at its new end.
    void SetRangeLength(std::int64_t length);
    std::int64_t Downloaded() const { return m_nDownloaded.load(); }
    std::int64_t Buffered() const { return m_nBuffered.load(); }
    // range length − downloaded − buffered, never below 0.
    std::int64_t RemainingBytes() const;
    // Gives the last `take` bytes of the range to another worker: the range length shrinks by
    // the amount actually given, which is cut so that bytes already written or staged stay in
    // this range. Returns that amount (0: nothing given). Posts type 4 when the length changed.
    std::int64_t GiveAwayTail(std::int64_t take);

    const std::string& Url() const { return m_strUrl; }
    // Set when a redirect gave a whole new URL; range workers start from it.
    const std::string& RedirectedUrl() const { return m_strRedirectedUrl; }
    const std::string& Host() const { return m_strHost; }
    const std::string& Path() const { return m_strPath; }
    int Port() const { return m_nPort; }
    const std::string& ResumeFilePath() const { return m_strResumePath; }

protected:
    CDownloadBase(int thread_index, int task_id, IWorkerOwner* owner);

    // Connects (address from the host table, else by name); TLS for https URLs.
    virtual bool Connect();
    // Probe step of one request pair; true in the base.
    virtual bool GetRemoteSiteInfoPro();
    // One try: prepare the file, connect, request, receive.
    virtual bool DoDownload() = 0;
    // Receives the body into the staging buffer and writes it at the range's offsets.
    virtual bool ReceiveAndSave(const char* first_bytes, std::size_t first_count);

    // Writes bytes at range start + downloaded; -1 on failure (or once stopped), else the new
    // downloaded count (after calling the owner's progress callback).
    std::int64_t WriteData(const char* bytes, std::size_t count);
    // The owner's block writer, if it has one and the link is not cut.
    std::shared_ptr<CBlockWriter> OwnerBlockWriter() const;
    // Opens the worker's own descriptor of the resume file if it has none.
    bool PrepareFile();
    void CloseFile();
    // Gives back the host-table address held by the current connection (once; any thread).
    void ReleaseAddress();
    void CloseConnection();
    bool StopRequested() const { return m_stop.IsSet(); }

    // Calls into the owner, unless the worker has been cut off from it by StopWorker.
    void Progress(std::int64_t downloaded, std::int64_t bytes);
    void Notify(int type, std::int64_t value, const std::string& text = {});

    // Applies a URL (initial or redirect target): scheme, host, port, path; false if it does
    // not split.
    bool ApplyUrl(const std::string& url);

    const int m_nThreadIndex;
    const int m_nTaskId;
    WorkerTuning m_tuning;

    // Whether the bytes of an open-ended range are complete.
    bool RangeComplete() const;

    CCustomizeSocket m_socket;

    std::string m_strUrl;
    std::string m_strStartUrl;  // as given to SetUrl; every try starts from it again
    std::string m_strRedirectedUrl;
    std::string m_strScheme;
    std::string m_strHost;
    std::string m_strPath;
    int m_nPort = 80;
    std::string m_strReferer;

    std::string m_strResumePath;
    int m_hFile = -1;  // the worker's own descriptor

    bool m_bWholeFile = false;
    std::int64_t m_nExpectedSize = -1;

    std::atomic<std::int64_t> m_nRangeStart{0};
    std::atomic<std::int64_t> m_nDownloaded{0};
    std::atomic<std::int64_t> m_nBuffered{0};
    std::atomic<bool> m_bSuccess{false};
    // File offset where the accepted answer's body ends by its Content-Length; -1 unknown.
    std::int64_t m_nAnnouncedEnd = -1;
    // The probe's remote-site step is running (on its caller's thread).
    std::atomic<bool> m_bProbeBusy{false};

protected:  // shared with the HTTP worker, not with the manager
    void ThreadBody();

    // The owner and the file as the thread may use them; StopWorker cuts both off under the lock.
    struct Link {
        std::mutex lock;
        IWorkerOwner* owner = nullptr;
        bool cut = false;
    };
    std::shared_ptr<Link> CurrentLink() const;
    // A fresh link once the old one was cut (the caller knows its owner is alive).
    void RenewLink();
    void CutLink();
    mutable std::mutex m_linkGuard;  // guards the m_link pointer
    std::shared_ptr<Link> m_link;

    std::mutex m_heldLock;
    std::string m_strHeldHost;
    std::uint32_t m_nHeldAddress = 0;  // acquired from the host table, 0 when none

    mutable std::mutex m_rangeLock;
    std::int64_t m_nRangeLength = 0;

    orb::platform::Event m_stop{true, false};
    std::unique_ptr<orb::platform::Thread> m_thread;
};

}  // namespace ns_LUX
