// A TCP server on 127.0.0.1 for tests that need byte-exact control over what a client receives:
// it accepts connections on a free port and runs the given function on a thread per connection
// (the function owns the descriptor and closes it). Stopped, with every connection thread
// joined, by Stop() or the destructor.
#pragma once
#include <atomic>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace orb::test {

class LoopbackServer {
  public:
    using Serve = std::function<void(int fd)>;

    explicit LoopbackServer(Serve serve);
    ~LoopbackServer();
    LoopbackServer(const LoopbackServer&) = delete;
    LoopbackServer& operator=(const LoopbackServer&) = delete;

    int port() const { return port_; }
    // True once Stop() began: connection functions that wait or trickle should end.
    bool stopping() const { return stop_; }
    void Stop();

  private:
    void AcceptLoop();

    Serve serve_;
    int fd_ = -1;
    int port_ = 0;
    std::atomic<bool> stop_{false};
    std::thread accept_;
    std::mutex mu_;
    std::vector<std::thread> conns_;
};

// A listener on 127.0.0.1 that never accepts: connections complete in its backlog and are never
// answered (an intake that hangs). The descriptor (close it when done), -1 on failure; its port
// goes to *port.
int ListenWithoutAccepting(int* port);

}  // namespace orb::test
