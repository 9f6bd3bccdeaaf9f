// IPv4 addresses of a host name from the system resolver.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

namespace ns_LUX {

// Addresses in network byte order, in the resolver's order without repeats; empty on failure.
std::vector<std::uint32_t> ResolveIpv4(const std::string& host);

}  // namespace ns_LUX
