/*
 * Wraps POSIX file calls so that failure comes back as a plain value: false, -1, nullopt, zero or
 * an empty result. Whole-file reads and replacements rest on small loops that retry after EINTR
 * and carry on after short transfers. Mount discovery builds on the same helpers: it reads the
 * mounts file with ReadFile, decodes each line, then looks the device up in sysfs to leave out
 * removable disks. The functions share no changing state. A descriptor returned by one of the
 * opening functions belongs to the caller, who has to close it.
 */
#include "platform/files.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <set>
#include <string_view>

#include "platform/sysinfo.h"

namespace orb::platform {
namespace {

// write may accept fewer bytes than asked, so the pointer and the remaining size move on together
// until nothing is left. EINTR means that nothing was written and the same range is tried again.
// On false, part of the data may already be in the file.
bool WriteAll(int fd, const char* data, std::size_t size) {
    while (size > 0) {
        const ssize_t n = write(fd, data, size);
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        data += n;
        size -= static_cast<std::size_t>(n);
    }
    return true;
}

// Works on the text alone, without touching the disk: "/a/b" gives "/a", "/a" gives "/", and a
// bare "a" gives ".", so the result can be used as a folder in all three cases.
std::string ParentOf(const std::string& path) {
    const std::size_t slash = path.rfind('/');
    if (slash == std::string::npos) return ".";
    return slash == 0 ? std::string("/") : path.substr(0, slash);
}

// Turns 8 random bytes into 16 hex digits, high half first: 0xA7 becomes "a7". An empty result
// means that no random bytes were available, and callers must check for it.
std::string RandomSuffix() {
    unsigned char bytes[8];
    if (!RandomBytes(bytes, sizeof bytes)) return {};
    static const char kHex[] = "0123456789abcdef";
    std::string out;
    for (unsigned char b : bytes) {
        out += kHex[b >> 4];
        out += kHex[b & 15];
    }
    return out;
}

}  // namespace

bool PathExists(const std::string& path) {
    struct stat st {};
    return !path.empty() && stat(path.c_str(), &st) == 0;
}

bool IsDirectory(const std::string& path) {
    struct stat st {};
    return !path.empty() && stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool MakeFolders(const std::string& path, unsigned mode) {
    if (path.empty()) return false;
    std::size_t pos = 0;
    // Grows the prefix one component at a time, so parents are made before children: "/a/b" tries
    // "/a", then "/a/b". The search starts at pos + 1, which steps over a leading slash.
    while (pos != std::string::npos) {
        pos = path.find('/', pos + 1);
        const std::string part = path.substr(0, pos);
        // Prefixes ending in a slash come from the root, doubled slashes or a trailing slash. The
        // folder they name was handled in an earlier round, or is the root itself.
        if (part.empty() || part.back() == '/') continue;
        // EEXIST is also reported when a plain file has the name. That case is caught later, by
        // the next mkdir failing below it or by the closing IsDirectory.
        if (mkdir(part.c_str(), static_cast<mode_t>(mode)) != 0 && errno != EEXIST) {
            // A missing parent we may not create can still exist for another reason (EACCES on a
            // folder that is there): only the final check decides.
            if (!IsDirectory(part)) return false;
        }
    }
    return IsDirectory(path);
}

int OpenAppendNoFollow(const std::string& path) {
    // O_NONBLOCK: opening a planted FIFO without a reader fails at once instead of hanging.
    const int fd = open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK, 0644);
    if (fd < 0) return -1;
    struct stat st {};
    // The type is checked on the open descriptor, not on the path, so the answer concerns the very
    // file that will be written, even if the name is changed meanwhile.
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        close(fd);
        return -1;
    }
    // O_NONBLOCK was needed only for the open itself. It is cleared here so that the caller gets a
    // descriptor with ordinary blocking behaviour.
    const int flags = fcntl(fd, F_GETFL);
    if (flags >= 0) fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
    return fd;
}

int CreateExclusive(const std::string& path, unsigned mode) {
    return open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, static_cast<mode_t>(mode));
}

