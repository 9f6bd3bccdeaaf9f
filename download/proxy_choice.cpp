/*
 * Decides for an origin whether connections go direct or through an HTTP or SOCKS proxy, and which
 * source said so. A forced route, the desktop's answers per origin and the environment variables
 * sit in one static object behind one mutex, and Decide consults them in that order. Proxy texts
 * from the environment and the desktop become routes through ParseProxyUrl, while NoProxyMatches
 * applies the exception list to the environment only. ProxyForPages expresses the forced route or
 * the environment as a set of URIs and ignored hosts instead of a single route. A changed source
 * takes effect at the next decision.
 */
#include "download/proxy_choice.h"

#include <arpa/inet.h>
#include <openssl/evp.h>

#include <cctype>
#include <charconv>
#include <map>
#include <mutex>

#include "app/log.h"
#include "app/text_util.h"
#include "download/url_util.h"
#include "platform/proxy_settings.h"

namespace ns_LUX {
namespace {

constexpr std::size_t kMaxProxyUrl = 2048;
constexpr std::size_t kMaxHostName = 253;
constexpr std::size_t kMaxCredential = 255;
// Once this many origins are stored, answers for new ones are refused, while a known origin can
// still be updated.
constexpr std::size_t kMaxDesktopOrigins = 64;

std::string Lower(std::string_view text) {
    std::string out(text);
    for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return out;
}

std::string_view Trim(std::string_view text) {
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
    return text;
}

// The whole text must be a number from 1 to 65535, so "80x", "0" and "65536" all fail. The port is
// written only on success, which lets a caller keep a default in it.
bool ParsePort(std::string_view text, int& port) {
    if (text.empty() || text.size() > 5) return false;
    int value = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (ec != std::errc() || end != text.data() + text.size() || value < 1 || value > 65535) return false;
    port = value;
    return true;
}

// Digits and dots pass, so a dotted IPv4 address is accepted as a host too.
bool IsHostNameText(std::string_view name) {
    if (name.empty() || name.size() > kMaxHostName || name.front() == '.' || name.front() == '-') return false;
    for (char c : name)
        if (!std::isalnum(static_cast<unsigned char>(c)) && c != '.' && c != '-' && c != '_') return false;
    return true;
}

int HexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Percent-decoding of a user name or password; fails on a bad escape and on control bytes
// (decoded or not), which would otherwise end the header line they are sent in.
bool DecodeCredential(std::string_view text, std::string& out) {
    out.clear();
    for (std::size_t i = 0; i < text.size(); ++i) {
        char c = text[i];
        if (c == '%') {
            if (i + 2 >= text.size()) return false;
            const int hi = HexValue(text[i + 1]);
            const int lo = HexValue(text[i + 2]);
            if (hi < 0 || lo < 0) return false;
            c = static_cast<char>(hi * 16 + lo);
            i += 2;
        }
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) return false;
        out += c;
    }
    return out.size() <= kMaxCredential;
}

// The result is in host byte order, with the first octet highest, so that a prefix mask can be
// applied to it directly.
std::optional<std::uint32_t> Ipv4Of(std::string_view text) {
    const std::string s(text);
    in_addr a{};
    if (::inet_pton(AF_INET, s.c_str(), &a) != 1) return std::nullopt;
    return ntohl(a.s_addr);
}

// One no_proxy entry against the host (lower case, no brackets) and port.
bool EntryMatches(std::string_view entry, const std::string& host, int port) {
    if (entry == "*") return true;
    // ":port" at the end (not inside an IPv6 literal, which we do not speak anyway).
    const std::size_t colon = entry.rfind(':');
    // Only a single colon is read as a port separator: "example.com:8080" applies to port 8080
    // alone, with "example.com" left as the name. Text with several colons stays whole.
    if (colon != std::string_view::npos && entry.find(':') == colon) {
        int wanted = 0;
        if (!ParsePort(entry.substr(colon + 1), wanted)) return false;
        if (wanted != port) return false;
        entry = entry.substr(0, colon);
    }
    const std::string name = Lower(entry);
    if (name.empty()) return false;
    // An address block: 10.0.0.0/8.
    const std::size_t slash = name.find('/');
    if (slash != std::string::npos) {
        const auto base = Ipv4Of(std::string_view(name).substr(0, slash));
        // A host given by name is not resolved here, so it does not match an address block.
        const auto self = Ipv4Of(host);
        int bits = 0;
        auto [end, ec] = std::from_chars(name.data() + slash + 1, name.data() + name.size(), bits);
        if (!base || !self || ec != std::errc() || end != name.data() + name.size() || bits < 0 || bits > 32)
            return false;
        const std::uint32_t mask = bits == 0 ? 0 : ~std::uint32_t{0} << (32 - bits);
        return (*base & mask) == (*self & mask);
    }
    // An address has to match as a whole; the suffix rule below is meant for domain names.
    if (Ipv4Of(name)) return name == host;
    std::string_view suffix = name;
    // ".example.com" and "example.com" therefore mean the same: the domain itself and everything
    // below it.
    if (suffix.front() == '.') suffix.remove_prefix(1);
    if (suffix.empty()) return false;
    if (host == suffix) return true;
    // The character before the suffix must be a dot, so "a.example.com" matches "example.com" but
    // "notexample.com" does not. The size test comes first and keeps that index inside the host.
    return host.size() > suffix.size() && host.compare(host.size() - suffix.size(), suffix.size(), suffix) == 0 &&
           host[host.size() - suffix.size() - 1] == '.';
}

// The lock guards all the other members. It is not recursive, so code holding it must not call a
// function here that takes it again.
struct Sources {
    std::mutex lock;
    std::optional<ProxyRoute> forced;
    ProxyEnvironment env;
    std::map<std::string, ProxyRoute> desktop;  // origin "scheme://host:port" -> answer
    std::function<void(const std::string&)> ask;  // fetches the desktop answer of an origin
};

// Created on first use, so callers do not depend on the order in which static objects are
// initialised.
Sources& State() {
    static Sources s;
    return s;
}

// Storing and looking up desktop answers both go through this key, so its form must stay the same
// for both. Scheme and host are lower-cased, which makes differently written URLs of one origin
// share an entry.
std::string OriginKey(const std::string& scheme, const std::string& host, int port) {
    return Lower(scheme) + "://" + Lower(host) + ":" + std::to_string(port);
}

struct Decision {
    ProxyRoute route;
    const char* source = "none";
};

// The first source with an opinion wins: forced route, stored desktop answer, then environment. A
// stored "direct" is an opinion as well and keeps the environment from being consulted.
Decision Decide(const std::string& scheme_in, const std::string& host_in, int port) {
    const std::string scheme = Lower(scheme_in);
    const std::string host = Lower(host_in);
    Sources& s = State();
    const std::string key = OriginKey(scheme, host, port);
    std::function<void(const std::string&)> ask;
    {
        std::lock_guard<std::mutex> lock(s.lock);
        // The function is copied under the lock, so it stays valid if another thread replaces it
        // during the call. A forced route or a stored answer makes asking needless; an origin that
        // got no answer is asked about again at its next decision.
        if (!s.forced && !s.desktop.count(key)) ask = s.ask;
    }
    // Asked without the lock: the answer comes back through AcceptDesktopProxyAnswer.
    if (ask) ask(scheme + "://" + (host.find(':') != std::string::npos ? "[" + host + "]" : host) + ":" + std::to_string(port) + "/");
    // Everything is looked up afresh after asking, since the call may have stored an answer and
    // other threads may have changed the sources. If the desktop gave nothing, the environment
    // decides.
    std::lock_guard<std::mutex> lock(s.lock);
    if (s.forced) return {*s.forced, "forced"};
    if (auto it = s.desktop.find(key); it != s.desktop.end()) return {it->second, "desktop"};
    // The exception list is reached only here, so it does not override a forced route or a desktop
    // answer.
    if (NoProxyMatches(s.env.no_proxy, host, port)) return {ProxyRoute{}, "none"};
    // The variable for the scheme goes before all_proxy, which only fills in when that one is
    // empty. Any scheme other than https uses http_proxy.
    const std::string& chosen = scheme == "https" ? (!s.env.https_proxy.empty() ? s.env.https_proxy : s.env.all_proxy)
                                                  : (!s.env.http_proxy.empty() ? s.env.http_proxy : s.env.all_proxy);
    if (chosen.empty()) return {ProxyRoute{}, "none"};
    if (std::optional<ProxyRoute> route = ParseProxyUrl(chosen)) return {*route, "environment"};
    // An unusable value is no proxy: the variables were checked when they were taken, so this
    // is only reached through SetProxyEnvironment with a bad value.
    return {ProxyRoute{}, "none"};
}

}  // namespace

