/*
 * Runs programs from descriptors and files that the installer controls, and reports failures as
 * system error numbers. Open puts a checked descriptor into the object, and RunAndWait hands that
 * same descriptor to the spawner, so Open has to succeed first. The descriptor stays held after a
 * run, until Close, another Open or destruction. The two free functions share no state with the
 * class.
 */
#include "platform/held_program.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <optional>
#include <thread>

#include "platform/files.h"

namespace orb::platform {

HeldProgram::~HeldProgram() { Close(); }

int HeldProgram::Open(const std::string& path) {
    // Dropping the earlier file first means a failed Open leaves nothing held.
    Close();
    // No O_CLOEXEC on purpose (see the header). O_NONBLOCK keeps a planted FIFO from blocking
    // the open; it is cleared again for the regular file.
    const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NOCTTY | O_NONBLOCK);
    if (fd < 0) return errno;
    struct stat st {};
    if (fstat(fd, &st) != 0) {
        const int err = errno;
        ::close(fd);
        return err;
    }
    // The check uses the descriptor, not the path, so it describes the very file that will run.
    if (!S_ISREG(st.st_mode)) {
        ::close(fd);
        return EACCES;
    }
    const int flags = fcntl(fd, F_GETFL);
    if (flags >= 0) fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
    fd_ = fd;
    return 0;
}

ExitResult HeldProgram::RunAndWait(const std::vector<std::string>& argv) {
    ExitResult result;
    if (fd_ < 0) {
        result.error = EBADF;
        return result;
    }
    struct stat st {};
    if (fstat(fd_, &st) != 0) {
        result.error = errno;
        return result;
    }
    // One execute bit of the three is enough to skip this. Otherwise 0644 becomes 0744, with the
    // other mode bits kept.
    if ((st.st_mode & (S_IXUSR | S_IXGRP | S_IXOTH)) == 0 && fchmod(fd_, (st.st_mode & 07777) | S_IXUSR) != 0) {
        result.error = errno;
        return result;
    }
    SpawnOptions options;
    options.argv = argv;
    options.exec_fd = fd_;
    options.null_stdio = true;
    int err = 0;
    const int pid = Spawn(options, &err);
    if (pid < 0) {
        result.error = err;
        return result;
    }
    return WaitFor(pid, std::nullopt);
}

void HeldProgram::Close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
}

int WriteProgramFile(const std::string& path, std::string_view bytes) {
    // Opened without truncation first, so that nothing but a regular file is ever cut.
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY | O_NONBLOCK, 0755);
    if (fd < 0) return errno;
    struct stat st {};
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        ::close(fd);
        return EACCES;
    }
    if (ftruncate(fd, 0) != 0) {
        const int err = errno;
        ::close(fd);
        return err;
    }
    int err = 0;
    if (!WriteAll(fd, bytes)) err = errno ? errno : EIO;
    // The mode given to open is cut by the umask and ignored for an existing file, so it is set
    // again here.
    if (err == 0 && fchmod(fd, 0755) != 0) err = errno;
    // The descriptor is closed even after a failure, and the first error is the one reported.
    if (!CloseFile(fd) && err == 0) err = errno ? errno : EIO;
    return err;
}

int StartInBackground(const SpawnOptions& options, int* error) {
    const int pid = Spawn(options, error);
    // The thread owns a copy of the pid, so it can outlive this call.
    if (pid > 0) std::thread([pid] { WaitFor(pid, std::nullopt); }).detach();
    return pid;
}

}  // namespace orb::platform
