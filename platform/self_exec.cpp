#include "platform/self_exec.h"

#include <fcntl.h>
#include <linux/close_range.h>
#include <sys/syscall.h>
#include <sys/types.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>
#include <thread>

#include "platform/child_start.h"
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
    child::ExecArrays exec;
    std::vector<int> keep;
    std::optional<UserDrop> drop;
    bool null_stdio = true;
};

int MakePlan(const ExecStart& start, Plan& plan) {
    if (start.argv.empty()) return EINVAL;
    for (int fd : start.keep_fds)
        if (fd < 3 || fcntl(fd, F_GETFD) < 0) return EINVAL;
    plan.exec.argv = start.argv;
    if (start.env) {
        plan.exec.env = *start.env;
    } else {
        for (char** e = environ; e && *e; ++e) plan.exec.env.emplace_back(*e);
    }
    plan.keep = start.keep_fds;
    plan.null_stdio = start.null_stdio;
    if (start.uid) {
        plan.drop = PlanUserDrop(*start.uid, start.gid);
        if (!plan.drop) return EINVAL;  // no group to drop to
    }
    plan.exec.Seal();
    return 0;
}

// Runs in the child after the fork; never returns.
[[noreturn]] void RunChild(const Plan& plan, int program_fd, int report_fd) {
    report_fd = child::MoveAboveStdio(report_fd, true);
    program_fd = child::MoveAboveStdio(program_fd);
    if (program_fd < 0) child::Fail(report_fd, errno);
    child::ResetSignals();
    if (plan.null_stdio)
        if (const int err = child::NullStdio(); err != 0) child::Fail(report_fd, err);
    // Nothing of ours leaks into the program but the descriptors it is meant to have.
    if (syscall(SYS_close_range, 3u, ~0u, CLOSE_RANGE_CLOEXEC) != 0) child::Fail(report_fd, errno);
    for (int fd : plan.keep)
        if (fcntl(fd, F_SETFD, 0) != 0) child::Fail(report_fd, errno);

    if (plan.drop && !DropToUser(*plan.drop)) child::Fail(report_fd, errno);
    char* const* argv = plan.exec.argv_ptrs.data();
    char* const* env = plan.exec.env_ptrs.data();
    syscall(SYS_execveat, program_fd, "", argv, env, AT_EMPTY_PATH);
    if (errno == ENOENT) {
        // A "#!" script: its interpreter opens /dev/fd/N, so the descriptor has to stay open.
        if (fcntl(program_fd, F_SETFD, 0) == 0) syscall(SYS_execveat, program_fd, "", argv, env, AT_EMPTY_PATH);
    }
    child::Fail(report_fd, errno);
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
    const int pid = child::Launch([&](int report_fd) { RunChild(plan, program_fd, report_fd); }, false, error);
    if (pid < 0) return -1;
    if (start.reap_in_background) std::thread([pid] {
            int status = 0;
            child::WaitPidRetry(pid, &status, 0);
        }).detach();
    return pid;
}

int StartOwnExecutable(const ExecStart& start, int* error) {
    return StartFromDescriptor(OwnExecutableFd(), start, error);
}

}  // namespace orb::platform
