// Which request goes to which endpoint. Every listener serves every endpoint, except the HTTP
// DNS service, which answers on TLS listeners only. API and intake paths may follow any path
// prefix (a configured base URL with a folder). Requests that match nothing answer 404 and are
// journalled with endpoint "unknown"; those the HTTP layer refuses before routing (see
// journal.h) with endpoint "rejected".
#pragma once

namespace httplib {
class Server;
}

namespace orb::vendorsim {

class SimState;
struct BoundListener;

void InstallRoutes(httplib::Server& server, SimState& state, const BoundListener& self);

}  // namespace orb::vendorsim