std::optional<std::string> ReadFile(const std::string& path, bool follow) {
    // O_NONBLOCK lets the open of a FIFO return at once, so that the type check below can refuse
    // it instead of waiting for a writer.
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | (follow ? 0 : O_NOFOLLOW));
    if (fd < 0) return std::nullopt;
    struct stat st {};
    if (fstat(fd, &st) != 0 || S_ISDIR(st.st_mode) || S_ISFIFO(st.st_mode) || S_ISSOCK(st.st_mode)) {
        close(fd);
        return std::nullopt;
    }
    std::string out;
    // The size is only a hint to save reallocations. Files under /proc report 0 yet have content,
    // so the loop below reads until read returns 0 and does not rely on st_size.
    if (S_ISREG(st.st_mode) && st.st_size > 0) out.reserve(static_cast<std::size_t>(st.st_size));
    char buffer[65536];
    for (;;) {
        const ssize_t n = read(fd, buffer, sizeof buffer);
        if (n < 0) {
            if (errno == EINTR) continue;
            close(fd);
            return std::nullopt;
        }
        if (n == 0) break;
        out.append(buffer, static_cast<std::size_t>(n));
    }
    close(fd);
    return out;
}

// The temporary file sits in the target's own folder because rename cannot cross file systems. For
// "/etc/x" it is "/etc/.x.tmp-" plus 16 hex digits. Readers of the path see either the old
// contents or the new ones. The replacement is a new file, so the old file's owner and mode are
// not carried over.
bool WriteFileReplace(const std::string& path, const std::string& bytes, unsigned mode) {
    if (path.empty() || path.back() == '/') return false;
    const std::string folder = ParentOf(path);
    const std::string name = path.substr(path.rfind('/') == std::string::npos ? 0 : path.rfind('/') + 1);
    std::string temp;
    int fd = -1;
    // Only a name collision (EEXIST) leads to another attempt with a fresh suffix, up to 8 in
    // total. Other errors, such as a missing folder, would just repeat and end the call at once.
    for (int attempt = 0; attempt < 8 && fd < 0; ++attempt) {
        const std::string suffix = RandomSuffix();
        if (suffix.empty()) return false;
        temp = folder + "/." + name + ".tmp-" + suffix;
        fd = open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, static_cast<mode_t>(mode));
        if (fd < 0 && errno != EEXIST) return false;
    }
    if (fd < 0) return false;
    // fsync must come before the rename; otherwise a crash could leave the new name pointing at
    // data that had not reached the disk.
    bool ok = WriteAll(fd, bytes.data(), bytes.size()) && fsync(fd) == 0;
    // close stands on the left of && so that it runs even when writing failed, and its own error
    // still counts.
    ok = close(fd) == 0 && ok;
    if (ok) ok = rename(temp.c_str(), path.c_str()) == 0;
    if (!ok) {
        unlink(temp.c_str());
        return false;
    }
    // Make the new name durable too.
    const int dir = open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    // The rename has already taken effect here, so a failure to open or sync the folder does not
    // change the result.
    if (dir >= 0) {
        fsync(dir);
        close(dir);
    }
    return true;
}

bool RemoveFile(const std::string& path) { return unlink(path.c_str()) == 0; }

bool RenameFile(const std::string& from, const std::string& to) { return rename(from.c_str(), to.c_str()) == 0; }

// Follows links. A time of 1.5 seconds gives 1 * 1000000000 + 500000000 = 1500000000; the cast to
// 64 bits comes before the multiplication.
std::optional<std::int64_t> ModifiedTimeNs(const std::string& path) {
    struct stat st {};
    if (stat(path.c_str(), &st) != 0) return std::nullopt;
    return static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1000000000LL + st.st_mtim.tv_nsec;
}

std::optional<std::uint64_t> FileSize(const std::string& path) {
    struct stat st {};
    if (stat(path.c_str(), &st) != 0) return std::nullopt;
    return static_cast<std::uint64_t>(st.st_size);
}