// Meant for texts such as log lines: a user name shows as "***" and the password is left out
// altogether.
std::string ProxyRoute::MaskedUrl() const {
    switch (kind) {
        case ProxyKind::kDirect:
            return "direct";
        case ProxyKind::kHttp:
            return "http://" + std::string(user.empty() ? "" : "***@") + host + ":" + std::to_string(port);
        case ProxyKind::kSocks5h:
            return "socks5h://" + std::string(user.empty() ? "" : "***@") + host + ":" + std::to_string(port);
    }
    return "direct";
}

std::string ProxyRoute::CurlUrl() const {
    if (Direct()) return std::string();
    std::string out = kind == ProxyKind::kHttp ? "http://" : "socks5h://";
    // ParseProxyUrl has decoded the credentials, so they are encoded again here; a bare "@" or ":"
    // in them would otherwise move the point where the URL is split.
    if (!user.empty()) out += orb::EncodeQueryValue(user) + ":" + orb::EncodeQueryValue(password) + "@";
    return out + host + ":" + std::to_string(port);
}

std::string ProxyRoute::BasicAuthorization() const {
    if (user.empty()) return std::string();
    const std::string plain = user + ":" + password;
    // Base64 makes 4 characters from every 3 bytes begun, and EVP_EncodeBlock adds a terminating
    // zero, hence the extra byte. "a:b" has 3 bytes, needs a buffer of 5 and is cut back to 4
    // characters below.
    std::string encoded(4 * ((plain.size() + 2) / 3) + 1, '\0');
    const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(encoded.data()),
                                  reinterpret_cast<const unsigned char*>(plain.data()), static_cast<int>(plain.size()));
    encoded.resize(n > 0 ? static_cast<std::size_t>(n) : 0);
    return "Basic " + encoded;
}

