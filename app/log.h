// The process-wide log file: one line per call, opened, appended and closed each time, rotated
// daily at 23 o'clock and once more at orderly exit, keeping at most five files of its stem.
#pragma once
#include <cstdarg>
#include <string>

#include "platform/sysinfo.h"

namespace orb {

// Opens the log under <private temp>/Kestrelvane/ORB/<file_name> (the temporary folder itself
// when that cannot be made), sets the global logger and starts its rotation thread.
void OpenLog(const std::string& file_name);
// Path of the current log file; empty before OpenLog.
std::string LogFilePath();
// Prunes old files and moves the current file to its backup name (runs at orderly exit).
void CloseLog();

// Writes one line: "[Y-MM-DD H:MM:SS] " + formatted message + CR LF. Does nothing before OpenLog.
// The level (1 error, 2 warning, 3 information) is not written; the format carries its word.
void Log(int level, const char* format, ...) __attribute__((format(printf, 2, 3)));
void LogV(int level, const char* format, va_list args);

}  // namespace orb

// Convenience forms that prefix the level word and the calling thread's id, as every line has.
#define ORB_LOG_INFO(fmt, ...) ::orb::Log(3, "[INFO] %d - " fmt, ::orb::platform::CurrentThreadId() __VA_OPT__(,) __VA_ARGS__)
#define ORB_LOG_WARN(fmt, ...) ::orb::Log(2, "[WARN] %d - " fmt, ::orb::platform::CurrentThreadId() __VA_OPT__(,) __VA_ARGS__)
#define ORB_LOG_ERROR(fmt, ...) ::orb::Log(1, "[ERROR] %d - " fmt, ::orb::platform::CurrentThreadId() __VA_OPT__(,) __VA_ARGS__)
