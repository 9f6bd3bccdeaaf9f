// Options every libcurl handle of the engine shares: one global initialisation, verified TLS
// with the extra CA file added to the system store, the redirect and resolution rules, and the
// pinning of a named server to a literal address.
#pragma once
#include <curl/curl.h>

#include <string>

namespace ns_LUX {

// curl_global_init, once per process.
void EnsureCurlGlobal();

// Peer and host name verification on, against the system store plus the extra CA file of the
// settings (the store of ClientTlsContext).
void SetVerifiedTls(CURL* curl);

// Redirects followed (http and https only, at most 10; from an https url only to https), IPv4
// names only, no signals, and the proxy of ApplyProxy. A connect-to list set before this call
// is dropped when a proxy is used; set one after it only for a direct route.
void SetCommonOptions(CURL* curl, const std::string& url);

// The engine's proxy decision for url (download/proxy_choice.h) on the handle; true when the
// request goes through a proxy.
bool ApplyProxy(CURL* curl, const std::string& url);

// After a transfer: the proxy answered 407.
bool CurlProxyAuthRefused(CURL* curl);

// When url names an IPv4 address and server_name is a host name, rewrites url to name the
// server and appends a connect-to entry that sends its connection to the address, so that TLS
// checks the certificate (and SNI) for the server. Leaves everything alone otherwise.
void PinAddressForHost(std::string& url, const std::string& server_name, curl_slist*& connect_to);

}  // namespace ns_LUX
