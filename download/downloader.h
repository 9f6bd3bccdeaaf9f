// The face of the download engine: the task manager interface the orchestrator drives, the
// callback interface through which every step of a task comes back, the notification record and
// the task result codes.
#pragma once
#include <cstdint>
#include <string>

namespace ns_LUX {

// Task result codes: the value of NotifyFinished and the code of NotifyRetryResult.
enum TaskResult : int {
    kTaskOk = 0,               // success; also when the target file was already complete
    kTaskIncomplete = 3,       // every worker ended but fewer bytes than the size arrived
    kTaskRemoteSiteFailed = 5, // the remote-site step failed, or the probe worker was not made
    kTaskAssignFailed = 6,     // assigning the ranges or starting a worker failed
    kTaskFileFailed = 9,       // creating the resume file, cutting or renaming the finished file
    kTaskNoDiskSpace = 10,     // no room for the resume file
    kTaskMd5Mismatch = 11,     // the finished file matched no expected digest
    kTaskTooManyBytes = 12,    // more bytes than the size were downloaded
    kTaskCancelled = 13,       // cancelled through the stop event
    kTaskWorkerFailed = 14,    // every worker ended, at least one without success
    kTaskUnknownThread = 15,   // an ended thread matched no worker
    kTaskNoStopEvent = 16,     // the stop event was missing at start
    kTaskEmptyFolder = 17,     // the save folder was empty
    kTaskBadTaskId = 18,       // the task id was not positive
    kTaskEmptyUrl = 19,        // the url was empty
    kTaskBadUrl = 20,          // the url did not split
    kTaskThreadFailed = 21,    // the task thread could not be started
    kTaskProxyAuth = 22,       // the proxy refused the credentials (407); not tried again
    kTaskStalled = 23,         // no byte of the package arrived for the stall deadline
    kTaskSourceFile = 24,      // the offline folder's file is missing or does not verify
};

enum NotifyType : int {
    NotifyFileName = 0,
    NotifyFileSize = 1,
    NotifyFinished = 2,
    NotifyProgress = 3,
    NotifyRangeLength = 4,
    NotifyRangeWritten = 5,
    NotifyRangeBuffered = 6,
    NotifyStarted = 7,
    NotifyServerIp = 8,
    NotifyRetry = 9,
    NotifyRetryResult = 10,
    NotifyFileMd5 = 11,
    NotifyMd5Matched = 12,
    NotifyFileOpFailed = 13,
    NotifyPkgInfoFailed = 14,
    NotifyDnsCacheCleared = 15,
    NotifyDnsQueried = 16,
    NotifyPrepare = 17,
};

// NotifyFileOpFailed: detail is the kind (1 creating the resume file, 2 renaming, 3 no disk
// space, 4 cutting the finished file; FileOpKind of download/verify.h), code the system error.
// NotifyPkgInfoFailed: value 1 the host was not resolved, 2 the remote site did not answer.

// Payload of NotifyProgress.
struct ProgressInfo {
    int taskId = 0;
    std::int64_t total = 0;       // bytes
    std::int64_t downloaded = 0;  // bytes
    int speed = 0;                // bytes per second
};

// One notification. The record carries its own payload: for the text types (file name, server
// address, digest, DNS answer) value points to text.c_str(), for NotifyProgress to progress,
// so a record stays usable for as long as it lives. Sizes and byte counts (file size, range
// length, range written and buffered counts) are held in full in value, never cut to 32 bits.
struct TaskNotify {
    int threadIndex = -1;  // index of the range worker that posted, or -1
    int taskId = 0;
    int type = 0;          // NotifyType
    std::intptr_t value = 0;
    int detail = 0;        // second value (NotifyRetryResult: attempt, NotifyFileOpFailed: kind)
    int code = 0;          // third value (result code, or system error code)
    std::string text;
    ProgressInfo progress;
};

// What QueryTaskInfo reports.
struct TaskInfo {
    int taskId = 0;
    int reserved = 0;              // never written
    std::int64_t total = 0;
    std::int64_t downloaded = 0;
    int speed = 0;
    std::string url;               // at most 511 UTF-16 units
    std::string saveFolder;        // at most 511 UTF-16 units
    std::string fileName;
};

// Receives every notification of every task, on the thread that posts it.
class IObserver {
public:
    virtual void Notify(TaskNotify* record, int wparam) = 0;

protected:
    ~IObserver() = default;
};

// Implemented by the orchestrator. Calls arrive on the engine's threads (the command thread, a
// task thread or a range worker), possibly several at once for one task; an implementation must
// be safe for that and must not wait for the manager's commands.
class IDownloaderManagerCallBack {
public:
    virtual void OnFileName(int taskId, const std::string& fileName) = 0;          // valid during the call
    virtual void OnFileSize(int taskId, std::int64_t size) = 0;
    virtual void OnProgress(int taskId, std::int64_t downloaded, std::int64_t total, int speed) = 0;
    virtual void OnFinished(int taskId) = 0;
    virtual void OnFailed(int taskId, int result) = 0;
    // kind 0 range length, 1 bytes written, 2 bytes received but not yet written.
    virtual void OnRangeInfo(int taskId, int threadIndex, int kind, std::int64_t value) = 0;
    virtual void OnStarted(int taskId) = 0;
    virtual void OnServerIp(int taskId, std::string address) = 0;
    virtual void OnRetry(int taskId, int attempt) = 0;
    virtual void OnRetryResult(int taskId, int attempt, int result) = 0;
    virtual void OnFileMd5(int taskId, std::string digest) = 0;
    virtual void OnMd5Matched(int taskId) = 0;
    virtual void OnFileOpFailed(int taskId, int kind, int error) = 0;
    virtual void OnPkgInfoFailed(int taskId, int reason) = 0;
    virtual void OnDnsCacheCleared(int taskId, int error) = 0;
    virtual void OnDnsQueried(int taskId, std::string host, std::string addresses) = 0;
    virtual void OnPrepare(int taskId) = 0;

protected:
    ~IDownloaderManagerCallBack() = default;
};

// Window delivery: the record is handed to the poster together with its ownership; the window
// that receives the message frees it with FreeTaskNotify after handling it. A poster that
// answers false keeps nothing, and the record is freed at once.
using NotifyWindowPoster = bool (*)(std::uint32_t window, unsigned message, int wparam, TaskNotify* record);
void SetNotifyWindowPoster(NotifyWindowPoster poster);
void FreeTaskNotify(TaskNotify* record);

// The task manager. Every operation may be called from any thread; all but QueryTaskInfo,
// GetCurrentResumeFile, GetTaskCount and the existence checks only queue a command for the
// command thread and return at once. Text arguments are UTF-8 and may be null.
class IDownloaderManager {
public:
    virtual ~IDownloaderManager() = default;
    virtual bool PauseTask(int taskId) = 0;
    virtual bool ResumeTask(int taskId) = 0;
    // The task id, or -1 when the command could not be queued.
    virtual int AddTask(const char* url, const char* saveFolder, const char* fileName, int taskId,
                        const char* version, const char* md5List, bool force) = 0;
    virtual bool RemoveTask(int taskId) = 0;
    virtual bool QueryTaskInfo(int taskId, TaskInfo* info) = 0;
    // Id -1: any task.
    virtual bool RemoveTaskIfExists(int taskId) = 0;
    virtual void SetNotifyWindow(std::uint32_t window, unsigned message) = 0;
    virtual void SetCallBack(IDownloaderManagerCallBack* callback) = 0;
    virtual std::string GetCurrentResumeFile() = 0;
};

// Creates the engine's task manager (its command thread runs from here on).
IDownloaderManager* CreateDownloaderManager();

}  // namespace ns_LUX
