// A small HTTP/1.1 file server on 127.0.0.1 for the engine tests: GET and HEAD of one body with
// single byte ranges (206 + Content-Range), optional per-connection rate limit, a hook that
// may answer any request itself, and a count of the body bytes it sent.
#pragma once
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/loopback_server.h"

namespace orb::test {

struct RangeRequest {
    std::string method;
    std::string path;
    std::string version;
    std::string range;  // value of the Range line, "" when none
    std::int64_t from = -1;
    std::int64_t to = -1;  // -1: open-ended
    std::string head;
    std::int64_t sent = 0;  // body bytes sent in answer
};

// What a hook sends instead of the normal answer: the bytes as they stand (at most `rate`
// bytes per second when rate > 0), then the connection is held open for hold_ms.
struct HookAnswer {
    std::string bytes;
    std::int64_t rate = 0;
    int hold_ms = 0;
};

class RangeServer {
  public:
    // hook: called for every request (with its number from 0); returning true sends its answer
    // instead of the normal one.
    using Hook = std::function<bool(const RangeRequest& request, int number, HookAnswer& answer)>;

    explicit RangeServer(std::string body, bool ranges = true)
        : body_(std::move(body)), ranges_(ranges) {}

    int port() const { return server_.port(); }
    std::string Url(const std::string& path = "/files/package.bin") const {
        return "http://127.0.0.1:" + std::to_string(server_.port()) + path;
    }
    void SetHook(Hook hook) {
        std::lock_guard<std::mutex> lock(mu_);
        hook_ = std::move(hook);
    }
    // Bytes per second per answer; 0 unlimited.
    void SetRate(std::int64_t bytes_per_second) { rate_ = bytes_per_second; }
    std::int64_t BodyBytesSent() const { return sent_.load(); }
    // Body bytes sent for bounded range requests ("bytes=a-b"), leaving out the probe's
    // open-ended GET and its two-byte range test.
    std::int64_t RangeBytesSent() const { return range_sent_.load(); }
    std::vector<RangeRequest> Requests() {
        std::lock_guard<std::mutex> lock(mu_);
        return requests_;
    }
    const std::string& body() const { return body_; }

  private:
    static std::string Lower(std::string s) {
        for (char& ch : s) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
        return s;
    }

