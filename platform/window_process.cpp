#include "platform/window_process.h"

#include <fcntl.h>
#include <grp.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>
#include <linux/close_range.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace orb::platform {
namespace {

bool CarriedName(const std::string& name) {
    static const char* const kNames[] = {"DISPLAY", "WAYLAND_DISPLAY", "XAUTHORITY", "XDG_RUNTIME_DIR",
                                         "DBUS_SESSION_BUS_ADDRESS", "LANG", "LANGUAGE", "ORB_SYSROOT"};
    for (const char* n : kNames)
        if (name == n) return true;
    return name.rfind("LC_", 0) == 0 && name.size() > 3;
}

void WriteErrno(int fd, int err) {
    ssize_t r;
    do {
        r = write(fd, &err, sizeof err);
    } while (r < 0 && errno == EINTR);
}

[[noreturn]] void Fail(int fd, int err) {
    WriteErrno(fd, err);
    _exit(127);
}

}  // namespace

std::vector<std::string> WindowProcessEnvironment(const std::vector<std::string>& from, const InteractiveUser& user) {
    std::vector<std::string> env;
    for (const std::string& e : from) {
        const std::size_t eq = e.find('=');
        if (eq == std::string::npos || !CarriedName(e.substr(0, eq))) continue;
        bool clean = true;
        for (unsigned char c : e) clean = clean && c >= 0x20 && c != 0x7f;
        if (clean) env.push_back(e);
    }
    // Without a bus address the libraries would start a bus of their own through X11 autolaunch,
    // which outlives the run: the session's standard bus socket is named instead, or none.
    bool has_bus = false;
    std::string runtime_dir;
    for (const std::string& e : env) {
        if (e.rfind("DBUS_SESSION_BUS_ADDRESS=", 0) == 0) has_bus = true;
        if (e.rfind("XDG_RUNTIME_DIR=", 0) == 0) runtime_dir = e.substr(16);
    }
    if (!has_bus)
        env.push_back(runtime_dir.empty() || runtime_dir[0] != '/' ? std::string("DBUS_SESSION_BUS_ADDRESS=disabled:")
                                                                   : "DBUS_SESSION_BUS_ADDRESS=unix:path=" + runtime_dir + "/bus");
    if (!user.home.empty()) env.push_back("HOME=" + user.home);
    if (!user.name.empty()) {
        env.push_back("USER=" + user.name);
        env.push_back("LOGNAME=" + user.name);
    }
    env.push_back("PATH=/usr/local/bin:/usr/bin:/bin");
    return env;
}

int SpawnWindowProcess(const WindowProcessPlan& plan, int* error) {
    auto refuse = [&](int err) {
        if (error) *error = err;
        return -1;
    };
    if (plan.exec_fd < 0 || plan.channel_fd < 0 || plan.argv.empty() || plan.user.uid == 0) return refuse(EINVAL);

    // Everything the child needs is made before fork: after it, only system calls.
    std::vector<gid_t> groups;
    if (!plan.user.name.empty()) {
        int count = 64;
        groups.resize(count);
        if (getgrouplist(plan.user.name.c_str(), plan.user.gid, groups.data(), &count) < 0) {
            groups.resize(count);
            if (getgrouplist(plan.user.name.c_str(), plan.user.gid, groups.data(), &count) < 0) count = 0;
        }
        groups.resize(count);
    }
    if (groups.empty()) groups.push_back(plan.user.gid);
    std::vector<std::string> argv = plan.argv;
    std::vector<std::string> env = plan.env;
    std::vector<char*> argv_ptrs, env_ptrs;
    for (auto& a : argv) argv_ptrs.push_back(a.data());
    argv_ptrs.push_back(nullptr);
    for (auto& e : env) env_ptrs.push_back(e.data());
    env_ptrs.push_back(nullptr);

    int report[2];
    if (pipe2(report, O_CLOEXEC) != 0) return refuse(errno);
    const pid_t pid = fork();
    if (pid < 0) {
        const int err = errno;
        close(report[0]);
        close(report[1]);
        return refuse(err);
    }
    if (pid == 0) {
        int err_fd = report[1];
        // Descriptors above the channel's number, so that dup2 cannot overwrite one of them.
        if (err_fd <= kWindowChannelFd) err_fd = fcntl(err_fd, F_DUPFD_CLOEXEC, kWindowChannelFd + 1);
        int exec_fd = fcntl(plan.exec_fd, F_DUPFD_CLOEXEC, kWindowChannelFd + 1);
        if (err_fd < 0 || exec_fd < 0) Fail(report[1], errno);
        if (plan.channel_fd == kWindowChannelFd) {
            if (fcntl(kWindowChannelFd, F_SETFD, 0) != 0) Fail(err_fd, errno);
        } else if (dup2(plan.channel_fd, kWindowChannelFd) < 0) {
            Fail(err_fd, errno);
        }
        syscall(SYS_close_range, static_cast<unsigned>(kWindowChannelFd + 1), ~0u, CLOSE_RANGE_CLOEXEC);
        sigset_t none;
        sigemptyset(&none);
        sigprocmask(SIG_SETMASK, &none, nullptr);
        struct sigaction dfl {};
        dfl.sa_handler = SIG_DFL;
        for (int sig : {SIGPIPE, SIGTERM, SIGINT, SIGHUP, SIGCHLD}) sigaction(sig, &dfl, nullptr);

        const uid_t uid = plan.user.uid;
        const gid_t gid = plan.user.gid;
        if (setgroups(groups.size(), groups.data()) != 0 || setresgid(gid, gid, gid) != 0 || setresuid(uid, uid, uid) != 0)
            Fail(err_fd, errno);
        uid_t r = 0, e = 0, s = 0;
        gid_t rg = 0, eg = 0, sg = 0;
        if (getresuid(&r, &e, &s) != 0 || r != uid || e != uid || s != uid || getresgid(&rg, &eg, &sg) != 0 ||
            rg != gid || eg != gid || sg != gid)
            Fail(err_fd, EPERM);
        if (setuid(0) == 0 || seteuid(0) == 0) Fail(err_fd, EPERM);  // the drop must be final
        syscall(SYS_execveat, exec_fd, "", argv_ptrs.data(), env_ptrs.data(), AT_EMPTY_PATH);
        Fail(err_fd, errno);
    }
    close(report[1]);
    int child_error = 0;
    ssize_t n;
    do {
        n = read(report[0], &child_error, sizeof child_error);
    } while (n < 0 && errno == EINTR);
    close(report[0]);
    if (n == static_cast<ssize_t>(sizeof child_error)) {
        int status = 0;
        while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
        }
        return refuse(child_error);
    }
    return pid;
}

int OpenOwnProgram() { return open("/proc/self/exe", O_RDONLY | O_CLOEXEC); }

std::vector<std::string> ProcessEnvironment() {
    std::vector<std::string> out;
    for (char** e = environ; e && *e; ++e) out.emplace_back(*e);
    return out;
}

void RefuseSessionBus() {
    setenv("DBUS_SESSION_BUS_ADDRESS", "disabled:", 1);
    setenv("NO_AT_BRIDGE", "1", 1);
}

}  // namespace orb::platform
