/*
 * Wraps descriptor system calls so that callers pass explicit offsets and never depend on the
 * shared file position. The open functions go through OpenRegularNoFollow and KeepIfRegular, and
 * hand the caller a descriptor it must close. Failures leave their reason in errno, which
 * LastSystemError reads, so it must be called before another system call changes it.
 */
#include "platform/positioned_io.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace orb::platform {

namespace {

// Takes over the descriptor: it is returned if it is a regular file, else closed.
int KeepIfRegular(int fd) {
    if (fd < 0) return -1;
    struct stat st {};
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        int saved = errno == 0 ? EINVAL : errno;
        close(fd);
        // Set after close, which may itself change errno.
        errno = S_ISREG(st.st_mode) ? saved : EINVAL;
        return -1;
    }
    return fd;
}

}  // namespace

int OpenRegularNoFollow(const std::string& path, bool write, bool create, bool exclusive) {
    if (path.empty()) {
        errno = ENOENT;
        return -1;
    }
    int flags = (write ? O_RDWR : O_RDONLY) | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK;
    if (create) flags |= O_CREAT;
    // O_EXCL has a defined meaning only together with O_CREAT, so exclusive without create is
    // ignored.
    if (create && exclusive) flags |= O_EXCL;
    int fd = KeepIfRegular(open(path.c_str(), flags, 0644));
    // O_NONBLOCK only kept a planted FIFO from blocking the open; regular files ignore it.
    if (fd >= 0) fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK);
    return fd;
}

int OpenReadWriteNoFollow(const std::string& path, bool create) { return OpenRegularNoFollow(path, true, create, false); }

int OpenReadNoFollow(const std::string& path) { return OpenRegularNoFollow(path, false, false, false); }

int DuplicateDescriptor(int fd) {
    if (fd < 0) return -1;
    return fcntl(fd, F_DUPFD_CLOEXEC, 0);
}

bool WriteAllAt(int fd, const char* bytes, std::size_t count, std::int64_t offset) {
    if (fd < 0 || offset < 0) return false;
    std::size_t done = 0;
    while (done < count) {
        // After a short write of 4 out of 10 bytes, the next round writes the other 6 at offset +
        // 4.
        ssize_t n = pwrite(fd, bytes + done, count - done, static_cast<off_t>(offset + static_cast<std::int64_t>(done)));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            // A return of 0 sets no errno, and retrying it could loop forever.
            if (n == 0) errno = ENOSPC;
            return false;
        }
        done += static_cast<std::size_t>(n);
    }
    return true;
}

std::int64_t ReadSomeAt(int fd, char* buffer, std::size_t count, std::int64_t offset) {
    if (fd < 0 || offset < 0) return -1;
    for (;;) {
        ssize_t n = pread(fd, buffer, count, static_cast<off_t>(offset));
        if (n < 0 && errno == EINTR) continue;
        return n;
    }
}

bool TruncateDescriptor(int fd, std::int64_t length) {
    if (fd < 0 || length < 0) return false;
    for (;;) {
        int rc = ftruncate(fd, static_cast<off_t>(length));
        if (rc != 0 && errno == EINTR) continue;
        return rc == 0;
    }
}

std::int64_t DescriptorSize(int fd) {
    struct stat st {};
    if (fd < 0 || fstat(fd, &st) != 0) return -1;
    return static_cast<std::int64_t>(st.st_size);
}

void AdviseSequential(int fd) {
    if (fd >= 0) posix_fadvise(fd, 0, 0, POSIX_FADV_SEQUENTIAL);
}

int LastSystemError() { return errno; }

}  // namespace orb::platform
