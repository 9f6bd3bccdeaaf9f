// Helpers for the task and download manager tests: an observer and a callback that record
// every notification, short engine pauses, and files compared by digest.
#pragma once
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include "download/download_base.h"
#include "download/download_manager.h"
#include "download/downloader.h"
#include "download/md5.h"

namespace orb::test {

// One notification as it arrived.
struct Seen {
    int type = 0;
    int threadIndex = -1;
    std::int64_t value = 0;
    int detail = 0;
    int code = 0;
    std::string text;
    ns_LUX::ProgressInfo progress;
};

// Observer of a CDownloadManager: keeps a copy of every record and frees it, as the task
// manager's Notify does.
class RecordingObserver : public ns_LUX::IObserver {
public:
    void Notify(ns_LUX::TaskNotify* record, int) override {
        Seen s;
        s.type = record->type;
        s.threadIndex = record->threadIndex;
        s.value = static_cast<std::int64_t>(record->value);
        s.detail = record->detail;
        s.code = record->code;
        if (record->type == ns_LUX::NotifyFileName || record->type == ns_LUX::NotifyServerIp ||
            record->type == ns_LUX::NotifyFileMd5 || record->type == ns_LUX::NotifyDnsQueried) {
            s.text = reinterpret_cast<const char*>(record->value);
            s.value = 0;
        }
        if (record->type == ns_LUX::NotifyProgress) {
            s.progress = *reinterpret_cast<const ns_LUX::ProgressInfo*>(record->value);
            s.value = 0;
        }
        ns_LUX::FreeTaskNotify(record);
        std::lock_guard<std::mutex> lock(mutex_);
        seen_.push_back(s);
        cv_.notify_all();
    }

    // Waits for the next type-2 notification after `after` of them; its value, or -1000 on timeout.
    int WaitFinished(int timeout_ms = 60000, std::size_t after = 0) {
        std::unique_lock<std::mutex> lock(mutex_);
        int result = -1000;
        cv_.wait_for(lock, std::chrono::milliseconds(timeout_ms), [&] {
            std::size_t n = 0;
            for (const Seen& s : seen_)
                if (s.type == ns_LUX::NotifyFinished && n++ == after) {
                    result = static_cast<int>(s.value);
                    return true;
                }
            return false;
        });
        return result;
    }
    // Waits until a notification of the type has arrived.
    bool WaitFor(int type, int timeout_ms = 30000) {
        std::unique_lock<std::mutex> lock(mutex_);
        return cv_.wait_for(lock, std::chrono::milliseconds(timeout_ms), [&] {
            for (const Seen& s : seen_)
                if (s.type == type) return true;
            return false;
        });
    }
    std::vector<Seen> All() {
        std::lock_guard<std::mutex> lock(mutex_);
        return seen_;
    }
    std::vector<Seen> OfType(int type) {
        std::vector<Seen> out;
        for (const Seen& s : All())
            if (s.type == type) out.push_back(s);
        return out;
    }
    std::size_t Count(int type) { return OfType(type).size(); }
    std::vector<int> Types() {
        std::vector<int> out;
        for (const Seen& s : All()) out.push_back(s.type);
        return out;
    }

private:
    std::mutex mutex_;
    std::condition_variable cv_;
    std::vector<Seen> seen_;
};

// Pauses of the product cut down so that ten attempts take well under a second of waiting.
inline void UseShortEnginePauses(int checkpoint_ms = 200) {
    ns_LUX::CDownloadManager::Tuning t;
    t.retry_pause_ms = 30;
    t.checkpoint_ms = checkpoint_ms;
    t.sync_checkpoint = false;
    ns_LUX::CDownloadManager::Tuning::SetDefault(t);
    ns_LUX::WorkerTuning w;
    w.start_delay_ms = 0;
    w.retry_pause_ms = 10;
    w.io_wait_ms = 3000;
    w.slow_window_ms = 1000;
    ns_LUX::WorkerTuning::SetDefault(w);
}

// The product's values again.
inline void UseProductEnginePauses() {
    ns_LUX::CDownloadManager::Tuning::SetDefault(ns_LUX::CDownloadManager::Tuning());
    ns_LUX::WorkerTuning::SetDefault(ns_LUX::WorkerTuning());
}

inline std::string ReadAll(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

inline std::string Md5OfFile(const std::string& path) {
    const std::string bytes = ReadAll(path);
    return ns_LUX::MD5::Of(bytes.data(), bytes.size());
}

// Bytes that differ from one seed to the next and from one offset to the next.
inline std::string PatternBytes(std::size_t size, unsigned seed) {
    std::string out(size, '\0');
    std::uint32_t x = seed * 2654435761u + 12345u;
    for (std::size_t i = 0; i < size; ++i) {
        x ^= x << 13;
        x ^= x >> 17;
        x ^= x << 5;
        out[i] = static_cast<char>(x & 0xFF);
    }
    return out;
}

}  // namespace orb::test
