// Fixtures of the range and probe worker tests: a loopback server whose answers are scripted per
// request down to the byte (dropped connections, stalls, slow senders, broken heads), a file
// body with byte-range answers, and a worker owner that records what the worker reported.
#pragma once
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <fstream>
#include <functional>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "download/download_base.h"
#include "tests/support/loopback_server.h"

namespace orb::test {

struct SentRequest {
    std::string text;

    std::string Line() const { return text.substr(0, text.find("\r\n")); }
    // Value of a header line (name without colon, any case); "" when absent.
    std::string Header(const std::string& name) const {
        std::string lower = text;
        for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        std::string key = "\r\n";
        for (char c : name) key += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        key += ":";
        std::size_t at = lower.find(key);
        if (at == std::string::npos) return {};
        std::size_t begin = at + key.size();
        std::size_t end = text.find("\r\n", begin);
        std::string value = text.substr(begin, end - begin);
        while (!value.empty() && value.front() == ' ') value.erase(0, 1);
        return value;
    }
    std::string Path() const {
        std::string line = Line();
        std::size_t a = line.find(' ');
        std::size_t b = line.find(' ', a + 1);
        return a == std::string::npos ? std::string() : line.substr(a + 1, b - a - 1);
    }
    // "bytes=a-b": from = a, to = b (-1 when open-ended); false without a Range line.
    bool Range(std::int64_t& from, std::int64_t& to) const {
        std::string v = Header("Range");
        if (v.compare(0, 6, "bytes=") != 0) return false;
        std::size_t dash = v.find('-');
        from = std::stoll(v.substr(6, dash - 6));
        std::string rest = v.substr(dash + 1);
        to = rest.empty() ? -1 : std::stoll(rest);
        return true;
    }
};

// What the server does on one connection: sends the pieces in order (each at full speed or at
// a rate, then pauses), then keeps the connection open for hold_ms and closes it.
struct Reply {
    struct Piece {
        std::string bytes;
        int pause_ms = 0;
        int rate_bps = 0;  // 0: at once
    };
    std::vector<Piece> pieces;
    int hold_ms = 0;

    Reply& Send(std::string bytes, int pause_ms = 0, int rate_bps = 0) {
        pieces.push_back({std::move(bytes), pause_ms, rate_bps});
        return *this;
    }
};

inline std::string Head(const std::string& status_line, const std::string& headers) {
    return status_line + "\r\n" + headers + "Connection: close\r\n\r\n";
}

// The answer of a server with byte ranges for the request (206 for a Range line, else 200).
inline std::string RangeAnswer(const std::string& body, const SentRequest& request,
                               bool honour_range = true) {
    std::int64_t from = 0, to = -1;
    if (honour_range && request.Range(from, to)) {
        std::int64_t size = static_cast<std::int64_t>(body.size());
        if (to < 0 || to >= size) to = size - 1;
        std::string part =
            body.substr(static_cast<std::size_t>(from), static_cast<std::size_t>(to - from + 1));
        return Head("HTTP/1.1 206 Partial Content",
                    "Content-Range: bytes " + std::to_string(from) + "-" + std::to_string(to) +
                        "/" + std::to_string(size) +
                        "\r\nContent-Length: " + std::to_string(part.size()) + "\r\n") +
               part;
    }
    return Head("HTTP/1.1 200 OK", "Content-Length: " + std::to_string(body.size()) + "\r\n") +
           body;
}

class FaultServer {
  public:
    using Handler = std::function<Reply(const SentRequest& request, int index)>;

    explicit FaultServer(Handler handler) : handler_(std::move(handler)) {}
    int port() const { return server_.port(); }
    std::string Url(const std::string& path) const {
        return "http://127.0.0.1:" + std::to_string(server_.port()) + path;
    }
    std::vector<SentRequest> requests() {
        std::lock_guard<std::mutex> lock(mu_);
        return requests_;
    }

