// One listening address of the simulator: a plain or TLS server bound to address:port (port 0
// picks a free one), served on its own thread with a pool large enough for a download's range
// connections plus the stalled and paced answers that faults hold open.
#pragma once
#include <memory>
#include <string>
#include <thread>

#include "tools/orb-vendor-sim/sim_config.h"

namespace httplib {
class Server;
}

namespace orb::vendorsim {

class Listener {
public:
    Listener();
    ~Listener();
    Listener(const Listener&) = delete;
    Listener& operator=(const Listener&) = delete;

    // Creates the server (TLS when the configuration names a certificate) and binds it.
    bool Bind(const ListenerConfig& config, int& bound_port, std::string& error);
    httplib::Server& server() { return *server_; }
    void Start();
    // Waits until the server accepts connections; false when it stopped instead.
    bool WaitRunning();
    void Stop();

private:
    std::unique_ptr<httplib::Server> server_;
    std::thread thread_;
};

// TLS server from PEM certificate and key files, TLS 1.2 at least; null with a message when the
// files do not load or do not match.
std::unique_ptr<httplib::Server> MakeTlsServer(const std::string& cert_file, const std::string& key_file,
                                               std::string& error);

}  // namespace orb::vendorsim
