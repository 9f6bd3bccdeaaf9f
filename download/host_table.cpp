/*
 * Keeps, for each host name, a table of IPv4 addresses with a use count, so that callers can
 * spread their connections over them. InitHost fills the table once: the system resolver is asked
 * first, HTTP DNS when there is still no address, and each address is then probed for the
 * resource's length until enough agree. AcquireHostIp and ReleaseHostIp work on the counts of what
 * is left. One mutex guards all hosts and stays held during lookups and probes, so other callers
 * wait for that long.
 */
#include "download/host_table.h"

#include <arpa/inet.h>

#include <algorithm>
#include <cstring>
#include <vector>

#include "app/log.h"
#include "download/curl_request.h"
#include "download/http_dns.h"
#include "download/size_vote.h"
#include "download/system_resolver.h"
#include "download/url_util.h"

namespace ns_LUX {

namespace {

// Probing stops once one length has been announced by this many addresses.
constexpr std::size_t kEnoughVotes = 6;

std::uint32_t LittleEndianValue(std::uint32_t network_order) {
    unsigned char b[4];
    std::memcpy(b, &network_order, 4);
    return static_cast<std::uint32_t>(b[0]) | (static_cast<std::uint32_t>(b[1]) << 8) |
           (static_cast<std::uint32_t>(b[2]) << 16) | (static_cast<std::uint32_t>(b[3]) << 24);
}

}  // namespace

bool AddressOrder::operator()(std::uint32_t a, std::uint32_t b) const {
    return LittleEndianValue(a) < LittleEndianValue(b);
}

std::string AddressText(std::uint32_t address) {
    in_addr a{};
    a.s_addr = address;
    char text[INET_ADDRSTRLEN] = {};
    inet_ntop(AF_INET, &a, text, sizeof(text));
    return text;
}

HostTable& HostTable::Instance() {
    static HostTable* table = new HostTable();  // never destroyed: range workers may outlive main
    return *table;
}

bool HostTable::QueryHost(const std::string& host) {
    std::lock_guard<std::mutex> lock(m_lock);
    return QueryHostLocked(host);
}

// The caller holds m_lock; the mutex is not recursive, so InitHost must come here and not through
// QueryHost. The host gets an entry even when nothing is found, which is why lookups also test for
// an empty map.
bool HostTable::QueryHostLocked(const std::string& host) {
    AddressMap& map = m_hosts[host];
    std::vector<std::uint32_t> found = ResolveIpv4(host);
    // A fresh answer replaces the old addresses and sets their counts back to 0. An empty answer
    // leaves earlier addresses in place, and HTTP DNS is then not asked.
    if (!found.empty()) {
        map.clear();
        for (std::uint32_t a : found) map.emplace(a, 0);
    }
    if (map.empty()) {
        std::vector<std::string> texts;
        QueryHttpDns(host, texts);
        for (const auto& t : texts) {
            in_addr a{};
            if (inet_pton(AF_INET, t.c_str(), &a) == 1) map.emplace(a.s_addr, 0);
        }
        ORB_LOG_INFO("query httpdns, host=[%s], ip count=[%d].", host.c_str(), static_cast<int>(texts.size()));
    } else {
        ORB_LOG_INFO("query host=[%s], ip count=[%d].", host.c_str(), static_cast<int>(map.size()));
    }
    return !map.empty();
}

// The caller holds m_lock.
void HostTable::Validate(const std::string& scheme, const std::string& host, const std::string& port_part,
                         const std::string& path_and_query) {
    AddressMap& map = m_hosts[host];
    SizeMap sizes;
    for (const auto& [address, count] : map) {
        (void)count;
        const std::string ip = AddressText(address);
        ORB_LOG_INFO("host ip=[%s]", ip.c_str());
        const std::string probe = scheme + "://" + ip + port_part + path_and_query;
        // The probe URL names the bare address, so the host name and port are passed separately.
        const auto length = static_cast<std::uint64_t>(QueryContentLength(probe, host + port_part));
        auto& entry = sizes[length];
        // A length of 0 gets a key but no vote.
        if (length != 0) entry.push_back(address);
        if (entry.size() >= kEnoughVotes) break;
    }

    auto winner = PickMajority(sizes, [](std::uint64_t length, std::size_t votes) {
        ORB_LOG_INFO("ulfs_max=[%ld], count=[%d]", static_cast<long>(length), static_cast<int>(votes));
    });
    // Without a usable length the table stays as it was, so failed probes don't empty it.
    if (winner == sizes.end() || winner->first == 0) return;
    const std::vector<std::uint32_t>& keep = winner->second;
    // Addresses not probed go too: if the first six of ten announce 5000 bytes, the other four are
    // removed.
    for (auto it = map.begin(); it != map.end();) {
        if (std::find(keep.begin(), keep.end(), it->first) == keep.end()) {
            ORB_LOG_WARN("remove host ip=[%s]", AddressText(it->first).c_str());
            it = map.erase(it);
        } else {
            ++it;
        }
    }
}

bool HostTable::InitHost(const std::string& url) {
    if (url.empty()) {
        ORB_LOG_ERROR("init host url is empty.");
        return false;
    }
    CrackedUrl parts;
    if (!CrackUrl(url, parts) || parts.host.empty()) {
        ORB_LOG_ERROR("parse url failed!");
        return false;
    }
    std::lock_guard<std::mutex> lock(m_lock);
    auto found = m_hosts.find(parts.host);
    // A host that has addresses is not probed again, even for another path.
    if (found != m_hosts.end() && !found->second.empty()) return true;
    if (!QueryHostLocked(parts.host)) {
        ORB_LOG_ERROR("query host failed!");
        return false;
    }
    // The probe asks every address for the very resource the download will fetch.
    const std::string port_part = parts.port_given ? ":" + std::to_string(parts.port) : std::string();
    Validate(parts.scheme, parts.host, port_part, parts.path + parts.query);
    const int left = static_cast<int>(m_hosts[parts.host].size());
    ORB_LOG_INFO("init host, vaild ip count=[%d]", left);
    return left > 0;
}

bool HostTable::HasHostIps(const std::string& url) {
    CrackedUrl parts;
    if (!CrackUrl(url, parts)) return false;
    std::lock_guard<std::mutex> lock(m_lock);
    auto found = m_hosts.find(parts.host);
    return found != m_hosts.end() && !found->second.empty();
}

// Picks the lowest count, the first one on a tie: counts 2, 1, 1 give the second address, whose
// count becomes 2. Returns 0 when the host has none; pair each success with ReleaseHostIp.
std::uint32_t HostTable::AcquireHostIp(const std::string& host) {
    std::lock_guard<std::mutex> lock(m_lock);
    auto found = m_hosts.find(host);
    if (found == m_hosts.end() || found->second.empty()) return 0;
    auto taken = found->second.end();
    for (auto it = found->second.begin(); it != found->second.end(); ++it) {
        if (it->second == 0) {
            taken = it;
            break;
        }
        if (taken == found->second.end() || it->second < taken->second) taken = it;
    }
    ++taken->second;
    return taken->first;
}

void HostTable::ReleaseHostIp(const std::string& host, std::uint32_t address) {
    if (address == 0) return;
    std::lock_guard<std::mutex> lock(m_lock);
    auto found = m_hosts.find(host);
    if (found == m_hosts.end()) return;
    auto it = found->second.find(address);
    // The address may be gone or its count reset by a later query, so the count is kept from going
    // below 0.
    if (it != found->second.end() && it->second > 0) --it->second;
}

// The outputs are cleared before url is read, so url must not be the same string as either. For an
// unknown host the result is false, but host is still set.
bool HostTable::GetHostIpList(const std::string& url, std::string& host, std::string& list) {
    host.clear();
    list.clear();
    CrackedUrl parts;
    if (!CrackUrl(url, parts)) return false;
    std::lock_guard<std::mutex> lock(m_lock);
    host = parts.host;
    auto found = m_hosts.find(parts.host);
    if (found == m_hosts.end()) return false;
    for (const auto& [address, count] : found->second) {
        (void)count;
        if (!list.empty()) list += ",";
        list += AddressText(address);
    }
    return !list.empty();
}

// Returns -1 for an unknown host or address, as 0 means known but idle.
int HostTable::UseCount(const std::string& host, std::uint32_t address) {
    std::lock_guard<std::mutex> lock(m_lock);
    auto found = m_hosts.find(host);
    if (found == m_hosts.end()) return -1;
    auto it = found->second.find(address);
    return it == found->second.end() ? -1 : it->second;
}

}  // namespace ns_LUX
