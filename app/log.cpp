#include "app/log.h"


#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <map>
#include <memory>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/files.h"
#include "platform/folders.h"
#include "platform/thread.h"

namespace orb {
namespace {

using std::chrono::milliseconds;

// Serialises every write and every rotation. Constant-initialised, so it exists before any
// static constructor could log, and it has nothing to tear down at exit.
std::mutex g_write_mutex;
// Guards the logger's worker list.
std::mutex g_workers_mutex;

// The logger. Allocated once and never freed: the detached rotation thread may still look at it
// while the process is ending.
struct SimpleLog {
    std::string given_path;  // the path handed over when the logger was created
    std::string file_name;   // full path of the current file; every write opens it
    bool backup_enabled = true;
    bool open = false;
    bool rotation_started = false;
    bool exit_hook_registered = false;
    // The rotation thread, detached: it ends with the process. Kept here so that what it runs
    // on stays reachable for the life of the process.
    std::vector<std::unique_ptr<platform::Thread>> workers;
};

SimpleLog& Logger() {
    static SimpleLog* const logger = new SimpleLog;
    return *logger;
}

// Set while a log is open; lets Log return at once before OpenLog without taking the mutex.
std::atomic<bool> g_open{false};

constexpr milliseconds kAfterRotationSleep{7'200'000};
constexpr milliseconds kPassSleep{300'000};
constexpr std::size_t kThreadStack = 256 * 1024;

std::tm LocalNow() {
    std::time_t now = std::time(nullptr);
    std::tm local{};
    localtime_r(&now, &local);
    return local;
}

std::string DateSuffix(const std::tm& t) {
    char buf[32];
    std::snprintf(buf, sizeof buf, ".%4d-%02d-%02d", t.tm_year + 1900, t.tm_mon + 1, t.tm_mday);
    return buf;
}

// Writes the whole line (normally one write call; a short write is completed).
void WriteLine(int fd, const std::string& line) { platform::WriteAll(fd, line); }

// Rotation of the given file; the caller holds the write mutex.
bool RotateLocked(const std::string& path, const std::tm& local_time) {
    if (path.empty()) return false;
    auto size = platform::FileSize(path);
    if (!size || *size == 0) return false;
    std::string backup = BackupName(path, local_time);
    if (!platform::RenameFile(path, backup)) return false;
    int fd = platform::OpenAppendNoFollow(path);
    if (fd < 0) {
        std::printf("[simpleLog::Log] Cannot open the output file: %s", path.c_str());
        std::fflush(stdout);
    } else {
        platform::CloseFile(fd);
    }
    return true;
}

void StartRotationThread() {
    // The first pass runs as soon as the thread starts; OpenLog waits for it so that a rotation
    // due at start never races with the first lines.
    auto first_pass = std::make_shared<platform::Event>(true, false);
    auto thread = std::make_unique<platform::Thread>();
    bool started = thread->Start(
        [first_pass] {
            for (;;) {
                milliseconds sleep = RotationPass(LocalNow());
                first_pass->Set();
                std::this_thread::sleep_for(sleep);
            }
        },
        kThreadStack);
    if (!started) return;
    thread->Detach();
    {
        std::lock_guard<std::mutex> lock(g_workers_mutex);
        Logger().workers.push_back(std::move(thread));
    }
    first_pass->Wait(milliseconds(5000));
}

}  // namespace

std::string FormatLogLine(const std::tm& t, std::string_view message) {
    char stamp[64];
    std::snprintf(stamp, sizeof stamp, "[%4d-%02d-%02d %d:%02d:%02d] ", t.tm_year + 1900, t.tm_mon + 1, t.tm_mday,
                  t.tm_hour, t.tm_min, t.tm_sec);
    std::string line = stamp;
    line.append(message);
    line.append("\r\n");
    return line;
}

std::string BackupName(const std::string& path, const std::tm& local_time) {
    std::string base = path + DateSuffix(local_time);
    if (!platform::PathExists(base)) return base;
    for (unsigned n = 1;; ++n) {
        std::string candidate = base + "." + std::to_string(n);
        if (!platform::PathExists(candidate)) return candidate;
    }
}

void PruneOldLogs(const std::string& path, std::size_t keep) {
    std::size_t slash = path.rfind('/');
    std::string folder = slash == std::string::npos ? std::string("./") : path.substr(0, slash + 1);
    std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
    std::string stem = name.substr(0, name.rfind('.'));
    std::size_t dot = path.rfind('.');
    std::string extension = dot == std::string::npos ? std::string() : path.substr(dot);

    // Ordered by modification time; a later entry with the same time replaces the earlier one.
    std::map<std::int64_t, std::string> by_time;
    for (const auto& entry : platform::ListFolder(folder)) {
        if (!entry.is_regular) continue;
        std::string full = folder + entry.name;
        if (full.find(stem) == std::string::npos || full.find(extension) == std::string::npos) continue;
        auto modified = platform::ModifiedTimeNs(full);
        if (!modified) continue;
        by_time[*modified] = full;
    }
    while (by_time.size() > keep) {
        platform::RemoveFile(by_time.begin()->second);
        by_time.erase(by_time.begin());
    }
}

bool RotateNow(const std::tm& local_time) {
    std::lock_guard<std::mutex> lock(g_write_mutex);
    SimpleLog& log = Logger();
    if (!log.open || !log.backup_enabled) return false;
    return RotateLocked(log.file_name, local_time);
}

milliseconds RotationPass(const std::tm& local_time) {
    if (local_time.tm_hour != 23) return kPassSleep;
    try {
        RotateNow(local_time);
    } catch (const std::exception& e) {
        std::printf("[simpleLog::Log] [dobackup] %s\n", e.what());
        std::fflush(stdout);
    }
    return kAfterRotationSleep + kPassSleep;
}

void OpenLog(const std::string& file_name) {
    std::string path;
    std::string temp = platform::PrivateTempFolder();
    if (!temp.empty() && !file_name.empty()) {
        if (temp.back() != '/') temp += '/';
        std::string folder = temp + "Kestrelvane/ORB/";
        if (!platform::MakeFolders(folder, 0700)) folder = temp;
        path = folder + file_name;
    }

    bool start_thread = false;
    bool register_exit = false;
    {
        std::lock_guard<std::mutex> lock(g_write_mutex);
        SimpleLog& log = Logger();
        if (log.open) return;
        log.given_path = path;
        if (log.given_path.empty()) {
            std::printf("[simpleLog::Log] log filename is empty\n");
            std::fflush(stdout);
        }
        log.file_name = log.given_path;
        log.open = true;
        g_open.store(true);
        start_thread = !log.rotation_started;
        log.rotation_started = true;
        register_exit = !log.exit_hook_registered;
        log.exit_hook_registered = true;
    }
    if (register_exit) std::atexit(CloseLog);
    if (start_thread) StartRotationThread();
}

std::string LogFilePath() {
    std::lock_guard<std::mutex> lock(g_write_mutex);
    const SimpleLog& log = Logger();
    return log.open ? log.file_name : std::string();
}

void CloseLog() {
    std::lock_guard<std::mutex> lock(g_write_mutex);
    SimpleLog& log = Logger();
    if (!log.open) return;
    log.open = false;
    g_open.store(false);
    if (log.backup_enabled && !log.file_name.empty()) {
        PruneOldLogs(log.file_name, 5);
        platform::RenameFile(log.file_name, BackupName(log.file_name, LocalNow()));
    }
}

namespace {
std::mutex g_forward_mutex;
std::function<void(int, const std::string&)> g_forward;
std::atomic<bool> g_forwarding{false};
}  // namespace

void ForwardLog(std::function<void(int level, const std::string& message)> sink) {
    std::lock_guard<std::mutex> lock(g_forward_mutex);
    g_forward = std::move(sink);
    g_forwarding.store(static_cast<bool>(g_forward));
}

void LogV(int level, const char* format, va_list args) {
    const bool forwarding = g_forwarding.load();
    if ((!g_open.load() && !forwarding) || format == nullptr) return;
    va_list copy;
    va_copy(copy, args);
    char small[1024];
    int n = std::vsnprintf(small, sizeof small, format, copy);
    va_end(copy);
    if (n < 0) return;
    std::string message;
    if (static_cast<std::size_t>(n) < sizeof small) {
        message.assign(small, static_cast<std::size_t>(n));
    } else {
        std::vector<char> big(static_cast<std::size_t>(n) + 1);
        std::vsnprintf(big.data(), big.size(), format, args);
        message.assign(big.data(), static_cast<std::size_t>(n));
    }
    if (forwarding) {
        std::lock_guard<std::mutex> lock(g_forward_mutex);
        if (g_forward) {
            g_forward(level, message);
            return;
        }
    }

    std::lock_guard<std::mutex> lock(g_write_mutex);
    const SimpleLog& log = Logger();
    if (!log.open || log.file_name.empty()) return;
    std::string line = FormatLogLine(LocalNow(), message);
    int fd = platform::OpenAppendNoFollow(log.file_name);
    if (fd < 0) return;
    WriteLine(fd, line);
    platform::CloseFile(fd);
}

void Log(int level, const char* format, ...) {
    if (!g_open.load() && !g_forwarding.load()) return;
    va_list args;
    va_start(args, format);
    LogV(level, format, args);
    va_end(args);
}

}  // namespace orb
