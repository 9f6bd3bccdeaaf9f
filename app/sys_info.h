// Facts about the machine and about files: architecture, system and web engine versions, time
// stamps, disks, file versions and version comparison, and other running processes.
#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace orb {

// True on a 64-bit machine.
bool IsWow64();
// "major.minor.patch" of the running kernel, in decimal.
std::string GetOsVersion();
// The version of the embedded web engine ("major.minor.micro", platform/web_engine.h); "-" when
// none was reported (no display, no engine). Any thread.
std::string GetIeVersion();
// Local time as "%Y%m%d%H%M%S".
std::string GetTimeStamp();
// Bytes available to the caller on the volume holding the folder; 0 on failure.
std::uint64_t GetDiskFreeBytes(const std::string& folder);
// Mount points of the fixed (non-removable, local) disks, each ending with "/", in mount order.
std::vector<std::string> GetFixedDrives();
// "%d.%d.%d.%d" of the file's version record; nullopt when the file has none.
std::optional<std::string> GetFileVersion(const std::string& file);
// The version of this build, four numbers ("%d.%d.%d.%d").
std::string GetOwnVersion();
// Reads each text as up to four dot-separated decimal numbers (a missing or unreadable number
// and everything after it counts as 0) and compares major, minor and build in that order: 1 when
// a is newer, -1 when b is newer, 0 when they agree. The fourth number (revision) is read but
// does not decide: "1.2.3.4" and "1.2.3.9" compare equal.
int CompareVersions(const std::string& a, const std::string& b);
// True when another process (not this one) runs the executable at exactly this full path.
bool IsProcessRunningFromPath(const std::string& full_path);

}  // namespace orb
