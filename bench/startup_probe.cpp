// orb-startup-probe: starts a program on the X display of DISPLAY and reports how long it took
// from exec to its first top-level window being mapped, then ends it (SIGTERM) and reports its
// peak resident memory.
//
//   orb-startup-probe [--timeout-ms N] [--hold-ms N] PROGRAM [ARG ...]
//   prints: mapped_ms=<float> peak_rss_kb=<int> anon_rss_kb=<int> window_rss_kb=<int> exit=<code>
// peak_rss_kb is the program's VmHWM just before it is ended (file-backed pages included),
// anon_rss_kb its anonymous resident memory then. window_rss_kb is the VmHWM of the window
// process the program started (a root installer with a desktop user), -1 when there is none.
// --hold-ms keeps the program running that long after its window mapped before ending it (its
// peak memory then includes the work it does once the window shows).
//
// Exit codes: 0 measured; 1 no window within the time-out or no display; 2 usage.
#include <X11/Xlib.h>
#include <signal.h>
#include <sys/select.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

// A "Name:   123 kB" field of /proc/<pid>/status; -1 when absent.
long StatusKb(pid_t pid, const char* field) {
    std::string path = "/proc/" + std::to_string(pid) + "/status";
    FILE* f = std::fopen(path.c_str(), "r");
    if (!f) return -1;
    char line[256];
    long value = -1;
    while (std::fgets(line, sizeof(line), f)) {
        if (std::strncmp(line, field, std::strlen(field)) == 0) value = std::strtol(line + std::strlen(field), nullptr, 10);
    }
    std::fclose(f);
    return value;
}

// The child of parent whose command line holds marker; -1 when none.
pid_t ChildWith(pid_t parent, const char* marker) {
    for (pid_t pid = 2; pid < 4194304; ++pid) {
        std::string stat_path = "/proc/" + std::to_string(pid) + "/stat";
        FILE* f = std::fopen(stat_path.c_str(), "r");
        if (!f) {
            if (pid > 65536) break;
            continue;
        }
        char buf[512] = {};
        const size_t n = std::fread(buf, 1, sizeof buf - 1, f);
        std::fclose(f);
        const char* close = std::strrchr(buf, ')');
        if (!close || n == 0) continue;
        char state = 0;
        long ppid = 0;
        if (std::sscanf(close + 2, "%c %ld", &state, &ppid) != 2 || ppid != parent) continue;
        std::string cmd_path = "/proc/" + std::to_string(pid) + "/cmdline";
        FILE* c = std::fopen(cmd_path.c_str(), "r");
        if (!c) continue;
        char cmd[1024] = {};
        const size_t m = std::fread(cmd, 1, sizeof cmd - 1, c);
        std::fclose(c);
        for (size_t i = 0; i < m; ++i)
            if (cmd[i] == '\0') cmd[i] = ' ';
        if (std::strstr(cmd, marker)) return pid;
    }
    return -1;
}

int main(int argc, char** argv) {
    int first = 1;
    long timeout_ms = 10000;
    long hold_ms = 0;
    while (first + 1 < argc && (std::strcmp(argv[first], "--timeout-ms") == 0 || std::strcmp(argv[first], "--hold-ms") == 0)) {
        (std::strcmp(argv[first], "--timeout-ms") == 0 ? timeout_ms : hold_ms) = std::strtol(argv[first + 1], nullptr, 10);
        first += 2;
    }
    if (first >= argc) {
        std::fprintf(stderr, "usage: orb-startup-probe [--timeout-ms N] [--hold-ms N] PROGRAM [ARG ...]\n");
        return 2;
    }
    Display* dpy = XOpenDisplay(nullptr);
    if (!dpy) {
        std::fprintf(stderr, "orb-startup-probe: cannot open the display\n");
        return 1;
    }
    // Top-level windows are children of the root (no window manager): their maps show here.
    XSelectInput(dpy, DefaultRootWindow(dpy), SubstructureNotifyMask);
    XSync(dpy, False);

    auto start = std::chrono::steady_clock::now();
    pid_t pid = fork();
    if (pid == 0) {
        execvp(argv[first], argv + first);
        _exit(127);
    }
    if (pid < 0) return 1;

    double mapped_ms = -1;
    int fd = ConnectionNumber(dpy);
    while (mapped_ms < 0) {
        while (XPending(dpy)) {
            XEvent e;
            XNextEvent(dpy, &e);
            if (e.type == MapNotify && mapped_ms < 0) {
                mapped_ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
            }
        }
        if (mapped_ms >= 0) break;
        long left = timeout_ms - static_cast<long>(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count());
        int status = 0;
        if (left <= 0 || waitpid(pid, &status, WNOHANG) == pid) break;
        fd_set set;
        FD_ZERO(&set);
        FD_SET(fd, &set);
        timeval tv{0, 20000};
        select(fd + 1, &set, nullptr, nullptr, &tv);
    }
    if (mapped_ms >= 0 && hold_ms > 0) usleep(static_cast<useconds_t>(hold_ms) * 1000);
    long hwm = StatusKb(pid, "VmHWM:"), anon = StatusKb(pid, "RssAnon:");
    const pid_t window = ChildWith(pid, "--orb-window");
    const long window_hwm = window > 0 ? StatusKb(window, "VmHWM:") : -1;
    kill(pid, SIGTERM);
    int status = 0;
    waitpid(pid, &status, 0);
    int code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    std::printf("mapped_ms=%.1f peak_rss_kb=%ld anon_rss_kb=%ld window_rss_kb=%ld exit=%d\n", mapped_ms, hwm, anon,
                window_hwm, code);
    XCloseDisplay(dpy);
    return mapped_ms < 0 ? 1 : 0;
}
