// orb-startup-probe: starts a program on the X display of DISPLAY and reports how long it took
// from exec to its first top-level window being mapped, then ends it (SIGTERM) and reports its
// peak resident memory.
//
//   orb-startup-probe [--timeout-ms N] PROGRAM [ARG ...]
//   prints: mapped_ms=<float> peak_rss_kb=<int> exit=<code>
//
// Exit codes: 0 measured; 1 no window within the time-out or no display; 2 usage.
#include <X11/Xlib.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/select.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

int main(int argc, char** argv) {
    int first = 1;
    long timeout_ms = 10000;
    if (argc > 2 && std::strcmp(argv[1], "--timeout-ms") == 0) {
        timeout_ms = std::strtol(argv[2], nullptr, 10);
        first = 3;
    }
    if (first >= argc) {
        std::fprintf(stderr, "usage: orb-startup-probe [--timeout-ms N] PROGRAM [ARG ...]\n");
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
    kill(pid, SIGTERM);
    int status = 0;
    rusage usage{};
    wait4(pid, &status, 0, &usage);
    int code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    std::printf("mapped_ms=%.1f peak_rss_kb=%ld exit=%d\n", mapped_ms, usage.ru_maxrss, code);
    XCloseDisplay(dpy);
    return mapped_ms < 0 ? 1 : 0;
}