std::optional<ProxyRoute> ParseProxyUrl(std::string_view text) {
    if (text.empty() || text.size() > kMaxProxyUrl) return std::nullopt;
    for (char c : text)
        if (static_cast<unsigned char>(c) <= 0x20 || c == 0x7f) return std::nullopt;
    const std::string lowered = Lower(text);
    if (lowered == "direct" || lowered == "direct://") return ProxyRoute{};

    ProxyRoute route;
    route.kind = ProxyKind::kHttp;
    std::string_view rest = text;
    const std::size_t sep = rest.find("://");
    if (sep != std::string_view::npos) {
        const std::string scheme = Lower(rest.substr(0, sep));
        if (scheme == "http")
            route.kind = ProxyKind::kHttp;
        else if (scheme == "socks5h" || scheme == "socks5")
            route.kind = ProxyKind::kSocks5h;
        else
            return std::nullopt;
        rest = rest.substr(sep + 3);
    }
    // One closing slash is tolerated; a path, query or fragment is refused.
    if (!rest.empty() && rest.back() == '/') rest.remove_suffix(1);
    if (rest.find_first_of("/?#") != std::string_view::npos) return std::nullopt;
    // The last "@" ends the credentials, so an unencoded one in the password does no harm. Within
    // them the first colon separates, so "a:b:c" is user "a" with password "b:c".
    const std::size_t at = rest.rfind('@');
    if (at != std::string_view::npos) {
        const std::string_view cred = rest.substr(0, at);
        const std::size_t colon = cred.find(':');
        if (!DecodeCredential(cred.substr(0, colon), route.user)) return std::nullopt;
        if (colon != std::string_view::npos && !DecodeCredential(cred.substr(colon + 1), route.password))
            return std::nullopt;
        // A password without a user name is refused, because the rest of the code takes an empty
        // user to mean no credentials.
        if (route.user.empty()) return std::nullopt;
        rest = rest.substr(at + 1);
    }
    if (rest.find('[') != std::string_view::npos) return std::nullopt;  // IPv6: our sockets are IPv4
    const std::size_t colon = rest.find(':');
    std::string_view host = rest.substr(0, colon);
    // The default depends on the kind and survives only when no colon follows the host; "host:"
    // with nothing after it is refused.
    route.port = route.kind == ProxyKind::kHttp ? 80 : 1080;
    if (colon != std::string_view::npos && !ParsePort(rest.substr(colon + 1), route.port)) return std::nullopt;
    if (!IsHostNameText(host)) return std::nullopt;
    route.host = Lower(host);
    return route;
}

