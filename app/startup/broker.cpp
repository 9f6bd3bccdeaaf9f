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
#include "app/startup/crash_steps.h"
#include "install/orb_channel_server.h"
#include "install/orb_mgr.h"
#include "platform/crash_signals.h"
#include "platform/instance_lock.h"
#include "platform/process.h"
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
// A window whose channel closed gets this long to end, so that its end by a fault is seen.
constexpr auto kEndWait = std::chrono::seconds(5);

int g_signal_pipe[2] = {-1, -1};

void NoteSignal(int sig) {
    const int saved = errno;
    const unsigned char b = static_cast<unsigned char>(sig);
    if (write(g_signal_pipe[1], &b, 1) < 0) {
    }
    errno = saved;
}

}  // namespace

WindowProcess::~WindowProcess() { Abandon(); }

bool WindowProcess::Start(const BrokerStart& start) {
    int window_end = -1;
    if (!platform::MakeRecordSocketPair(fd_, window_end)) {
        ORB_LOG_ERROR("channel socket pair failed! err=[%d] %s.", errno, std::strerror(errno));
        return false;
    }
    platform::WindowProcessPlan plan;
    plan.env = start.window_env;
    plan.channel_fd = window_end;
    plan.user = start.user;
    int err = 0;
    pid_ = platform::SpawnWindowProcess(plan, &err);
    platform::CloseRecordSocket(window_end);
    if (pid_ < 0) {
        ORB_LOG_ERROR("window process not started! uid=[%u], err=[%d] %s.", start.user.uid, err, std::strerror(err));
        platform::CloseRecordSocket(fd_);
        fd_ = -1;
        return false;
    }
    uid_ = start.user.uid;
    ORB_LOG_INFO("window process pid=[%d], uid=[%u].", pid_, uid_);
    return true;
}

void WindowProcess::Reap() {
    if (pid_ <= 0) return;
    int status = 0;
    while (waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
    pid_ = -1;
}

void WindowProcess::ShowStartupFailure(const std::string& caption, const std::string& text) {
    if (fd_ < 0) return;
    platform::SendRecord(fd_, channel::Writer(channel::Record::StartupFailed, 0)
                                  .Text(channel::Tag::Name, caption)
                                  .Text(channel::Tag::Text, text)
                                  .bytes());
    // The box stays until the user closes it; the process then ends.
    Reap();
    platform::CloseRecordSocket(fd_);
    fd_ = -1;
}

void WindowProcess::Abandon() {
    if (fd_ >= 0) {
        platform::CloseRecordSocket(fd_);
        fd_ = -1;
    }
    Reap();
}

int WindowProcess::Serve(OrbMgr& mgr, const LanguageTable& lang, platform::InstanceLock& lock) {
    const int broker_end = fd_;
    const int window_pid = pid_;
    if (broker_end < 0 || window_pid <= 0) return -1;
    // SIGTERM and SIGINT may land on any thread: the handler only notes them in a pipe that a
    // thread of its own reads.
    if (pipe2(g_signal_pipe, O_CLOEXEC) != 0) return -1;
    struct sigaction note {};
    note.sa_handler = NoteSignal;
    sigemptyset(&note.sa_mask);
    struct sigaction old_term {}, old_int {};
    sigaction(SIGTERM, &note, &old_term);
    sigaction(SIGINT, &note, &old_int);

    OrbChannelServer server(mgr, lang, broker_end, uid_);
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

    int status = 0;
    bool reaped = false;
    std::optional<CrashFacts> crash = ending.crash;
    if (!ending.orderly && !crash) {
        // A window that faulted before its handler could report it is still a crash.
        if (std::optional<int> ended = platform::WaitStatusWithin(window_pid, kEndWait)) {
            status = *ended;
            reaped = true;
            if (WIFSIGNALED(status) && platform::IsFaultSignal(WTERMSIG(status))) {
                crash.emplace();
                crash->code = static_cast<std::uint32_t>(WTERMSIG(status));
            }
        }
    }
    if (!ending.orderly) {
        if (crash) {
            ORB_LOG_ERROR("window process crashed, signal=[%u], address=[%s], module=[%s], the run ends.", crash->code,
                          CrashAddressText(crash->address).c_str(), channel::EscapeForLog(crash->module_path).c_str());
            RecordWindowCrash(*crash);
        } else {
            // The window went without closing: the run ends as a closed window.
            ORB_LOG_WARN("window process gone without closing, the run ends.");
            TrackReport::Instance().SetTrackField("closetype", static_cast<std::int32_t>(kClosedBySystem));
        }
        mgr.StopDownTasks();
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
        if (crash) ReportWindowCrash(*crash, ending.dump);
    }
    EventReporter::Instance().Stop();
    platform::CloseRecordSocket(broker_end);
    fd_ = -1;

    while (!reaped && waitpid(window_pid, &status, 0) < 0 && errno == EINTR) {
    }
    pid_ = -1;
    const int code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    ORB_LOG_INFO("window process ended, code=[%d], close type=[%d].", code, ending.close_type);
    return ending.orderly ? 0 : -1;
}

}  // namespace orb
