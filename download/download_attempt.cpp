// One attempt of a task, up to the moment its workers run: the remote-site step, the target
// path, the completeness test of a target already on disk, the resume file and its trailer,
// and the assignment of ranges to workers. Also the completion step's hook.
#include <chrono>

#include "app/log.h"
#include "app/sys_info.h"
#include "download/cdn_size.h"
#include "download/download_http.h"
#include "download/download_manager.h"
#include "download/range_plan.h"
#include "download/target_path.h"
#include "download/verify.h"
#include "platform/positioned_io.h"
#include "platform/random_access_file.h"
#include "platform/thread.h"

namespace ns_LUX {
namespace {

using orb::platform::RandomAccessFile;

// Up to the first three dot-separated numbers of a version text; fewer when it has fewer.
std::vector<long> LeadingNumbers(const std::string& text) {
    std::vector<long> out;
    std::size_t pos = 0;
    while (out.size() < 3 && pos <= text.size()) {
        const std::size_t dot = text.find('.', pos);
        const std::string piece = text.substr(pos, dot == std::string::npos ? std::string::npos : dot - pos);
        if (piece.empty() || piece.find_first_not_of("0123456789") != std::string::npos) break;
        // Nine digits at most reach stol, so the value fits even a 32-bit long and no out-of-range
        // exception can come from a long digit run.
        out.push_back(std::stol(piece.substr(0, 9)));
        if (dot == std::string::npos) break;
        pos = dot + 1;
    }
    return out;
}

}  // namespace

// The steps build on each other: the probe yields size and range support, the path comes from the
// probe, and only then can files on disk be judged. kTaskOk means that workers were set going;
// kAlreadyComplete and kNothingToFetch end the attempt well without any.
int CDownloadManager::PrepareAttempt() {
    m_nAttemptStart = orb::platform::TickCountMs();
    std::shared_ptr<CDownloadHttp> probe;
    {
        // The lock covers only the copy of the pointer. The probe's network calls run without it,
        // so StopAllWorkers can take the lock and reach the probe in the meantime.
        std::lock_guard<std::mutex> lock(m_workersLock);
        probe = m_pProbe;
    }
    if (!probe || !probe->SetUrl(m_strUrl) || !probe->GetRemoteSiteInfo()) {
        ORB_LOG_ERROR("get remote site info failed!");
        return kTaskRemoteSiteFailed;
    }
    // A negative size stands for unknown in the tests below. Both values must be stored before
    // ReadDownloadInfo and AssignDownloadTask run, as those read the members and not the probe.
    m_nProbedSize = probe->FileSize();
    m_bByteRanges = probe->SupportsRanges();

    BuildTargetPath();
    const std::string target = TargetPath();
    const std::string resume = GetCurrentResumeFile();

    if (StopRequested(100)) {
        ORB_LOG_WARN("cancel download.");
        return kTaskCancelled;
    }

    // The flag is copied because it is cleared a few lines below, while the resume check further
    // down still has to know that this attempt was forced. Clearing it makes the force good for
    // one attempt, so that a later one may resume.
    const bool forced = m_bForce;
    if (forced) {
        orb::platform::UnlinkFile(target);
        orb::platform::UnlinkFile(resume);
        m_bForce = false;
    } else if (IsTargetComplete()) {
        return kAlreadyComplete;
    }

    // The completeness test can take long (a digest of a large file): a stop that came
    // meanwhile ends the attempt before any file is made or any worker started.
    if (StopRequested(0)) {
        ORB_LOG_WARN("cancel download.");
        return kTaskCancelled;
    }
    const std::int64_t size = m_nProbedSize.load();
    if (probe->EmptyFile()) {
        // Nothing to fetch: an empty resume file is the whole download.
        int error = 0;
        // The length is 0 here, so no trailer is made and no worker is needed; the caller learns
        // from the return value that the file can go straight to completion.
        const int rc = CreateNullFile(resume, 0, error);
        ORB_LOG_INFO("create null file=[%s], ret=[%d][%d].", resume.c_str(), rc, error);
        if (rc != kNullFileOk) {
            ORB_LOG_ERROR("create null file failed!");
            Post(NotifyFileOpFailed, -1, 0, kFileOpCreateResume, error);
            return kTaskFileFailed;
        }
        return kNothingToFetch;
    }
    bool resumed = false;
    // A resume needs a server that supports ranges, because each worker must be able to start in
    // the middle of the file. After a forced start the old data must not be used, so the check is
    // left out.
    if (!forced && m_bByteRanges) {
        ORB_LOG_INFO("check file resume.");
        RandomAccessFile existing;
        if (existing.Open(resume, RandomAccessFile::Mode::kRead)) {
            const auto length = existing.Size();
            existing.Close();
            // The length is a cheap first gate: a file made for another size is turned down before
            // its trailer is read. ReadDownloadInfo does more than test: when it succeeds, the
            // workers exist and m_ranges holds the saved progress, which AssignDownloadTask then
            // keeps.
            if (length && size >= 0 &&
                static_cast<std::int64_t>(*length) == ResumeFileLength(size, m_nThreadCount.load()) &&
                ReadDownloadInfo()) {
                ORB_LOG_INFO("check file resume ok.");
                resumed = true;
            }
        }
    }

    if (!resumed) {
        // With a known size and range support the file gets its full length at once, trailer
        // included. Otherwise it starts empty and grows as a single worker writes.
        const std::int64_t length = size >= 0 && m_bByteRanges ? ResumeFileLength(size, m_nThreadCount.load()) : 0;
        int error = 0;
        const int rc = CreateNullFile(resume, length, error);
        ORB_LOG_INFO("create null file=[%s], ret=[%d][%d].", resume.c_str(), rc, error);
        // A full disk has its own notification and return code, so it is tested before the general
        // failure, which would otherwise swallow it.
        if (rc == kNullFileNoSpace) {
            ORB_LOG_ERROR("disk space not enough!");
            Post(NotifyFileOpFailed, -1, 0, kFileOpDiskFull, error);
            return kTaskNoDiskSpace;
        }
        if (rc != kNullFileOk) {
            ORB_LOG_ERROR("create null file failed!");
            Post(NotifyFileOpFailed, -1, 0, kFileOpCreateResume, error);
            return kTaskFileFailed;
        }
    }
    // The hidden attribute of the resume file has no counterpart here: its suffix marks it.

    if (!AssignDownloadTask()) {
        ORB_LOG_ERROR("assign download task failed!");
        return kTaskAssignFailed;
    }
    // The start time is taken again, so that the probe, a long digest and the creation of the file
    // do not count as time of the transfer.
    m_nAttemptStart = orb::platform::TickCountMs();
    return kTaskOk;
}

// The two locks are taken one after the other and never together, so this method sets no order
// between them. Without a probe the path part stays empty.
void CDownloadManager::BuildTargetPath() {
    std::string path;
    {
        std::lock_guard<std::mutex> lock(m_workersLock);
        if (m_pProbe) path = m_pProbe->Path();
    }
    // The namespace is spelled out because the member of the same name hides the free function
    // inside this class.
    const std::string target = ns_LUX::BuildTargetPath(m_strFolder, m_strName, m_strUrl, path);
    // Target and resume path change under one hold of the lock, so a reader that holds it cannot
    // get the new target together with the old resume path.
    std::lock_guard<std::mutex> lock(m_pathLock);
    m_strTarget = target;
    m_strResume = ResumePathFor(target);
}

// The strongest test that is configured decides alone: digests first, then the version, then the
// size. A failed test does not fall through to a weaker one. A target that cannot be opened is not
// complete.
bool CDownloadManager::IsTargetComplete() {
    StallHold hold(m_stall);
    const std::string target = TargetPath();
    RandomAccessFile file;
    if (!file.Open(target, RandomAccessFile::Mode::kRead)) return false;
    const auto local_size = file.Size();
    file.Close();

    // With digests, only a file whose digest is accepted is complete: neither its version nor
    // its size can stand in for that. The first digest is the one a file already in place must
    // match; a list that begins with "," names no first one, and any of its digests will do.
    if (m_bMd5Check && m_strMd5List.find_first_not_of(',') != std::string::npos) {
        const std::string digest = FileMd5(target);
        // The digest of a file that is taken as the package is the package's digest (type 11
        // before type 12, as after a download): nobody needs to hash the file again.
        const bool ok = !digest.empty() && CheckFileMd5(digest, m_strMd5List, m_strMd5List.front() != ',', [&] {
                            Post(NotifyFileMd5, -1, 0, 0, 0, digest);
                            Post(NotifyMd5Matched);
                        });
        if (ok) ORB_LOG_INFO("check file md5 ok.");
        return ok;
    }
    if (!m_strVersion.empty()) {
        // A file without a readable version gives an empty number list and so fails the test
        // below.
        const auto have = orb::GetFileVersion(target);
        const std::vector<long> mine = LeadingNumbers(have.value_or(""));
        const std::vector<long> want = LeadingNumbers(m_strVersion);
        // Both versions must have three leading numbers: a wanted "5.1" gives only two, so no file
        // on disk is accepted for it and the download goes ahead.
        bool ok = mine.size() >= 3 && want.size() >= 3;
        for (std::size_t i = 0; ok && i < 3; ++i) ok = mine[i] >= want[i];
        if (ok) ORB_LOG_INFO("check file verison ok.");
        return ok;
    }
    const bool ok = local_size && CheckCdnFileSize(m_strUrl, *local_size);
    if (ok) ORB_LOG_INFO("check file size ok.");
    return ok;
}

// Restores the progress of an earlier run from the trailer. The checks come before anything is
// changed, so a trailer that is turned down leaves thread count, workers and ranges as they were.
bool CDownloadManager::ReadDownloadInfo() {
    const std::string resume = GetCurrentResumeFile();
    int count = 0;
    std::vector<RangeRecord> records;
    if (!ReadTrailer(resume, count, records)) return false;
    // The trailer must describe this file: its records end where the data ends, and every
    // record lies inside the data without overlapping another.
    RandomAccessFile file;
    // Stays empty when the file cannot be opened or measured, and the test below then rejects the
    // trailer.
    std::optional<std::uint64_t> length;
    if (file.Open(resume, RandomAccessFile::Mode::kRead)) length = file.Size();
    const std::int64_t size = m_nProbedSize.load();
    // The length is tested again, this time with the record count from the trailer itself, since
    // the caller could only use the configured thread count.
    if (!length || static_cast<std::int64_t>(*length) != ResumeFileLength(size, count) || !RangesFitFile(records, size)) {
        ORB_LOG_WARN("read download info, ranges do not fit the file.");
        return false;
    }
    // This must come before CreateWorkers, which takes the number of workers and of range records
    // from the thread count; the loop below fills one record for each trailer entry.
    SetThreadCount(count);
    if (!CreateWorkers()) return false;
    for (int i = 0; i < count; ++i) {
        LiveRange& r = m_ranges[static_cast<std::size_t>(i)];
        r.start = records[static_cast<std::size_t>(i)].start;
        r.length = records[static_cast<std::size_t>(i)].length;
        r.downloaded = records[static_cast<std::size_t>(i)].downloaded;
    }
    // AssignDownloadTask keeps the restored ranges only when this is at least 1; left at 0, the
    // progress would be cleared and planned anew.
    m_nAssigned = count;
    return true;
}

// The size follows m_nRangeCount, so the result is empty once DestroyWorkers has run.
std::vector<RangeRecord> CDownloadManager::SnapshotRanges() const {
    const int count = m_nRangeCount.load();
    std::vector<RangeRecord> out(static_cast<std::size_t>(count));
    for (int i = 0; i < count; ++i) {
        const LiveRange& r = m_ranges[static_cast<std::size_t>(i)];
        out[static_cast<std::size_t>(i)] = RangeRecord{r.start.load(), r.length.load(), r.downloaded.load()};
    }
    return out;
}

bool CDownloadManager::WriteDownloadInfo() {
    {
        std::lock_guard<std::mutex> lock(m_workersLock);
        if (!m_pProbe) return false;
    }
    // There is nothing worth saving without range support, records or an assignment. After a fresh
    // plan m_nAssigned is 0 until AssignDownloadTask has started the workers, so no trailer is
    // written here before that.
    if (!m_bByteRanges || m_nRangeCount.load() == 0 || m_nAssigned == 0) return false;
    std::lock_guard<std::mutex> lock(m_trailerLock);
    return WriteTrailer(GetCurrentResumeFile(), SnapshotRanges(), m_nAssigned, m_tuning.sync_checkpoint);
}

// Writes the trailer through the manager's open descriptor, at the offset where the data ends: for
// a size of 1000 the data fills bytes 0 to 999 and the trailer begins at 1000. Without a known
// size there is no such place, so nothing is saved.
void CDownloadManager::SaveTrailerAfterWrite() {
    const int count = m_nRangeCount.load();
    const std::int64_t size = m_nProbedSize.load();
    const int fd = m_resumeFile.fd();
    if (!m_bByteRanges || count == 0 || size <= 0 || fd < 0) return;
    const std::string trailer = EncodeTrailer(SnapshotRanges(), count);
    // A failed save costs only the resume, as the periodic one does.
    orb::platform::WriteAllAt(fd, trailer.data(), trailer.size(), size);
}

// Replaces the whole set of workers. The new ones are built aside and put in place together under
// the lock; when one cannot be made, the manager is left with no workers, as the old ones are gone
// by then.
bool CDownloadManager::CreateWorkers() {
    DestroyWorkers();
    const int count = m_nThreadCount.load();
    const std::string resume = GetCurrentResumeFile();
    if (resume.empty()) return false;
    // Workers start from the address the probe was redirected to, if there was one, and so need
    // not follow the redirect again.
    std::string url = m_strUrl;
    {
        std::lock_guard<std::mutex> lock(m_workersLock);
        if (m_pProbe && !m_pProbe->RedirectedUrl().empty()) url = m_pProbe->RedirectedUrl();
    }
    std::vector<std::shared_ptr<CDownloadHttp>> workers;
    for (int i = 0; i < count; ++i) {
        auto w = CDownloadHttp::Create(i, m_nTaskId, this, url);
        if (!w || !w->SetResumeFile(resume)) return false;
        workers.push_back(std::move(w));
    }
    auto ranges = std::make_unique<LiveRange[]>(static_cast<std::size_t>(count));
    std::lock_guard<std::mutex> lock(m_workersLock);
    m_workers = std::move(workers);
    m_waiting.assign(static_cast<std::size_t>(count), false);
    m_ranges = std::move(ranges);
    // The count is set after the array is in place, and DestroyWorkers clears it before freeing
    // the array. Keep both orders, because SnapshotRanges and others read the count without the
    // lock.
    m_nRangeCount = count;
    return true;
}

void CDownloadManager::StopWorker(CDownloadHttp& worker) {
    // Stops run one at a time, so two callers cannot both be ending the same worker's thread.
    std::lock_guard<std::mutex> lock(m_stopWorkerLock);
    worker.StopWorker();
}

void CDownloadManager::StopAllWorkers(bool probe_too) {
    std::vector<std::shared_ptr<CDownloadHttp>> workers;
    std::shared_ptr<CDownloadHttp> probe;
    {
        // Stopping can wait for a thread to end, so it works on a copy and leaves the lock free.
        // The shared pointers in the copy keep the workers alive even if DestroyWorkers empties
        // the list meanwhile.
        std::lock_guard<std::mutex> lock(m_workersLock);
        workers = m_workers;
        if (probe_too) probe = m_pProbe;
    }
    for (auto& w : workers)
        if (w) StopWorker(*w);
    if (probe) StopWorker(*probe);
}

void CDownloadManager::DestroyWorkers() {
    std::vector<std::shared_ptr<CDownloadHttp>> workers;
    {
        std::lock_guard<std::mutex> lock(m_workersLock);
        // After the swap nobody else can find the old workers through the list, and they can be
        // stopped without holding the lock.
        workers.swap(m_workers);
        m_waiting.clear();
    }
    for (auto& w : workers)
        if (w) StopWorker(*w);
    // Stopped workers never report again, so the records can go.
    std::lock_guard<std::mutex> lock(m_workersLock);
    m_nRangeCount = 0;
    m_ranges.reset();
    m_resumeFile.Close();
}

// Starts the workers on restored ranges when there are some, else on a fresh plan. It relies on
// the resume file being there already with its final length, as PrepareAttempt leaves it.
bool CDownloadManager::AssignDownloadTask() {
    const std::int64_t size = m_nProbedSize.load();
    if (!m_bByteRanges) DestroyWorkers();
    // Splitting needs both a known size and range support; lacking either, one worker fetches
    // everything in sequence.
    if (size <= 0 || !m_bByteRanges) {
        ORB_LOG_WARN("assign download task, file size=[%lld], support resume=[%d]", static_cast<long long>(size),
                     m_bByteRanges ? 1 : 0);
        if (m_nThreadCount.load() != 1) {
            DestroyWorkers();
            SetThreadCount(1);
        }
    }

    bool kept = false;
    const int count = m_nRangeCount.load();
    if (count > 0 && m_nAssigned >= 1 && m_nAssigned <= kMaxRangeCount) {
        // One record with a positive length is enough to show that ReadDownloadInfo filled the
        // ranges; freshly cleared ones all have length 0.
        for (int i = 0; i < count && !kept; ++i) kept = m_ranges[static_cast<std::size_t>(i)].length.load() > 0;
    }
    if (!kept) {
        for (int i = 0; i < count; ++i) {
            LiveRange& r = m_ranges[static_cast<std::size_t>(i)];
            r.start = 0;
            r.length = 0;
            r.downloaded = 0;
        }
        m_nAssigned = 0;
    }

    bool have_workers;
    {
        std::lock_guard<std::mutex> lock(m_workersLock);
        have_workers = !m_workers.empty() && m_nRangeCount.load() > 0;
    }
    if (!kept || !have_workers) {
        if (!CreateWorkers()) {
            std::lock_guard<std::mutex> lock(m_workersLock);
            ORB_LOG_ERROR("assign download task, %p, %p", static_cast<void*>(m_workers.data()),
                          static_cast<void*>(m_ranges.get()));
            return false;
        }
    }
    const int n = m_nThreadCount.load();
    if (!kept) {
        const std::vector<RangeRecord> plan = ComputeRanges(size, n);
        for (int i = 0; i < n && i < static_cast<int>(plan.size()); ++i) {
            LiveRange& r = m_ranges[static_cast<std::size_t>(i)];
            r.start = plan[static_cast<std::size_t>(i)].start;
            r.length = plan[static_cast<std::size_t>(i)].length;
            r.downloaded = 0;
        }
    }

    // One descriptor of the resume file, opened without following links; every worker gets
    // its own duplicate of it.
    const std::string resume = GetCurrentResumeFile();
    if (!m_resumeFile.Open(resume, RandomAccessFile::Mode::kReadWrite)) {
        ORB_LOG_ERROR("assign download task, call download failed! index=[%d]", 0);
        return false;
    }
    std::vector<std::shared_ptr<CDownloadHttp>> workers;
    {
        std::lock_guard<std::mutex> lock(m_workersLock);
        workers = m_workers;
    }
    for (int i = 0; i < n; ++i) {
        CDownloadHttp& w = *workers[static_cast<std::size_t>(i)];
        const LiveRange& r = m_ranges[static_cast<std::size_t>(i)];
        w.SetWholeFile(n == 1);
        // An unknown size is handed on as -1, never as 0, so that it is not mistaken for an empty
        // file.
        w.SetExpectedFileSize(size > 0 ? size : -1);
        // The descriptor must be set before Download, which may start the thread at once. A
        // resumed range passes its saved count, so the worker goes on behind the bytes already on
        // disk.
        if (!w.SetResumeFile(resume, m_resumeFile.fd()) || !w.Download(r.start.load(), r.length.load(), r.downloaded.load())) {
            ORB_LOG_ERROR("assign download task, call download failed! index=[%d]", i);
            return false;
        }
        m_waiting[static_cast<std::size_t>(i)] = true;
    }
    // Set only after every worker has accepted its range; from here on WriteDownloadInfo can save
    // the progress.
    m_nAssigned = n;
    m_nLastCheckpoint = orb::platform::TickCountMs();
    return true;
}

// Gathers the task's state for the free function of the same name, which does the work. It reaches
// the manager only through the two callbacks: one saves the trailer, the other puts its arguments
// into the order Post expects.
int CDownloadManager::HandleDownloadFinished(int result) {
    StallHold hold(m_stall);
    FinishContext ctx;
    ctx.resume_path = GetCurrentResumeFile();
    ctx.target_path = TargetPath();
    ctx.file_size = m_nProbedSize.load();
    ctx.md5_check = m_bMd5Check;
    ctx.md5_list = m_strMd5List;
    ctx.write_download_info = [this] { return WriteDownloadInfo(); };
    ctx.notify = [this](int type, int detail, int code, const std::string& text) { Post(type, -1, 0, detail, code, text); };
    return ns_LUX::HandleDownloadFinished(result, ctx);
}

}  // namespace ns_LUX