    void Serve(int c) {
        timeval tv{5, 0};
        ::setsockopt(c, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
        std::string head;
        char buf[4096];
        while (head.find("\r\n\r\n") == std::string::npos && head.size() < 65536) {
            const ssize_t n = ::recv(c, buf, sizeof buf, 0);
            if (n <= 0) break;
            head.append(buf, static_cast<std::size_t>(n));
        }
        RangeRequest req;
        req.head = head;
        {
            const std::size_t sp1 = head.find(' ');
            const std::size_t sp2 = head.find(' ', sp1 + 1);
            const std::size_t eol = head.find("\r\n");
            if (sp1 != std::string::npos && sp2 != std::string::npos && eol != std::string::npos) {
                req.method = head.substr(0, sp1);
                req.path = head.substr(sp1 + 1, sp2 - sp1 - 1);
                req.version = head.substr(sp2 + 1, eol - sp2 - 1);
            }
            const std::string lower = Lower(head);
            const std::size_t r = lower.find("\r\nrange: bytes=");
            if (r != std::string::npos) {
                const std::size_t v = r + 15;
                const std::size_t e = head.find("\r\n", v);
                req.range = head.substr(r + 9, e - r - 9);
                const std::string bytes = head.substr(v, e - v);
                const std::size_t dash = bytes.find('-');
                req.from = std::stoll(bytes.substr(0, dash));
                if (dash + 1 < bytes.size()) req.to = std::stoll(bytes.substr(dash + 1));
            }
        }
        int number;
        Hook hook;
        {
            std::lock_guard<std::mutex> lock(mu_);
            number = static_cast<int>(requests_.size());
            requests_.push_back(req);
            hook = hook_;
        }
        HookAnswer answer;
        if (hook && hook(req, number, answer)) {
            SendAll(c, answer.bytes, answer.rate);
            for (int waited = 0; waited < answer.hold_ms && !server_.stopping(); waited += 50)
                std::this_thread::sleep_for(std::chrono::milliseconds(50));
        } else {
            const auto size = static_cast<std::int64_t>(body_.size());
            std::int64_t from = 0, to = size - 1;
            std::string status = "HTTP/1.1 200 OK\r\n";
            std::string extra = ranges_ ? "Accept-Ranges: bytes\r\n" : "";
            // An empty file has no byte to range over: it is sent whole, as servers do.
            if (ranges_ && req.from >= 0 && size > 0) {
                from = req.from;
                to = req.to < 0 || req.to >= size ? size - 1 : req.to;
                if (from >= size) {
                    SendAll(c,
                            "HTTP/1.1 416 Range Not Satisfiable\r\nContent-Length: "
                            "0\r\nConnection: close\r\n\r\n",
                            0);
                    Finish(c);
                    return;
                }
                status = "HTTP/1.1 206 Partial Content\r\n";
                extra += "Content-Range: bytes " + std::to_string(from) + "-" + std::to_string(to) +
                         "/" + std::to_string(size) + "\r\n";
            }
            const std::int64_t count = size == 0 ? 0 : to - from + 1;
            const std::string response_head =
                status + extra + "Content-Type: application/octet-stream\r\n" +
                "Content-Length: " + std::to_string(count) + "\r\nConnection: close\r\n\r\n";
            SendAll(c, response_head, 0);
            if (req.method != "HEAD" && count > 0) {
                const bool bounded = req.to >= 0 && !(req.from == 0 && req.to == 1);
                const std::size_t n = SendAll(
                    c,
                    body_.substr(static_cast<std::size_t>(from), static_cast<std::size_t>(count)),
                    rate_.load(), bounded ? &range_sent_ : nullptr);
                sent_ += static_cast<std::int64_t>(n);
                std::lock_guard<std::mutex> lock(mu_);
                requests_[static_cast<std::size_t>(number)].sent = static_cast<std::int64_t>(n);
            }
        }
        Finish(c);
    }

    void Finish(int c) {
        ::shutdown(c, SHUT_WR);
        char sink[256];
        while (::recv(c, sink, sizeof sink, 0) > 0) {
        }
        ::close(c);
    }

    // Sends the bytes, at most `rate` per second when rate > 0; the count sent.
    std::size_t SendAll(int c, const std::string& bytes, std::int64_t rate,
                        std::atomic<std::int64_t>* counter = nullptr) {
        std::size_t done = 0;
        const auto start = std::chrono::steady_clock::now();
        while (done < bytes.size() && !server_.stopping()) {
            std::size_t chunk = bytes.size() - done;
            if (rate > 0) {
                chunk = std::min<std::size_t>(
                    chunk, static_cast<std::size_t>(std::max<std::int64_t>(rate / 20, 1)));
                const auto due = start + std::chrono::microseconds(static_cast<std::int64_t>(done) *
                                                                   1000000 / rate);
                std::this_thread::sleep_until(due);
            }
            // Counted before the bytes leave: the client may have them, finish its task and
            // read the count before this thread runs again after send().
            if (counter) *counter += static_cast<std::int64_t>(chunk);
            const ssize_t n = ::send(c, bytes.data() + done, chunk, MSG_NOSIGNAL);
            if (counter) *counter -= static_cast<std::int64_t>(chunk) - std::max<ssize_t>(n, 0);
            if (n <= 0) break;
            done += static_cast<std::size_t>(n);
        }
        return done;
    }

    std::string body_;
    bool ranges_;
    std::atomic<std::int64_t> rate_{0};
    std::atomic<std::int64_t> sent_{0};
    std::atomic<std::int64_t> range_sent_{0};
    std::mutex mu_;
    std::vector<RangeRequest> requests_;
    Hook hook_;
    LoopbackServer server_{[this](int fd) { Serve(fd); }};  // last: stopped before the rest goes
};

}  // namespace orb::test
