/*
 * Wraps one owned file descriptor for reads and writes at explicit offsets. Open comes first and
 * replaces whatever was open; the I/O methods then work on that descriptor until Close or the
 * destructor releases it. A failed operation leaves its system error in error_, and a later
 * success does not reset it, while a new Open does. The free functions at the end work on paths
 * alone, without an open object.
 */
#include "platform/random_access_file.h"
#include "platform/positioned_io.h"

#include <cerrno>
#include <cstdio>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <utility>

namespace orb::platform {

RandomAccessFile::~RandomAccessFile() { Close(); }

// The source is left at -1, so its destructor closes nothing and the descriptor keeps a single
// owner.
RandomAccessFile::RandomAccessFile(RandomAccessFile&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)), error_(other.error_) {}

RandomAccessFile& RandomAccessFile::operator=(RandomAccessFile&& other) noexcept {
    if (this != &other) {
        Close();
        fd_ = std::exchange(other.fd_, -1);
        error_ = other.error_;
    }
    return *this;
}

bool RandomAccessFile::Open(const std::string& path, Mode mode) {
    Close();
    error_ = 0;
    const bool write = mode != Mode::kRead;
    const bool create = mode == Mode::kReadWriteCreate || mode == Mode::kCreateNew;
    fd_ = OpenRegularNoFollow(path, write, create, mode == Mode::kCreateNew);
    if (fd_ < 0) error_ = LastSystemError();
    return fd_ >= 0;
}

std::optional<std::uint64_t> RandomAccessFile::Size() {
    const std::int64_t size = DescriptorSize(fd_);
    if (size < 0) {
        error_ = fd_ < 0 ? EBADF : LastSystemError();
        return std::nullopt;
    }
    return static_cast<std::uint64_t>(size);
}

bool RandomAccessFile::ReadAt(std::uint64_t offset, void* buffer, std::size_t size) {
    auto* out = static_cast<char*>(buffer);
    while (size > 0) {
        const long long n = ReadSome(offset, out, size);
        if (n < 0) return false;
        // Reaching the end of the file sets no errno, so EIO is recorded in its place: 10 bytes
        // asked for at offset 95 of a 100-byte file get 5, then 0, and the read fails.
        if (n == 0) {
            error_ = EIO;
            return false;
        }
        out += n;
        offset += static_cast<std::uint64_t>(n);
        size -= static_cast<std::size_t>(n);
    }
    return true;
}

long long RandomAccessFile::ReadSome(std::uint64_t offset, void* buffer, std::size_t size) {
    const std::int64_t n = ReadSomeAt(fd_, static_cast<char*>(buffer), size, static_cast<std::int64_t>(offset));
    if (n < 0) error_ = LastSystemError();
    return n;
}

bool RandomAccessFile::WriteAt(std::uint64_t offset, const void* buffer, std::size_t size) {
    if (WriteAllAt(fd_, static_cast<const char*>(buffer), size, static_cast<std::int64_t>(offset))) return true;
    error_ = LastSystemError();
    return false;
}

bool RandomAccessFile::SetLength(std::uint64_t length) {
    if (TruncateDescriptor(fd_, static_cast<std::int64_t>(length))) return true;
    error_ = LastSystemError();
    return false;
}

int RandomAccessFile::Reserve(std::uint64_t length) {
    if (fd_ < 0) return error_ = EBADF;
    // fallocate refuses a length of 0 with EINVAL, so an empty file is made by truncation.
    if (length == 0) return SetLength(0) ? 0 : error_;
    int rc;
    do {
        rc = ::fallocate(fd_, 0, 0, static_cast<off_t>(length));
    } while (rc != 0 && errno == EINTR);
    if (rc == 0) return 0;
    // errno is kept at once because Size and fstatvfs below may overwrite it.
    const int err = errno;
    if (err != EOPNOTSUPP && err != ENOSYS) return error_ = err;
    // A file system that cannot allocate ahead: check the room, then set the length.
    const auto current = Size();
    struct statvfs vfs {};
    if (current && fstatvfs(fd_, &vfs) == 0 && length > *current) {
        // With 1000 bytes now and 6000 wanted, 5000 more are needed; a single free block of 4096
        // is too little and gives ENOSPC.
        const std::uint64_t room = static_cast<std::uint64_t>(vfs.f_bavail) * vfs.f_frsize;
        if (length - *current > room) return error_ = ENOSPC;
    }
    return SetLength(length) ? 0 : error_;
}

bool RandomAccessFile::SyncData() {
    if (::fdatasync(fd_) != 0) {
        error_ = errno;
        return false;
    }
    return true;
}

// Without the qualifier the name would find this member itself, which takes no argument.
void RandomAccessFile::AdviseSequential() { platform::AdviseSequential(fd_); }

bool RandomAccessFile::Close() {
    if (fd_ < 0) return true;
    const int rc = ::close(fd_);
    // Linux releases the descriptor even when close reports an error, so it is forgotten either
    // way; a second close could hit a number already reused elsewhere.
    fd_ = -1;
    if (rc != 0 && errno != EINTR) {
        error_ = errno;
        return false;
    }
    return true;
}

int UnlinkFile(const std::string& path) {
    if (path.empty()) return ENOENT;
    return ::unlink(path.c_str()) == 0 ? 0 : errno;
}

int RenamePath(const std::string& from, const std::string& to) {
    return ::rename(from.c_str(), to.c_str()) == 0 ? 0 : errno;
}

bool IsRegularFileNoFollow(const std::string& path) {
    struct stat st {};
    return !path.empty() && ::lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

}  // namespace orb::platform