// The host is first brought to the form EntryMatches expects: lower case, without brackets and
// without the closing dot of a fully qualified name. Entries lose a closing dot too, so
// "example.com." and "example.com" are equal on either side. Empty entries between commas are
// skipped.
bool NoProxyMatches(std::string_view no_proxy, std::string_view host_in, int port) {
    std::string host = Lower(host_in);
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
    if (!host.empty() && host.back() == '.') host.pop_back();
    while (!no_proxy.empty()) {
        const std::size_t comma = no_proxy.find(',');
        std::string_view entry = Trim(no_proxy.substr(0, comma));
        if (!entry.empty() && entry.back() == '.' && entry != ".") entry.remove_suffix(1);
        if (!entry.empty() && EntryMatches(entry, host, port)) return true;
        if (comma == std::string_view::npos) break;
        no_proxy.remove_prefix(comma + 1);
    }
    return false;
}

ProxyEnvironment ReadProxyEnvironment(const std::function<std::string(const char*)>& lookup) {
    auto pick = [&](const char* lower, const char* upper) {
        std::string v = lookup(lower);
        // The upper-case name is read only when the lower-case one is empty. A lower-case value
        // that is set but unusable does not fall back to it.
        if (v.empty()) v = lookup(upper);
        // A value that is no proxy URL we speak is left out here, once, rather than at every use.
        if (!v.empty() && !ParseProxyUrl(v)) {
            ORB_LOG_WARN("proxy, %s is no proxy address we can use, ignored.", lower);
            return std::string();
        }
        return v;
    };
    ProxyEnvironment env;
    env.https_proxy = pick("https_proxy", "HTTPS_PROXY");
    env.http_proxy = pick("http_proxy", "HTTP_PROXY");
    env.all_proxy = pick("all_proxy", "ALL_PROXY");
    env.no_proxy = lookup("no_proxy");
    if (env.no_proxy.empty()) env.no_proxy = lookup("NO_PROXY");
    // An overlong list is dropped whole, because cutting it could leave part of a name as an entry
    // of its own.
    if (env.no_proxy.size() > kMaxProxyUrl) env.no_proxy.clear();
    return env;
}

void TakeProxyEnvironment() {
    const ProxyEnvironment env = ReadProxyEnvironment([](const char* name) { return orb::platform::EnvironmentValue(name); });
    SetProxyEnvironment(env);
    // Dereferencing the parsed result relies on ReadProxyEnvironment, which has already emptied
    // each value that does not parse.
    for (const std::string* v : {&env.https_proxy, &env.http_proxy, &env.all_proxy})
        if (!v->empty()) ORB_LOG_INFO("proxy, from the environment: [%s].", ParseProxyUrl(*v)->MaskedUrl().c_str());
}

// An empty optional lifts the override, while a direct route is itself an override that keeps
// connections off any proxy.
void SetForcedProxy(std::optional<ProxyRoute> route) {
    std::lock_guard<std::mutex> lock(State().lock);
    State().forced = std::move(route);
}

void SetProxyEnvironment(const ProxyEnvironment& env) {
    std::lock_guard<std::mutex> lock(State().lock);
    State().env = env;
}

