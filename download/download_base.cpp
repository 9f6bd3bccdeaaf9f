/*
 * Fetches one byte range on a thread of its own and writes it at its place in the resume file.
 * Download starts the thread, which runs DoDownload until a try succeeds, the tries are used up or
 * StopWorker steps in; ReceiveAndSave moves the bytes. Address and resume path must be set before
 * Download. Writes and reports to the owner pass through a shared link that can be cut, which
 * silences a thread that outlasts its stop. The range's length has its own lock, because the tail
 * can be given away while data arrives.
 */
#include "download/download_base.h"

#include <algorithm>
#include <condition_variable>
#include <chrono>
#include <cstring>
#include <new>

#include "app/log.h"
#include "download/bandwidth_limit.h"
#include "download/block_writer.h"
#include "download/host_table.h"
#include "download/proxy_choice.h"
#include "download/url_util.h"
#include "platform/files.h"
#include "platform/positioned_io.h"

namespace ns_LUX {

namespace {

constexpr std::size_t kWorkerStackBytes = 8388608;

std::mutex& TuningLock() {
    static std::mutex lock;
    return lock;
}
// Returns a bare reference, so callers must hold TuningLock for as long as they use it.
WorkerTuning& TuningDefault() {
    static WorkerTuning tuning;
    return tuning;
}

long long LL(std::int64_t v) { return static_cast<long long>(v); }

}  // namespace

WorkerTuning WorkerTuning::Default() {
    std::lock_guard<std::mutex> lock(TuningLock());
    return TuningDefault();
}

// Each worker copies the default when it is constructed, so a change here reaches only workers
// made later.
void WorkerTuning::SetDefault(const WorkerTuning& tuning) {
    std::lock_guard<std::mutex> lock(TuningLock());
    TuningDefault() = tuning;
}

CDownloadBase::CDownloadBase(int thread_index, int task_id, IWorkerOwner* owner)
    : m_nThreadIndex(thread_index), m_nTaskId(task_id), m_tuning(WorkerTuning::Default()), m_link(std::make_shared<Link>()) {
    m_link->owner = owner;
    m_socket.SetThreadIndex(thread_index);
}

// Nothing is joined here: a running thread holds a shared pointer to the worker, so the destructor
// cannot run before the thread has let go of it.
CDownloadBase::~CDownloadBase() {
    ReleaseAddress();
    CloseConnection();
    CloseFile();
}

// ---- set up ----

bool CDownloadBase::ApplyUrl(const std::string& url) {
    // The parts go into a local first, so an address that cannot be split leaves the current one
    // untouched.
    UrlParts parts;
    if (!SplitUrl(url, parts, SplitVariant::kEngine)) return false;
    m_strUrl = url;
    m_strScheme = parts.scheme;
    m_strHost = parts.host;
    m_strPath = parts.path;
    m_nPort = parts.port;
    return true;
}

bool CDownloadBase::SetUrl(const std::string& url) {
    m_strStartUrl = url;
    m_strRedirectedUrl.clear();
    m_strReferer.clear();
    if (ApplyUrl(url)) return true;
    // A bad address is kept as text, but the empty host makes Connect refuse, so the worker cannot
    // go on with the host of an earlier address.
    m_strUrl = url;
    m_strHost.clear();
    m_strPath.clear();
    return false;
}

// The worker owns a duplicate of fd and closes only that; the caller keeps its own descriptor. Any
// file opened before is closed first, so no descriptor is lost when the path changes.
bool CDownloadBase::SetResumeFile(const std::string& path, int fd) {
    if (path.empty()) return false;
    CloseFile();
    m_strResumePath = path;
    if (fd < 0) return true;  // opened by the worker when a try starts
    m_hFile = orb::platform::DuplicateDescriptor(fd);
    return m_hFile >= 0;
}

bool CDownloadBase::PrepareFile() {
    // An open descriptor is used again, whether it was duplicated in SetResumeFile or opened by an
    // earlier try.
    if (m_hFile >= 0) return true;
    m_hFile = orb::platform::OpenReadWriteNoFollow(m_strResumePath, true);
    return m_hFile >= 0;
}

void CDownloadBase::CloseFile() {
    if (m_hFile >= 0) orb::platform::CloseFile(m_hFile);
    m_hFile = -1;
}

// ---- owner link ----

std::shared_ptr<CDownloadBase::Link> CDownloadBase::CurrentLink() const {
    // Hands out a shared copy, so the link stays alive for the caller even when RenewLink puts
    // another in its place.
    std::lock_guard<std::mutex> guard(m_linkGuard);
    return m_link;
}

// A cut link is never opened again; a fresh one with the same owner replaces it. Whoever still
// holds the old one stays silenced.
void CDownloadBase::RenewLink() {
    std::lock_guard<std::mutex> guard(m_linkGuard);
    std::lock_guard<std::mutex> lock(m_link->lock);
    if (!m_link->cut) return;
    auto fresh = std::make_shared<Link>();
    fresh->owner = m_link->owner;
    m_link = fresh;
}

// Cutting takes the same lock as writes and callbacks, so once this returns, none of them can
// begin through this link.
void CDownloadBase::CutLink() {
    std::shared_ptr<Link> link = CurrentLink();
    std::lock_guard<std::mutex> lock(link->lock);  // waits for a write or callback in progress
    link->cut = true;
}

// The owner is called with the link's lock held, and that lock is not recursive. The callback must
// therefore not call anything on this worker that reports, writes or cuts the link, or it would
// wait for itself.
void CDownloadBase::Progress(std::int64_t downloaded, std::int64_t bytes) {
    std::shared_ptr<Link> link = CurrentLink();
    std::lock_guard<std::mutex> lock(link->lock);
    if (!link->cut && link->owner) link->owner->OnWorkerProgress(m_nThreadIndex, downloaded, bytes);
}

void CDownloadBase::Notify(int type, std::int64_t value, const std::string& text) {
    std::shared_ptr<Link> link = CurrentLink();
    std::lock_guard<std::mutex> lock(link->lock);
    if (!link->cut && link->owner) link->owner->OnWorkerNotify(type, m_nThreadIndex, value, text);
}

// The cut test, the write, the new count and the report form one step under the link's lock. With
// a range start of 1000 and 300 bytes done, 200 new bytes land at offset 1300 and the result is
// 500. On failure -1 comes back and the count stays, so it covers written bytes only.
std::int64_t CDownloadBase::WriteData(const char* bytes, std::size_t count) {
    std::shared_ptr<Link> link = CurrentLink();
    std::lock_guard<std::mutex> lock(link->lock);
    if (link->cut) return -1;
    const std::int64_t done = m_nDownloaded.load();
    if (!orb::platform::WriteAllAt(m_hFile, bytes, count, m_nRangeStart.load() + done)) return -1;
    const std::int64_t now = done + static_cast<std::int64_t>(count);
    m_nDownloaded.store(now);
    if (link->owner) link->owner->OnWorkerProgress(m_nThreadIndex, now, static_cast<std::int64_t>(count));
    return now;
}

// ---- range ----

std::int64_t CDownloadBase::RangeLength() const {
    std::lock_guard<std::mutex> lock(m_rangeLock);
    return m_nRangeLength;
}

void CDownloadBase::SetRangeLength(std::int64_t length) {
    {
        std::lock_guard<std::mutex> lock(m_rangeLock);
        m_nRangeLength = length;
    }
    // Called after m_rangeLock is released, so that the owner may ask for RangeLength or
    // RemainingBytes inside the callback.
    Notify(kWorkerNotifyRangeLength, length);
}

std::int64_t CDownloadBase::RemainingBytes() const {
    std::lock_guard<std::mutex> lock(m_rangeLock);
    // Bytes received but not yet written are no longer open: of a length of 1000 with 600 written
    // and 150 buffered, 250 remain. An open-ended range has no positive length and therefore
    // yields 0.
    std::int64_t rest = m_nRangeLength - m_nDownloaded.load() - m_nBuffered.load();
    return rest < 0 ? 0 : rest;
}

// Shortens the range at its end and returns how much was really given, which can be less than
// asked. With length 1000, 600 written and 150 buffered, a request for 400 gives 250 and leaves a
// length of 750. The receive loop reads the length again before it receives or writes, so it stops
// at the new end.
std::int64_t CDownloadBase::GiveAwayTail(std::int64_t take) {
    std::int64_t length;
    {
        std::lock_guard<std::mutex> lock(m_rangeLock);
        if (m_nRangeLength <= 0 || take <= 0) return 0;
        const std::int64_t room = m_nRangeLength - m_nDownloaded.load() - m_nBuffered.load();
        take = std::min(take, room);
        if (take <= 0) return 0;
        m_nRangeLength -= take;
        length = m_nRangeLength;
    }
    Notify(kWorkerNotifyRangeLength, length);
    return take;
}

// ---- connection ----

bool CDownloadBase::Connect() {
    // The stop event is tested here so that a try already under way does not open a connection
    // after StopWorker.
    if (m_strHost.empty() || m_stop.IsSet()) return false;
    if (m_strScheme == "https")
        m_socket.EnableTls(m_strHost);
    else
        m_socket.DisableTls();
    m_socket.SetIoWaitMs(m_tuning.io_wait_ms);
    // Through a proxy the host table's choice of address does not apply: the proxy is asked
    // for the host by name.
    const ProxyRoute proxy = ProxyForOrigin(m_strScheme, m_strHost, m_nPort);
    if (!proxy.Direct()) return m_socket.ConnectThrough(proxy, m_strHost, m_nPort);
    std::uint32_t address = HostTable::Instance().AcquireHostIp(m_strHost);
    // Zero means that the host table offers no address, and the system resolver is used instead. A
    // real address is noted before connecting, so ReleaseAddress can give it back even when the
    // connect fails.
    if (address != 0) {
        {
            std::lock_guard<std::mutex> lock(m_heldLock);
            m_strHeldHost = m_strHost;
            m_nHeldAddress = address;
        }
        return m_socket.ConnectTo(address, m_nPort);
    }
    return m_socket.ConnectByName(m_strHost, m_nPort);
}

// Several places call this, perhaps from different threads. Taking the address out and zeroing it
// under the lock lets only one of them hand it back; the host table is called after the lock is
// released.
void CDownloadBase::ReleaseAddress() {
    std::string host;
    std::uint32_t address;
    {
        std::lock_guard<std::mutex> lock(m_heldLock);
        address = m_nHeldAddress;
        host.swap(m_strHeldHost);
        m_nHeldAddress = 0;
    }
    if (address != 0) HostTable::Instance().ReleaseHostIp(host, address);
}

void CDownloadBase::CloseConnection() { m_socket.Close(); }

bool CDownloadBase::GetRemoteSiteInfoPro() { return true; }

// ---- driving ----

bool CDownloadBase::ThreadRunning() const { return m_thread && m_thread->Running(); }

// Null while there is no thread object. Do not keep the pointer across Download or Reset, which
// replace or drop that object.
orb::platform::Event* CDownloadBase::ThreadDoneEvent() const { return m_thread ? &m_thread->Done() : nullptr; }

bool CDownloadBase::Download(std::int64_t start, std::int64_t length, std::int64_t downloaded) {
    ORB_LOG_INFO("download: start_pos=[%lld], will_download=[%lld], downloaed=[%lld]", LL(start), LL(length),
                 LL(downloaded));
    // A range of length 0 is finished at once without a thread. A negative length is not: it
    // stands for an open-ended range that runs to the end of the answer.
    if (length == 0) {
        m_bSuccess = true;
        return true;
    }
    if (ThreadRunning()) {
        ORB_LOG_ERROR("create download thread failed!");
        return false;
    }
    // A previous StopWorker may have left the link cut, the stop event set and the socket aborted.
    // All three must be undone before the thread starts, or the first connect would fail and
    // nothing would be reported.
    RenewLink();
    m_stop.Reset();
    m_socket.ClearAbort();
    m_bSuccess = false;
    m_nRangeStart = start;
    m_nDownloaded = downloaded < 0 ? 0 : downloaded;
    m_nBuffered = 0;
    SetRangeLength(length);

    m_thread = std::make_unique<orb::platform::Thread>();
    // The thread's own reference keeps the worker alive after a detach. shared_from_this requires
    // that the worker is already owned by a shared pointer.
    std::shared_ptr<CDownloadBase> self = shared_from_this();
    if (!m_thread->Start([self] { self->ThreadBody(); }, kWorkerStackBytes)) {
        m_thread.reset();
        ORB_LOG_ERROR("create download thread failed!");
        return false;
    }
    ORB_LOG_INFO("create download thread success.");
    return true;
}

void CDownloadBase::ThreadBody() {
    ORB_LOG_INFO("run download thread.");
    // The wait ends early on a stop, and the loop condition then skips every try.
    m_stop.Wait(std::chrono::milliseconds(m_tuning.start_delay_ms));
    bool result = false;
    for (int attempt = 0; attempt < m_tuning.tries && !m_stop.IsSet(); ++attempt) {
        ORB_LOG_INFO("download, retry=[%d]", attempt);
        if (DoDownload()) {
            result = true;
            break;
        }
        ORB_LOG_ERROR("download, retry=[%d] failed!", attempt);
        // Zero new bytes: this only tells the owner the count reached so far. The count is not
        // cleared between tries.
        Progress(m_nDownloaded.load(), 0);
        if (m_stop.Wait(std::chrono::milliseconds(m_tuning.retry_pause_ms))) break;
    }
    ORB_LOG_INFO("download result=[%d]", result ? 1 : 0);
    m_nBuffered = 0;
    // The result is stored before the body returns, so whoever waits for the end of the thread
    // finds it set.
    m_bSuccess = result;
    ReleaseAddress();
    CloseConnection();
}

// Aborting the socket frees a blocked send or receive, and the event ends the pauses; a thread
// needs both to leave soon. The wait for it is bounded by stop_wait_ms, after which the thread is
// left to end by itself.
void CDownloadBase::StopWorker() {
    m_socket.Abort();
    m_stop.Set();
    bool lingering = m_bProbeBusy.load();
    if (m_thread && !m_thread->Join(std::chrono::milliseconds(m_tuning.stop_wait_ms))) {
        m_thread->Detach();
        lingering = true;
    }
    // A thread that did not end in time keeps the worker alive by itself, but from now on it
    // neither reports nor writes.
    if (lingering) CutLink();
    // While the thread or a probe is still busy, the connection is in use and must not be closed
    // from here; ThreadBody does its own release at its end.
    if (!ThreadRunning() && !m_bProbeBusy.load()) {
        ReleaseAddress();
        CloseConnection();
    }
}

// Refuses while the thread runs, since that thread uses the very fields cleared here.
bool CDownloadBase::Reset() {
    if (ThreadRunning()) return false;
    m_thread.reset();
    {
        std::lock_guard<std::mutex> lock(m_rangeLock);
        m_nRangeLength = 0;
    }
    m_nRangeStart = 0;
    m_nDownloaded = 0;
    m_nBuffered = 0;
    m_bWholeFile = false;
    m_bSuccess = false;
    m_stop.Reset();
    m_socket.ClearAbort();
    RenewLink();
    return true;
}

// ---- receiving ----

namespace {

// The one block of a worker that is with the writer: busy from the hand-over until the
// writer's thread has written it (or failed to).
struct BlockInFlight {
    std::mutex lock;
    std::condition_variable idle;
    bool busy = false;
    // Atomic because the receive loop also reads it without the lock. It is never cleared, so
    // after one failed block every later flush of the same call fails too.
    std::atomic<bool> failed{false};
};

}  // namespace

std::shared_ptr<CBlockWriter> CDownloadBase::OwnerBlockWriter() const {
    std::shared_ptr<Link> link = CurrentLink();
    std::lock_guard<std::mutex> lock(link->lock);
    // Null when the link is cut, or the owner is missing or has no writer; ReceiveAndSave then
    // writes on its own thread.
    return !link->cut && link->owner ? link->owner->BlockWriter() : nullptr;
}

// Takes the bytes the caller already has, then receives until the range is full, the peer ends, a
// stop comes or the host is too slow. True means that no write failed and RangeComplete holds; how
// the loop ended does not matter for that.
bool CDownloadBase::ReceiveAndSave(const char* first_bytes, std::size_t first_count) {
    // With a writer the worker has two buffers: it receives into one while the other is written.
    std::shared_ptr<CBlockWriter> writer = OwnerBlockWriter();
    std::unique_ptr<char[]> buffers[2];
    buffers[0].reset(new (std::nothrow) char[kStagingBytes]);
    if (writer) buffers[1].reset(new (std::nothrow) char[kStagingBytes]);
    if (!buffers[0] || (writer && !buffers[1])) {
        ORB_LOG_WARN("new temp save buf failed!");
        return false;
    }
    int current = 0;
    std::size_t staged = 0;
    std::size_t carry = std::min(first_count, kStagingBytes);
    if (carry > 0) {
        std::memcpy(buffers[0].get(), first_bytes, carry);
        staged = carry;
    }
    // Received and not yet written: staged here or with the writer. Counted up on arrival and
    // down once written (after the downloaded count went up), so that downloaded + buffered
    // never misses a received byte.
    m_nBuffered = static_cast<std::int64_t>(staged);
    const std::string address = m_socket.AddressText();
    ORB_LOG_INFO("receive data from ip=[%s]", address.c_str());
    Notify(kWorkerNotifyServerIp, 0, address);

    // Bytes of the range this try has written or handed to the writer, counted from the
    // range's start; the writer's progress (m_nDownloaded) follows it.
    std::int64_t accepted = m_nDownloaded.load();
    // Shared with the writer's job: the worker may wake and leave this function while the job is
    // still releasing the lock, so the block must not live on the worker's stack.
    auto flight = std::make_shared<BlockInFlight>();
    // Waits until the writer has the worker's block written; false when that write failed.
    auto settle = [&flight]() -> bool {
        std::unique_lock<std::mutex> lock(flight->lock);
        flight->idle.wait(lock, [&flight] { return !flight->busy; });
        return !flight->failed.load();
    };
    // Writes the staged bytes, at most up to the range's current end (the tail may have been
    // given to another worker meanwhile); false when a write failed.
    auto flush = [&]() -> bool {
        if (!settle()) return false;  // one block at a time, so that blocks land in order
        std::size_t count = staged;
        {
            std::lock_guard<std::mutex> lock(m_rangeLock);
            if (m_nRangeLength > 0) {
                // If the length shrank to 750 with 700 accepted and 100 staged, only 50 are
                // written. The other 50 belong to whoever took the tail and leave the buffered
                // count here.
                const std::int64_t room = m_nRangeLength - accepted;
                count = room <= 0 ? 0 : static_cast<std::size_t>(std::min<std::int64_t>(room, static_cast<std::int64_t>(staged)));
            }
            accepted += static_cast<std::int64_t>(count);
            m_nBuffered -= static_cast<std::int64_t>(staged - count);  // cut off: never written
            staged = 0;
        }
        // An empty cut is no failure; the main loop then sees that the range is full and ends.
        if (count == 0) return true;
        const char* data = buffers[current].get();
        if (writer) {
            {
                std::lock_guard<std::mutex> lock(flight->lock);
                // Set before the job is posted: the job may finish before Post returns, and
                // setting the flag afterwards would leave it on for good and make settle wait
                // forever.
                flight->busy = true;
            }
            // The worker settles its block before it leaves, so `this` outlives the job.
            const bool posted = writer->Post([this, data, count, flight] {
                const bool ok = WriteData(data, count) >= 0;
                m_nBuffered -= static_cast<std::int64_t>(count);
                std::lock_guard<std::mutex> lock(flight->lock);
                if (!ok) flight->failed = true;
                flight->busy = false;
                flight->idle.notify_all();
            });
            if (posted) {
                // The writer still reads the block just handed over, so receiving moves to the
                // other buffer; the settle at the start of the next flush makes sure that one is
                // free again.
                current ^= 1;
                return true;
            }
            // The writer did not take the job, so nobody else will clear the flag. The block is
            // written right here instead.
            std::lock_guard<std::mutex> lock(flight->lock);
            flight->busy = false;
        }
        const bool ok = WriteData(data, count) >= 0;
        m_nBuffered -= static_cast<std::int64_t>(count);
        return ok;
    };

    using Clock = std::chrono::steady_clock;
    Clock::time_point window_start = Clock::now();
    Clock::time_point staged_since = window_start;  // arrival of the oldest staged byte
    std::int64_t window_bytes = 0;
    bool write_failed = false;

    for (;;) {
        // Read anew in each round, because GiveAwayTail may have shortened the range since the
        // last one.
        const std::int64_t length = RangeLength();
        const std::int64_t received = accepted + static_cast<std::int64_t>(staged);
        bool finishing = false;
        bool gathered = false;  // the staged bytes have waited long enough
        int got = 0;
        if (length > 0 && received >= length) {
            ORB_LOG_INFO("received=[%lld], willdownload=[%lld], download finished.", LL(received), LL(length));
            finishing = true;
        } else if (m_stop.IsSet()) {
            ORB_LOG_WARN("event, download finished.");
            finishing = true;
        } else {
            if (staged > 0) {
                // Small arrivals are gathered into larger writes, but the oldest staged byte waits
                // no longer than kGatherMs. If nothing more comes in the time left, what is there
                // is written.
                const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                                      staged_since + std::chrono::milliseconds(kGatherMs) - Clock::now())
                                      .count();
                gathered = left <= 0 || !m_socket.WaitReadable(static_cast<int>(left));
            }
            if (!gathered) {
                // Asks for no more than the free part of the buffer and, when the length is known,
                // the rest of the range.
                std::size_t want = kStagingBytes - staged;
                if (length > 0)
                    want = static_cast<std::size_t>(std::min<std::int64_t>(static_cast<std::int64_t>(want), length - received));
                BandwidthLimit& limit = BandwidthLimit::Instance();
                got = m_socket.Receive(buffers[current].get() + staged, static_cast<int>(limit.ReceiveSize(want)));
                // The peer's close and a failure are treated alike: the staged bytes are still
                // flushed, and RangeComplete decides whether the range is whole.
                if (got <= 0) {
                    ORB_LOG_WARN("receive size=[%d], download finished.", got);
                    finishing = true;
                    got = 0;
                } else {
                    if (staged == 0) staged_since = Clock::now();
                    staged += static_cast<std::size_t>(got);
                    m_nBuffered += got;
                    // Time held back by the limit is no slowness of the host.
                    window_start += limit.Consume(got, &m_stop);
                    gathered = Clock::now() - staged_since >= std::chrono::milliseconds(kGatherMs);
                }
            }
        }

        if (staged > 0 && (finishing || gathered || kStagingBytes - staged < kWriteRoom) && !flush()) {
            ORB_LOG_INFO("save data to file failed!");
            write_failed = true;
        }
        // Picks up a failure of a block handed to the writer earlier, which the flush that posted
        // it could not know.
        if (flight->failed.load()) write_failed = true;
        // Type 6 tells what is received and staged here; a block with the writer is reported
        // by its write, moments later.
        Notify(kWorkerNotifyRangeBuffered, static_cast<std::int64_t>(staged));
        if (write_failed || finishing) break;

        window_bytes += got;
        const auto elapsed =
            std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - window_start).count();
        if (elapsed < m_tuning.slow_window_ms) continue;
        // Bytes per second over the window: 50000 bytes in 2000 ms give 25000. Each window is
        // judged by itself, so a fast start does not hide a later slump.
        const std::int64_t speed = elapsed > 0 ? window_bytes * 1000 / elapsed : window_bytes;
        window_start = Clock::now();
        window_bytes = 0;
        if (speed < m_tuning.min_speed) {
            ORB_LOG_WARN("download band=[%ld]", static_cast<long>(speed));
            // Leaving early makes the try fail unless the range is already complete, and
            // ThreadBody may then start another one on a new connection.
            CloseConnection();
            break;
        }
    }
    // The last block must be settled before the buffers are freed, as the writer reads straight
    // from them, and before RangeComplete looks at the written count.
    if (!settle()) write_failed = true;
    m_nBuffered = 0;
    ReleaseAddress();

    bool result = !write_failed && RangeComplete();
    ORB_LOG_INFO("receive data and save to file result=[%d]", result ? 1 : 0);
    return result;
}

// Judges by written bytes only. An open-ended range that starts at 200 with an announced end of
// 1000 is complete with exactly 800 bytes; more or fewer do not match.
bool CDownloadBase::RangeComplete() const {
    const std::int64_t length = RangeLength();
    const std::int64_t done = m_nDownloaded.load();
    if (length > 0) return done >= length;
    // Open-ended: the answer's own length, when it announced one, must have arrived whole.
    if (m_nAnnouncedEnd >= 0) return m_nRangeStart.load() + done == m_nAnnouncedEnd;
    // With neither a length nor an announced end there is nothing to compare with, so having
    // written at least one byte counts as complete.
    return done > 0;
}

}  // namespace ns_LUX
