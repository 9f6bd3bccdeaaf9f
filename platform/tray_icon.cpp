#include "platform/tray_icon.h"

#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <thread>

#include "platform/folders.h"
#include "platform/process.h"
#include "platform/text.h"
#include "platform/tray_protocol.h"

namespace orb::platform {

namespace {
// The helper connects to the bus and the watcher answers within this time, or the desktop
// counts as having no tray.
constexpr auto kAddAnswerTime = std::chrono::seconds(8);
constexpr auto kHelperEndTime = std::chrono::milliseconds(3000);
}  // namespace

// A process that is not root is the desktop user itself: it serves the icon on a thread of its
// own. A root process (tests: with a helper program named) starts the helper as that user.
bool ServesInProcess(const TrayIdentity& identity) { return geteuid() != 0 && identity.helper_program.empty(); }

struct TrayIcon::State {
    bool ServesInProcess() const { return platform::ServesInProcess(identity); }
    TrayIdentity identity;

    mutable std::mutex mu;  // everything below, and writes to fd
    std::condition_variable cv;
    int fd = -1;
    int pid = -1;
    std::thread server;  // the link served in this process (it runs as the desktop user)
    std::thread reader;
    bool linked = false;        // the reader runs and the helper has not hung up
    bool start_failed = false;  // the helper could not be started; the next Add tries again
    std::uint32_t seq = 0;      // of the Add being answered
    bool waiting = false;
    bool answered = false;
    bool answer_ok = false;
    std::string refusal;
    Handler handler;
    std::vector<std::uint32_t> menu_ids;
    int progress = -1;  // last sent taskbar value; -2 for the error state
    std::atomic<bool> present{false};

    bool Send(const std::string& frame) { return fd >= 0 && linked && tray::WriteFrame(fd, frame); }

    // Starts the helper when it is not running; called with mu held.
    bool EnsureHelper(std::unique_lock<std::mutex>& lock) {
        if (linked) return true;
        // The previous helper ended: collect it and its reader first.
        if (reader.joinable()) {
            std::thread old = std::move(reader);
            lock.unlock();
            old.join();
            lock.lock();
        }
        if (linked) return true;  // someone else started one meanwhile
        EndHelper();

        int pair[2];
        if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) {
            refusal = std::string("cannot make the helper's socket: ") + std::strerror(errno);
            start_failed = true;
            return false;
        }
        if (ServesInProcess()) {
            // This process is the desktop user already (the window process): its own thread
            // serves the icon on the user's bus; no helper process.
            const int served = pair[1];
            server = std::thread([served] {
                ServeTrayLink(served);
                close(served);
            });
        } else {
            SpawnOptions options;
            options.argv = {identity.helper_program.empty() ? ExePath() : identity.helper_program, kTrayHelperArgument,
                            std::to_string(getpid())};
            options.as_interactive_user = true;
            options.pass_fd = pair[1];
            int error = 0;
            const int child = Spawn(options, &error);
            close(pair[1]);
            if (child < 0) {
                close(pair[0]);
                refusal = std::string("cannot start the tray helper: ") + std::strerror(error);
                start_failed = true;
                return false;
            }
            pid = child;
        }
        fd = pair[0];
        linked = true;
        start_failed = false;
        progress = -1;
        reader = std::thread([this] { Read(); });
        tray::Writer hello;
        hello.Text(identity.id).Text(identity.title).Text(identity.desktop_file);
        if (Send(hello.Frame(tray::Record::Hello))) return true;
        refusal = "the tray helper ended";
        return false;
    }

    // Ends the link and the helper; called with mu held and the reader joined or never started.
    void EndHelper() {
        if (fd >= 0) {
            close(fd);
            fd = -1;
        }
        if (pid > 0) {
            WaitFor(pid, kHelperEndTime);  // it ends on end of file; killed when it hangs
            pid = -1;
        }
        if (server.joinable()) server.join();  // it ends on end of file
    }

    void Read() {
        for (;;) {
            std::optional<tray::Frame> frame = tray::ReadFrame(fd, tray::kMaxHelperRecord);
            if (!frame || !Deliver(*frame)) break;
        }
        std::lock_guard<std::mutex> lock(mu);
        linked = false;
        present = false;
        if (fd >= 0) shutdown(fd, SHUT_RDWR);  // a helper that spoke out of turn gets no more records
        cv.notify_all();
    }

    // One record from the helper, checked field by field; false ends the link.
    bool Deliver(const tray::Frame& frame) {
        tray::Reader in(frame.payload);
        if (frame.type == static_cast<std::uint8_t>(tray::Record::Added)) {
            const std::uint32_t answer_seq = in.U32();
            const std::uint8_t ok = in.U8();
            std::string reason = in.Text();
            if (!in.done() || ok > 1) return false;
            std::lock_guard<std::mutex> lock(mu);
            if (waiting && answer_seq == seq) {
                answered = true;
                answer_ok = ok == 1;
                refusal = ok ? std::string() : Utf16Truncate(reason, 1024);
                cv.notify_all();
            } else if (ok && !present && !waiting) {
                // The desktop took the icon after Add gave up waiting: take it away again (a newer
                // Add in flight replaces it anyway).
                Send(tray::Writer().Frame(tray::Record::Remove));
            }
            return true;
        }
        if (frame.type != static_cast<std::uint8_t>(tray::Record::Event)) return false;
        TrayEvent event;
        const std::uint8_t kind = in.U8();
        event.item_id = in.U32();
        event.x = in.I32();
        event.y = in.I32();
        if (!in.done() || kind < static_cast<std::uint8_t>(TrayEventKind::Activate) ||
            kind > static_cast<std::uint8_t>(TrayEventKind::BalloonClick))
            return false;
        event.kind = static_cast<TrayEventKind>(kind);
        Handler to_call;
        {
            std::lock_guard<std::mutex> lock(mu);
            if (!present) return true;  // a click that raced with Remove
            if (event.kind == TrayEventKind::MenuItem) {
                if (std::find(menu_ids.begin(), menu_ids.end(), event.item_id) == menu_ids.end()) return true;
            } else {
                event.item_id = 0;
            }
            to_call = handler;
        }
        if (to_call) to_call(event);
        return true;
    }
};

