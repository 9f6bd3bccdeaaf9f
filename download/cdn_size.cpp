/*
 * Finds a remote file's length by asking for headers only. GetCdnFileSize splits the URL and, on a
 * direct connection, probes the host's IPv4 addresses one after another, groups them by announced
 * length and lets PickMajority choose; through a proxy a single probe decides. A length of 0
 * stands for no usable answer throughout. Since the probes are sequential, the total time grows
 * with the number of addresses.
 */
#include "download/cdn_size.h"

#include <curl/curl.h>

#include <algorithm>
#include <set>
#include <vector>

#include "app/log.h"
#include "download/curl_setup.h"
#include "download/host_table.h"
#include "download/proxy_choice.h"
#include "download/size_vote.h"
#include "download/system_resolver.h"
#include "download/tls_context.h"
#include "download/url_util.h"

namespace ns_LUX {

namespace {

// libcurl treats any return other than the full byte count as a write error, so everything is
// reported as taken.
size_t Discard(char*, size_t size, size_t count, void*) { return size * count; }

// Length one address announces for the URL; 0 when it announced none (the failure is logged).
std::uint64_t ProbeAddress(const CrackedUrl& parts, std::uint32_t address, int index, const ProbeTimeouts& t) {
    const std::string ip = AddressText(address);
    CURL* curl = curl_easy_init();
    if (!curl) {
        ORB_LOG_ERROR("get cdn file size, win http open failed! err=[%d].", static_cast<int>(CURLE_FAILED_INIT));
        return 0;
    }
    // The Host header names the port only when the URL did: "cdn:8080" for a given 8080, plain
    // "cdn" otherwise. The request URL itself spells the port out in both cases.
    const std::string port_part = parts.port_given ? ":" + std::to_string(parts.port) : std::string();
    std::string url = parts.scheme + "://" + ip + ":" + std::to_string(parts.port) + parts.path + parts.query;
    curl_slist* connect_to = nullptr;
    PinAddressForHost(url, parts.host, connect_to);
    curl_slist* headers = curl_slist_append(nullptr, ("Host: " + parts.host + port_part).c_str());
    headers = curl_slist_append(headers, "Cache-Control: no-cache");
    headers = curl_slist_append(headers, "Pragma: no-cache");
    std::uint64_t length = 0;
    if (!headers) {
        ORB_LOG_ERROR("get cdn file size, win http add request headers failed! ip=[%s], err=[%d].", ip.c_str(),
                      static_cast<int>(CURLE_OUT_OF_MEMORY));
    } else {
        SetVerifiedTls(curl);
        SetCommonOptions(curl, url);
        // An empty string turns proxies off altogether, including those libcurl would take from
        // environment variables, so the probe reaches the address itself.
        curl_easy_setopt(curl, CURLOPT_PROXY, "");
        curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
        if (connect_to) curl_easy_setopt(curl, CURLOPT_CONNECT_TO, connect_to);
        curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
        curl_easy_setopt(curl, CURLOPT_HTTP_VERSION, CURL_HTTP_VERSION_1_1);
        // Makes this a HEAD request: the length comes from the headers and no body is transferred.
        curl_easy_setopt(curl, CURLOPT_NOBODY, 1L);
        // Null means no User-Agent header is sent. It is set after SetCommonOptions so that it
        // holds whatever that call chose.
        curl_easy_setopt(curl, CURLOPT_USERAGENT, nullptr);
        curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, Discard);
        curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT_MS, t.connect_ms);
        // libcurl's limit covers the whole transfer, so the four separate waits are added up: 10,
        // 20, 10 and 20 ms allow 60 ms in total.
        curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, t.resolve_ms + t.connect_ms + t.send_ms + t.receive_ms);

        CURLcode rc = curl_easy_perform(curl);
        // Starts at -1, the value libcurl itself gives for an unknown length, so a missing
        // Content-Length ends in the same branch as a length of 0.
        curl_off_t announced = -1;
        curl_off_t connect_us = 0;
        curl_easy_getinfo(curl, CURLINFO_CONNECT_TIME_T, &connect_us);
        if (rc == CURLE_OK) curl_easy_getinfo(curl, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &announced);
        // A connect time of 0 means the connection was never made, which tells this failure from
        // later ones. The branches differ only in what they log; each failure returns 0.
        if (rc != CURLE_OK && connect_us == 0) {
            ORB_LOG_ERROR("get cdn file size, win http connect failed! ip=[%s], err=[%d].", ip.c_str(),
                          static_cast<int>(rc));
        } else if (rc == CURLE_SEND_ERROR) {
            ORB_LOG_ERROR("get cdn file size, win http send request failed! ip=[%s], err=[%d].", ip.c_str(),
                          static_cast<int>(rc));
        } else if (rc != CURLE_OK) {
            ORB_LOG_ERROR("get cdn file size, win http receive response failed! ip=[%s], err=[%d].", ip.c_str(),
                          static_cast<int>(rc));
        } else if (announced <= 0) {
            ORB_LOG_ERROR("get cdn file size, win http query headers failed! ip=[%s], size=[%d], index=[%d], err=[%d].",
                          ip.c_str(), static_cast<int>(announced < 0 ? 0 : announced), index, static_cast<int>(rc));
        } else {
            length = static_cast<std::uint64_t>(announced);
        }
    }
    // libcurl does not copy lists passed as options, so they must outlive the transfer. Freeing a
    // null connect_to is allowed.
    curl_slist_free_all(headers);
    curl_slist_free_all(connect_to);
    curl_easy_cleanup(curl);
    return length;
}

