/*
 * Starts programs, waits for them and lists processes. Spawn and StartDetachedAsInteractiveUser
 * both have MakePlan resolve the program, environment and identity before the fork; RunChild then
 * applies that plan in the child, where a failed step is reported through err_fd and ends the
 * child. A pid from Spawn must be reaped through WaitFor or WaitStatusWithin, while a detached
 * program is not our child and cannot be waited for here. The command-line functions form a pair:
 * SplitCommandLine undoes what QuoteArgument does.
 */
#include "platform/process.h"

#include <dirent.h>
#include <fcntl.h>
#include <linux/close_range.h>
#include <grp.h>
#include <poll.h>
#include <pwd.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <thread>

#include "platform/broker_environment.h"
#include "platform/child_start.h"
#include "platform/folders.h"

extern char** environ;

namespace orb::platform {

// ---------------------------------------------------------------------------------------------
// Command-line splitting

std::vector<std::string> SplitCommandLine(const std::string& text) {
    // Only spaces and tabs outside quotes separate tokens. Quotes may open and close in the middle
    // of a token, so a"b c"d gives the single token ab cd.
    std::vector<std::string> tokens;
    const std::size_t n = text.size();
    std::size_t i = 0;
    while (true) {
        while (i < n && (text[i] == ' ' || text[i] == '\t')) ++i;
        if (i >= n) break;
        std::string token;
        bool quoted = false;
        while (i < n) {
            const char c = text[i];
            if (!quoted && (c == ' ' || c == '\t')) break;
            if (c == '\\') {
                std::size_t count = 0;
                while (i < n && text[i] == '\\') {
                    ++count;
                    ++i;
                }
                if (i < n && text[i] == '"') {
                    // Backslashes are special only in front of a quote, where each pair gives one.
                    // Three and a quote give one backslash and a literal quote; two and a quote
                    // give one backslash, and the quote then opens or closes a quoted part.
                    token.append(count / 2, '\\');
                    if (count % 2 == 1) {
                        token.push_back('"');
                        ++i;
                    }
                    // With an even count the quote is handled by the next round.
                } else {
                    token.append(count, '\\');
                }
                continue;
            }
            if (c == '"') {
                if (quoted && i + 1 < n && text[i + 1] == '"') {
                    token.push_back('"');  // "" inside quotes: one literal quote, still quoted
                    i += 2;
                    continue;
                }
                quoted = !quoted;
                ++i;
                continue;
            }
            token.push_back(c);
            ++i;
        }
        // Reached for an empty token too, so a pair of quotes alone yields an empty argument. A
        // quote left open runs to the end of the text.
        tokens.push_back(std::move(token));
    }
    return tokens;
}

std::string QuoteArgument(const std::string& arg) {
    // An empty argument needs quotes or it would vanish when split. Backslashes alone need none,
    // since they stay literal when no quote follows.
    if (!arg.empty() && arg.find_first_of(" \t\"") == std::string::npos) return arg;
    std::string out = "\"";
    std::size_t backslashes = 0;
    for (char c : arg) {
        if (c == '\\') {
            ++backslashes;
            continue;
        }
        if (c == '"') {
            // The run before a quote is doubled and one more backslash escapes the quote itself:
            // two backslashes and a quote become five and a quote.
            out.append(backslashes * 2 + 1, '\\');
        } else {
            out.append(backslashes, '\\');
        }
        backslashes = 0;
        out.push_back(c);
    }
    out.append(backslashes * 2, '\\');  // they precede the closing quote
    out.push_back('"');
    return out;
}

// ---------------------------------------------------------------------------------------------
// Lookup on PATH

namespace {

// Folders can carry execute permission too, hence the test for a regular file.
bool IsExecutableFile(const std::string& path) {
    struct stat st {};
    if (stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
    return access(path.c_str(), X_OK) == 0;
}

// A name with a slash is taken as a path and never looked up in the list.
std::string SearchPath(const std::string& name, const std::string& path_list) {
    if (name.empty()) return {};
    if (name.find('/') != std::string::npos) return IsExecutableFile(name) ? name : std::string();
    std::size_t start = 0;
    // The last entry ends at size(), so start then becomes size() + 1 and the loop stops. For
    // /a:/b the starts are 0, 3 and 6.
    while (start <= path_list.size()) {
        std::size_t end = path_list.find(':', start);
        if (end == std::string::npos) end = path_list.size();
        std::string dir = path_list.substr(start, end - start);
        // An empty entry would mean the current folder; a privileged process never searches it.
        if (!dir.empty()) {
            std::string candidate = dir + (dir.back() == '/' ? "" : "/") + name;
            if (IsExecutableFile(candidate)) return candidate;
        }
        start = end + 1;
    }
    return {};
}

// The fixed list stands in only when PATH is unset; a PATH that is set but empty stays empty, and
// bare names are then not found.
std::string EnvPath() {
    const char* p = std::getenv("PATH");
    return p ? std::string(p) : std::string("/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin");
}

}  // namespace

std::string FindOnPath(const std::string& name) { return SearchPath(name, EnvPath()); }

// ---------------------------------------------------------------------------------------------
// Spawning

namespace {

// Everything the child needs, prepared before fork so that the child only makes system calls.
struct ChildPlan {
    std::string program;  // resolved path (unused with exec_fd)
    // argv and env must be complete before Seal; RunChild passes the pointer arrays to exec.
    child::ExecArrays exec;
    std::string working_dir;
    bool null_stdio = true;
    int exec_fd = -1;
    int pass_fd = -1;
    // uid, gid and groups count only when this is set.
    bool drop = false;
    uid_t uid = 0;
    gid_t gid = 0;
    std::vector<gid_t> groups;
};

std::string EnvName(const std::string& entry) {
    std::size_t eq = entry.find('=');
    return eq == std::string::npos ? entry : entry.substr(0, eq);
}

// Replaces the entry of the same name in place, so of two settings the later call wins.
void SetEnv(std::vector<std::string>& env, const std::string& entry) {
    const std::string name = EnvName(entry);
    for (auto& e : env) {
        if (EnvName(e) == name) {
            e = entry;
            return;
        }
    }
    env.push_back(entry);
}

// Fills the plan; returns 0 or an errno value.
int MakePlan(const SpawnOptions& options, ChildPlan& plan) {
    if (options.argv.empty()) return EINVAL;
    // The two need different descriptor layouts in RunChild: pass_fd takes number 3 with
    // everything above marked, while exec_fd keeps its own number.
    if (options.pass_fd >= 0 && options.exec_fd >= 0) return EINVAL;
    plan.exec.argv = options.argv;
    plan.working_dir = options.working_dir;
    plan.null_stdio = options.null_stdio;
    plan.exec_fd = options.exec_fd;
    plan.pass_fd = options.pass_fd;

    // The environment is built in layers, each overriding the one before: inherited values,
    // desktop session values, the user's identity, then extra_env.
    for (char** e = environ; e && *e; ++e) plan.exec.env.emplace_back(*e);

    // Only root can take on another user's ids. For another caller, or when the user found has uid
    // 0, the program keeps the ids of this process.
    if (options.as_interactive_user && geteuid() == 0) {
        InteractiveUser user = GetInteractiveUser();
        if (user.uid != 0) {
            plan.drop = true;
            plan.uid = user.uid;
            plan.gid = user.gid;
            std::string name = user.name;
            std::string home = user.home;
            if (name.empty() || home.empty()) {
                struct passwd pw {};
                struct passwd* res = nullptr;
                std::vector<char> buf(16384);
                if (getpwuid_r(user.uid, &pw, buf.data(), buf.size(), &res) == 0 && res) {
                    // pw's strings point into buf, so they are copied out before it goes out of
                    // scope.
                    if (name.empty()) name = pw.pw_name;
                    if (home.empty()) home = pw.pw_dir;
                }
            }
            if (!name.empty()) {
                int count = 64;
                std::vector<gid_t> groups(count);
                // When the array is too small, the call fails and sets count to the number needed.
                // A user in 70 groups fails with 64, then succeeds with 70. If the second try
                // fails as well, the list becomes empty.
                if (getgrouplist(name.c_str(), plan.gid, groups.data(), &count) < 0) {
                    groups.resize(count);
                    if (getgrouplist(name.c_str(), plan.gid, groups.data(), &count) < 0) count = 0;
                }
                groups.resize(count);
                plan.groups = std::move(groups);
            }
            // The list must not stay empty: setgroups in the child replaces root's supplementary
            // groups with it.
            if (plan.groups.empty()) plan.groups.push_back(plan.gid);
            // The desktop session variables (DISPLAY, WAYLAND_DISPLAY, XAUTHORITY, XDG_RUNTIME_DIR,
            // DBUS_SESSION_BUS_ADDRESS) are inherited as they are; the identity variables follow
            // the user.
            // In a root run for this user, the checked values as the user gave them (root's own
            // environment holds none of them).
            for (const std::string& e : DesktopSessionEnvironment()) SetEnv(plan.exec.env, e);
            if (!home.empty()) SetEnv(plan.exec.env, "HOME=" + home);
            if (!name.empty()) {
                SetEnv(plan.exec.env, "USER=" + name);
                SetEnv(plan.exec.env, "LOGNAME=" + name);
            }
        }
    }
    for (const auto& e : options.extra_env) SetEnv(plan.exec.env, e);

    // Resolving the program here reports a missing file before any process is made. A PATH in
    // extra_env is searched in place of our own, matching what the program will see.
    if (plan.exec_fd < 0) {
        std::string path_list = EnvPath();
        for (const auto& e : options.extra_env) {
            if (EnvName(e) == "PATH") path_list = e.substr(5);
        }
        plan.program = SearchPath(plan.exec.argv[0], path_list);
        if (plan.program.empty()) {
            // Distinguish "there is no such file" from "it is there but cannot be run".
            if (plan.exec.argv[0].find('/') != std::string::npos && access(plan.exec.argv[0].c_str(), F_OK) == 0)
                return EACCES;
            return ENOENT;
        }
    }

    // Comes last because argv and env must not change once the exec arrays are sealed.
    plan.exec.Seal();
    return 0;
}

// Runs in the child after fork; never returns.
[[noreturn]] void RunChild(const ChildPlan& plan, int err_fd) {
    // Keep the report pipe and the program's descriptor clear of the standard descriptors.
    err_fd = child::MoveAboveStdio(err_fd, true);
    const int exec_fd = child::MoveAboveStdio(plan.exec_fd);
    if (plan.exec_fd >= 0 && exec_fd < 0) child::Fail(err_fd, errno);
    const int pass_fd = child::MoveAboveStdio(plan.pass_fd, true);
    if (plan.pass_fd >= 0 && pass_fd < 0) child::Fail(err_fd, errno);
    child::ResetSignals();

    if (plan.null_stdio)
        if (const int err = child::NullStdio(); err != 0) child::Fail(err_fd, err);
    // Descriptors of ours never leak into the program; only the one it runs from stays as it is,
    // and the one handed over becomes its descriptor 3.
    if (pass_fd >= 0) {
        // The report pipe has to leave number 3 before dup2 puts pass_fd there, or later failures
        // could not be reported.
        if (err_fd == 3) err_fd = fcntl(err_fd, F_DUPFD_CLOEXEC, 4);
        // dup2 clears close-on-exec on the new descriptor, but does nothing when both numbers are
        // 3, so that case clears the flag directly.
        if (pass_fd == 3 ? fcntl(3, F_SETFD, 0) < 0 : dup2(pass_fd, 3) < 0) child::Fail(err_fd, errno);
        // Marking the descriptors instead of closing them keeps err_fd usable until exec succeeds.
        syscall(SYS_close_range, 4u, ~0u, CLOSE_RANGE_CLOEXEC);
    } else {
        // Marks the descriptors on both sides of exec_fd: with 7, these are 3 to 6 and 8 upwards.
        // With 3 there is nothing below to mark.
        if (exec_fd > 3) syscall(SYS_close_range, 3u, static_cast<unsigned>(exec_fd - 1), CLOSE_RANGE_CLOEXEC);
        if (exec_fd >= 3)
            syscall(SYS_close_range, static_cast<unsigned>(exec_fd + 1), ~0u, CLOSE_RANGE_CLOEXEC);
        else
            syscall(SYS_close_range, 3u, ~0u, CLOSE_RANGE_CLOEXEC);
    }

    if (plan.drop) {
        // The order matters: groups and gid must change while the process is still root, because
        // setuid gives up the right to change them.
        if (setgroups(plan.groups.size(), plan.groups.data()) != 0 || setgid(plan.gid) != 0 ||
            setuid(plan.uid) != 0)
            child::Fail(err_fd, errno);
        if (setuid(0) == 0) child::Fail(err_fd, EPERM);  // the drop must be final
    }
    // Done after the drop, so the folder is entered with the user's rights and not root's.
    if (!plan.working_dir.empty() && chdir(plan.working_dir.c_str()) != 0) child::Fail(err_fd, errno);
    if (exec_fd >= 0) {
        // AT_EMPTY_PATH runs the open file itself, so no path is looked up again.
        syscall(SYS_execveat, exec_fd, "", plan.exec.argv_ptrs.data(), plan.exec.env_ptrs.data(), AT_EMPTY_PATH);
    } else {
        execve(plan.program.c_str(), plan.exec.argv_ptrs.data(), plan.exec.env_ptrs.data());
    }
    // Reached only when exec failed, as a successful one does not return.
    child::Fail(err_fd, errno);
}

using child::WaitPidRetry;

// Starts the plan; with detached the program is never our child (see child::Launch).
int Launch(const ChildPlan& plan, bool detached, int* error) {
    return child::Launch([&](int report_fd) { RunChild(plan, report_fd); }, detached, error);
}

// A program ended by a signal has no exit code and gives -1.
int ExitCodeOf(int status) { return WIFEXITED(status) ? WEXITSTATUS(status) : -1; }

}  // namespace

// On success error is not written here by the plan step; the caller owns the returned pid and must
// wait for it.
int Spawn(const SpawnOptions& options, int* error) {
    ChildPlan plan;
    int err = MakePlan(options, plan);
    if (err != 0) {
        if (error) *error = err;
        return -1;
    }
    return Launch(plan, false, error);
}

// Waits for a child of this process and reaps it. With a deadline, it polls a pidfd or, if none
// can be opened, checks at short intervals; a child still running at the deadline is killed.
// started is set only once the child has been reaped.
ExitResult WaitFor(int pid, std::optional<std::chrono::milliseconds> deadline) {
    ExitResult result;
    if (pid <= 0) {
        result.error = ECHILD;
        return result;
    }
    int status = 0;
    if (!deadline) {
        if (WaitPidRetry(pid, &status, 0) != pid) {
            result.error = errno;
            return result;
        }
        result.started = true;
        result.exit_code = ExitCodeOf(status);
        return result;
    }

    // A fixed end on the steady clock keeps interrupted waits from extending the deadline, and
    // clock changes from moving it.
    const auto end = std::chrono::steady_clock::now() + *deadline;
    auto remaining_ms = [&]() -> int {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
        if (left.count() <= 0) return 0;
        return static_cast<int>(std::min<long long>(left.count(), INT_MAX));
    };

    bool finished = false;
    int pidfd = static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
    if (pidfd >= 0) {
        while (true) {
            struct pollfd p {pidfd, POLLIN, 0};
            int ms = remaining_ms();
            int r = poll(&p, 1, ms);
            if (r < 0 && errno == EINTR) continue;
            if (r > 0) finished = true;
            // A timeout with ms above 0 goes round once more, so the last look is a poll with 0 at
            // the deadline. Any other poll error leaves finished false, and the child is killed.
            if (r != 0 || ms == 0) break;
        }
        if (!finished) syscall(SYS_pidfd_send_signal, pidfd, SIGKILL, nullptr, 0);
        close(pidfd);
    } else {
        while (true) {
            pid_t r = WaitPidRetry(pid, &status, WNOHANG);
            if (r == pid) {
                result.started = true;
                result.exit_code = ExitCodeOf(status);
                return result;
            }
            if (r < 0) {
                result.error = errno;
                return result;
            }
            if (remaining_ms() == 0) break;
            // Sleeps at most 10 ms, and less near the end: with 4 ms left it sleeps up to 4.
            std::this_thread::sleep_for(std::chrono::milliseconds(std::min(10, remaining_ms())));
        }
        // The child has not been reaped, so its pid cannot have passed to another process.
        kill(pid, SIGKILL);
    }

    // Also needed after a kill, since the child would otherwise remain as a zombie.
    if (WaitPidRetry(pid, &status, 0) != pid) {
        result.error = errno;
        return result;
    }
    result.started = true;
    // The deadline decides, not the status: a child that exits by itself just after the last poll
    // still counts as timed out.
    if (finished) {
        result.exit_code = ExitCodeOf(status);
    } else {
        result.timed_out = true;
        result.exit_code = -1;
    }
    return result;
}

// Unlike WaitFor, this never kills: a child that outlives the limit keeps running and still has to
// be reaped by the caller. The result is the raw wait status, so a signal can be told from an exit
// code.
std::optional<int> WaitStatusWithin(int pid, std::chrono::milliseconds limit) {
    if (pid <= 0) return std::nullopt;
    const int pidfd = static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
    if (pidfd < 0) return std::nullopt;
    const auto end = std::chrono::steady_clock::now() + limit;
    bool ended = false;
    for (;;) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
        struct pollfd p {pidfd, POLLIN, 0};
        // Clamped at 0 because poll takes a negative timeout as waiting without end.
        const int r = poll(&p, 1, static_cast<int>(std::clamp<long long>(left.count(), 0, INT_MAX)));
        if (r < 0 && errno == EINTR) continue;
        ended = r > 0;
        break;
    }
    close(pidfd);
    int status = 0;
    if (!ended || WaitPidRetry(pid, &status, 0) != pid) return std::nullopt;
    return status;
}

// When the start fails there is no child to reap, and the result carries only the error.
ExitResult RunAndWait(const SpawnOptions& options, std::optional<std::chrono::milliseconds> deadline) {
    int err = 0;
    int pid = Spawn(options, &err);
    if (pid < 0) {
        ExitResult result;
        result.error = err;
        return result;
    }
    return WaitFor(pid, deadline);
}

int StartDetachedAsInteractiveUser(std::vector<std::string> argv, const std::string& working_dir) {
    SpawnOptions options;
    options.argv = std::move(argv);
    options.working_dir = working_dir;
    options.as_interactive_user = true;
    options.null_stdio = true;
    ChildPlan plan;
    int err = MakePlan(options, plan);
    // Launch writes its failure to err as well, so the tests below cover both planning and
    // starting.
    if (err == 0 && Launch(plan, true, &err) == 0) return 42;
    if (err == ENOENT || err == ENOTDIR) return 2;
    if (err == EACCES || err == EPERM) return 5;
    return 31;
}

// ---------------------------------------------------------------------------------------------
// Other processes

std::string ProcessExePath(int pid) {
    std::string link = "/proc/" + std::to_string(pid) + "/exe";
    std::vector<char> buf(4096);
    while (true) {
        ssize_t r = readlink(link.c_str(), buf.data(), buf.size());
        if (r < 0) return {};
        // readlink cuts a long target without notice and adds no terminator. A completely filled
        // buffer may therefore hold a cut path, so it is doubled from 4096 up to 65536 before
        // giving up.
        if (static_cast<std::size_t>(r) < buf.size()) return std::string(buf.data(), static_cast<std::size_t>(r));
        if (buf.size() >= 65536) return {};
        buf.resize(buf.size() * 2);
    }
}

// Process folders in /proc have names made only of digits. The list is a snapshot: a process may
// end before the caller uses its id.
std::vector<int> ListProcessIds() {
    std::vector<int> pids;
    DIR* dir = opendir("/proc");
    if (!dir) return pids;
    while (struct dirent* entry = readdir(dir)) {
        const char* name = entry->d_name;
        if (!*name) continue;
        bool digits = true;
        for (const char* p = name; *p; ++p) {
            if (*p < '0' || *p > '9') {
                digits = false;
                break;
            }
        }
        if (!digits) continue;
        long v = std::strtol(name, nullptr, 10);
        if (v > 0 && v <= INT_MAX) pids.push_back(static_cast<int>(v));
    }
    closedir(dir);
    // readdir promises no order, so sorting gives callers ascending ids.
    std::sort(pids.begin(), pids.end());
    return pids;
}

int CurrentProcessId() { return static_cast<int>(getpid()); }

}  // namespace orb::platform
