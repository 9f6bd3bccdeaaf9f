// A download engine that only records what the orchestrator asks of it; the test plays the
// engine's notifications by calling the orchestrator's callbacks itself.
#pragma once
#include <mutex>
#include <string>
#include <vector>

#include "download/downloader.h"

namespace orb::test {

// Copies each AddTask call into `added` and each RemoveTask id into `removed`, with one mutex
// guarding both vectors, so a test can compare them with what it expected. Pause, resume and query
// requests get fixed answers and leave no record. SetCallBack keeps the pointer it gets, for the
// test to use later.
struct AddedTask {
    std::string url, folder, file_name, version, md5_list;
    int task_id = 0;
    bool force = false;
};

class FakeEngine : public ns_LUX::IDownloaderManager {
public:
    bool PauseTask(int) override { return true; }
    bool ResumeTask(int) override { return true; }
    int AddTask(const char* url, const char* folder, const char* name, int id, const char* version, const char* md5,
                bool force) override {
        std::lock_guard<std::mutex> lock(mutex);
        // A null argument is stored as an empty string, since constructing a std::string from a
        // null pointer is undefined.
        added.push_back({url ? url : "", folder ? folder : "", name ? name : "", version ? version : "",
                         md5 ? md5 : "", id, force});
        return id;
    }
    bool RemoveTask(int id) override {
        std::lock_guard<std::mutex> lock(mutex);
        removed.push_back(id);
        return true;
    }
    bool QueryTaskInfo(int, ns_LUX::TaskInfo*) override { return false; }
    bool RemoveTaskIfExists(int) override { return false; }
    void SetNotifyWindow(std::uint32_t, unsigned) override {}
    void SetCallBack(ns_LUX::IDownloaderManagerCallBack* cb) override { callback = cb; }
    std::string GetCurrentResumeFile() override { return std::string(); }

    std::mutex mutex;
    std::vector<AddedTask> added;
    std::vector<int> removed;
    // Borrowed, not owned; null until SetCallBack runs.
    ns_LUX::IDownloaderManagerCallBack* callback = nullptr;
};

}  // namespace orb::test
