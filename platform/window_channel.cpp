/*
 * One framed request and one framed reply travel over an abstract Unix socket whose name is
 * derived from a window id. On the client side, Request connects, checks who is listening, sends
 * the frame and waits for the status. On the server side, Start binds the socket and launches a
 * thread whose loop polls the listening socket and an eventfd, and serves one connection at a
 * time. Stop signals the eventfd and joins the thread before it closes either descriptor.
 */
#include "platform/window_channel.h"

#include "platform/folders.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/random.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <system_error>

#include "platform/socket_io.h"

namespace orb::platform {

namespace {

constexpr int kIoTimeoutMs = 5000;     // a client waits this long for the window's answer
constexpr int kServeTimeoutMs = 2000;  // the window waits this long for a client's request

std::string AbstractAddress(unsigned id, sockaddr_un* addr, socklen_t* len) {
    std::string name = WindowSocketName(id);
    std::memset(addr, 0, sizeof *addr);
    addr->sun_family = AF_UNIX;
    // Every byte counted in the address length belongs to an abstract name, so the length must be
    // exact: "orb-wnd-1A2B" gives the offset of sun_path plus 1 plus 12.
    std::memcpy(addr->sun_path + 1, name.data(), name.size());  // sun_path[0] = 0: abstract
    *len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + name.size());
    return name;
}

void SetTimeouts(int fd, int ms) {
    // The limit applies to each blocking socket call, not to the whole exchange; 2000 ms becomes 2
    // s and 0 µs.
    timeval tv{ms / 1000, (ms % 1000) * 1000};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
}

// Root or the same user as this process.
bool PeerTrusted(int fd) {
    ucred cred{};
    socklen_t len = sizeof cred;
    // The kernel fills in these credentials, so the peer cannot choose them by what it sends.
    if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0 || len != sizeof cred) return false;
    return cred.uid == 0 || cred.uid == geteuid();
}

// A window a client may talk to: root's, its own user's, and, for a root client, the desktop
// user's (a root run's window process runs as that user).
bool ServerTrusted(int fd) {
    if (PeerTrusted(fd)) return true;
    ucred cred{};
    socklen_t len = sizeof cred;
    // Only a root client gets past this line; for others the first check was final.
    if (geteuid() != 0 || getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0 || len != sizeof cred) return false;
    const unsigned desktop = GetInteractiveUser().uid;
    return desktop != 0 && cred.uid == desktop;
}

bool WriteFrame(int fd, std::uint8_t head, const std::string& payload) {
    // An oversized payload is refused before any byte is sent.
    if (payload.size() > kMaxWindowPayload) return false;
    const auto n = static_cast<std::uint32_t>(payload.size());
    std::string frame(5, '\0');
    frame[0] = static_cast<char>(head);
    // The most significant byte goes first: 300 bytes is 0x12C, sent as 00 00 01 2C.
    frame[1] = static_cast<char>((n >> 24) & 0xFF);
    frame[2] = static_cast<char>((n >> 16) & 0xFF);
    frame[3] = static_cast<char>((n >> 8) & 0xFF);
    frame[4] = static_cast<char>(n & 0xFF);
    frame += payload;
    return SendAll(fd, frame.data(), frame.size());
}

bool ReadFrame(int fd, std::uint8_t* head, std::string* payload) {
    unsigned char hdr[5];
    if (!RecvAll(fd, reinterpret_cast<char*>(hdr), sizeof hdr)) return false;
    const std::uint32_t n = (std::uint32_t{hdr[1]} << 24) | (std::uint32_t{hdr[2]} << 16) |
                            (std::uint32_t{hdr[3]} << 8) | std::uint32_t{hdr[4]};
    // Checked before the buffer is sized, since the header alone could claim almost 4 GiB. A
    // length of exactly 1 << 20 passes.
    if (n > kMaxWindowPayload) return false;
    *head = hdr[0];
    payload->assign(n, '\0');
    return n == 0 || RecvAll(fd, payload->data(), n);
}

// A startup id is a short printable text without spaces.
bool IsStartupId(const std::string& id) {
    // An empty id passes. Bytes from 0x80 up fail whether char is signed or not.
    return id.size() <= 256 && std::all_of(id.begin(), id.end(), [](char c) { return c > 0x20 && c < 0x7F; });
}

// One request to the window; the reply payload in *reply. False when nobody of ours answered
// or the window refused.
bool Request(unsigned id, WindowRecord kind, const std::string& payload, std::string* reply) {
    if (payload.size() > kMaxWindowPayload) return false;
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    sockaddr_un addr{};
    socklen_t len = 0;
    AbstractAddress(id, &addr, &len);
    // Set before connect, because on Linux the send timeout also limits a connect that waits on a
    // full backlog.
    SetTimeouts(fd, kIoTimeoutMs);
    bool ok = false;
    int r;
    do {
        r = connect(fd, reinterpret_cast<sockaddr*>(&addr), len);
    } while (r != 0 && errno == EINTR);
    // Abstract names carry no permissions: anyone could listen on one, so the listener is
    // checked before it gets the text.
    if (r == 0 && ServerTrusted(fd) && WriteFrame(fd, static_cast<std::uint8_t>(kind), payload)) {
        // Starts as refused; only a complete reply with status 0 makes the request succeed.
        std::uint8_t status = 1;
        std::string body;
        if (ReadFrame(fd, &status, &body) && status == 0) {
            if (reply) *reply = std::move(body);
            ok = true;
        }
    }
    close(fd);
    return ok;
}

}  // namespace

std::string WindowSocketName(unsigned id) {
    char text[32];
    // No padding: the longest name has 8 + 8 characters, well within the buffer and sun_path.
    std::snprintf(text, sizeof text, "orb-wnd-%X", id);
    return text;
}

