#include "platform/instance_lock.h"
#include "platform/files.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>

#include "platform/folders.h"

namespace orb::platform {

namespace {

std::string Sanitise(const std::string& name) {
    std::string out = name;
    for (char& c : out) {
        const bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' ||
                        c == '_' || c == '-';
        if (!ok) c = '_';
    }
    return out;
}


// Opens the lock file without following a link; only a plain file with a single name is used,
// so that a name planted in the shared lock folder cannot point a write elsewhere.
int OpenLockFile(const std::string& path, bool create, bool* writable) {
    int flags = O_NOFOLLOW | O_CLOEXEC | (create ? O_CREAT : 0);
    int fd = open(path.c_str(), O_RDWR | flags, 0644);
    *writable = fd >= 0;
    if (fd < 0 && errno == EACCES) fd = open(path.c_str(), O_RDONLY | flags, 0644);
    if (fd < 0) return -1;
    struct stat st {};
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_nlink != 1) {
        close(fd);
        errno = EINVAL;
        return -1;
    }
    return fd;
}

}  // namespace

InstanceLock::~InstanceLock() { Release(); }

std::string InstanceLock::LockPath(const std::string& name) {
    return SysPath("/run/lock/") + "orb-" + Sanitise(name) + ".lock";
}

InstanceLock::Result InstanceLock::Acquire(const std::string& name) {
    Release();
    error_ = 0;
    std::string folder = SysPath("/run/lock");
    while (folder.size() > 1 && folder.back() == '/') folder.pop_back();
    if (!MakeFolders(folder, 0755)) {
        error_ = errno != 0 ? errno : EIO;
        return Result::Error;
    }

    bool writable = false;
    int fd = OpenLockFile(LockPath(name), true, &writable);
    if (fd < 0) {
        error_ = errno;
        return Result::Error;
    }
    int r;
    do {
        r = flock(fd, LOCK_EX | LOCK_NB);
    } while (r != 0 && errno == EINTR);
    if (r != 0) {
        const int err = errno;
        close(fd);
        if (err == EWOULDBLOCK) return Result::AlreadyHeld;
        error_ = err;
        return Result::Error;
    }
    // A holder that crashed may have left its window id behind; it is not ours.
    if (writable && ftruncate(fd, 0) != 0) {
        // The stale id stays readable until PublishWindowId replaces it; the lock itself holds.
    }
    fd_ = fd;
    writable_ = writable;
    return Result::Acquired;
}

void InstanceLock::PublishWindowId(unsigned window_id) {
    if (fd_ < 0 || !writable_) return;
    char text[16];
    int len = std::snprintf(text, sizeof text, "%X", window_id);
    if (len <= 0) return;
    if (ftruncate(fd_, 0) != 0) return;
    ssize_t done = 0;
    while (done < len) {
        ssize_t w = pwrite(fd_, text + done, static_cast<std::size_t>(len - done), done);
        if (w < 0 && errno == EINTR) continue;
        if (w <= 0) return;
        done += w;
    }
}

unsigned InstanceLock::ReadWindowId(const std::string& name) {
    int fd = open(LockPath(name).c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return 0;
    char text[32];
    ssize_t r;
    do {
        r = pread(fd, text, sizeof text - 1, 0);
    } while (r < 0 && errno == EINTR);
    close(fd);
    if (r <= 0) return 0;
    text[r] = '\0';
    char* end = nullptr;
    errno = 0;
    unsigned long value = std::strtoul(text, &end, 16);
    if (end == text || errno != 0 || value > 0xFFFFFFFFul) return 0;
    return static_cast<unsigned>(value);
}

void InstanceLock::Release() {
    if (fd_ < 0) return;
    // Clear the published id before the kernel lets the next holder in.
    if (writable_ && ftruncate(fd_, 0) != 0) {
        // Nothing more to do: the next holder clears it on acquiring.
    }
    close(fd_);
    fd_ = -1;
    writable_ = false;
}

}  // namespace orb::platform