  private:
    void Serve(int c) {
        std::string text;
        char buf[4096];
        while (text.find("\r\n\r\n") == std::string::npos) {
            ssize_t n = ::recv(c, buf, sizeof(buf), 0);
            if (n <= 0) break;
            text.append(buf, static_cast<std::size_t>(n));
        }
        int index;
        {
            std::lock_guard<std::mutex> lock(mu_);
            index = static_cast<int>(requests_.size());
            requests_.push_back({text});
        }
        Reply reply = handler_({text}, index);
        for (const auto& piece : reply.pieces) {
            if (!SendPiece(c, piece)) break;
            Pause(piece.pause_ms);
        }
        Pause(reply.hold_ms);
        ::shutdown(c, SHUT_WR);
        ::close(c);
    }
    bool SendPiece(int c, const Reply::Piece& piece) {
        std::size_t sent = 0;
        const std::size_t step =
            piece.rate_bps > 0
                ? std::max<std::size_t>(1, static_cast<std::size_t>(piece.rate_bps) / 10)
                : piece.bytes.size();
        while (sent < piece.bytes.size() && !server_.stopping()) {
            std::size_t count = std::min(step, piece.bytes.size() - sent);
            ssize_t n = ::send(c, piece.bytes.data() + sent, count, MSG_NOSIGNAL);
            if (n <= 0) return false;
            sent += static_cast<std::size_t>(n);
            if (piece.rate_bps > 0) Pause(100);
        }
        return true;
    }
    void Pause(int ms) {
        auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
        while (!server_.stopping() && std::chrono::steady_clock::now() < end)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }

    Handler handler_;
    std::mutex mu_;
    std::vector<SentRequest> requests_;
    LoopbackServer server_{[this](int fd) { Serve(fd); }};  // last: stopped before the rest goes
};

// Records every progress call and notification of a worker.
class RecordingOwner : public ns_LUX::IWorkerOwner {
  public:
    struct Note {
        int type;
        int index;
        std::int64_t value;
        std::string text;
    };
    void OnWorkerProgress(int index, std::int64_t downloaded, std::int64_t bytes) override {
        std::lock_guard<std::mutex> lock(mu_);
        ++progress_calls_;
        last_index_ = index;
        last_downloaded_ = downloaded;
        written_ += bytes;
    }
    void OnWorkerNotify(int type, int index, std::int64_t value, const std::string& text) override {
        std::lock_guard<std::mutex> lock(mu_);
        notes_.push_back({type, index, value, text});
    }
    std::int64_t written() {
        std::lock_guard<std::mutex> lock(mu_);
        return written_;
    }
    int progress_calls() {
        std::lock_guard<std::mutex> lock(mu_);
        return progress_calls_;
    }
    std::int64_t last_downloaded() {
        std::lock_guard<std::mutex> lock(mu_);
        return last_downloaded_;
    }
    std::vector<Note> notes(int type) {
        std::lock_guard<std::mutex> lock(mu_);
        std::vector<Note> out;
        for (const auto& n : notes_)
            if (n.type == type) out.push_back(n);
        return out;
    }
    std::vector<int> note_types() {
        std::lock_guard<std::mutex> lock(mu_);
        std::vector<int> out;
        for (const auto& n : notes_) out.push_back(n.type);
        return out;
    }

  private:
    std::mutex mu_;
    int progress_calls_ = 0;
    int last_index_ = -2;
    std::int64_t last_downloaded_ = 0;
    std::int64_t written_ = 0;
    std::vector<Note> notes_;
};

inline std::string ReadWhole(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// Polls the condition until it holds (true) or about ten seconds have passed (false).
inline bool WaitFor(const std::function<bool()>& condition) {
    for (int i = 0; i < 2000; ++i) {
        if (condition()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return condition();
}

// Short limits so that fault cases end quickly.
inline ns_LUX::WorkerTuning QuickTuning(int tries = 3) {
    ns_LUX::WorkerTuning t;
    t.start_delay_ms = 0;
    t.tries = tries;
    t.retry_pause_ms = 10;
    t.io_wait_ms = 2000;
    t.slow_window_ms = 16000;
    t.min_speed = 1024;
    t.stop_wait_ms = 1000;
    return t;
}

// Bytes that differ at every offset of a few MiB (so a byte at a wrong offset shows).
inline std::string PatternBody(std::size_t size, unsigned seed = 1) {
    std::string body(size, '\0');
    std::uint32_t x = 2463534242u ^ seed;
    for (std::size_t i = 0; i < size; ++i) {
        x ^= x << 13;
        x ^= x >> 17;
        x ^= x << 5;
        body[i] = static_cast<char>(x & 0xff);
    }
    return body;
}

}  // namespace orb::test
