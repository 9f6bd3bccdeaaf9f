// Whatever a peer writes to a main window's channel: the window's server reads one request,
// hands a complete text record to its handler exactly as sent, and answers with one frame.
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstring>
#include <mutex>

#include "fuzz/fuzz_support.h"
#include "platform/window_channel.h"

namespace {

std::mutex g_mu;
int g_texts = 0;
std::string g_last;

orb::platform::WindowChannelServer& Server() {
    static orb::platform::WindowChannelServer* server = [] {
        auto* s = new orb::platform::WindowChannelServer;
        bool started = s->StartWithFreeId([](orb::platform::WindowRecord kind, const std::string& payload) {
            if (kind != orb::platform::WindowRecord::Text) return;
            std::lock_guard<std::mutex> lock(g_mu);
            ++g_texts;
            g_last = payload;
        });
        FUZZ_CHECK(started);
        return s;
    }();
    return *server;
}

int Connect(unsigned id) {
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    FUZZ_CHECK(fd >= 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    const std::string name = orb::platform::WindowSocketName(id);
    std::memcpy(addr.sun_path + 1, name.data(), name.size());
    socklen_t len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + name.size());
    int r;
    do {
        r = connect(fd, reinterpret_cast<sockaddr*>(&addr), len);
    } while (r != 0 && errno == EINTR);
    FUZZ_CHECK(r == 0);
    return fd;
}

std::string ReadToEnd(int fd) {
    std::string out;
    char buf[4096];
    ssize_t n;
    // libFuzzer's time-out alarm may interrupt a wait.
    while ((n = read(fd, buf, sizeof buf)) != 0) {
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) break;
        out.append(buf, static_cast<std::size_t>(n));
    }
    return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    orb::platform::WindowChannelServer& server = Server();
    int texts_before;
    {
        std::lock_guard<std::mutex> lock(g_mu);
        texts_before = g_texts;
    }
    int fd = Connect(server.id());
    std::size_t sent = 0;
    while (sent < size) {
        ssize_t n = send(fd, data + sent, size - sent, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;  // the server stopped reading: it has all it wants
        sent += static_cast<std::size_t>(n);
    }
    shutdown(fd, SHUT_WR);
    const std::string reply = ReadToEnd(fd);
    close(fd);

    // A reply is one frame: status, length, payload.
    if (!reply.empty()) {
        FUZZ_CHECK(reply.size() >= 5);
        const auto* r = reinterpret_cast<const unsigned char*>(reply.data());
        const std::uint32_t n = (std::uint32_t{r[1]} << 24) | (std::uint32_t{r[2]} << 16) | (std::uint32_t{r[3]} << 8) | r[4];
        FUZZ_CHECK(r[0] <= 1 && reply.size() == 5 + static_cast<std::size_t>(n));
    }
    // A whole text record reaches the handler as sent, and is answered.
    if (size >= 5 && data[0] == 1) {
        const std::uint32_t n = (std::uint32_t{data[1]} << 24) | (std::uint32_t{data[2]} << 16) |
                                (std::uint32_t{data[3]} << 8) | data[4];
        if (n <= orb::platform::kMaxWindowPayload && size >= 5 + static_cast<std::size_t>(n)) {
            // Bytes after the record stay unread; closing over them resets the peer's reading, so
            // only a peer that sent exactly one record is sure to see the answer.
            if (size == 5 + static_cast<std::size_t>(n)) FUZZ_CHECK(!reply.empty() && reply[0] == 0);
            std::lock_guard<std::mutex> lock(g_mu);
            FUZZ_CHECK(g_texts == texts_before + 1);
            FUZZ_CHECK(g_last == std::string(reinterpret_cast<const char*>(data) + 5, n));
        }
    }
    return 0;
}
