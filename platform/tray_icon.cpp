#include "platform/tray_icon.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>

#include "platform/folders.h"
#include "platform/text.h"
#include "platform/tray_server.h"

namespace orb::platform {

namespace {
// The watcher answers within this time, or the desktop counts as having no tray.
constexpr auto kAddAnswerTime = std::chrono::seconds(8);
constexpr std::size_t kMaxRefusal = 1024;
}  // namespace

struct TrayIcon::State {
    TrayIdentity identity;

    mutable std::mutex mu;  // everything below but server's own work
    std::condition_variable cv;
    std::unique_ptr<TrayServer> server;
    bool linked = false;    // the server runs and its session bus has not closed
    std::uint32_t seq = 0;  // of the Add being answered
    bool waiting = false;
    bool answered = false;
    bool answer_ok = false;
    std::string refusal;
    Handler handler;
    std::vector<std::uint32_t> menu_ids;
    int progress = -1;  // last sent taskbar value; -2 for the error state
    std::atomic<bool> present{false};

    // Starts the server when it is not running; called with mu held. A server whose bus closed is
    // ended first, with mu released (its thread takes mu on the way out).
    void EnsureServer(std::unique_lock<std::mutex>& lock) {
        if (linked) return;
        if (server) {
            std::unique_ptr<TrayServer> old = std::move(server);
            lock.unlock();
            old.reset();
            lock.lock();
            if (linked) return;  // someone else started one meanwhile
        }
        linked = true;
        progress = -1;
        TrayServer::Sink sink;
        sink.added = [this](std::uint32_t s, bool ok, const std::string& reason) { Answered(s, ok, reason); };
        sink.event = [this](const TrayEvent& e) { Deliver(e); };
        sink.ended = [this] {
            std::lock_guard<std::mutex> hold(mu);
            linked = false;
            present = false;
            cv.notify_all();
        };
        server = std::make_unique<TrayServer>(identity, std::move(sink));
    }

    void Answered(std::uint32_t answer_seq, bool ok, const std::string& reason) {
        std::lock_guard<std::mutex> lock(mu);
        if (waiting && answer_seq == seq) {
            answered = true;
            answer_ok = ok;
            refusal = ok ? std::string() : Utf16Truncate(reason, kMaxRefusal);
            cv.notify_all();
        } else if (ok && !present && !waiting && server) {
            // The desktop took the icon after Add gave up waiting: take it away again (a newer
            // Add in flight replaces it anyway).
            server->Remove();
        }
    }

    // An event of the desktop: only while the icon is shown, and only ids of its menu.
    void Deliver(TrayEvent event) {
        Handler to_call;
        {
            std::lock_guard<std::mutex> lock(mu);
            if (!present) return;  // a click that raced with Remove
            if (event.kind == TrayEventKind::MenuItem) {
                if (std::find(menu_ids.begin(), menu_ids.end(), event.item_id) == menu_ids.end()) return;
            } else {
                event.item_id = 0;
            }
            to_call = handler;
        }
        if (to_call) to_call(event);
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
    std::unique_ptr<TrayServer> server;
    {
        std::lock_guard<std::mutex> lock(state_->mu);
        server = std::move(state_->server);
    }
    server.reset();  // does the Remove first, then ends its thread
}

bool TrayIcon::Add(const std::string& icon_png, const std::string& tooltip, std::vector<TrayMenuItem> menu,
                   Handler handler) {
    State& s = *state_;
    std::unique_lock<std::mutex> lock(s.mu);
    if (s.present) return true;
    if (icon_png.size() > kTrayIconMaxBytes) {
        s.refusal = "the icon is too large";
        return false;
    }
    s.EnsureServer(lock);
    std::vector<std::uint32_t> ids;
    std::vector<TrayMenuItem> kept;
    for (auto& item : menu) {
        if (item.id < 1 || item.id > 0x7FFFFFFFu) continue;
        ids.push_back(item.id);
        kept.push_back(std::move(item));
    }
    s.waiting = true;
    s.answered = false;
    s.server->Add(++s.seq, icon_png, Utf16Truncate(tooltip, kTrayTipMax), std::move(kept));
    const bool got = s.cv.wait_for(lock, kAddAnswerTime, [&] { return s.answered || !s.linked; });
    s.waiting = false;
    if (!got || !s.answered) {
        s.refusal = s.linked ? "the desktop did not answer in time" : "the session bus closed";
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
    if (!state_->present || !state_->server) return;
    state_->server->SetTooltip(Utf16Truncate(tooltip, kTrayTipMax));
}

bool TrayIcon::ShowBalloon(const std::string& title, const std::string& text, int timeout_ms) {
    std::lock_guard<std::mutex> lock(state_->mu);
    if (!state_->present || !state_->linked) return false;
    state_->server->Balloon(Utf16Truncate(title, kBalloonTitleMax), Utf16Truncate(text, kBalloonTextMax),
                            std::max(timeout_ms, 0));
    return true;
}

void TrayIcon::SetTaskbarProgress(bool active, int value) {
    State& s = *state_;
    std::unique_lock<std::mutex> lock(s.mu);
    const int wanted = active ? std::clamp(value, 0, 100) : -2;
    if (s.linked && s.progress == wanted) return;  // the progress tick repeats itself every second
    s.EnsureServer(lock);
    s.server->Progress(active, active ? wanted : 0);
    s.progress = wanted;
}

void TrayIcon::Remove() {
    std::lock_guard<std::mutex> lock(state_->mu);
    if (!state_->present) return;
    state_->present = false;
    if (state_->server) state_->server->Remove();
}

bool TrayIcon::present() const { return state_->present; }

std::string TrayIcon::refusal() const {
    std::lock_guard<std::mutex> lock(state_->mu);
    return state_->refusal;
}

}  // namespace orb::platform
