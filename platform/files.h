// Files, disks and mount points. Files created in folders ORB does not own never follow links.
#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace orb::platform {

bool PathExists(const std::string& path);
bool IsDirectory(const std::string& path);
// Creates the folder and its missing parents (mode 0755 unless given); true if it exists at the end.
bool MakeFolders(const std::string& path, unsigned mode = 0755);
// Opens for appending, creating with 0644; never follows a symbolic link (O_NOFOLLOW). -1 on error.
int OpenAppendNoFollow(const std::string& path);
// Creates a new file exclusively (O_CREAT|O_EXCL|O_NOFOLLOW). -1 when it exists or fails.
int CreateExclusive(const std::string& path, unsigned mode = 0644);
// Reads a whole file (O_NOFOLLOW unless follow is true); nullopt on error.
std::optional<std::string> ReadFile(const std::string& path, bool follow = true);
// Replaces the file's contents at once: written to a new sibling file, then renamed over the path.
bool WriteFileReplace(const std::string& path, const std::string& bytes, unsigned mode = 0644);
bool RemoveFile(const std::string& path);
bool RenameFile(const std::string& from, const std::string& to);
// Last modification time in nanoseconds since 1970; nullopt when the file is missing.
std::optional<std::int64_t> ModifiedTimeNs(const std::string& path);
std::optional<std::uint64_t> FileSize(const std::string& path);

struct DirEntry {
    std::string name;  // file name only
    bool is_dir = false;
    bool is_regular = false;
};
// Entries of a folder without "." and "..", in the order the system gives them.
std::vector<DirEntry> ListFolder(const std::string& folder);

// Bytes available to the caller on the volume holding the path (statvfs f_bavail*f_frsize); 0 on error.
std::uint64_t FreeBytes(const std::string& path);
// Mount points of /proc/self/mounts on non-removable block devices, in that file's order, each
// ending with "/". The mounts file may be given for tests.
std::vector<std::string> FixedMountPoints(const std::string& mounts_file = "/proc/self/mounts");

}  // namespace orb::platform
