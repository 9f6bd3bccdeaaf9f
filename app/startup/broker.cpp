#include "app/startup/broker.h"

#include <fcntl.h>
#include <unistd.h>
#include <signal.h>
#include <sys/wait.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <future>
#include <memory>
#include <thread>

#include "app/lang_table.h"
#include "app/log.h"
#include "install/orb_channel_server.h"
#include "install/orb_mgr.h"
#include "platform/instance_lock.h"
#include "platform/record_socket.h"
#include "platform/window_process.h"
#include "telemetry/event_reporter.h"
#include "telemetry/track_report.h"

namespace orb {
namespace {

// How long a run whose window vanished waits for its track report to be posted.
constexpr auto kReportWait = std::chrono::seconds(10);
// A window asked to close by a signal gets this long before its channel is cut.
constexpr auto kCloseWait = std::chrono::seconds(10);
constexpr int kClosedBySystem = 2;

int g_signal_pipe[2] = {-1, -1};

void NoteSignal(int sig) {
    const int saved = errno;
    const unsigned char b = static_cast<unsigned char>(sig);
    if (write(g_signal_pipe[1], &b, 1) < 0) {
    }
    errno = saved;
}

}  // namespace

int RunBroker(OrbMgr& mgr, const LanguageTable& lang, platform::InstanceLock& lock, const BrokerStart& start) {
    int broker_end = -1, window_end = -1;
    if (!platform::MakeRecordSocketPair(broker_end, window_end)) {
        ORB_LOG_ERROR("channel socket pair failed! err=[%d] %s.", errno, std::strerror(errno));
        return -1;
    }
    // SIGTERM and SIGINT may land on any thread: the handler only notes them in a pipe that a
    // thread of its own reads.
    if (pipe2(g_signal_pipe, O_CLOEXEC) != 0) {
        platform::CloseRecordSocket(broker_end);
        platform::CloseRecordSocket(window_end);
        return -1;
    }
    struct sigaction note {};
    note.sa_handler = NoteSignal;
    sigemptyset(&note.sa_mask);
    struct sigaction old_term {}, old_int {};
    sigaction(SIGTERM, &note, &old_term);
    sigaction(SIGINT, &note, &old_int);

    platform::WindowProcessPlan plan;
    plan.exec_fd = start.own_program_fd;
    plan.argv = {"kvorb", platform::kWindowProcessArgument, std::to_string(platform::kWindowChannelFd)};
    plan.env = start.window_env;
    plan.channel_fd = window_end;
    plan.user = start.user;
    int err = 0;
    const int window_pid = platform::SpawnWindowProcess(plan, &err);
    platform::CloseRecordSocket(window_end);
    if (window_pid < 0) {
        ORB_LOG_ERROR("window process not started! uid=[%u], err=[%d] %s.", start.user.uid, err, std::strerror(err));
        platform::CloseRecordSocket(broker_end);
        sigaction(SIGTERM, &old_term, nullptr);
        sigaction(SIGINT, &old_int, nullptr);
        close(g_signal_pipe[0]);
        close(g_signal_pipe[1]);
        return -1;
    }
    ORB_LOG_INFO("window process pid=[%d], uid=[%u].", window_pid, start.user.uid);

    OrbChannelServer server(mgr, lang, broker_end, start.user.uid);
    server.SetWindowCreated([&](unsigned hwnd) {
        mgr.Startup().MainHwnd = hwnd;
        lock.PublishWindowId(hwnd);
        ORB_LOG_INFO("OrbWnd handle=[%x]", hwnd);
    });
    std::atomic<bool> serving{true};
    std::thread signals([&] {
        unsigned char sig = 0;
        while (read(g_signal_pipe[0], &sig, 1) == 1) {
            if (!serving.load() || sig == 0) return;
            ORB_LOG_INFO("signal [%d], the window is asked to close.", sig);
            kill(window_pid, SIGTERM);
            const auto until = std::chrono::steady_clock::now() + kCloseWait;
            while (serving.load() && std::chrono::steady_clock::now() < until)
                std::this_thread::sleep_for(std::chrono::milliseconds(50));
            if (serving.load()) server.Stop();
            return;
        }
    });

    const OrbChannelServer::Ending ending = server.Serve();
    serving.store(false);
    const unsigned char wake = 0;
    if (write(g_signal_pipe[1], &wake, 1) != 1) ORB_LOG_WARN("signal thread not woken.");
    signals.join();
    sigaction(SIGTERM, &old_term, nullptr);
    sigaction(SIGINT, &old_int, nullptr);
    close(g_signal_pipe[0]);
    close(g_signal_pipe[1]);

    if (!ending.orderly) {
        // The window went without closing: the run ends as a closed window.
        ORB_LOG_WARN("window process gone without closing, the run ends.");
        mgr.StopDownTasks();
        TrackReport::Instance().SetTrackField("closetype", static_cast<std::int32_t>(kClosedBySystem));
        if (mgr.CollectTaskReport()) {
            // A post that hangs is left behind at the deadline; the process end takes it away.
            auto done = std::make_shared<std::promise<void>>();
            std::future<void> sent = done->get_future();
            std::thread([done] {
                TrackReport::Instance().SendTrackReport();
                done->set_value();
            }).detach();
            if (sent.wait_for(kReportWait) != std::future_status::ready) ORB_LOG_WARN("track report not sent in time.");
        }
    }
    EventReporter::Instance().Stop();
    platform::CloseRecordSocket(broker_end);

    int status = 0;
    while (waitpid(window_pid, &status, 0) < 0 && errno == EINTR) {
    }
    const int code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    ORB_LOG_INFO("window process ended, code=[%d], close type=[%d].", code, ending.close_type);
    return ending.orderly ? 0 : -1;
}

}  // namespace orb
