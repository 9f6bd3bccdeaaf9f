// The tray helper process: serves the installer's records on descriptor 3 with the user's
// session bus (tray_icon.h, tray_protocol.h).
#include <fcntl.h>
#include <gio/gio.h>
#include <glib-unix.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "platform/desktop_notices.h"
#include "platform/folders.h"
#include "platform/icon_pixmap.h"
#include "platform/status_notifier_item.h"
#include "platform/tray_icon.h"
#include "platform/tray_protocol.h"

namespace orb::platform {

namespace {

constexpr int kSocketFd = 3;

// Where the user's bus may be, in this order: DBUS_SESSION_BUS_ADDRESS when set (sudo -E keeps
// it, though it may also be root's own bus), then the per-user socket of the login session.
std::vector<std::string> SessionBusAddresses() {
    std::vector<std::string> addresses;
    const char* env = std::getenv("DBUS_SESSION_BUS_ADDRESS");
    // A variable that is set but empty counts as unset, so no blank address is ever tried.
    if (env && *env) addresses.emplace_back(env);
    const std::string path = SysPath("/run/user/" + std::to_string(getuid()) + "/bus");
    struct stat st {};
    // Only an existing socket is added; without one the list may stay empty, and Connect then
    // reports that there is no address.
    if (stat(path.c_str(), &st) == 0 && S_ISSOCK(st.st_mode)) {
        // D-Bus addresses give some characters a meaning of their own, so the path has to be
        // escaped before it follows "unix:path=".
        gchar* escaped = g_dbus_address_escape_value(path.c_str());
        addresses.push_back(std::string("unix:path=") + escaped);
        g_free(escaped);
    }
    return addresses;
}

// State of one link: records enter through Handle, answers and events leave on fd_, which stays
// the caller's. The bus is connected by the first record that needs it; notices_ exists whenever
// Connect has returned true, item_ only after the first Add with a usable icon.
class Helper {
public:
    Helper(GMainLoop* loop, int fd) : loop_(loop), fd_(fd) {}
    ~Helper() {
        // Both objects were built on bus_, so they go before its reference is dropped; the flush
        // then waits until messages still queued are written out.
        item_.reset();
        notices_.reset();
        if (bus_) {
            g_signal_handlers_disconnect_by_data(bus_, this);
            g_dbus_connection_flush_sync(bus_, nullptr, nullptr);
            g_object_unref(bus_);
        }
    }

    // One record from the installer; false ends the helper.
    bool Handle(const tray::Frame& frame) {
        tray::Reader in(frame.payload);
        switch (static_cast<tray::Record>(frame.type)) {
        case tray::Record::Hello:
            // Add and Connect copy these names into the objects they create, so Hello has to come
            // before them to have an effect.
            id_ = in.Text();
            title_ = in.Text();
            desktop_file_ = in.Text();
            return in.done();
        case tray::Record::Add: return HandleAdd(in);
        case tray::Record::Tooltip: {
            std::string text = in.Text();
            if (!in.done()) return false;
            // Without an item the text is dropped, yet the link goes on: only a malformed or
            // unknown record returns false.
            if (item_) item_->SetTooltip(text);
            return true;
        }
        case tray::Record::Balloon: {
            std::string title = in.Text();
            std::string text = in.Text();
            std::uint32_t timeout = in.U32();
            if (!in.done()) return false;
            // Capped while still unsigned: 4000000000 becomes 600000 instead of a negative int.
            if (Connect()) notices_->Balloon(title, text, static_cast<int>(std::min<std::uint32_t>(timeout, 600000)));
            return true;
        }
        case tray::Record::Progress: {
            bool active = in.U8() != 0;
            int value = in.U8();
            if (!in.done()) return false;
            if (Connect()) notices_->Progress(active, value);
            return true;
        }
        case tray::Record::Remove:
            // The item is hidden but kept, so a later Add shows the same object again.
            if (item_) item_->Hide();
            return in.done();
        default: return false;
        }
    }

private:
    bool HandleAdd(tray::Reader& in) {
        // Sent back with the answer, so that the receiver can tell which Add it belongs to.
        const std::uint32_t seq = in.U32();
        const std::string png = in.Text();
        const std::string tooltip = in.Text();
        std::uint32_t count = in.U32();
        std::vector<TrayMenuItem> menu;
        // The count comes from the other side, so it is not trusted alone: reading also stops
        // after the first item that runs out of bytes, and after 64 items.
        for (std::uint32_t i = 0; i < count && in.ok() && i < 64; ++i) {
            TrayMenuItem item;
            item.id = in.U32();
            item.text = in.Text();
            menu.push_back(std::move(item));
        }
        if (!in.done()) return false;
        // A missing bus or a bad icon is an answer to this Add, not a fault of the link, so the
        // helper keeps running and a later Add may succeed.
        if (!Connect()) {
            Answer(seq, false, "no session bus: " + bus_error_);
            return true;
        }
        std::optional<IconPixmap> icon = PixmapFromPng(png);
        if (!icon) {
            Answer(seq, false, "the icon is not a PNG image");
            return true;
        }
        // Created once and reused by later Adds. The callback may hold this because the helper
        // owns the item and destroys it first.
        if (!item_) {
            item_ = std::make_unique<StatusNotifierItem>(bus_, id_, title_.empty() ? id_ : title_,
                                                         [this](const TrayEvent& e) { SendEvent(e); });
        }
        // The outcome arrives through the callback; seq is captured by value so that it still
        // names this Add if another has followed.
        item_->Show(std::move(*icon), tooltip, std::move(menu),
                    [this, seq](bool ok, const std::string& reason) { Answer(seq, ok, reason); });
        return true;
    }

