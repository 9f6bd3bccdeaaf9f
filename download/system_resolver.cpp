/*
 * Asks the system resolver for a host's IPv4 addresses and returns them without repeats, or an
 * empty list when the lookup fails.
 */
#include "download/system_resolver.h"

#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>

namespace ns_LUX {

std::vector<std::uint32_t> ResolveIpv4(const std::string& host) {
    std::vector<std::uint32_t> out;
    if (host.empty()) return out;
    addrinfo hints{};
    hints.ai_family = AF_INET;
    // Naming one socket type matters, since getaddrinfo may otherwise list the same address once
    // per type.
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* result = nullptr;
    if (::getaddrinfo(host.c_str(), nullptr, &hints, &result) != 0) return out;
    for (addrinfo* it = result; it; it = it->ai_next) {
        if (it->ai_family != AF_INET || !it->ai_addr) continue;
        std::uint32_t a = reinterpret_cast<sockaddr_in*>(it->ai_addr)->sin_addr.s_addr;
        if (std::find(out.begin(), out.end(), a) == out.end()) out.push_back(a);
    }
    ::freeaddrinfo(result);
    return out;
}

}  // namespace ns_LUX
