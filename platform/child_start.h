// What every start of a program in a forked child shares (platform/process.h's spawner and
// platform/self_exec.h's start from a descriptor): the argument and environment arrays made
// before the fork, so that the child only makes system calls; the child's first steps; and the
// report of a failing step's errno through a close-on-exec pipe, which closes empty when the
// exec succeeded.
#pragma once
#include <sys/types.h>

#include <functional>
#include <string>
#include <vector>

namespace orb::platform::child {

// argv and env with the NULL-terminated pointer arrays execve takes. Fill the strings, then
// Seal(); the strings must not change afterwards.
struct ExecArrays {
    std::vector<std::string> argv, env;
    std::vector<char*> argv_ptrs, env_ptrs;
    void Seal();
};

// ---- in the child ----

// Writes err to the report pipe and ends the child with 127.
[[noreturn]] void Fail(int report_fd, int err);
// The descriptor moved above the standard ones (0-2), where a later dup2 onto them would take
// it; the close-on-exec flag stays as it was unless close_on_exec is set. fd itself when it is
// above already; -1 when it cannot be moved.
int MoveAboveStdio(int fd, bool close_on_exec = false);
// The signal mask cleared and SIGPIPE back to its default action.
void ResetSignals();
// stdin, stdout and stderr on /dev/null; 0, or the errno value of the failing step.
int NullStdio();

// ---- in the parent ----

// Forks with a report pipe and runs child(report_fd) in the child, which must exec or Fail.
// With detached, an intermediate child (in a new session) forks the program's process and exits
// at once, so the program is never our child and leaves no zombie. Answers the pid (detached: 0)
// once the exec succeeded; otherwise -1 with the errno value in *error (a failed child is reaped).
int Launch(const std::function<void(int report_fd)>& child, bool detached, int* error);
// waitpid, retried on EINTR.
pid_t WaitPidRetry(pid_t pid, int* status, int flags);

}  // namespace orb::platform::child
