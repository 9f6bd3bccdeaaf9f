#include "download/curl_setup.h"

#include <strings.h>

#include <openssl/ssl.h>

#include <cctype>
#include <mutex>

#include "download/proxy_choice.h"
#include "download/tls_context.h"
#include "download/url_util.h"

namespace ns_LUX {

namespace {

constexpr long kMaxRedirects = 10;

// Hands the connection the process's trust store (system store plus the extra CA file), which
// is loaded once instead of once per transfer.
CURLcode UseSharedTrust(CURL*, void* ssl_ctx, void*) {
    std::shared_ptr<SSL_CTX> shared = ClientTlsContext();
    if (!shared) return CURLE_SSL_CACERT_BADFILE;
    SSL_CTX_set1_cert_store(static_cast<SSL_CTX*>(ssl_ctx), SSL_CTX_get_cert_store(shared.get()));
    return CURLE_OK;
}

// libcurl's list of the schemes a request to url may be redirected to, by RedirectAllowed.
const char* RedirectProtocols(const std::string& url) {
    const bool secure = url.size() >= 8 && strncasecmp(url.c_str(), "https://", 8) == 0;
    return RedirectAllowed(secure ? "https" : "http", "http") ? "http,https" : "https";
}

bool IsHostName(const std::string& name) {
    if (name.empty() || name.size() > 253) return false;
    for (char c : name) {
        if (!std::isalnum(static_cast<unsigned char>(c)) && c != '.' && c != '-' && c != '_') return false;
    }
    return true;
}

}  // namespace

void EnsureCurlGlobal() {
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

void SetVerifiedTls(CURL* curl) {
    curl_easy_setopt(curl, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(curl, CURLOPT_SSL_VERIFYHOST, 2L);
    // libcurl loads no file of its own; the store comes from the callback.
    curl_easy_setopt(curl, CURLOPT_CAINFO, nullptr);
    curl_easy_setopt(curl, CURLOPT_CAPATH, nullptr);
    curl_easy_setopt(curl, CURLOPT_SSL_CTX_FUNCTION, UseSharedTrust);
}

void SetCommonOptions(CURL* curl, const std::string& url) {
    curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(curl, CURLOPT_MAXREDIRS, kMaxRedirects);
    curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http,https");
    // What was asked for over TLS is never fetched in the clear.
    curl_easy_setopt(curl, CURLOPT_REDIR_PROTOCOLS_STR, RedirectProtocols(url));
    curl_easy_setopt(curl, CURLOPT_IPRESOLVE, CURL_IPRESOLVE_V4);
    curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
    ApplyProxy(curl, url);
}

bool ApplyProxy(CURL* curl, const std::string& url) {
    const ProxyRoute proxy = ProxyFor(url);
    // Always set: an empty proxy keeps libcurl from reading the environment on its own, so the
    // engine's one decision holds for every request.
    curl_easy_setopt(curl, CURLOPT_PROXY, proxy.CurlUrl().c_str());
    if (proxy.Direct()) return false;
    curl_easy_setopt(curl, CURLOPT_NOPROXY, "");
    // The proxy is asked for the host by name; no address of ours is pinned.
    curl_easy_setopt(curl, CURLOPT_CONNECT_TO, nullptr);
    return true;
}

bool CurlProxyAuthRefused(CURL* curl) {
    long code = 0;
    if (curl_easy_getinfo(curl, CURLINFO_HTTP_CONNECTCODE, &code) == CURLE_OK && code == 407) return true;
    code = 0;
    return curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &code) == CURLE_OK && code == 407;
}

void PinAddressForHost(std::string& url, const std::string& server_name, curl_slist*& connect_to) {
    std::size_t sep = url.find("://");
    if (sep == std::string::npos || !IsHostName(server_name)) return;
    std::string scheme = url.substr(0, sep);
    for (char& c : scheme) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    std::size_t host_start = sep + 3;
    std::size_t authority_end = url.find_first_of("/?#", host_start);
    if (authority_end == std::string::npos) authority_end = url.size();
    std::string authority = url.substr(host_start, authority_end - host_start);
    if (authority.find('@') != std::string::npos) return;
    std::size_t colon = authority.find(':');
    std::string address = authority.substr(0, colon);
    if (!IsIpv4Literal(address) || address == server_name) return;
    std::string port = colon == std::string::npos ? (scheme == "https" ? "443" : "80") : authority.substr(colon + 1);
    connect_to = curl_slist_append(connect_to, (server_name + ":" + port + ":" + address + ":" + port).c_str());
    url.replace(host_start, address.size(), server_name);
}

}  // namespace ns_LUX
