// The engine's task manager: DownloaderManager queues every request as a command for its own
// command thread (CTaskOperator), which carries it out on the task list (CTaskManager), one
// CDownloadManager per task; every notification of every task passes through Notify and comes
// out as a call of the orchestrator's callback (or a posted window message).
#pragma once
#include <atomic>
#include <cstdint>
#include <deque>
#include <list>
#include <memory>
#include <mutex>
#include <string>

#include "download/downloader.h"
#include "platform/thread.h"

namespace ns_LUX {

class CDownloadManager;

enum TaskCommandKind : int {
    kCommandAdd = 0,
    kCommandRemove = 1,
    kCommandPause = 2,
    kCommandResume = 3,
    kCommandRemoveAll = 4,
};

struct TaskCommand {
    int addTaskId = 0;  // id of the task to add
    int taskId = 0;     // id the other commands apply to
    int kind = kCommandAdd;
    int force = 0;
    std::string url;
    bool folderGiven = true;  // false: the system temporary folder is used
    std::string saveFolder;
    std::string fileName;
    std::string md5List;
    std::string version;
};

struct TaskNode {
    std::shared_ptr<CDownloadManager> manager;
    std::string url;
    std::string saveFolder;
    std::string fileName;
    int taskId = 0;
};

// The task list. Every change is made on the command thread under the list lock; the readers
// (QueryTaskInfo and friends) take the same lock on the caller's thread.
class CTaskManager {
public:
    explicit CTaskManager(IObserver* observer);
    virtual ~CTaskManager();
    CTaskManager(const CTaskManager&) = delete;
    CTaskManager& operator=(const CTaskManager&) = delete;

    void Add(const TaskCommand& command);
    void Remove(int taskId);
    void Pause(int taskId);
    void Resume(int taskId);
    void RemoveAll();

    bool QueryTaskInfo(int taskId, TaskInfo* info);
    bool Exists(int taskId);  // -1: any task
    int Count();
    std::string CurrentResumeFile();

private:
    // Stops, then drops the task's manager; no lock held, so callbacks in flight can finish.
    static void StopAndRelease(std::shared_ptr<CDownloadManager> manager);
    std::list<TaskNode>::iterator Find(int taskId);

    std::recursive_mutex m_lock;
    std::list<TaskNode> m_nodes;
    std::shared_ptr<CDownloadManager> m_current;
    std::atomic<bool> m_bQueryable{true};  // cleared while a removal, pause, resume or remove-all runs
    IObserver* m_pObserver;
};

// The command queue and the thread that works it off, first in first out, at most one command
// per 100 ms.
class CTaskOperator {
public:
    explicit CTaskOperator(CTaskManager* tasks);
    virtual ~CTaskOperator();  // ends the thread after the command under way; the rest is dropped
    CTaskOperator(const CTaskOperator&) = delete;
    CTaskOperator& operator=(const CTaskOperator&) = delete;

    bool Start();
    void Push(TaskCommand command);
    // Commands waiting (not yet taken by the thread).
    std::size_t Pending();

private:
    void Loop();

    std::mutex m_queueLock;
    std::deque<TaskCommand> m_queue;
    std::atomic<int> m_nInProgress{0};
    CTaskManager* m_pTasks;
    orb::platform::Event m_quit{true, false};
    orb::platform::Event m_wake{false, false};  // a command was queued
    orb::platform::Thread m_thread;
};

class DownloaderManager : public IDownloaderManager, public IObserver {
public:
    DownloaderManager();
    ~DownloaderManager() override;

    bool PauseTask(int taskId) override;
    bool ResumeTask(int taskId) override;
    int AddTask(const char* url, const char* saveFolder, const char* fileName, int taskId, const char* version,
                const char* md5List, bool force) override;
    bool RemoveTask(int taskId) override;
    bool QueryTaskInfo(int taskId, TaskInfo* info) override;
    bool RemoveTaskIfExists(int taskId) override;
    void SetNotifyWindow(std::uint32_t window, unsigned message) override;
    void SetCallBack(IDownloaderManagerCallBack* callback) override;
    std::string GetCurrentResumeFile() override;
    virtual int GetTaskCount();
    virtual bool RemoveAllTasks();

    void Notify(TaskNotify* record, int wparam) override;

    // Commands queued but not yet carried out (tests wait on it).
    std::size_t PendingCommands();

private:
    bool Queue(TaskCommand command);

    std::unique_ptr<CTaskManager> m_pTasks;
    std::unique_ptr<CTaskOperator> m_pOperator;
    std::mutex m_deliveryLock;  // guards the three delivery targets below
    IDownloaderManagerCallBack* m_pCallBack = nullptr;
    std::uint32_t m_nWindow = 0;
    unsigned m_nMessage = 0;
};

}  // namespace ns_LUX
