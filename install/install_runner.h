// Running installers: a program started with its parameter text (split into arguments by the
// command-line rules, never through a shell) and waited for, and the package gate that lets a
// downloaded package run only when its signature verifies.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

#include "install/download_task.h"

namespace orb {

// Runs the program with the parameters and waits for it without a time limit; its exit code,
// or -1 when it cannot be opened or started (or ended by a signal). Unless no_lock is set the
// file is held open while it runs and the program is started from that descriptor, so the file
// cannot be swapped underneath. With no_lock the path may also name a program found on PATH.
std::int32_t RunExe(const std::string& path, const std::string& parameters, bool no_lock);

// Runs a downloaded package like RunExe. Every package first has its signature checked through
// the held descriptor (install/package_trust.h), whatever digest it was fetched with; when it
// does not verify the package is not started, the answer is -1 and *untrusted (when given) is set.
std::int32_t RunPackage(const std::string& path, const std::string& parameters, bool* untrusted = nullptr);

// A kind is complete when each of its tasks is installed, or is an optional dependent whose
// download or install failed. A kind without tasks is complete.
bool IsTaskComplete(const DownloadTask& task);

}  // namespace orb
