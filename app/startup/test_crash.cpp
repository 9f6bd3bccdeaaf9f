#include "app/startup/test_crash.h"

#include <glib-unix.h>
#include <glib.h>
#include <signal.h>
#include <sys/mman.h>

#include <cstdint>
#include <cstdlib>
#include <ctime>

#include "app/log.h"
#include "install/orb_mgr.h"
#include "platform/record_socket.h"
#include "platform/thread.h"
#include "telemetry/track_report.h"

namespace orb {
namespace {

// A run that crashes while its product downloads: the agreed mark on, one product task still
// downloading, and the event reporter configured.
void PrepareCrashedInstall() {
    TrackReport::Instance().SetAgreedMark();
    OrbMgr& mgr = OrbMgr::Instance();
    const auto id = static_cast<std::int32_t>(std::strtol(mgr.Product().ProductID.c_str(), nullptr, 10));
    const auto now = static_cast<std::int64_t>(std::time(nullptr));
    // The preparation may already have built the product's task (a loaded machine runs it
    // before this idle call): that one is the download running at the crash.
    const bool found = mgr.UpdateTask(id, [now](DownloadTask& task) {
        task.DownStatus = DownRunning;
        task.DownStart = now;
    });
    if (!found) {
        DownloadTask task;
        task.TaskId = id;
        task.Kind = KindProduct;
        task.DownStatus = DownRunning;
        task.DownStart = now;
        mgr.AppendTask(task);
    }
    mgr.InitTelemetry("UA_Orb_Web", "UA-Orb-Web");
}

void WriteThroughBadPointer() {
    volatile std::uintptr_t bad = 16;
    *reinterpret_cast<volatile int*>(bad) = 1;
}

gboolean CrashOnWorker(gpointer) {
    PrepareCrashedInstall();
    // Never joined: the process ends in the worker's fault.
    auto* worker = new platform::Thread();
    worker->Start([] {
        ORB_LOG_INFO("test crash on a worker thread");
        WriteThroughBadPointer();
    }, 0);
    return G_SOURCE_REMOVE;
}

gboolean CrashByJump(gpointer) {
    PrepareCrashedInstall();
    // A page far from every loaded module (a debugger would take an address next to one for
    // code of that module and unwind the crash wrongly), made and given back.
    void* page = mmap(reinterpret_cast<void*>(std::uintptr_t{0x100000000000}), 4096, PROT_READ,
                      MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED_NOREPLACE, -1, 0);
    if (page == MAP_FAILED) page = mmap(nullptr, 4096, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (page == MAP_FAILED) return G_SOURCE_REMOVE;
    munmap(page, 4096);
    ORB_LOG_INFO("test crash by a jump to %p", page);
    reinterpret_cast<void (*)()>(page)();
    return G_SOURCE_REMOVE;
}

int g_window_channel = -1;

gboolean CrashTheWindow(gpointer) {
    ORB_LOG_INFO("test crash of the window process");
    WriteThroughBadPointer();
    return G_SOURCE_REMOVE;
}

gboolean CrashTheWindowUnheard(gpointer) {
    ORB_LOG_INFO("test crash of the window process, its channel cut first");
    platform::ShutdownRecordSocket(g_window_channel);
    WriteThroughBadPointer();
    return G_SOURCE_REMOVE;
}

}  // namespace

void ArmWindowTestCrash(int channel_fd) {
    g_window_channel = channel_fd;
    g_unix_signal_add(SIGUSR2, CrashTheWindow, nullptr);
    g_unix_signal_add(SIGHUP, CrashTheWindowUnheard, nullptr);
}

void ArmTestCrash(const CommandLineArgs& args) {
    const std::string kind = ArgValue(args, "OrbTestCrash");
    if (kind == "worker") g_idle_add(CrashOnWorker, nullptr);
    if (kind == "unmapped") g_idle_add(CrashByJump, nullptr);
}

}  // namespace orb
