// Files, disks and mount points. Files created in folders ORB does not own never follow links.
#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace orb::platform {

// Both follow links: a dangling link does not exist, a link to a folder is a folder.
bool PathExists(const std::string& path);
bool IsDirectory(const std::string& path);
// Creates the folder and its missing parents (mode 0755 unless given); true if it exists at the end.
bool MakeFolders(const std::string& path, unsigned mode = 0755);
// Opens for appending, creating with 0644; never follows a symbolic link (O_NOFOLLOW). -1 on error,
// also when the path is not a regular file (a planted FIFO or device never blocks or is written).
int OpenAppendNoFollow(const std::string& path);
// Creates a new file exclusively (O_CREAT|O_EXCL|O_NOFOLLOW), open for reading and writing.
// -1 when it exists (also as a link) or fails.
int CreateExclusive(const std::string& path, unsigned mode = 0644);
// Reads a whole file (O_NOFOLLOW unless follow is true); nullopt on error.
std::optional<std::string> ReadFile(const std::string& path, bool follow = true);
// Replaces the file's contents at once: written to a new sibling file (exclusive, random name),
// flushed to disk, then renamed over the path. The mode is subject to the umask.
bool WriteFileReplace(const std::string& path, const std::string& bytes, unsigned mode = 0644);
// Removes a file (not a folder); false when it was not there or could not be removed.
bool RemoveFile(const std::string& path);
// Renames within one file system, replacing an existing target file.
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
// ending with "/", each listed once. Left out: sources outside /dev/, devices sysfs does not know
// as block devices, disks whose "removable" flag is 1 (a partition counts as its disk), optical,
// network, memory and pseudo filesystems and read-only images (squashfs, erofs), and mount points
// that are not folders (bind-mounted files). The mounts file and the sysfs root ("/sys", holding
// dev/block/<major>:<minor> and class/block/<name>) may be given for tests.
std::vector<std::string> FixedMountPoints(const std::string& mounts_file = "/proc/self/mounts",
                                          const std::string& sysfs_root = "/sys");

// Reads exactly len bytes at the offset (completing short reads); false on an error or at the end.
bool ReadAt(int fd, void* buffer, std::size_t len, std::uint64_t offset);
// Writes every byte to the descriptor, completing short writes; false on an error.
bool WriteAll(int fd, std::string_view bytes);
// Closes a descriptor; false when the close reported an error (data may not have been stored).
bool CloseFile(int fd);
// Sets the open file's mode and, when owner_uid is given, its owner and group.
bool SetModeAndOwner(int fd, unsigned mode, std::optional<unsigned> owner_uid = std::nullopt, unsigned owner_gid = 0);

// What a path names, without following a final symbolic link.
struct LinkFacts {
    bool exists = false;
    bool is_regular = false;
    bool is_dir = false;
    bool is_symlink = false;
    unsigned owner_uid = 0;
};
LinkFacts GetLinkFacts(const std::string& path);
// The process's effective user id.
unsigned EffectiveUserId();

}  // namespace orb::platform
