// Small text routines shared by the socket HTTP clients: URL splitting, header lookup, the
// status code of a response head and the resolution of a redirect target.
#pragma once
#include <cstdint>
#include <string>

namespace ns_LUX {

struct UrlParts {
    std::string scheme;  // lower case, "http" when the URL names none
    std::string host;    // lower case
    std::uint16_t port = 80;
    std::string path;    // case kept, query included, blanks as %20 and '+' as %2B
    bool port_given = false;
};

enum class SplitVariant {
    // Only http and https addresses with a host name (the request client).
    kRequest,
    // Any scheme, the host may be empty (the range workers).
    kEngine,
};

// Takes the URL apart. An https URL without a port gets 443 (it is fetched over TLS); every
// other URL without one gets 80. Fails on an empty URL, one without a path, a port that is not
// a number from 1 to 65535, control characters or blanks inside the host or path, and, in the
// request variant, a scheme other than http/https or an empty host.
bool SplitUrl(const std::string& url, UrlParts& parts, SplitVariant variant);

// A URL taken apart the way the host table needs it: the host as written (case kept), the port
// (80 for http, 443 for https when none is named), the path and the query ("?..." or empty).
// Only http and https URLs with a host crack.
struct CrackedUrl {
    std::string scheme;  // lower case
    std::string host;
    std::uint16_t port = 80;
    bool port_given = false;
    std::string path;    // "/" when the URL has none
    std::string query;
};
bool CrackUrl(const std::string& url, CrackedUrl& parts);

// Port that needs no mention in a Host line for the scheme (443 for https, 80 otherwise).
std::uint16_t DefaultPort(const std::string& scheme);

// User agent of the socket clients' requests.
inline constexpr const char* kSocketUserAgent = "Mozilla/4.0 (compatible; MSIE 8.0; Windows NT 6.1; Trident/4.0)";
// The header lines every socket-client request starts with, each ending in CR LF: Accept,
// Referer, User-Agent and Host (with the port when it is not the scheme's default).
std::string CommonRequestLines(const std::string& referer, const std::string& host, std::uint16_t port,
                               const std::string& scheme);

// Value of a header line of the response head; name includes the colon ("location:") and is
// matched ignoring case at the start of a line. Empty when the line is missing or unterminated.
std::string FindHeaderValue(const std::string& head, const std::string& name);

// Status code of the response head's first line; 0 when it cannot be read.
unsigned ReadStatusCode(const std::string& head);

// The URL without its query, cut before its last '/'.
std::string RefererOf(const std::string& url);

struct LocationTarget {
    bool is_path = false;  // true: target is a new path on the same host and port
    std::string target;    // the new URL, or the new path
    std::string referer;   // referer of the next request
};

// Whether a request to a `from` address may follow a redirect to a `to` address (schemes in
// lower case): only to http and https, and never from https down to http.
bool RedirectAllowed(const std::string& from_scheme, const std::string& to_scheme);

// Where a 3xx answer with this location sends a request for current_url.
LocationTarget ResolveLocation(const std::string& current_url, const std::string& location);

}  // namespace ns_LUX
