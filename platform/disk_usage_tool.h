// The disk-usage tool the user is offered when the disk is full.
#pragma once
#include <string>

namespace orb::platform {

inline constexpr const char* kDefaultDiskUsageTool = "baobab";

// The mount point of the file system that holds path (or, when path does not exist yet, its
// nearest existing parent), from /proc/self/mountinfo; "/" when nothing better is known.
std::string MountPointOf(const std::string& path);

// Starts the tool (a program name found on PATH or a path, optionally followed by arguments,
// split by the command-line rules; empty: kDefaultDiskUsageTool) as the interactive user with the mount point of folder as its
// last argument, waits for its end and returns its exit code; -1 when it cannot be started or
// ended by a signal.
int RunDiskUsageTool(const std::string& tool, const std::string& folder);

}  // namespace orb::platform
