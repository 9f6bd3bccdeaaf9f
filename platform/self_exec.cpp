#include "platform/self_exec.h"

#include <fcntl.h>
#include <linux/close_range.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>
#include <thread>

#include "platform/user_drop.h"

extern char** environ;

namespace orb::platform {
namespace {

std::once_flag g_open_once;
int g_own_fd = -1;

void OpenOnce() {
    int fd = open("/proc/self/exe", O_RDONLY | O_CLOEXEC);
    // Started with a standard descriptor closed, the open takes its slot; keep ours clear of it.
    if (fd >= 0 && fd <= 2) {
        const int moved = fcntl(fd, F_DUPFD_CLOEXEC, 3);
        close(fd);
        fd = moved;
    }
    g_own_fd = fd;
}

// Everything the child needs, prepared before the fork so that the child only makes system calls.
struct Plan {
    std::vector<std::string> argv, env;
    std::vector<char*> argv_ptrs, env_ptrs;
    std::vector<int> keep;
    std::optional<UserDrop> drop;
    bool null_stdio = true;
};

int MakePlan(const ExecStart& start, Plan& plan) {
    if (start.argv.empty()) return EINVAL;
    for (int fd : start.keep_fds)
        if (fd < 3 || fcntl(fd, F_GETFD) < 0) return EINVAL;
    plan.argv = start.argv;
    if (start.env) {
        plan.env = *start.env;
    } else {
        for (char** e = environ; e && *e; ++e) plan.env.emplace_back(*e);
    }
    plan.keep = start.keep_fds;
    plan.null_stdio = start.null_stdio;
    if (start.uid) {
        plan.drop = PlanUserDrop(*start.uid, start.gid);
        if (!plan.drop) return EINVAL;  // no group to drop to
    }
    for (auto& a : plan.argv) plan.argv_ptrs.push_back(a.data());
    plan.argv_ptrs.push_back(nullptr);
    for (auto& e : plan.env) plan.env_ptrs.push_back(e.data());
    plan.env_ptrs.push_back(nullptr);
    return 0;
}

void Report(int fd, int err) {
    while (write(fd, &err, sizeof err) < 0 && errno == EINTR) {
    }
}

[[noreturn]] void Fail(int fd, int err) {
    Report(fd, err);
    _exit(127);
}

// Runs in the child after the fork; never returns.
[[noreturn]] void RunChild(const Plan& plan, int program_fd, int report_fd) {
    if (report_fd <= 2) report_fd = fcntl(report_fd, F_DUPFD_CLOEXEC, 3);
    if (program_fd <= 2) {
        const int flags = fcntl(program_fd, F_GETFD);
        program_fd = fcntl(program_fd, (flags >= 0 && (flags & FD_CLOEXEC)) ? F_DUPFD_CLOEXEC : F_DUPFD, 3);
        if (program_fd < 0) Fail(report_fd, errno);
    }
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    struct sigaction dfl {};
    dfl.sa_handler = SIG_DFL;
    sigaction(SIGPIPE, &dfl, nullptr);

    if (plan.null_stdio) {
        const int devnull = open("/dev/null", O_RDWR);
        if (devnull < 0) Fail(report_fd, errno);
        for (int target = 0; target <= 2; ++target)
            if (dup2(devnull, target) < 0) Fail(report_fd, errno);
        if (devnull > 2) close(devnull);
    }
    // Nothing of ours leaks into the program but the descriptors it is meant to have.
    if (syscall(SYS_close_range, 3u, ~0u, CLOSE_RANGE_CLOEXEC) != 0) Fail(report_fd, errno);
    for (int fd : plan.keep)
        if (fcntl(fd, F_SETFD, 0) != 0) Fail(report_fd, errno);

    if (plan.drop && !DropToUser(*plan.drop)) Fail(report_fd, errno);
    syscall(SYS_execveat, program_fd, "", plan.argv_ptrs.data(), plan.env_ptrs.data(), AT_EMPTY_PATH);
    if (errno == ENOENT) {
        // A "#!" script: its interpreter opens /dev/fd/N, so the descriptor has to stay open.
        if (fcntl(program_fd, F_SETFD, 0) == 0)
            syscall(SYS_execveat, program_fd, "", plan.argv_ptrs.data(), plan.env_ptrs.data(), AT_EMPTY_PATH);
    }
    Fail(report_fd, errno);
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
    return got == sizeof err ? (err ? err : ECHILD) : 0;
}

pid_t WaitPid(pid_t pid) {
    int status = 0;
    pid_t r;
    do {
        r = waitpid(pid, &status, 0);
    } while (r < 0 && errno == EINTR);
    return r;
}

int Failed(int* error, int err) {
    if (error) *error = err;
    return -1;
}

}  // namespace

void OpenOwnExecutable() { std::call_once(g_open_once, OpenOnce); }

int OwnExecutableFd() {
    OpenOwnExecutable();
    return g_own_fd;
}

int StartFromDescriptor(int program_fd, const ExecStart& start, int* error) {
    if (program_fd < 0) return Failed(error, EBADF);
    Plan plan;
    if (const int err = MakePlan(start, plan); err != 0) return Failed(error, err);
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) return Failed(error, errno);
    const pid_t pid = fork();
    if (pid < 0) {
        const int err = errno;
        close(fds[0]);
        close(fds[1]);
        return Failed(error, err);
    }
    if (pid == 0) {
        close(fds[0]);
        RunChild(plan, program_fd, fds[1]);
    }
    close(fds[1]);
    const int err = ReadReport(fds[0]);
    close(fds[0]);
    if (err != 0) {
        WaitPid(pid);
        return Failed(error, err);
    }
    if (start.reap_in_background) std::thread([pid] { WaitPid(pid); }).detach();
    if (error) *error = 0;
    return pid;
}

int StartOwnExecutable(const ExecStart& start, int* error) {
    return StartFromDescriptor(OwnExecutableFd(), start, error);
}

}  // namespace orb::platform
