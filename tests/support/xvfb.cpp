#include "tests/support/xvfb.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <string>

namespace orb::test {
namespace {

// Whether the display's socket in /tmp/.X11-unix accepts a connection. A server that is still
// ending on the same number may remove the socket of the one that just took the number over (it
// unlinks its lock before its socket), leaving a server that says it is ready but that no
// client can reach.
bool Reachable(const std::string& number) {
    const std::string path = "/tmp/.X11-unix/X" + number;
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    if (path.size() >= sizeof addr.sun_path) return false;
    std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
    const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    const bool ok = connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == 0;
    close(fd);
    return ok;
}

}  // namespace

XvfbDisplay::XvfbDisplay() {
    for (int attempt = 0; attempt < 5 && display_.empty(); ++attempt) {
        const std::string number = Start();
        if (number.empty()) return;
        if (Reachable(number)) {
            display_ = ":" + number;
            return;
        }
        Stop();
    }
}

XvfbDisplay::~XvfbDisplay() { Stop(); }

// Starts a server on a free number; its number once it accepts connections, "" when none started.
std::string XvfbDisplay::Start() {
    int fds[2];
    if (pipe(fds) != 0) return {};
    pid_ = fork();
    if (pid_ == 0) {
        close(fds[0]);
        std::string fd = std::to_string(fds[1]);
        int devnull = ::open("/dev/null", O_RDWR);
        if (devnull >= 0) {
            dup2(devnull, 0);
            dup2(devnull, 1);
            dup2(devnull, 2);
        }
        // -noreset: a server resets when its last client goes, closing every connection it
        // holds then; the reachability probe below is such a client, and a test's own client
        // connecting while that reset runs is dropped ("cannot open display").
        execlp("Xvfb", "Xvfb", "-displayfd", fd.c_str(), "-nolisten", "tcp", "-noreset", "-screen", "0",
               "1024x768x24", static_cast<char*>(nullptr));
        _exit(127);
    }
    close(fds[1]);
    if (pid_ < 0) {
        close(fds[0]);
        return {};
    }
    // Xvfb writes the display number and a newline once it accepts connections.
    std::string number;
    bool complete = false;
    pollfd p{fds[0], POLLIN, 0};
    while (!complete && poll(&p, 1, 20000) > 0) {
        char c;
        if (read(fds[0], &c, 1) != 1) break;
        if (c == '\n')
            complete = true;
        else
            number += c;
    }
    close(fds[0]);
    if (!complete || number.empty()) {
        Stop();
        return {};
    }
    return number;
}

void XvfbDisplay::Stop() {
    if (pid_ > 0) {
        kill(pid_, SIGTERM);
        int status = 0;
        waitpid(pid_, &status, 0);
    }
    pid_ = -1;
}

}  // namespace orb::test
