// The process-wide log file: one line per call, opened, appended and closed each time, rotated
// daily at 23 o'clock and once more at orderly exit, keeping at most five files of its stem.
#pragma once
#include <chrono>
#include <cstdarg>
#include <ctime>
#include <functional>
#include <string>
#include <string_view>

#include "platform/sysinfo.h"

namespace orb {

// Opens the log under <private temp>/Kestrelvane/ORB/<file_name> (the temporary folder itself
// when that cannot be made), sets the global logger and starts its rotation thread. Does
// nothing while a log is open; after CloseLog it opens a new one.
void OpenLog(const std::string& file_name);
// Path of the current log file; empty while no log is open.
std::string LogFilePath();
// Prunes old files and moves the current file to its backup name. Registered to run at orderly
// exit by OpenLog; may also be called explicitly; later calls do nothing until the next OpenLog.
void CloseLog();

// Writes one line: "[Y-MM-DD H:MM:SS] " + formatted message + CR LF. Does nothing while no log
// is open. The level (1 error, 2 warning, 3 information) is not written; the format carries its word.
void Log(int level, const char* format, ...) __attribute__((format(printf, 2, 3)));
void LogV(int level, const char* format, va_list args);

// While a sink is set, every message (formatted, without time stamp or line end) goes to it
// instead of a file, also while no log is open: the window process hands its lines to the
// broker's one log. The sink runs under a lock and must not log. Empty: back to the file.
void ForwardLog(std::function<void(int level, const std::string& message)> sink);

// The line as written for a message at the given local time, CR LF included.
std::string FormatLogLine(const std::tm& local_time, std::string_view message);
// First free backup name: path + ".YYYY-MM-DD", then with ".1", ".2", … appended.
std::string BackupName(const std::string& path, const std::tm& local_time);
// Deletes the oldest files of the log's stem and extension in its folder while more than keep
// remain (files with the same modification time count as one).
void PruneOldLogs(const std::string& path, std::size_t keep = 5);
// The daily rotation step on the open log: if the file is not empty, it is moved to its backup
// name and a new empty file takes its place. True when the file was moved.
bool RotateNow(const std::tm& local_time);
// One pass of the rotation thread at the given local time: rotates at 23 o'clock and answers
// how long the thread sleeps before the next pass.
std::chrono::milliseconds RotationPass(const std::tm& local_time);

}  // namespace orb

// Convenience forms that prefix the level word and the calling thread's id, as every line has.
#define ORB_LOG_INFO(fmt, ...) ::orb::Log(3, "[INFO] %d - " fmt, ::orb::platform::CurrentThreadId() __VA_OPT__(,) __VA_ARGS__)
#define ORB_LOG_WARN(fmt, ...) ::orb::Log(2, "[WARN] %d - " fmt, ::orb::platform::CurrentThreadId() __VA_OPT__(,) __VA_ARGS__)
#define ORB_LOG_ERROR(fmt, ...) ::orb::Log(1, "[ERROR] %d - " fmt, ::orb::platform::CurrentThreadId() __VA_OPT__(,) __VA_ARGS__)