TrayIcon::TrayIcon(TrayIdentity identity) : state_(std::make_unique<State>()) {
    const std::string exe = ExePath();
    std::string name = exe.substr(exe.find_last_of('/') + 1);
    if (name.empty()) name = "kvorb";
    if (identity.id.empty()) identity.id = name;
    if (identity.desktop_file.empty()) identity.desktop_file = name + ".desktop";
    state_->identity = std::move(identity);
}

TrayIcon::~TrayIcon() {
    Remove();
    std::unique_lock<std::mutex> lock(state_->mu);
    if (state_->fd >= 0) shutdown(state_->fd, SHUT_RDWR);  // the helper and our reader see the end
    std::thread reader = std::move(state_->reader);
    lock.unlock();
    if (reader.joinable()) reader.join();
    lock.lock();
    state_->EndHelper();
}

bool TrayIcon::Add(const std::string& icon_png, const std::string& tooltip, std::vector<TrayMenuItem> menu,
                   Handler handler) {
    State& s = *state_;
    std::unique_lock<std::mutex> lock(s.mu);
    if (s.present) return true;
    if (icon_png.size() > tray::kMaxInstallerRecord / 2) {
        s.refusal = "the icon is too large";
        return false;
    }
    if (!s.EnsureHelper(lock)) return false;
    tray::Writer add;
    add.U32(++s.seq).Text(icon_png).Text(Utf16Truncate(tooltip, kTrayTipMax));
    std::vector<std::uint32_t> ids;
    std::vector<const TrayMenuItem*> kept;
    for (const auto& item : menu)
        if (item.id >= 1 && item.id <= 0x7FFFFFFFu) kept.push_back(&item);
    add.U32(static_cast<std::uint32_t>(kept.size()));
    for (const TrayMenuItem* item : kept) {
        add.U32(item->id).Text(item->text);
        ids.push_back(item->id);
    }
    s.waiting = true;
    s.answered = false;
    if (!s.Send(add.Frame(tray::Record::Add))) {
        s.waiting = false;
        s.refusal = "the tray helper ended";
        return false;
    }
    const bool got = s.cv.wait_for(lock, kAddAnswerTime, [&] { return s.answered || !s.linked; });
    s.waiting = false;
    if (!got || !s.answered) {
        s.refusal = s.linked ? "the desktop did not answer in time" : "the tray helper ended";
        return false;
    }
    if (!s.answer_ok) return false;
    s.handler = std::move(handler);
    s.menu_ids = std::move(ids);
    s.present = true;
    return true;
}

void TrayIcon::SetTooltip(const std::string& tooltip) {
    std::lock_guard<std::mutex> lock(state_->mu);
    if (!state_->present) return;
    state_->Send(tray::Writer().Text(Utf16Truncate(tooltip, kTrayTipMax)).Frame(tray::Record::Tooltip));
}

bool TrayIcon::ShowBalloon(const std::string& title, const std::string& text, int timeout_ms) {
    std::lock_guard<std::mutex> lock(state_->mu);
    if (!state_->present) return false;
    tray::Writer balloon;
    balloon.Text(Utf16Truncate(title, kBalloonTitleMax))
        .Text(Utf16Truncate(text, kBalloonTextMax))
        .U32(static_cast<std::uint32_t>(std::max(timeout_ms, 0)));
    return state_->Send(balloon.Frame(tray::Record::Balloon));
}

void TrayIcon::SetTaskbarProgress(bool active, int value) {
    State& s = *state_;
    std::unique_lock<std::mutex> lock(s.mu);
    const int wanted = active ? std::clamp(value, 0, 100) : -2;
    if (s.linked && s.progress == wanted) return;  // the progress tick repeats itself every second
    if (!s.linked && (s.start_failed || !s.EnsureHelper(lock))) return;
    tray::Writer progress;
    progress.U8(active ? 1 : 0).U8(static_cast<std::uint8_t>(active ? wanted : 0));
    if (s.Send(progress.Frame(tray::Record::Progress))) s.progress = wanted;
}

void TrayIcon::Remove() {
    std::lock_guard<std::mutex> lock(state_->mu);
    if (!state_->present) return;
    state_->present = false;
    state_->Send(tray::Writer().Frame(tray::Record::Remove));
}

bool TrayIcon::present() const { return state_->present; }

std::string TrayIcon::refusal() const {
    std::lock_guard<std::mutex> lock(state_->mu);
    return state_->refusal;
}

}  // namespace orb::platform
