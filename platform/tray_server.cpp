/*
 * Tray work is queued from any thread and carried out on one thread that owns all the D-Bus
 * objects. The public methods wrap their arguments in a closure, and Post attaches it to the
 * private main context, where the loop runs it against the live Session. Session connects to the
 * bus when work first needs it, then passes the work to the tray item or the notification client
 * and reports through the sink. The session pointer is set and cleared on the loop's thread, so it
 * needs no lock. Destruction queues a quit and joins the thread before it frees the loop and
 * context.
 */
#include "platform/tray_server.h"

#include <gio/gio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <optional>

#include "platform/desktop_notices.h"
#include "platform/folders.h"
#include "platform/icon_pixmap.h"
#include "platform/status_notifier_item.h"

namespace orb::platform {

namespace {
// Longer menus are cut to their first 64 entries, not refused.
constexpr std::size_t kMaxMenuItems = 64;
// In milliseconds, so ten minutes: a request for 700000 becomes 600000, and -1 becomes 0.
constexpr int kMaxBalloonTime = 600000;
}  // namespace

// What lives on the server's thread: the bus connection and the objects on it.
class TrayServer::Session {
public:
    Session(GMainLoop* loop, const TrayIdentity& identity, const Sink& sink)
        : loop_(loop), identity_(identity), sink_(sink) {}
    ~Session() {
        // The item and the notices were built on bus_, so they go before the reference to it is
        // dropped. The synchronous flush then waits until messages still queued are written out.
        item_.reset();
        notices_.reset();
        if (bus_) {
            g_signal_handlers_disconnect_by_data(bus_, loop_);
            g_dbus_connection_flush_sync(bus_, nullptr, nullptr);
            g_object_unref(bus_);
        }
    }

    void Add(std::uint32_t seq, const std::string& png, const std::string& tooltip, std::vector<TrayMenuItem> menu) {
        // Failures found before Show are answered here with the caller's seq; from Show on, its
        // callback gives the answer.
        if (!Connect()) {
            sink_.added(seq, false, "no session bus: " + bus_error_);
            return;
        }
        std::optional<IconPixmap> icon = PixmapFromPng(png);
        if (!icon) {
            sink_.added(seq, false, "the icon is not a PNG image");
            return;
        }
        if (menu.size() > kMaxMenuItems) menu.resize(kMaxMenuItems);
        // The item is made once and reused, so an Add after a Remove, or a second Add, calls Show
        // on the same object.
        if (!item_) {
            item_ = std::make_unique<StatusNotifierItem>(bus_, identity_.id, Title(),
                                                         [this](const TrayEvent& e) { sink_.event(e); });
        }
        item_->Show(std::move(*icon), tooltip, std::move(menu),
                    [this, seq](bool ok, const std::string& reason) { sink_.added(seq, ok, reason); });
    }
    void SetTooltip(const std::string& text) {
        // A tooltip without an item is dropped, and no bus connection is opened for it; Balloon
        // and Progress do connect when needed.
        if (item_) item_->SetTooltip(text);
    }
    void Balloon(const std::string& title, const std::string& text, int timeout_ms) {
        if (Connect()) notices_->Balloon(title, text, std::clamp(timeout_ms, 0, kMaxBalloonTime));
    }
    void Progress(bool active, int value) {
        if (Connect()) notices_->Progress(active, value);
    }
    void Remove() {
        if (item_) item_->Hide();
    }

private:
    std::string Title() const { return identity_.title.empty() ? identity_.id : identity_.title; }

    bool Connect() {
        // Later calls reuse the connection. After a failure bus_ stays null, so the next call
        // tries every address again, and bus_error_ keeps the message of the last address tried.
        if (bus_) return true;
        bus_error_ = "no session bus address";
        for (const std::string& address : SessionBusAddresses()) {
            GError* error = nullptr;
            bus_ = g_dbus_connection_new_for_address_sync(
                address.c_str(),
                static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                                  G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
                nullptr, nullptr, &error);
            if (bus_) break;
            bus_error_ = address + ": " + (error ? error->message : "cannot connect");
            g_clear_error(&error);
        }
        if (!bus_) return false;
        // With exit-on-close set, GLib would end the whole process when the bus goes away.
        g_dbus_connection_set_exit_on_close(bus_, FALSE);
        // The session ended: nothing left to serve.
        g_signal_connect(bus_, "closed", G_CALLBACK(+[](GDBusConnection*, gboolean, GError*, gpointer loop) {
                             // GLib emits this in the context that was the thread default when the
                             // connection was made, so the quit happens on the server's thread.
                             // The loop pointer is also the key by which the destructor
                             // disconnects the handler.
                             g_main_loop_quit(static_cast<GMainLoop*>(loop));
                         }),
                         loop_);
        notices_ = std::make_unique<DesktopNotices>(bus_, Title(), identity_.desktop_file, [this] {
            TrayEvent e;
            e.kind = TrayEventKind::BalloonClick;
            sink_.event(e);
        });
        return true;
    }