// A folder that cannot be opened gives the same empty list as an empty folder, so callers that
// need the difference must test for it separately.
std::vector<DirEntry> ListFolder(const std::string& folder) {
    std::vector<DirEntry> entries;
    DIR* dir = opendir(folder.c_str());
    if (!dir) return entries;
    const int dfd = dirfd(dir);
    while (dirent* e = readdir(dir)) {
        const std::string_view name = e->d_name;
        if (name == "." || name == "..") continue;
        DirEntry entry;
        // The name is copied because the next readdir call may overwrite the record it points
        // into.
        entry.name = std::string(name);
        unsigned char type = e->d_type;
        // Some file systems do not fill in d_type, so the type is then asked for by name relative
        // to the open folder. Links are not followed: a link to a folder has both flags false, as
        // do devices and sockets.
        if (type == DT_UNKNOWN) {
            struct stat st {};
            if (fstatat(dfd, e->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0) {
                type = S_ISDIR(st.st_mode) ? DT_DIR : S_ISREG(st.st_mode) ? DT_REG : DT_UNKNOWN;
            }
        }
        entry.is_dir = type == DT_DIR;
        entry.is_regular = type == DT_REG;
        entries.push_back(std::move(entry));
    }
    closedir(dir);
    return entries;
}

// f_bavail leaves out blocks reserved for privileged users. Zero can mean a full volume as well as
// an error.
std::uint64_t FreeBytes(const std::string& path) {
    struct statvfs vfs {};
    if (statvfs(path.c_str(), &vfs) != 0) return 0;
    return static_cast<std::uint64_t>(vfs.f_bavail) * static_cast<std::uint64_t>(vfs.f_frsize);
}

// ---- Fixed mount points ----
namespace {

// Undoes the octal escapes of the mounts file ("\040" is a space).
std::string Unescape(std::string_view field) {
    std::string out;
    for (std::size_t i = 0; i < field.size(); ++i) {
        if (field[i] == '\\' && i + 3 < field.size()) {
            const char a = field[i + 1], b = field[i + 2], c = field[i + 3];
            // The first digit stops at 3 so that the value fits a byte: "\377" is 3 * 64 + 7 * 8 +
            // 7 = 255. A backslash not followed by three such digits is kept as it is.
            if (a >= '0' && a <= '3' && b >= '0' && b <= '7' && c >= '0' && c <= '7') {
                out += static_cast<char>((a - '0') * 64 + (b - '0') * 8 + (c - '0'));
                i += 3;
                continue;
            }
        }
        out += field[i];
    }
    return out;
}

// Matches the whole type name exactly, so a type not listed here passes and is left to the device
// checks in FixedMountPoints.
bool SkippedFilesystem(const std::string& type) {
    static const std::set<std::string> kSkip = {
        // memory and pseudo file systems
        "tmpfs", "ramfs", "proc", "sysfs", "devtmpfs", "devpts", "cgroup", "cgroup2", "securityfs", "debugfs",
        "tracefs", "pstore", "bpf", "efivarfs", "configfs", "fusectl", "mqueue", "hugetlbfs", "autofs",
        "binfmt_misc", "rpc_pipefs", "nsfs", "overlay", "aufs", "selinuxfs",
        // optical media and read-only images
        "iso9660", "udf", "squashfs", "erofs",
        // network file systems
        "nfs", "nfs4", "cifs", "smb3", "smbfs", "ncpfs", "9p", "ceph", "glusterfs", "afs", "davfs", "fuse.sshfs"};
    return kSkip.count(type) != 0;
}

std::optional<std::string> Resolve(const std::string& path) {
    char* real = realpath(path.c_str(), nullptr);
    if (!real) return std::nullopt;
    std::string out = real;
    std::free(real);
    return out;
}

// The sysfs folder of a block device: by its device number when the node is a block device,
// else by its name under class/block. nullopt when sysfs knows no such block device.
std::optional<std::string> SysfsDevice(const std::string& device, const std::string& sysfs) {
    struct stat st {};
    if (stat(device.c_str(), &st) == 0 && S_ISBLK(st.st_mode)) {
        // For a node with numbers 8 and 1 this is "<sysfs>/dev/block/8:1", a link that Resolve
        // turns into the real device folder. IsRemovable depends on that real path, since a
        // partition's parent there is its disk.
        const std::string by_number =
            sysfs + "/dev/block/" + std::to_string(major(st.st_rdev)) + ":" + std::to_string(minor(st.st_rdev));
        if (auto real = Resolve(by_number)) return real;
    }
    std::string name = device;
    if (auto real = Resolve(device)) name = *real;  // /dev/disk/by-uuid/... and /dev/mapper/... are links
    name = name.substr(name.rfind('/') + 1);
    if (name.empty()) return std::nullopt;
    return Resolve(sysfs + "/class/block/" + name);
}

bool IsRemovable(const std::string& device_folder) {
    // A partition carries a "partition" file; its disk is the folder above it.
    std::string disk = device_folder;
    if (PathExists(device_folder + "/partition")) disk = ParentOf(device_folder);
    const auto flag = ReadFile(disk + "/removable");
    // A missing, unreadable or empty flag file counts as not removable.
    return flag && !flag->empty() && (*flag)[0] == '1';
}

}  // namespace

// A line such as "/dev/sda1 /mnt/my\040disk ext4 rw 0 0" yields "/mnt/my disk/" if sysfs knows the
// device and its disk is not removable. An unreadable mounts file gives an empty list.
std::vector<std::string> FixedMountPoints(const std::string& mounts_file, const std::string& sysfs_root) {
    std::vector<std::string> points;
    const auto text = ReadFile(mounts_file);
    if (!text) return points;
    std::string sysfs = sysfs_root;
    while (sysfs.size() > 1 && sysfs.back() == '/') sysfs.pop_back();
    std::set<std::string> seen;
    std::size_t pos = 0;
    while (pos < text->size()) {
        std::size_t end = text->find('\n', pos);
        if (end == std::string::npos) end = text->size();
        const std::string_view line(text->data() + pos, end - pos);
        pos = end + 1;
        std::vector<std::string_view> fields;
        for (std::size_t i = 0; i < line.size();) {
            const std::size_t start = line.find_first_not_of(" \t", i);
            if (start == std::string_view::npos) break;
            std::size_t stop = line.find_first_of(" \t", start);
            if (stop == std::string_view::npos) stop = line.size();
            fields.push_back(line.substr(start, stop - start));
            i = stop;
        }
        if (fields.size() < 3) continue;
        // Escapes are decoded only after the split, because a decoded space would otherwise break
        // one field into two.
        const std::string device = Unescape(fields[0]);
        std::string point = Unescape(fields[1]);
        const std::string type = Unescape(fields[2]);
        if (device.rfind("/dev/", 0) != 0 || point.empty() || point[0] != '/') continue;
        if (SkippedFilesystem(type)) continue;
        struct stat st {};
        // Only a successful stat that shows something other than a folder drops the entry; a mount
        // point that cannot be examined stays in.
        if (stat(point.c_str(), &st) == 0 && !S_ISDIR(st.st_mode)) continue;
        const auto folder = SysfsDevice(device, sysfs);
        if (!folder || IsRemovable(*folder)) continue;
        if (point.back() != '/') point += '/';
        // The set only detects repeats. The vector keeps the order of the mounts file, which the
        // sorted set would lose.
        if (seen.insert(point).second) points.push_back(point);
    }
    return points;
}

// pread leaves the descriptor's own file position alone, so calls do not disturb other reads
// through it. On false the buffer may be partly filled.
bool ReadAt(int fd, void* buffer, std::size_t len, std::uint64_t offset) {
    char* p = static_cast<char*>(buffer);
    while (len > 0) {
        const ssize_t n = ::pread(fd, p, len, static_cast<off_t>(offset));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        p += n;
        len -= static_cast<std::size_t>(n);
        offset += static_cast<std::uint64_t>(n);
    }
    return true;
}

// Writes at the descriptor's current position. After false, an unknown part of the bytes may have
// been written.
bool WriteAll(int fd, std::string_view bytes) {
    std::size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        done += static_cast<std::size_t>(n);
    }
    return true;
}

bool CloseFile(int fd) { return fd >= 0 && ::close(fd) == 0; }

// Works in two steps without undoing the first: if the owner change fails, the new mode stays.
// owner_gid is ignored unless owner_uid is given.
bool SetModeAndOwner(int fd, unsigned mode, std::optional<unsigned> owner_uid, unsigned owner_gid) {
    if (::fchmod(fd, static_cast<mode_t>(mode)) != 0) return false;
    if (owner_uid && ::fchown(fd, static_cast<uid_t>(*owner_uid), static_cast<gid_t>(owner_gid)) != 0) return false;
    return true;
}

// A failed lstat leaves the defaults, where owner_uid is 0, so exists has to be checked before the
// owner is taken to be root. Devices, FIFOs and sockets exist with all three type flags false.
LinkFacts GetLinkFacts(const std::string& path) {
    LinkFacts facts;
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) return facts;
    facts.exists = true;
    facts.is_regular = S_ISREG(st.st_mode);
    facts.is_dir = S_ISDIR(st.st_mode);
    facts.is_symlink = S_ISLNK(st.st_mode);
    facts.owner_uid = st.st_uid;
    return facts;
}

unsigned EffectiveUserId() { return static_cast<unsigned>(::geteuid()); }

}  // namespace orb::platform