bool SendWindowText(unsigned id, const std::string& utf8) { return Request(id, WindowRecord::Text, utf8, nullptr); }

bool SendWindowActivate(unsigned id, const std::string& startup_id) {
    return Request(id, WindowRecord::Activate, startup_id, nullptr);
}

std::string LaunchStartupId() {
    for (const char* name : {"XDG_ACTIVATION_TOKEN", "DESKTOP_STARTUP_ID"}) {
        const char* value = std::getenv(name);
        if (!value || !*value) continue;
        // The first non-empty variable decides: an unusable activation token gives an empty result
        // and does not fall back to the second name.
        return IsStartupId(value) ? std::string(value) : std::string();
    }
    return {};
}

std::string QueryWindowClass(unsigned id) {
    std::string reply;
    if (!Request(id, WindowRecord::QueryClass, {}, &reply)) return {};
    return reply;
}

// ---------------------------------------------------------------------------------------------

WindowChannelServer::~WindowChannelServer() { Stop(); }

bool WindowChannelServer::Listen(unsigned id) {
    // Non-blocking, so accept cannot hang if a connection vanishes between poll and accept.
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) return false;
    sockaddr_un addr{};
    socklen_t len = 0;
    AbstractAddress(id, &addr, &len);
    // The name disappears with its last socket, so there is no stale file to remove first. A name
    // in use makes bind fail with EADDRINUSE, on which StartWithFreeId relies.
    if (bind(fd, reinterpret_cast<sockaddr*>(&addr), len) != 0 || listen(fd, 16) != 0) {
        close(fd);
        return false;
    }
    listen_fd_ = fd;
    id_ = id;
    return true;
}

bool WindowChannelServer::Start(unsigned id, Handler handler, std::string class_name) {
    if (running()) return false;
    if (!Listen(id)) return false;
    wake_fd_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (wake_fd_ < 0) {
        close(listen_fd_);
        listen_fd_ = -1;
        return false;
    }
    // Both are set before the thread exists, because it reads them without a lock.
    handler_ = std::move(handler);
    class_name_ = std::move(class_name);
    try {
        thread_ = std::thread([this] { Run(); });
    } catch (const std::system_error&) {
        // Without a thread the descriptors are released again, so running() is false and a later
        // Start can succeed.
        close(listen_fd_);
        close(wake_fd_);
        listen_fd_ = wake_fd_ = -1;
        return false;
    }
    return true;
}

bool WindowChannelServer::StartWithFreeId(Handler handler, std::string class_name) {
    for (int attempt = 0; attempt < 64; ++attempt) {
        unsigned id = 0;
        if (getrandom(&id, sizeof id, 0) != static_cast<ssize_t>(sizeof id)) return false;
        if (id == 0) continue;
        // The handler is copied, not moved, because the next attempt may need it. Only a taken
        // name is worth another id; other errors end the search.
        if (Start(id, handler, class_name)) return true;
        if (errno != EADDRINUSE) return false;
    }
    return false;
}

void WindowChannelServer::Stop() {
    if (!running()) return;
    std::uint64_t one = 1;
    if (write(wake_fd_, &one, sizeof one) < 0) {
        // The eventfd cannot be full with a single write; the thread wakes either way.
    }
    // The join comes before the closes: a descriptor closed while the thread still polls it could
    // be reused for something else. A request being served is finished first, so Stop may wait for
    // the handler.
    if (thread_.joinable()) thread_.join();
    close(listen_fd_);
    close(wake_fd_);
    listen_fd_ = wake_fd_ = -1;
}

void WindowChannelServer::Run() {
    while (true) {
        pollfd fds[2] = {{listen_fd_, POLLIN, 0}, {wake_fd_, POLLIN, 0}};
        int r = poll(fds, 2, -1);
        if (r < 0) {
            if (errno == EINTR) continue;
            return;
        }
        // Checked before the listening socket, so no new client is accepted once Stop has
        // signalled.
        if (fds[1].revents) return;
        if (!(fds[0].revents & POLLIN)) continue;
        // The accepted socket does not inherit non-blocking mode, so the timeouts set in Serve
        // take effect.
        int fd = accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) continue;
        // Other users' connections are closed without a reply.
        if (PeerTrusted(fd)) Serve(fd);
        close(fd);
    }
}

void WindowChannelServer::Deliver(WindowRecord kind, const std::string& payload) {
    // Without a handler the record is dropped, but the client still gets status 0.
    if (!handler_) return;
    try {
        handler_(kind, payload);
    } catch (...) {
        // A failing handler must not end the accepting thread (and with it the process).
    }
}

void WindowChannelServer::Serve(int fd) {
    SetTimeouts(fd, kServeTimeoutMs);
    std::uint8_t kind = 0;
    std::string payload;
    if (!ReadFrame(fd, &kind, &payload)) return;
    switch (static_cast<WindowRecord>(kind)) {
        case WindowRecord::Text:
            Deliver(WindowRecord::Text, payload);
            // Sent after the handler returns, so a slow handler uses up the client's 5000 ms wait.
            WriteFrame(fd, 0, {});
            return;
        case WindowRecord::Activate:
            // An unusable startup id does not block the activation; the handler gets an empty one.
            Deliver(WindowRecord::Activate, IsStartupId(payload) ? payload : std::string());
            WriteFrame(fd, 0, {});
            return;
        case WindowRecord::QueryClass:
            WriteFrame(fd, 0, class_name_);
            return;
    }
    // An unknown kind, say 9, gets status 1, which makes the client's Request return false.
    WriteFrame(fd, 1, {});
}

}  // namespace orb::platform