    GMainLoop* loop_;
    const TrayIdentity& identity_;
    const Sink& sink_;
    GDBusConnection* bus_ = nullptr;
    std::string bus_error_;
    std::unique_ptr<StatusNotifierItem> item_;
    std::unique_ptr<DesktopNotices> notices_;
};

std::vector<std::string> TrayServer::SessionBusAddresses() {
    std::vector<std::string> addresses;
    const char* env = std::getenv("DBUS_SESSION_BUS_ADDRESS");
    if (env && std::string_view(env).rfind("disabled:", 0) == 0) return addresses;
    // A variable that is set but empty counts as unset, and only the socket below is tried.
    if (env && *env) addresses.emplace_back(env);
    const std::string path = SysPath("/run/user/" + std::to_string(getuid()) + "/bus");
    struct stat st {};
    if (stat(path.c_str(), &st) == 0 && S_ISSOCK(st.st_mode)) {
        // A D-Bus address allows few characters unescaped, so others in the path must be
        // percent-encoded.
        gchar* escaped = g_dbus_address_escape_value(path.c_str());
        addresses.push_back(std::string("unix:path=") + escaped);
        g_free(escaped);
    }
    return addresses;
}

// Run starts as soon as thread_ is constructed and uses the context, loop, sink and session
// pointer, so thread_ must stay the last member declared.
TrayServer::TrayServer(TrayIdentity identity, Sink sink)
    : identity_(std::move(identity)),
      sink_(std::move(sink)),
      context_(g_main_context_new()),
      loop_(g_main_loop_new(context_, FALSE)),
      thread_([this] { Run(); }) {}

TrayServer::~TrayServer() {
    // Queued behind the work already posted (a Remove among it), so that it is all done first.
    Post([this](Session&) { g_main_loop_quit(loop_); });
    // If the bus closed earlier, the loop has already ended: the quit job never runs and the join
    // waits only for Run to finish.
    thread_.join();
    g_main_loop_unref(loop_);
    g_main_context_unref(context_);  // drops what was posted after the end
}

void TrayServer::Run() {
    // GDBus binds signals and replies to the thread's default context, so this must come before
    // Session connects. The inner block destroys Session while that context is still the default.
    g_main_context_push_thread_default(context_);
    {
        Session session(loop_, identity_, sink_);
        session_ = &session;
        g_main_loop_run(loop_);
        session_ = nullptr;
    }
    g_main_context_pop_thread_default(context_);
    // Called after Session is gone, and on ordinary destruction as well as after a lost
    // connection.
    sink_.ended();
}

void TrayServer::Post(std::function<void(Session&)> work) {
    struct Job {
        TrayServer* server;
        std::function<void(Session&)> work;
    };
    // An idle source runs only from the loop (never right here, whichever thread posts), so the
    // work always finds the session.
    GSource* source = g_idle_source_new();
    // The destroy callback frees the Job both after it has run and when the context is released
    // with the job still pending.
    g_source_set_callback(
        source,
        +[](gpointer data) -> gboolean {
            auto* job = static_cast<Job*>(data);
            if (job->server->session_) job->work(*job->server->session_);
            return G_SOURCE_REMOVE;
        },
        new Job{this, std::move(work)}, +[](gpointer data) { delete static_cast<Job*>(data); });
    // Attaching is thread-safe and wakes the loop; the context keeps its own reference, so ours
    // can be dropped.
    g_source_attach(source, context_);
    g_source_unref(source);
}

void TrayServer::Add(std::uint32_t seq, std::string icon_png, std::string tooltip, std::vector<TrayMenuItem> menu) {
    // The closure is mutable so that its single run can move the menu out.
    Post([=, png = std::move(icon_png), tip = std::move(tooltip), items = std::move(menu)](Session& s) mutable {
        s.Add(seq, png, tip, std::move(items));
    });
}
void TrayServer::SetTooltip(std::string tooltip) {
    Post([tip = std::move(tooltip)](Session& s) { s.SetTooltip(tip); });
}
void TrayServer::Balloon(std::string title, std::string text, int timeout_ms) {
    Post([t = std::move(title), x = std::move(text), timeout_ms](Session& s) { s.Balloon(t, x, timeout_ms); });
}
void TrayServer::Progress(bool active, int value) {
    Post([=](Session& s) { s.Progress(active, value); });
}
void TrayServer::Remove() {
    Post([](Session& s) { s.Remove(); });
}

}  // namespace orb::platform
