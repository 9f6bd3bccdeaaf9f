/*
 * Runs a real HTTP or SOCKS5 proxy as a child process on a loopback port. Start picks a port,
 * spawns the program and polls by connecting until it listens, moving to another port if the child
 * ends early. The port, credentials and folder it stores are what the URL and the log reader use
 * later. Stop ends the child and collects its exit status.
 */
#include "tests/support/proxy_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include "platform/files.h"
#include "platform/folders.h"
#include "platform/process.h"

namespace orb::test {
namespace {

// A port that was free a moment ago; Start tries again when the proxy could not take it.
int FreeLoopbackPort() {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return 0;
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof sa;
    int port = 0;
    // The port in sa is 0, so bind lets the kernel choose a free one and getsockname reads it
    // back. The result is 0 when either fails.
    if (::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0 &&
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len) == 0)
        port = ntohs(sa.sin_port);
    ::close(fd);
    return port;
}

bool Accepts(int port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    sa.sin_port = htons(static_cast<std::uint16_t>(port));
    const bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0;
    ::close(fd);
    return ok;
}

bool Exited(int pid) {
    int status = 0;
    // Does not block, and reaps the child when it has ended, so after a true result the pid must
    // not be used again.
    return ::waitpid(pid, &status, WNOHANG) == pid;
}

}  // namespace

ProxyServer::~ProxyServer() { Stop(); }

bool ProxyServer::Start(Kind kind, const std::string& folder, const std::string& user, const std::string& password) {
    // One object holds at most one child, so a proxy still running is ended before its pid is
    // overwritten.
    Stop();
    kind_ = kind;
    folder_ = folder.empty() || folder.back() == '/' ? folder : folder + "/";
    user_ = user;
    password_ = password;
    const std::string program = platform::FindOnPath(kind == Kind::kHttp ? "tinyproxy" : "microsocks");
    if (program.empty()) {
        error_ = std::string(kind == Kind::kHttp ? "tinyproxy" : "microsocks") + " is not installed (scripts/setup)";
        return false;
    }
    platform::MakeFolders(folder_, 0755);
    for (int round = 0; round < 5; ++round) {
        port_ = FreeLoopbackPort();
        platform::SpawnOptions o;
        if (kind == Kind::kHttp) {
            std::string conf = "Port " + std::to_string(port_) +
                               "\nListen 127.0.0.1\nTimeout 60\nMaxClients 100\nAllow 127.0.0.1\n"
                               "LogLevel Info\nLogFile \"" + folder_ + "proxy.log\"\n";
            if (!user.empty()) conf += "BasicAuth " + user + " " + password + "\n";
            platform::WriteFileReplace(folder_ + "tinyproxy.conf", conf);
            // With -d tinyproxy stays in the foreground, so the spawned pid is the proxy itself
            // and can be watched and signalled.
            o.argv = {program, "-d", "-c", folder_ + "tinyproxy.conf"};
        } else {
            o.argv = {program, "-i", "127.0.0.1", "-p", std::to_string(port_)};
            if (!user.empty()) o.argv.insert(o.argv.end(), {"-u", user, "-P", password});
        }
        pid_ = platform::Spawn(o);
        if (pid_ <= 0) {
            error_ = "could not start " + program;
            return false;
        }
        // Listening is the event waited for; a proxy that ended (its port was taken) is started
        // again on another port.
        for (;;) {
            if (Accepts(port_)) return true;
            if (Exited(pid_)) break;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        // Exited has already reaped this child; clearing the pid keeps Stop from signalling a
        // number the system may have reused.
        pid_ = -1;
    }
    error_ = program + " did not start listening";
    return false;
}

void ProxyServer::Stop() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGTERM);
    bool gone = false;
    // Allows about 5 seconds (250 polls of 20 ms) for a normal end before SIGKILL.
    for (int i = 0; i < 250 && !gone; ++i) {
        gone = Exited(pid_);
        if (!gone) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    if (!gone) {
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, nullptr, 0);
    }
    pid_ = -1;
}

std::string ProxyServer::Url(bool with_credentials) const {
    // The socks5h scheme makes a curl-style client leave host name lookup to the proxy.
    std::string out = kind_ == Kind::kHttp ? "http://" : "socks5h://";
    if (with_credentials && !user_.empty()) out += user_ + ":" + password_ + "@";
    return out + "127.0.0.1:" + std::to_string(port_);
}

// Only the tinyproxy configuration names this log file; a missing file reads as empty text.
std::string ProxyServer::Log() const { return platform::ReadFile(folder_ + "proxy.log").value_or(""); }

}  // namespace orb::test
