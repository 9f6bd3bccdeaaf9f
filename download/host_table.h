// The process-wide table from download host to its usable IPv4 addresses, each with the number
// of range connections using it. A host enters when it is first resolved and validated and keeps
// its addresses for the life of the process.
#pragma once
#include <cstdint>
#include <map>
#include <mutex>
#include <string>

namespace ns_LUX {

// Addresses are kept in network byte order and ordered by that value read as a little-endian
// number: by the fourth octet first, then the third, second and first.
struct AddressOrder {
    bool operator()(std::uint32_t a, std::uint32_t b) const;
};
using AddressMap = std::map<std::uint32_t, int, AddressOrder>;

// Dotted quad of an address in network byte order.
std::string AddressText(std::uint32_t address);

class HostTable {
public:
    static HostTable& Instance();

    // Resolves the host (system resolver, then HTTP DNS) into its address map; true when the map
    // holds an address afterwards.
    bool QueryHost(const std::string& host);
    // Resolves and validates the URL's host (as written) unless it already has addresses.
    bool InitHost(const std::string& url);
    bool HasHostIps(const std::string& url);
    // The least used address of the host (lower-cased name as split from the URL); 0 when none.
    std::uint32_t AcquireHostIp(const std::string& host);
    void ReleaseHostIp(const std::string& host, std::uint32_t address);
    // The URL's host and its addresses in address order, joined by ","; true when not empty.
    bool GetHostIpList(const std::string& url, std::string& host, std::string& list);
    // Use count of one address of the host; -1 when the host does not hold it.
    int UseCount(const std::string& host, std::uint32_t address);

private:
    HostTable() = default;
    bool QueryHostLocked(const std::string& host);
    void Validate(const std::string& scheme, const std::string& host, const std::string& port_part,
                  const std::string& path_and_query);

    std::mutex m_lock;
    std::map<std::string, AddressMap> m_hosts;
};

}  // namespace ns_LUX