// The first usable answer of the list is stored for the URL's origin and the rest are ignored.
// False means nothing was stored, because the URL did not split, no answer was usable or the table
// was full.
bool AcceptDesktopProxyAnswer(const std::string& url, const std::vector<std::string>& answers) {
    CrackedUrl parts;
    if (!CrackUrl(url, parts)) return false;
    for (const std::string& answer : answers) {
        // Apart from "direct", an answer must carry a scheme: ParseProxyUrl would otherwise read a
        // bare word as the host of an HTTP proxy.
        std::optional<ProxyRoute> route;
        // GLib names SOCKS proxies "socks5://" (and older kinds we do not speak).
        if (answer.find("://") != std::string::npos || Lower(answer) == "direct") route = ParseProxyUrl(answer);
        if (!route) continue;
        Sources& s = State();
        std::lock_guard<std::mutex> lock(s.lock);
        const std::string key = OriginKey(parts.scheme, parts.host, parts.port);
        if (s.desktop.size() >= kMaxDesktopOrigins && !s.desktop.count(key)) return false;
        s.desktop[key] = *route;
        return true;
    }
    return false;
}

void SetDesktopProxyAsker(std::function<void(const std::string& url)> ask) {
    std::lock_guard<std::mutex> lock(State().lock);
    State().ask = std::move(ask);
}

void ResetProxySources() {
    Sources& s = State();
    std::lock_guard<std::mutex> lock(s.lock);
    s.forced.reset();
    s.env = ProxyEnvironment{};
    s.desktop.clear();
    // The asker goes as well, so it must be set again before the desktop is consulted.
    s.ask = nullptr;
}

ProxyRoute ProxyForOrigin(const std::string& scheme, const std::string& host, int port) {
    return Decide(scheme, host, port).route;
}

ProxyRoute ProxyFor(const std::string& url) {
    CrackedUrl parts;
    // A URL that cannot be split gets the direct route, not an error.
    if (!CrackUrl(url, parts)) return ProxyRoute{};
    return ProxyForOrigin(parts.scheme, parts.host, parts.port);
}

// No result means that neither a forced route nor a proxy variable is set. Stored desktop answers
// are not considered, since they hold for single origins. A forced route returns at once, without
// any ignored hosts.
std::optional<PagesProxy> ProxyForPages() {
    Sources& s = State();
    std::lock_guard<std::mutex> lock(s.lock);
    PagesProxy pages;
    if (s.forced) {
        pages.direct = s.forced->Direct();
        pages.default_uri = s.forced->CurlUrl();
        return pages;
    }
    const ProxyEnvironment& env = s.env;
    if (env.https_proxy.empty() && env.http_proxy.empty() && env.all_proxy.empty()) return std::nullopt;
    auto uri = [](const std::string& v) { return v.empty() ? std::string() : ParseProxyUrl(v)->CurlUrl(); };
    pages.default_uri = uri(env.all_proxy);
    pages.http_uri = uri(env.http_proxy);
    pages.https_uri = uri(env.https_proxy);
    std::string_view list = env.no_proxy;
    while (!list.empty()) {
        const std::size_t comma = list.find(',');
        std::string entry(Trim(list.substr(0, comma)));
        if (!entry.empty() && entry.front() == '.') entry.erase(0, 1);
        if (entry == "*") {
            // A "*" entry exempts every host, so the URIs collected so far are thrown away and the
            // pages go direct.
            pages = PagesProxy{};
            pages.direct = true;
            return pages;
        }
        if (!entry.empty()) {
            pages.ignore_hosts.push_back(entry);
            // A domain needs a second pattern for its subdomains: "example.com" gives
            // "example.com" and "*.example.com". Addresses and address blocks have none and are
            // added once.
            if (!Ipv4Of(entry) && entry.find('/') == std::string::npos) pages.ignore_hosts.push_back("*." + entry);
        }
        if (comma == std::string_view::npos) break;
        list.remove_prefix(comma + 1);
    }
    return pages;
}

// Runs the full decision, so like ProxyFor it may ask the desktop and cause an answer to be
// stored.
std::string ProxySourceFor(const std::string& url) {
    CrackedUrl parts;
    if (!CrackUrl(url, parts)) return "none";
    return Decide(parts.scheme, parts.host, parts.port).source;
}

}  // namespace ns_LUX
