// The window channel: how other processes reach a main window by its 32-bit window id.
//
// Each main window listens on the abstract Unix stream socket "@orb-wnd-<HEX>" (the id in
// upper-case hex without prefix). One connection carries one request and its reply:
//
//   request: kind (1 byte) | length (4 bytes, big-endian) | payload (length bytes)
//   reply:   status (1 byte, 0 = handled, 1 = refused) | length (4 bytes, big-endian) | payload
//
//   kind 1  text record: payload is UTF-8 text (the window's copy-data message); reply empty
//   kind 2  activate: payload is the requester's startup id (may be empty); the window brings
//           itself forward; reply empty
//   kind 3  class query: no payload; the reply payload is the window's class name ("ORB")
//
// Payloads are at most kMaxPayload bytes. Both ends check the peer with SO_PEERCRED: only root
// or the same user is served (server) or trusted (client); a root client also trusts a window of
// the desktop user (the window process of a root run).
#pragma once
#include <cstdint>
#include <functional>
#include <string>
#include <thread>

namespace orb::platform {

enum class WindowRecord : std::uint8_t { Text = 1, Activate = 2, QueryClass = 3 };

inline constexpr std::uint32_t kMaxWindowPayload = 1u << 20;

// Socket name of a window id, without the leading NUL of the abstract namespace ("orb-wnd-1A2B").
std::string WindowSocketName(unsigned id);

// Client side. Each call connects, sends one request and waits (a few seconds at most) for the
// reply; false / empty when no window of ours answers.
bool SendWindowText(unsigned id, const std::string& utf8);
bool SendWindowActivate(unsigned id, const std::string& startup_id = {});
std::string QueryWindowClass(unsigned id);
// The startup id this process was launched with (XDG_ACTIVATION_TOKEN, else
// DESKTOP_STARTUP_ID); empty when none or when it is not a short printable text.
std::string LaunchStartupId();

// Server side: listens for one window and hands text and activate records to the handler, on
// the channel's own accepting thread (the caller marshals to its UI thread). Class queries are
// answered by the server itself.
class WindowChannelServer {
public:
    using Handler = std::function<void(WindowRecord kind, const std::string& payload)>;

    WindowChannelServer() = default;
    ~WindowChannelServer();
    WindowChannelServer(const WindowChannelServer&) = delete;
    WindowChannelServer& operator=(const WindowChannelServer&) = delete;

    // Listens on the socket of this id; false when it is taken or cannot be made.
    bool Start(unsigned id, Handler handler, std::string class_name = "ORB");
    // Picks a free non-zero id at random and listens on it; the id is then id().
    bool StartWithFreeId(Handler handler, std::string class_name = "ORB");
    // Stops listening and joins the accepting thread (not to be called from the handler).
    void Stop();
    unsigned id() const { return id_; }
    bool running() const { return listen_fd_ >= 0; }

private:
    bool Listen(unsigned id);
    void Run();
    void Serve(int fd);
    void Deliver(WindowRecord kind, const std::string& payload);

    unsigned id_ = 0;
    int listen_fd_ = -1;
    int wake_fd_ = -1;
    Handler handler_;
    std::string class_name_;
    std::thread thread_;
};

}  // namespace orb::platform