// Through a proxy there is one answer, the proxy's, and no address to vote on. The proxy needs
// longer than a probe of one address may take, so each wait gets a floor.
std::uint64_t ProbeThroughProxy(const std::string& url, const ProbeTimeouts& t) {
    // With a connect wait of 30 ms and a sum of 100 ms the limits become 2000 and 4000 ms. The
    // total is twice the floor, so a connect that uses up its 2000 ms still leaves as much for the
    // answer.
    constexpr long kFloorMs = 2000;
    CURL* curl = curl_easy_init();
    if (!curl) return 0;
    curl_slist* headers = curl_slist_append(nullptr, "Cache-Control: no-cache");
    headers = curl_slist_append(headers, "Pragma: no-cache");
    SetVerifiedTls(curl);
    SetCommonOptions(curl, url);
    curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
    curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
    curl_easy_setopt(curl, CURLOPT_NOBODY, 1L);
    curl_easy_setopt(curl, CURLOPT_USERAGENT, nullptr);
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, Discard);
    curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT_MS, std::max(t.connect_ms, kFloorMs));
    curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS,
                     std::max(t.resolve_ms + t.connect_ms + t.send_ms + t.receive_ms, 2 * kFloorMs));
    const CURLcode rc = curl_easy_perform(curl);
    curl_off_t announced = -1;
    if (rc == CURLE_OK) curl_easy_getinfo(curl, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &announced);
    if (CurlProxyAuthRefused(curl)) ORB_LOG_ERROR("get cdn file size, proxy authentication refused (407).");
    ORB_LOG_INFO("get cdn file size through a proxy, rc=[%d], size=[%lld].", static_cast<int>(rc),
                 static_cast<long long>(announced));
    curl_slist_free_all(headers);
    curl_easy_cleanup(curl);
    // Both an unknown length (-1) and an announced 0 become 0, as in ProbeAddress.
    return announced > 0 ? static_cast<std::uint64_t>(announced) : 0;
}

}  // namespace

std::uint64_t GetCdnFileSize(const std::string& url, const ProbeTimeouts& timeouts) {
    if (url.empty()) {
        ORB_LOG_ERROR("get cdn file size, url is empty.");
        return 0;
    }
    EnsureCurlGlobal();
    CrackedUrl parts;
    if (!CrackUrl(url, parts)) return 0;
    if (!ProxyFor(url).Direct()) return ProbeThroughProxy(url, timeouts);
    // The trust store is loaded here, not inside the few milliseconds a probe may take.
    if (parts.scheme == "https") ClientTlsContext();
    // The set keeps an address the resolver lists twice only once, so it gets one probe and one
    // vote, and AddressOrder fixes the order of probing.
    std::set<std::uint32_t, AddressOrder> addresses;
    for (std::uint32_t a : ResolveIpv4(parts.host)) addresses.insert(a);

    SizeMap sizes;
    int index = 0;
    for (std::uint32_t address : addresses) {
        ORB_LOG_INFO("get cdn file size, host ip=[%s]", AddressText(address).c_str());
        std::uint64_t length = ProbeAddress(parts, address, index++, timeouts);
        // Failed probes cast no vote. Answers of 500, 0, 500 and 700 leave two entries: 500 with
        // two addresses and 700 with one.
        if (length != 0) sizes[length].push_back(address);
    }
    ORB_LOG_INFO("get cdn file size, content size count=[%d]", static_cast<int>(sizes.size()));
    auto winner = PickMajority(sizes, [](std::uint64_t length, std::size_t votes) {
        ORB_LOG_INFO("get cdn file size, ulfs_max=[%ld], count=[%d]", static_cast<long>(length), static_cast<int>(votes));
    });
    // No winner gives 0, the same answer as an empty or unusable URL, so callers cannot tell these
    // cases apart except by the log.
    return winner == sizes.end() ? 0 : winner->first;
}

bool CheckCdnFileSize(const std::string& url, std::uint64_t localSize, const ProbeTimeouts& timeouts) {
    std::uint64_t size = GetCdnFileSize(url, timeouts);
    ORB_LOG_INFO("Check Cdn FileSize %ld, =? %ld", static_cast<long>(size), static_cast<long>(localSize));
    // Without the first test, a failed lookup would match an empty local file.
    return size != 0 && size == localSize;
}

}  // namespace ns_LUX
