// Local servers for the HTTP tests: cpp-httplib servers (plain or TLS with a fresh test CA) run
// on a thread, a scripted raw-socket server for answers no well-behaved server gives, and a
// capture of the log file.
#pragma once
#ifndef CPPHTTPLIB_OPENSSL_SUPPORT
#define CPPHTTPLIB_OPENSSL_SUPPORT
#endif
#include <httplib.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "app/log.h"
#include "tests/support/temp_tree.h"
#include "tests/support/test_ca.h"

namespace orb::test {

// A cpp-httplib server listening on a thread until the object goes.
template <class ServerType>
class Running {
public:
    template <class... Args>
    explicit Running(Args&&... args) : server_(std::forward<Args>(args)...) {}
    ~Running() { Stop(); }

    ServerType& server() { return server_; }

    // Binds to a free port of the address; 0 on failure.
    int Start(const std::string& address = "127.0.0.1") {
        port_ = server_.bind_to_any_port(address);
        if (port_ <= 0) return 0;
        Run();
        return port_;
    }
    // Binds to the given port of the address.
    bool StartOn(const std::string& address, int port) {
        if (!server_.bind_to_port(address, port)) return false;
        port_ = port;
        Run();
        return true;
    }
    void Stop() {
        if (thread_.joinable()) {
            server_.stop();
            thread_.join();
        }
    }
    int port() const { return port_; }

private:
    void Run() {
        thread_ = std::thread([this] { server_.listen_after_bind(); });
        // stop() before the loop runs would be lost and leave the thread listening.
        while (!server_.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    ServerType server_;
    std::thread thread_;
    int port_ = 0;
};

using PlainServer = Running<httplib::Server>;
using TlsServer = Running<httplib::SSLServer>;

// A server that answers each accepted connection with the next scripted answer (the last one is
// repeated), after reading the request head and any Content-Length body; it records requests.
class RawServer {
public:
    explicit RawServer(std::vector<std::string> answers, const std::string& address = "127.0.0.1")
        : answers_(std::move(answers)) {
        fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in sa{};
        sa.sin_family = AF_INET;
        ::inet_pton(AF_INET, address.c_str(), &sa.sin_addr);
        int one = 1;
        ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
        if (::bind(fd_, reinterpret_cast<sockaddr*>(&sa), sizeof(sa)) != 0 || ::listen(fd_, 16) != 0) return;
        socklen_t len = sizeof(sa);
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&sa), &len);
        port_ = ntohs(sa.sin_port);
        thread_ = std::thread([this] { Loop(); });
    }
    ~RawServer() {
        stop_ = true;
        ::shutdown(fd_, SHUT_RDWR);
        ::close(fd_);
        if (thread_.joinable()) thread_.join();
    }
    int port() const { return port_; }
    std::vector<std::string> requests() {
        std::lock_guard<std::mutex> lock(mu_);
        return requests_;
    }

private:
    void Loop() {
        std::size_t index = 0;
        while (!stop_) {
            int c = ::accept(fd_, nullptr, nullptr);
            if (c < 0) return;
            std::string request = ReadRequest(c);
            {
                std::lock_guard<std::mutex> lock(mu_);
                requests_.push_back(request);
            }
            const std::string& answer = answers_[std::min(index, answers_.size() - 1)];
            ++index;
            std::size_t sent = 0;
            while (sent < answer.size()) {
                ssize_t n = ::send(c, answer.data() + sent, answer.size() - sent, MSG_NOSIGNAL);
                if (n <= 0) break;
                sent += static_cast<std::size_t>(n);
            }
            ::shutdown(c, SHUT_WR);
            char sink[256];
            while (::recv(c, sink, sizeof(sink), 0) > 0) {
            }
            ::close(c);
        }
    }
    static std::string ReadRequest(int c) {
        std::string text;
        char buf[4096];
        std::size_t need = std::string::npos;
        while (need == std::string::npos || text.size() < need) {
            ssize_t n = ::recv(c, buf, sizeof(buf), 0);
            if (n <= 0) break;
            text.append(buf, static_cast<std::size_t>(n));
            std::size_t end = text.find("\r\n\r\n");
            if (need == std::string::npos && end != std::string::npos) {
                std::size_t body = 0;
                std::string lower = text.substr(0, end);
                for (char& ch : lower) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
                std::size_t cl = lower.find("content-length:");
                if (cl != std::string::npos) body = std::stoul(lower.substr(cl + 15));
                need = end + 4 + body;
            }
        }
        return text;
    }

    std::vector<std::string> answers_;
    int fd_ = -1;
    int port_ = 0;
    std::atomic<bool> stop_{false};
    std::thread thread_;
    std::mutex mu_;
    std::vector<std::string> requests_;
};

// Opens the log in the current temporary tree for the object's lifetime.
class LogCapture {
public:
    LogCapture() {
        orb::CloseLog();
        orb::OpenLog("capture.log");
    }
    ~LogCapture() { orb::CloseLog(); }
    std::string Text() const {
        std::ifstream in(orb::LogFilePath(), std::ios::binary);
        std::stringstream ss;
        ss << in.rdbuf();
        return ss.str();
    }
};

inline std::string Http(const std::string& status_line, const std::string& headers, const std::string& body) {
    return status_line + "\r\n" + headers + "Content-Length: " + std::to_string(body.size()) +
           "\r\nConnection: close\r\n\r\n" + body;
}

}  // namespace orb::test
