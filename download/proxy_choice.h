// The one proxy decision of the engine: for a URL, either a direct connection or a proxy (an
// HTTP proxy or a SOCKS5 proxy that resolves names itself), with optional Basic credentials.
// Every connection of the engine asks here: range workers, the probe worker, CHttpRequest, the
// libcurl requests and (through the window) the web pages.
//
// Sources, the first that answers wins:
//   1. the forced choice (silent mode's Proxy=URL or Proxy=direct),
//   2. the desktop user's own settings, resolved by the window process as that user and
//      handed over per origin (AcceptDesktopProxyAnswer validates the answer; nothing of it is
//      trusted as it comes),
//   3. the environment captured at start (https_proxy, http_proxy, all_proxy, no_proxy; lower
//      case before upper case), validated the same way,
//   4. direct.
//
// All functions may be called from any thread. Credentials never appear in a log line: use
// MaskedUrl for every text that is shown or logged.
#pragma once
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace ns_LUX {

enum class ProxyKind { kDirect, kHttp, kSocks5h };

struct ProxyRoute {
    ProxyKind kind = ProxyKind::kDirect;
    std::string host;      // lower case: a host name or an IPv4 literal
    int port = 0;
    std::string user;      // percent-decoded; empty: no credentials
    std::string password;  // percent-decoded

    bool Direct() const { return kind == ProxyKind::kDirect; }
    // "http://host:port" or "socks5h://host:port", credentials left out; "direct" for direct.
    std::string MaskedUrl() const;
    // For libcurl's CURLOPT_PROXY: the same with the credentials percent-encoded again.
    std::string CurlUrl() const;
    // The value of a Proxy-Authorization line ("Basic ..."); empty without credentials.
    std::string BasicAuthorization() const;
    bool operator==(const ProxyRoute&) const = default;
};

// Reads a proxy URL: "http://[user[:password]@]host[:port][/]", "socks5h://..." (also
// "socks5://", which is served with remote name resolution as well), or "direct" /
// "direct://". A missing scheme means http; the default ports are 1080 for SOCKS and 80 for
// http. nullopt for anything else: other schemes, a path, a query, an IPv6 literal, control
// characters or blanks anywhere, a bad port, more than 2048 characters.
std::optional<ProxyRoute> ParseProxyUrl(std::string_view text);

// The no_proxy rule as curl applies it: a comma-separated list of host names (matching the
// name itself and every name under it: "example.com" and ".example.com" both match
// "a.example.com" and "example.com"), IPv4 literals (exact, or a CIDR block "10.0.0.0/8"),
// entries with ":port" that match only that port, and "*" that matches everything. Case and
// blanks around entries do not count.
bool NoProxyMatches(std::string_view no_proxy, std::string_view host, int port);

// The proxy variables as the process found them (unset variables empty).
struct ProxyEnvironment {
    std::string https_proxy;
    std::string http_proxy;
    std::string all_proxy;
    std::string no_proxy;
};
// From a variable lookup (lower case name first, then upper case). A proxy variable whose value
// ParseProxyUrl does not take is left out (and logged once, masked).
ProxyEnvironment ReadProxyEnvironment(const std::function<std::string(const char*)>& lookup);
// SetProxyEnvironment of this process's own environment.
void TakeProxyEnvironment();

// ---- process-wide sources ----

// Silent mode's Proxy=: a route (or direct) that overrides every other source. nullopt clears.
void SetForcedProxy(std::optional<ProxyRoute> route);
void SetProxyEnvironment(const ProxyEnvironment& env);
// The desktop user's answer for the origin of url (scheme, host and port), as GLib's resolver
// gives it: a list of proxy URLs in order of preference ("direct://", "http://h:p",
// "socks5://h:p", ...). The first entry of a kind we speak is taken; false (and nothing is
// stored) when none is usable.
bool AcceptDesktopProxyAnswer(const std::string& url, const std::vector<std::string>& answers);
// Who fetches the desktop user's answer for an origin that has none yet: called with
// "scheme://host:port/" before the decision, without any lock held, and expected to hand the
// answer to AcceptDesktopProxyAnswer before it returns (or to give up within its own bound).
// It may be called again for the same origin when no usable answer came; remembering what it
// asked is its own business. nullptr: nobody is asked.
void SetDesktopProxyAsker(std::function<void(const std::string& url)> ask);
// Forgets the forced choice, the environment, the desktop answers and the asker (tests).
void ResetProxySources();

// The decision for url; direct when url does not split.
ProxyRoute ProxyFor(const std::string& url);
// The same decision, given the parts of the URL.
ProxyRoute ProxyForOrigin(const std::string& scheme, const std::string& host, int port);

// The proxy of the web pages, which a browser engine takes as one setting rather than per URL:
// nullopt when neither a forced choice nor the environment names one (the pages then follow
// the desktop's own settings); otherwise direct, or the proxies per scheme with the hosts
// no_proxy sends past them (in the browser's form: "name" and "*.name").
struct PagesProxy {
    bool direct = false;
    std::string default_uri;  // all_proxy, or the forced route
    std::string http_uri;
    std::string https_uri;
    std::vector<std::string> ignore_hosts;
};
std::optional<PagesProxy> ProxyForPages();

// Where the decision came from, for the log ("forced", "desktop", "environment", "none").
std::string ProxySourceFor(const std::string& url);

}  // namespace ns_LUX
