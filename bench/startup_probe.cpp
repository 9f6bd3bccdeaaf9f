// orb-startup-probe: starts a program on the X display of DISPLAY and reports how long it took
// from exec to its first top-level window being mapped, then ends it (SIGTERM) and reports its
// peak resident memory.
//
//   orb-startup-probe [--timeout-ms N] [--hold-ms N] PROGRAM [ARG ...]
//   prints: mapped_ms=<float> peak_rss_kb=<int> anon_rss_kb=<int> tree_pss_kb=<int> web_processes=<int>
//           window_rss_kb=<int> libraries=<int> window_libraries=<int> exit=<code>
// peak_rss_kb is the program's VmHWM just before it is ended (file-backed pages included),
// anon_rss_kb its anonymous resident memory then; tree_pss_kb the summed proportional set size
// of the program and every process below it (web engine processes, sandboxes), web_processes
// how many of those are web content processes. window_rss_kb is the VmHWM of the window process a
// root installer with a desktop user starts (its child of the same name), -1 when there is none.
// libraries and window_libraries count the shared objects each of the two has mapped (the
// loader's modules from memory files included; -1 without a window process).
// --hold-ms keeps the program running that long after its window mapped before ending it (its
// peak memory then includes the work it does once the window shows).
//
// Exit codes: 0 measured; 1 no window within the time-out or no display; 2 usage.
#include <X11/Xlib.h>
#include <signal.h>
#include <sys/select.h>
#include <sys/wait.h>
#include <unistd.h>

#include <dirent.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <set>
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

// Each process's parent and name, from /proc/<pid>/stat.
std::map<pid_t, std::pair<pid_t, std::string>> ProcessTable() {
    std::map<pid_t, std::pair<pid_t, std::string>> table;
    DIR* proc = opendir("/proc");
    if (!proc) return table;
    while (dirent* e = readdir(proc)) {
        const pid_t pid = static_cast<pid_t>(std::strtol(e->d_name, nullptr, 10));
        if (pid <= 0) continue;
        FILE* f = std::fopen(("/proc/" + std::to_string(pid) + "/stat").c_str(), "r");
        if (!f) continue;
        char line[1024] = {};
        const bool read = std::fgets(line, sizeof line, f) != nullptr;
        std::fclose(f);
        if (!read) continue;
        const char* open = std::strchr(line, '(');
        const char* close = std::strrchr(line, ')');
        if (!open || !close || close < open) continue;
        char state = 0;
        int ppid = 0;
        if (std::sscanf(close + 1, " %c %d", &state, &ppid) != 2) continue;
        table[pid] = {static_cast<pid_t>(ppid), std::string(open + 1, close)};
    }
    closedir(proc);
    return table;
}

// The summed Pss (KiB) of root and its descendants, and how many of them are web content processes.
std::pair<long, int> TreePss(pid_t root) {
    const auto table = ProcessTable();
    long pss = 0;
    int web = 0;
    for (const auto& [pid, entry] : table) {
        bool below = pid == root;
        for (pid_t p = entry.first; !below && p > 1;) {
            below = p == root;
            auto it = table.find(p);
            p = it == table.end() ? 0 : it->second.first;
        }
        if (!below) continue;
        if (entry.second.rfind("WebKitWebProces", 0) == 0) ++web;
        FILE* f = std::fopen(("/proc/" + std::to_string(pid) + "/smaps_rollup").c_str(), "r");
        if (!f) continue;
        char line[256];
        while (std::fgets(line, sizeof line, f))
            if (std::strncmp(line, "Pss:", 4) == 0) pss += std::strtol(line + 4, nullptr, 10);
        std::fclose(f);
    }
    return {pss, web};
}

// How many distinct shared objects the process has mapped (files named *.so*, memory files
// holding a module included).
int MappedLibraries(pid_t pid) {
    FILE* f = std::fopen(("/proc/" + std::to_string(pid) + "/maps").c_str(), "r");
    if (!f) return -1;
    std::set<std::string> names;
    char line[4096];
    while (std::fgets(line, sizeof line, f)) {
        const char* path = std::strchr(line, '/');
        if (!path) continue;
        std::string name(path);
        while (!name.empty() && (name.back() == '\n' || name.back() == ' ')) name.pop_back();
        if (name.find(".so") != std::string::npos || name.rfind("/memfd:", 0) == 0) names.insert(name);
    }
    std::fclose(f);
    return static_cast<int>(names.size());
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
    const auto [tree_pss, web_processes] = TreePss(pid);
    long window_hwm = -1;
    int window_libraries = -1;
    const int libraries = MappedLibraries(pid);
    {
        const auto table = ProcessTable();
        const auto self = table.find(pid);
        for (const auto& [child, entry] : table)
            if (self != table.end() && entry.first == pid && entry.second == self->second.second) {
                window_hwm = StatusKb(child, "VmHWM:");
                window_libraries = MappedLibraries(child);
            }
    }
    kill(pid, SIGTERM);
    int status = 0;
    waitpid(pid, &status, 0);
    int code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    std::printf("mapped_ms=%.1f peak_rss_kb=%ld anon_rss_kb=%ld tree_pss_kb=%ld web_processes=%d window_rss_kb=%ld "
                "libraries=%d window_libraries=%d exit=%d\n",
                mapped_ms, hwm, anon, tree_pss, web_processes, window_hwm, libraries, window_libraries, code);
    XCloseDisplay(dpy);
    return mapped_ms < 0 ? 1 : 0;
}
