/*
 * Carries out download requests one at a time on a command thread and passes the results back to
 * the caller. A request is packed into a TaskCommand, queued, and later run by CTaskOperator::Loop
 * on the list in CTaskManager, so success from such a call means queued, not done. Queries skip
 * the queue and read the list under its lock on the caller's thread. Notifications go the other
 * way: Notify takes over a record and posts it to a window or turns it into a callback call. The
 * operator has to end before the task list it points to.
 */
#include "download/task_manager.h"

#include <algorithm>
#include <cctype>
#include <chrono>

#include "app/log.h"
#include "app/sys_folders.h"
#include "download/download_manager.h"
#include "platform/text.h"

namespace ns_LUX {
namespace {

constexpr std::size_t kCommandThreadStack = 5242880;
constexpr std::size_t kMaxUrlUnits = 2048;      // node fields, terminator included
constexpr std::size_t kMaxFolderUnits = 2048;
constexpr std::size_t kMaxNameUnits = 1024;
constexpr std::size_t kMaxTempFolderUnits = 1040;
constexpr std::size_t kInfoTextUnits = 511;     // 512 units with the terminator

// A static inside a function is set up on first use, so the poster can be set or read during
// static initialization too. It is shared by all managers in the process.
std::atomic<NotifyWindowPoster>& WindowPoster() {
    static std::atomic<NotifyWindowPoster> poster{nullptr};
    return poster;
}

std::string Upper(std::string text) {
    // toupper is undefined for negative values, hence the cast for bytes above 127.
    for (char& c : text) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return text;
}

}  // namespace

void SetNotifyWindowPoster(NotifyWindowPoster poster) { WindowPoster() = poster; }

void FreeTaskNotify(TaskNotify* record) { delete record; }

// Ownership of the new object passes to the caller.
IDownloaderManager* CreateDownloaderManager() { return new DownloaderManager(); }

// ---- CTaskManager ----

CTaskManager::CTaskManager(IObserver* observer) : m_pObserver(observer) {}

CTaskManager::~CTaskManager() { RemoveAll(); }

// The caller holds m_lock for as long as it uses the iterator; m_nodes.end() means no such task.
std::list<TaskNode>::iterator CTaskManager::Find(int taskId) {
    return std::find_if(m_nodes.begin(), m_nodes.end(), [taskId](const TaskNode& n) { return n.taskId == taskId; });
}

void CTaskManager::StopAndRelease(std::shared_ptr<CDownloadManager> manager) {
    // Remove passes null when the id was not in the list.
    if (!manager) return;
    manager->StopDownload();
    manager.reset();  // a task thread still running keeps its own reference
}

void CTaskManager::Add(const TaskCommand& command) {
    // An id already in the list is replaced: its old task is stopped and dropped first. This comes
    // before the lock is taken, because m_lock is recursive and an outer hold would stay in force
    // during the stop and block the readers.
    Remove(command.addTaskId);

    std::lock_guard<std::recursive_mutex> lock(m_lock);
    std::shared_ptr<CDownloadManager> manager = CDownloadManager::Create();
    if (!manager) {
        ORB_LOG_ERROR("download mgr is null");
        return;
    }
    manager->SetObserver(m_pObserver);
    manager->SetMd5Check(true);
    manager->SetMd5List(Upper(command.md5List));

    // The node is listed before the checks below, so a task they turn down can still be found by
    // its id and removed.
    m_nodes.push_back(TaskNode{});
    TaskNode& node = m_nodes.back();
    node.manager = manager;
    m_current = manager;
    node.taskId = command.addTaskId;
    manager->SetTaskId(command.addTaskId);
    manager->SetVersion(command.version);

    node.url = command.url;
    node.fileName = command.fileName;
    if (command.folderGiven) {
        node.saveFolder = command.saveFolder;
    } else {
        node.saveFolder = orb::GetTempFolder();
        if (node.saveFolder.empty() || orb::platform::Utf16Length(node.saveFolder) > kMaxTempFolderUnits) return;
    }
    // The limits include the terminator: a url of 2047 UTF-16 units passes, one of 2048 is
    // refused.
    if (orb::platform::Utf16Length(node.url) >= kMaxUrlUnits ||
        orb::platform::Utf16Length(node.saveFolder) >= kMaxFolderUnits ||
        orb::platform::Utf16Length(node.fileName) >= kMaxNameUnits) {
        ORB_LOG_ERROR("task text too long, taskid=[%d].", node.taskId);
        return;
    }
    manager->StartTask(node.url, node.saveFolder, node.fileName, node.taskId, command.force != 0);
}

void CTaskManager::Remove(int taskId) {
    // While the flag is down QueryTaskInfo returns false at once, so a caller gets no figures from
    // a task that is being stopped.
    m_bQueryable = false;
    std::shared_ptr<CDownloadManager> manager;
    {
        // The lock covers the list change alone. The local pointer keeps the manager alive after
        // its node is erased, so the stop can follow with the lock released.
        std::lock_guard<std::recursive_mutex> lock(m_lock);
        auto it = Find(taskId);
        if (it != m_nodes.end()) {
            manager = it->manager;
            auto next = m_nodes.erase(it);
            // The current task becomes the one after the removed node, else the last in the list,
            // whichever was current before. Removing 2 from 1, 2, 3 makes 3 current; removing 3
            // after that makes 1 current.
            if (next != m_nodes.end())
                m_current = next->manager;
            else if (!m_nodes.empty())
                m_current = m_nodes.back().manager;
            else
                m_current.reset();
        }
    }
    StopAndRelease(std::move(manager));
    m_bQueryable = true;
}

// The node stays in the list with its url, folder and name, which Resume needs to start the task
// again.
void CTaskManager::Pause(int taskId) {
    m_bQueryable = false;
    std::shared_ptr<CDownloadManager> manager;
    {
        std::lock_guard<std::recursive_mutex> lock(m_lock);
        auto it = Find(taskId);
        if (it != m_nodes.end()) manager = it->manager;
    }
    if (manager) {
        // Notifications go off before the stop, so the manager is already muted while it stops.
        manager->SetNotifyOn(false);
        manager->StopDownload();
    }
    m_bQueryable = true;
}

void CTaskManager::Resume(int taskId) {
    m_bQueryable = false;
    {
        std::lock_guard<std::recursive_mutex> lock(m_lock);
        auto it = Find(taskId);
        if (it != m_nodes.end()) {
            // A manager whose thread outlived its stop stays with that thread; a fresh one
            // with the same settings takes its place.
            if (it->manager->Abandoned()) {
                // Compared before the manager is replaced; afterwards the test would fail and
                // m_current would stay on the abandoned one.
                const bool current = m_current == it->manager;
                it->manager = it->manager->CloneSettings();
                if (current) m_current = it->manager;
            }
            it->manager->SetNotifyOn(true);
            // Without a stop event the task stays listed but is not started. The last argument is
            // the force flag, so a resume does not force.
            if (it->manager->CreateStopEvent())
                it->manager->StartTask(it->url, it->saveFolder, it->fileName, it->taskId, false);
        }
    }
    m_bQueryable = true;
}

void CTaskManager::RemoveAll() {
    std::list<TaskNode> nodes;
    {
        std::lock_guard<std::recursive_mutex> lock(m_lock);
        // Returning before the flag is cleared leaves queries open when there is nothing to
        // remove.
        if (m_nodes.empty()) return;
        m_bQueryable = false;
        // The swap empties the shared list in one step under the lock. The managers are then
        // stopped from the local list with the lock released, while readers already see no tasks.
        nodes.swap(m_nodes);
        m_current.reset();
    }
    for (TaskNode& node : nodes) StopAndRelease(std::move(node.manager));
    m_bQueryable = true;
}

bool CTaskManager::QueryTaskInfo(int taskId, TaskInfo* info) {
    // On each false return, here and for an unknown id, info is left untouched.
    if (!info || !m_bQueryable.load()) return false;
    std::lock_guard<std::recursive_mutex> lock(m_lock);
    auto it = Find(taskId);
    if (it == m_nodes.end()) return false;
    // The reference holds while m_lock is held, since nodes are erased and their managers replaced
    // under that lock.
    const CDownloadManager& m = *it->manager;
    const std::uint64_t elapsed = orb::platform::TickCountMs() - m.AttemptStartTick();
    std::int64_t total = m.ProbedSize();
    std::int64_t downloaded = m.DownloadedTotal();
    const std::int64_t written = m.WrittenBytes();
    // Without a known size both figures are reported as -1, and speed, url, folder and name in
    // info keep what the caller had in them.
    if (total <= 0 || downloaded < 0) {
        total = -1;
        downloaded = -1;
    } else {
        // The elapsed time is cut to whole seconds: 5000000 bytes in 2500 ms are divided by 2 and
        // give 2500000 per second. Below 1000 ms the speed is 0, which also keeps the divisor from
        // being 0.
        info->speed = elapsed > 999 ? static_cast<int>(written / static_cast<std::int64_t>(elapsed / 1000)) : 0;
        info->url = orb::platform::Utf16Truncate(it->url, kInfoTextUnits);
        info->saveFolder = orb::platform::Utf16Truncate(it->saveFolder, kInfoTextUnits);
        info->fileName = it->fileName;
    }
    info->total = total;
    info->downloaded = downloaded;
    info->taskId = taskId;
    return true;
}

bool CTaskManager::Exists(int taskId) {
    std::lock_guard<std::recursive_mutex> lock(m_lock);
    if (taskId == -1) return !m_nodes.empty();
    return Find(taskId) != m_nodes.end();
}

int CTaskManager::Count() {
    std::lock_guard<std::recursive_mutex> lock(m_lock);
    return static_cast<int>(m_nodes.size());
}

std::string CTaskManager::CurrentResumeFile() {
    std::lock_guard<std::recursive_mutex> lock(m_lock);
    // Current is the task added last, or the one a removal moved on to; with an empty list the
    // result is an empty string.
    return m_current ? m_current->GetCurrentResumeFile() : std::string();
}

// ---- CTaskOperator ----

CTaskOperator::CTaskOperator(CTaskManager* tasks) : m_pTasks(tasks) {}

CTaskOperator::~CTaskOperator() {
    // Setting the event also ends a wait the loop is in. The join must come before the members go,
    // because the loop uses the queue, the lock and the events.
    m_quit.Set();
    m_thread.Join();
}

bool CTaskOperator::Start() {
    return m_thread.Start([this] { Loop(); }, kCommandThreadStack);
}

void CTaskOperator::Push(TaskCommand command) {
    {
        std::lock_guard<std::mutex> lock(m_queueLock);
        m_queue.push_back(std::move(command));
    }
    // Signalled after the queue lock is released, so the woken thread does not run straight into
    // it.
    m_wake.Set();
}

std::size_t CTaskOperator::Pending() {
    std::lock_guard<std::mutex> lock(m_queueLock);
    // The command being carried out counts too, so 0 means that the queue is empty and no command
    // is running. Downloads that a finished command started may still go on.
    return m_queue.size() + static_cast<std::size_t>(m_nInProgress.load());
}

void CTaskOperator::Loop() {
    while (!m_quit.IsSet()) {
        TaskCommand command;
        bool have = false;
        {
            std::lock_guard<std::mutex> lock(m_queueLock);
            if (!m_queue.empty()) {
                command = std::move(m_queue.front());
                m_queue.pop_front();
                have = true;
                // Set under the same lock as the pop; otherwise Pending could look in between and
                // miss a command that is neither queued nor marked as running.
                m_nInProgress = 1;
            }
        }
        if (!have) {
            // Idle: look again after 300 ms, or as soon as a command is queued.
            orb::platform::WaitAny({&m_quit, &m_wake}, std::chrono::milliseconds(300));
            continue;
        }
        ORB_LOG_INFO("handle type=[%d], pid=[%d], taskid=[%d]", command.kind, command.addTaskId, command.taskId);
        if (!m_pTasks) {
            m_nInProgress = 0;
            m_quit.Wait(std::chrono::milliseconds(1000));
            continue;
        }
        // The call runs to its end before the next command is taken, so commands take effect in
        // the order they were queued. A kind not listed here does nothing.
        switch (command.kind) {
            case kCommandAdd: m_pTasks->Add(command); break;
            case kCommandRemove: m_pTasks->Remove(command.taskId); break;
            case kCommandPause: m_pTasks->Pause(command.taskId); break;
            case kCommandResume: m_pTasks->Resume(command.taskId); break;
            case kCommandRemoveAll: m_pTasks->RemoveAll(); break;
            default: break;
        }
        m_nInProgress = 0;
        // Spaces the commands out: five queued together need at least 400 ms until the last one
        // starts. Waiting on m_quit instead of sleeping lets the destructor cut the pause short.
        m_quit.Wait(std::chrono::milliseconds(100));
    }
}

// ---- DownloaderManager ----

DownloaderManager::DownloaderManager() {
    m_pTasks = std::make_unique<CTaskManager>(this);
    // The operator keeps a plain pointer to the task list, so the list is created first and, in
    // the destructor, released last.
    m_pOperator = std::make_unique<CTaskOperator>(m_pTasks.get());
    if (!m_pOperator->Start()) {
        ORB_LOG_ERROR("create download main thread failed!");
        m_pOperator.reset();  // without its thread no command would ever run
    }
}

DownloaderManager::~DownloaderManager() {
    // The command thread ends after the command under way; commands still queued are dropped.
    m_pOperator.reset();
    // With the command thread ended, no queued command can add a task behind this call.
    if (m_pTasks) m_pTasks->RemoveAll();
    m_pTasks.reset();
}

bool DownloaderManager::Queue(TaskCommand command) {
    // False means there is no command thread. An id is not checked here: a command for an unknown
    // task is accepted and later finds nothing to do.
    if (!m_pOperator) return false;
    m_pOperator->Push(std::move(command));
    return true;
}

bool DownloaderManager::PauseTask(int taskId) {
    TaskCommand c;
    c.kind = kCommandPause;
    c.taskId = taskId;
    return Queue(std::move(c));
}

bool DownloaderManager::ResumeTask(int taskId) {
    TaskCommand c;
    c.kind = kCommandResume;
    c.taskId = taskId;
    return Queue(std::move(c));
}

int DownloaderManager::AddTask(const char* url, const char* saveFolder, const char* fileName, int taskId,
                               const char* version, const char* md5List, bool force) {
    if (!m_pOperator || (!url && taskId < 1)) {
        ORB_LOG_ERROR("add task failed, operator=[%d], url=[%d], pid=[%d].", m_pOperator ? 1 : 0, url ? 1 : 0, taskId);
        return -1;
    }
    TaskCommand c;
    c.kind = kCommandAdd;
    c.addTaskId = taskId;
    c.taskId = taskId;
    c.force = force ? 1 : 0;
    c.url = url ? url : "";
    // Null and "" are kept apart, because in Add only a null folder selects the temporary folder.
    c.folderGiven = saveFolder != nullptr;
    c.saveFolder = saveFolder ? saveFolder : "";
    c.fileName = fileName ? fileName : "";
    c.version = version ? version : "";
    c.md5List = md5List ? md5List : "";
    if (!Queue(std::move(c))) return -1;
    // The id comes back as given once the command is queued. The texts were copied into the
    // command, so the caller's pointers need to last only for this call.
    return taskId;
}

bool DownloaderManager::RemoveTask(int taskId) {
    TaskCommand c;
    c.kind = kCommandRemove;
    c.taskId = taskId;
    return Queue(std::move(c));
}

bool DownloaderManager::QueryTaskInfo(int taskId, TaskInfo* info) {
    // Reads the list as it is now; a task whose add command is still queued is not found yet.
    return m_pTasks && m_pTasks->QueryTaskInfo(taskId, info);
}

bool DownloaderManager::RemoveTaskIfExists(int taskId) {
    if (!m_pTasks || !m_pTasks->Exists(taskId)) return false;
    if (taskId == -1) {
        // "Any task": a remove command for id -1 would match none of them.
        TaskCommand c;
        c.kind = kCommandRemoveAll;
        c.taskId = -1;
        return Queue(std::move(c));
    }
    return RemoveTask(taskId);
}

void DownloaderManager::SetNotifyWindow(std::uint32_t window, unsigned message) {
    std::lock_guard<std::mutex> lock(m_deliveryLock);
    m_nWindow = window;
    m_nMessage = message;
    // The window and the callback exclude each other: setting one clears the other under the same
    // lock, so Notify does not see a mix of both.
    m_pCallBack = nullptr;
}

void DownloaderManager::SetCallBack(IDownloaderManagerCallBack* callback) {
    std::lock_guard<std::mutex> lock(m_deliveryLock);
    m_pCallBack = callback;
    m_nWindow = 0;
    m_nMessage = 0;
}

std::string DownloaderManager::GetCurrentResumeFile() { return m_pTasks ? m_pTasks->CurrentResumeFile() : std::string(); }

int DownloaderManager::GetTaskCount() { return m_pTasks ? m_pTasks->Count() : 0; }

bool DownloaderManager::RemoveAllTasks() {
    if (GetTaskCount() <= 0) return false;
    TaskCommand c;
    c.kind = kCommandRemoveAll;
    return Queue(std::move(c));
}

std::size_t DownloaderManager::PendingCommands() { return m_pOperator ? m_pOperator->Pending() : 0; }

// Takes ownership of the record: either a window accepts it, or it is freed at the end, also when
// no target is set or the type is unknown.
void DownloaderManager::Notify(TaskNotify* record, int wparam) {
    if (!record) return;
    IDownloaderManagerCallBack* cb;
    std::uint32_t window;
    unsigned message;
    {
        // The targets are copied and the lock released before the delivery, so a callback may
        // itself call SetCallBack or SetNotifyWindow without a deadlock. A delivery already under
        // way still uses the old target, which has to live until then.
        std::lock_guard<std::mutex> lock(m_deliveryLock);
        cb = m_pCallBack;
        window = m_nWindow;
        message = m_nMessage;
    }
    if (window != 0 && message != 0) {
        // The receiving window owns the record from here on and frees it with FreeTaskNotify.
        const NotifyWindowPoster poster = WindowPoster().load();
        // If no poster is set or the post returns false, the record was not handed over and goes
        // on to the free below.
        if (poster && poster(window, message, wparam, record)) return;
    } else if (cb) {
        const int id = record->taskId;
        const auto value = static_cast<std::int64_t>(record->value);
        switch (record->type) {
            case NotifyFileName: cb->OnFileName(id, record->text); break;
            case NotifyFileSize: cb->OnFileSize(id, value); break;
            case NotifyFinished:
                // One record type covers both endings: 0 is success, any other value is passed on
                // as the failure code.
                if (value == 0)
                    cb->OnFinished(id);
                else
                    cb->OnFailed(id, static_cast<int>(value));
                break;
            case NotifyProgress:
                cb->OnProgress(id, record->progress.downloaded, record->progress.total, record->progress.speed);
                break;
            // The three range reports share one callback and differ in its third argument: 0 for
            // the length, 1 for written, 2 for buffered.
            case NotifyRangeLength: cb->OnRangeInfo(id, record->threadIndex, 0, value); break;
            case NotifyRangeWritten: cb->OnRangeInfo(id, record->threadIndex, 1, value); break;
            case NotifyRangeBuffered: cb->OnRangeInfo(id, record->threadIndex, 2, value); break;
            case NotifyStarted: cb->OnStarted(id); break;
            case NotifyServerIp: cb->OnServerIp(id, record->text); break;
            case NotifyRetry: cb->OnRetry(id, static_cast<int>(value)); break;
            case NotifyRetryResult: cb->OnRetryResult(id, record->detail, record->code); break;
            case NotifyFileMd5: cb->OnFileMd5(id, record->text); break;
            case NotifyMd5Matched: cb->OnMd5Matched(id); break;
            case NotifyFileOpFailed: cb->OnFileOpFailed(id, record->detail, record->code); break;
            case NotifyPkgInfoFailed: cb->OnPkgInfoFailed(id, static_cast<int>(value)); break;
            case NotifyDnsCacheCleared: cb->OnDnsCacheCleared(id, static_cast<int>(value)); break;
            case NotifyDnsQueried: {
                // The text is split at its first colon: "h:1:2" gives "h" and "1:2". Without a
                // colon, substr takes the whole text as the first part and the second is empty.
                const std::size_t colon = record->text.find(':');
                cb->OnDnsQueried(id, record->text.substr(0, colon),
                                 colon == std::string::npos ? std::string() : record->text.substr(colon + 1));
                break;
            }
            case NotifyPrepare: cb->OnPrepare(id); break;
            default: break;
        }
    }
    FreeTaskNotify(record);
}

}  // namespace ns_LUX
