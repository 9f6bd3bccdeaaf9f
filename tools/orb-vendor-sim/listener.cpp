/*
 * Runs one httplib server on a background thread. Bind must succeed before server(), Start or
 * WaitRunning is used, because it creates the object they dereference. Stop ends the serving loop
 * and then joins the thread, and the destructor does the same.
 */
#include "tools/orb-vendor-sim/listener.h"

#include <sys/socket.h>

#include <httplib.h>

#include <chrono>

namespace orb::vendorsim {
namespace {
// A worker stays with its connection until that closes, so a stalled answer occupies one of these
// for its whole duration.
constexpr size_t kWorkers = 128;
}

Listener::Listener() = default;

Listener::~Listener() { Stop(); }

bool Listener::Bind(const ListenerConfig& config, int& bound_port, std::string& error) {
    if (config.tls) {
        server_ = MakeTlsServer(config.cert_file, config.key_file, error);
        if (!server_) return false;
    } else {
        server_ = std::make_unique<httplib::Server>();
    }
    server_->new_task_queue = [] { return new httplib::ThreadPool(kWorkers); };
    // SO_REUSEADDR only: with the library's default SO_REUSEPORT a second simulator would bind
    // the same port and take half of the connections.
    server_->set_socket_options([](int sock) {
        int yes = 1;
        setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
    });
    server_->set_keep_alive_timeout(2);
    server_->set_read_timeout(30);
    server_->set_write_timeout(30);
    if (config.port == 0) {
        bound_port = server_->bind_to_any_port(config.address);
    } else {
        bound_port = server_->bind_to_port(config.address, config.port) ? config.port : -1;
    }
    // Both branches report a failed bind as a port that is not positive.
    if (bound_port <= 0) {
        error = "cannot listen on " + config.address + ":" + std::to_string(config.port) +
                (config.port != 0 ? " (is the port in use by another program?)" : "");
        return false;
    }
    return true;
}

void Listener::Start() {
    thread_ = std::thread([this] { server_->listen_after_bind(); });
}

bool Listener::WaitRunning() {
    // 500 polls of 10 ms give about five seconds; running out of them also ends in false.
    for (int i = 0; i < 500; ++i) {
        if (server_->is_running()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return server_->is_running();
}

void Listener::Stop() {
    // The server is null when Bind never made one. After a first Stop the thread is no longer
    // joinable, so the destructor can call this again.
    if (server_) server_->stop();
    if (thread_.joinable()) thread_.join();
}

}  // namespace orb::vendorsim
