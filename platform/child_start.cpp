/*
 * Starts a program in a forked child and tells the parent whether the exec worked. Launch runs the
 * caller's step in the child, which ends in an exec or in Fail, while the parent waits in
 * ReadReport until an errno value arrives or the pipe closes.
 */
#include "platform/child_start.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>

namespace orb::platform::child {
namespace {

void WriteErrno(int fd, int err) {
    while (write(fd, &err, sizeof err) < 0 && errno == EINTR) {
    }
}

// The child's report: 0 when the exec succeeded (the pipe closed empty).
int ReadReport(int fd) {
    int err = 0;
    std::size_t got = 0;
    while (got < sizeof err) {
        const ssize_t r = read(fd, reinterpret_cast<char*>(&err) + got, sizeof err - got);
        if (r < 0 && errno == EINTR) continue;
        if (r <= 0) break;
        got += static_cast<std::size_t>(r);
    }
    // A reported 0 becomes ECHILD, so a failure without an errno value is not taken for success.
    return got == sizeof err ? (err ? err : ECHILD) : 0;
}

}  // namespace

void ExecArrays::Seal() {
    argv_ptrs.clear();
    env_ptrs.clear();
    // The pointers lead into the strings' own buffers, so changing or adding strings would leave
    // them dangling.
    for (auto& a : argv) argv_ptrs.push_back(a.data());
    argv_ptrs.push_back(nullptr);
    for (auto& e : env) env_ptrs.push_back(e.data());
    env_ptrs.push_back(nullptr);
}

void Fail(int report_fd, int err) {
    WriteErrno(report_fd, err);
    // _exit skips the exit handlers and stdio buffers copied from the parent.
    _exit(127);
}

int MoveAboveStdio(int fd, bool close_on_exec) {
    if (fd < 0 || fd > 2) return fd;
    const int flags = fcntl(fd, F_GETFD);
    const bool keep_closed = close_on_exec || (flags >= 0 && (flags & FD_CLOEXEC));
    // A plain duplicate would lose the close-on-exec flag. The old descriptor stays open.
    return fcntl(fd, keep_closed ? F_DUPFD_CLOEXEC : F_DUPFD, 3);
}

void ResetSignals() {
    sigset_t none;
    sigemptyset(&none);
    // The signal mask and ignored signals survive an exec.
    sigprocmask(SIG_SETMASK, &none, nullptr);
    struct sigaction dfl {};
    dfl.sa_handler = SIG_DFL;
    sigaction(SIGPIPE, &dfl, nullptr);
}

int NullStdio() {
    const int devnull = open("/dev/null", O_RDWR);
    if (devnull < 0) return errno;
    for (int target = 0; target <= 2; ++target)
        if (dup2(devnull, target) < 0) return errno;
    // When a standard descriptor was closed, open may have returned 0 to 2 itself, which must stay
    // open.
    if (devnull > 2) close(devnull);
    return 0;
}

int Launch(const std::function<void(int)>& child, bool detached, int* error) {
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) {
        if (error) *error = errno;
        return -1;
    }
    const pid_t pid = fork();
    if (pid < 0) {
        // Saved first, as close may change errno.
        const int e = errno;
        close(fds[0]);
        close(fds[1]);
        if (error) *error = e;
        return -1;
    }
    if (pid == 0) {
        close(fds[0]);
        if (detached) {
            setsid();
            const pid_t inner = fork();
            if (inner < 0) Fail(fds[1], errno);
            if (inner > 0) _exit(0);
        }
        child(fds[1]);
        Fail(fds[1], ECHILD);  // the child step returned without exec or failure
    }
    // With the parent's write end open, ReadReport would never see the pipe close.
    close(fds[1]);
    int status = 0;
    if (detached) WaitPidRetry(pid, &status, 0);
    const int err = ReadReport(fds[0]);
    close(fds[0]);
    if (err != 0) {
        if (!detached) WaitPidRetry(pid, &status, 0);
        if (error) *error = err;
        return -1;
    }
    if (error) *error = 0;
    return detached ? 0 : pid;
}

pid_t WaitPidRetry(pid_t pid, int* status, int flags) {
    pid_t r;
    do {
        r = waitpid(pid, status, flags);
    } while (r < 0 && errno == EINTR);
    return r;
}

}  // namespace orb::platform::child