    // Returns at once when connected; after a failure the next record that needs the bus tries all
    // addresses again.
    bool Connect() {
        if (bus_) return true;
        // Stays only when there is no address to try; otherwise the last failed address overwrites
        // it.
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
        // A closing bus must not end the process by itself; the handler below quits the loop
        // instead, so the cleanup after it still runs.
        g_dbus_connection_set_exit_on_close(bus_, FALSE);
        // The session ended: nothing left to serve; the installer sees the socket close.
        g_signal_connect(bus_, "closed", G_CALLBACK(+[](GDBusConnection*, gboolean, GError*, gpointer loop) {
                             g_main_loop_quit(static_cast<GMainLoop*>(loop));
                         }),
                         loop_);
        notices_ = std::make_unique<DesktopNotices>(bus_, title_.empty() ? id_ : title_, desktop_file_, [this] {
            TrayEvent e;
            e.kind = TrayEventKind::BalloonClick;
            SendEvent(e);
        });
        return true;
    }

    void Answer(std::uint32_t seq, bool ok, const std::string& reason) {
        tray::Writer out;
        // With the reason cut to 1024 bytes the payload is at most 4 + 1 + 4 + 1024 = 1033 bytes.
        out.U32(seq).U8(ok ? 1 : 0).Text(reason.substr(0, 1024));
        tray::WriteFrame(fd_, out.Frame(tray::Record::Added));
    }

    void SendEvent(const TrayEvent& e) {
        tray::Writer out;
        out.U8(static_cast<std::uint8_t>(e.kind)).U32(e.item_id).I32(e.x).I32(e.y);
        tray::WriteFrame(fd_, out.Frame(tray::Record::Event));
    }

    GMainLoop* loop_;
    int fd_;
    GDBusConnection* bus_ = nullptr;
    std::string bus_error_;
    std::string id_ = "kvorb";
    std::string title_;
    std::string desktop_file_ = "kvorb.desktop";
    std::unique_ptr<StatusNotifierItem> item_;
    std::unique_ptr<DesktopNotices> notices_;
};

struct LoopState {
    GMainLoop* loop;
    Helper* helper;
    // Id of the attached socket source; 0 once OnSocket has removed it.
    guint watch = 0;
};

gboolean OnSocket(gint fd, GIOCondition condition, gpointer data) {
    auto* state = static_cast<LoopState*>(data);
    // Input is looked at before a hang-up, so records that arrived ahead of the close are still
    // handled, one for each call.
    if (condition & G_IO_IN) {
        std::optional<tray::Frame> frame = tray::ReadFrame(fd, tray::kMaxInstallerRecord);
        if (frame && state->helper->Handle(*frame)) return G_SOURCE_CONTINUE;
    }
    g_main_loop_quit(state->loop);  // the installer is gone or spoke out of turn
    state->watch = 0;
    return G_SOURCE_REMOVE;
}

}  // namespace

// Blocks until the socket ends, a record is rejected or the bus closes; the descriptor is left
// open for the caller.
void ServeTrayLink(int fd) {
    // A main context of this thread's own: the bus objects and their calls live on it, whatever
    // else the process runs on its default context.
    GMainContext* context = g_main_context_new();
    // Has to precede the connection, since GDBus delivers signals on the context that is the
    // thread's default when they are subscribed.
    g_main_context_push_thread_default(context);
    GMainLoop* loop = g_main_loop_new(context, FALSE);
    {
        // The inner block destroys the helper while its loop and context still exist.
        Helper helper(loop, fd);
        LoopState state{loop, &helper};
        GSource* source = g_unix_fd_source_new(fd, static_cast<GIOCondition>(G_IO_IN | G_IO_HUP | G_IO_ERR));
        g_source_set_callback(source, reinterpret_cast<GSourceFunc>(reinterpret_cast<void (*)()>(&OnSocket)), &state,
                              nullptr);
        state.watch = g_source_attach(source, context);
        g_source_unref(source);
        g_main_loop_run(loop);
        // Still set when the closed bus ended the loop; the source points at the local state, so
        // it must go before that does.
        if (state.watch) {
            if (GSource* s = g_main_context_find_source_by_id(context, state.watch)) g_source_destroy(s);
        }
    }
    g_main_loop_unref(loop);
    g_main_context_pop_thread_default(context);
    g_main_context_unref(context);
}

int RunTrayHelper(int argc, char** argv) {
    if (argc != 3 || std::string(argv[1]) != kTrayHelperArgument) return 2;
    char* end = nullptr;
    const long parent = std::strtol(argv[2], &end, 10);
    // "12x" fails on the leftover x, an empty argument on its value 0; process 1 is refused
    // because orphans commonly end up under it.
    if (!end || *end != '\0' || parent <= 1) return 2;
    // Die with the installer; it may have ended before the signal was armed.
    prctl(PR_SET_PDEATHSIG, SIGTERM);
    if (getppid() != static_cast<pid_t>(parent)) return 0;
    struct stat st {};
    if (fstat(kSocketFd, &st) != 0 || !S_ISSOCK(st.st_mode)) return 2;
    // Programs started from here must not inherit the socket, or it would stay open after the
    // helper has ended.
    fcntl(kSocketFd, F_SETFD, FD_CLOEXEC);
    // Writing to a closed socket then returns an error instead of killing the process.
    signal(SIGPIPE, SIG_IGN);

    ServeTrayLink(kSocketFd);
    close(kSocketFd);
    return 0;
}

}  // namespace orb::platform
