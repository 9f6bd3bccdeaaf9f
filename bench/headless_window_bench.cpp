// orb-headless-window: the main window on the headless backend, from a cold process: resources,
// skin archive, control tree, window creation and init, then exit. Prints the time from the
// process's start (its exec) to the window existing, and the peak resident memory.
#include <sys/resource.h>
#include <time.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>

#include "app/lang_table.h"
#include "resources/compiled_resources.h"
#include "ui/main_window_factory.h"
#include "ui/toolkit/message_loop.h"
#include "ui/toolkit/skin.h"

namespace {

// Milliseconds since the process started (its start time in /proc/self/stat, clock ticks since boot).
double SinceExecMs() {
    std::ifstream in("/proc/self/stat");
    std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::istringstream fields(stat.substr(stat.rfind(')') + 2));
    std::string f;
    unsigned long long start_ticks = 0;
    for (int i = 3; i <= 22 && fields >> f; ++i) {
        if (i == 22) start_ticks = std::stoull(f);
    }
    timespec now{};
    clock_gettime(CLOCK_BOOTTIME, &now);
    double now_ms = now.tv_sec * 1000.0 + now.tv_nsec / 1e6;
    return now_ms - start_ticks * 1000.0 / static_cast<double>(sysconf(_SC_CLK_TCK));
}

}  // namespace

int main() {
    orb::InstallCompiledResources();
    orb::ui::InitMainThread();
    if (!orb::ui::SkinArchive::LoadFromResource(133, "skin.xml")) return 1;
    orb::LanguageTable lang;
    auto window = orb::CreateMainWindow(lang);
    if (!window || window->Create(nullptr, "bench", 0x80B, 0, 0, 0, 500, 400, orb::ui::BackendKind::Headless) == 0) return 1;
    window->CenterWindow();
    window->ShowWindow(true, true);
    double ms = SinceExecMs();
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    std::printf("window_ms=%.1f peak_rss_kb=%ld\n", ms, usage.ru_maxrss);
    window->Close(0);
    orb::ui::DrainPendingEvents();
    return 0;
}
