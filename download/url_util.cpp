/*
 * Takes URLs apart, builds the common request lines, reads response heads and works out where a
 * redirect leads, all on plain strings without shared state. SplitUrl and CrackUrl both trim,
 * reject control characters and fill their result only on success, but SplitUrl repairs loose
 * input while CrackUrl is stricter about it. ResolveLocation yields either a full URL, which still
 * has to be split, or a new path for the same host. RedirectAllowed judges only the schemes, so
 * the target must be resolved and split first.
 */
#include "download/url_util.h"

#include <cctype>

namespace ns_LUX {

namespace {

bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f'; }

bool IsControl(char c) {
    // Without the cast, bytes from 0x80 up would be negative where char is signed and would count
    // as control characters.
    auto u = static_cast<unsigned char>(c);
    return u < 0x20 || u == 0x7f;
}

std::string Lower(std::string text) {
    for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return text;
}

std::string TrimSpace(const std::string& text) {
    std::size_t b = 0, e = text.size();
    while (b < e && IsSpace(text[b])) ++b;
    while (e > b && IsSpace(text[e - 1])) --e;
    return text.substr(b, e - b);
}

// The search goes on behind the inserted text, so a replacement that contains the searched text is
// not replaced again. The searched text must not be empty, since an empty one is found at every
// position.
void ReplaceEvery(std::string& text, const std::string& from, const std::string& to) {
    std::size_t pos = 0;
    while ((pos = text.find(from, pos)) != std::string::npos) {
        text.replace(pos, from.size(), to);
        pos += to.size();
    }
}

bool ParsePort(const std::string& text, std::uint16_t& port) {
    // Five digits keep the value at 99999 or less, so the sum cannot overflow before the range
    // check. The caller's port stays untouched on failure.
    if (text.empty() || text.size() > 5) return false;
    unsigned value = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return false;
        value = value * 10 + static_cast<unsigned>(c - '0');
    }
    if (value == 0 || value > 65535) return false;
    port = static_cast<std::uint16_t>(value);
    return true;
}

}  // namespace

std::uint16_t DefaultPort(const std::string& scheme) { return scheme == "https" ? 443 : 80; }

bool SplitUrl(const std::string& url, UrlParts& parts, SplitVariant variant) {
    if (url.empty()) return false;
    std::string keep = TrimSpace(url);
    for (char c : keep)
        if (IsControl(c)) return false;
    ReplaceEvery(keep, "\\", "/");
    // Lowering keeps the length, so a position found in one string holds in the other: scheme and
    // host come from the lowered text, the path from the one with its case kept.
    std::string lower = Lower(keep);

    std::size_t sep = lower.find("://");
    if (sep == std::string::npos) {
        keep = "http://" + keep;
        lower = "http://" + lower;
        // The separator now stands right behind the four letters of "http".
        sep = 4;
    }
    std::string scheme = lower.substr(0, sep);
    keep.erase(0, sep + 3);
    lower.erase(0, sep + 3);

    std::size_t slash = lower.find('/');
    if (slash == std::string::npos) return false;
    std::string path = keep.substr(slash);
    // Percent signs are left alone, so parts that are already encoded are not encoded twice: "/a
    // b+c%20d" becomes "/a%20b%2Bc%20d".
    ReplaceEvery(path, " ", "%20");
    ReplaceEvery(path, "+", "%2B");

    std::string host_port = lower.substr(0, slash);
    std::string host = host_port;
    std::uint16_t port = DefaultPort(scheme);
    bool port_given = false;
    std::size_t colon = host_port.find(':');
    if (colon != std::string::npos) {
        host = host_port.substr(0, colon);
        if (!ParsePort(host_port.substr(colon + 1), port)) return false;
        port_given = true;
    }
    if (host.find_first_of(" \t") != std::string::npos) return false;

    if (variant == SplitVariant::kRequest) {
        if (scheme != "http" && scheme != "https") return false;
        if (host.empty()) return false;
    }
    parts.scheme = scheme;
    parts.host = host;
    parts.port = port;
    parts.path = path;
    parts.port_given = port_given;
    return true;
}

std::string CommonRequestLines(const std::string& referer, const std::string& host, std::uint16_t port,
                               const std::string& scheme) {
    std::string text = "Accept: */*\r\n";
    text += "Referer: " + referer + "\r\n";
    text += std::string("User-Agent: ") + kSocketUserAgent + "\r\n";
    text += "Host: " + host;
    // The default depends on the scheme: port 443 is left out for https but written as ":443" for
    // http.
    if (port != DefaultPort(scheme)) text += ":" + std::to_string(port);
    text += "\r\n";
    // No blank line is added, so the caller can append further header lines and has to end the
    // head itself.
    return text;
}

bool CrackUrl(const std::string& url, CrackedUrl& parts) {
    std::string text = TrimSpace(url);
    for (char c : text)
        if (IsControl(c) || c == ' ') return false;
    std::size_t sep = text.find("://");
    if (sep == std::string::npos) return false;
    std::string scheme = Lower(text.substr(0, sep));
    if (scheme != "http" && scheme != "https") return false;
    std::size_t start = sep + 3;
    std::size_t end = text.find_first_of("/?#", start);
    if (end == std::string::npos) end = text.size();
    std::string authority = text.substr(start, end - start);
    // Cutting at the last '@' drops the user information whole, even when it contains an '@'
    // itself, and keeps its colon out of the port search.
    std::size_t at = authority.rfind('@');
    if (at != std::string::npos) authority.erase(0, at + 1);
    std::string host = authority;
    std::uint16_t port = DefaultPort(scheme);
    bool port_given = false;
    std::size_t colon = authority.find(':');
    if (colon != std::string::npos) {
        host = authority.substr(0, colon);
        if (!ParsePort(authority.substr(colon + 1), port)) return false;
        port_given = true;
    }
    if (host.empty()) return false;
    std::string rest = text.substr(end);
    // The fragment goes first, so a '?' behind the '#' is not taken for the start of a query.
    // Without a '#', find gives npos and substr keeps everything.
    rest = rest.substr(0, rest.find('#'));
    std::size_t q = rest.find('?');
    parts.scheme = scheme;
    parts.host = host;
    parts.port = port;
    parts.port_given = port_given;
    parts.path = rest.substr(0, q);
    if (parts.path.empty()) parts.path = "/";
    parts.query = q == std::string::npos ? std::string() : rest.substr(q);
    return true;
}

std::string FindHeaderValue(const std::string& head, const std::string& name) {
    if (name.empty()) return std::string();
    // Only the search runs on the lowered copy; the value is cut from the original at the same
    // positions, so its case survives.
    const std::string lower_head = Lower(head);
    const std::string lower_name = Lower(name);
    std::size_t pos = 0;
    while ((pos = lower_head.find(lower_name, pos)) != std::string::npos) {
        // Only a whole header name counts: "content-location:" is not "location:".
        if (pos == 0 || head[pos - 1] == '\n') {
            std::size_t start = pos + lower_name.size();
            std::size_t end = head.find("\r\n", start);
            if (end == std::string::npos) return std::string();
            return TrimSpace(head.substr(start, end - start));
        }
        pos += lower_name.size();
    }
    return std::string();
}

unsigned ReadStatusCode(const std::string& head) {
    std::string line = head.substr(0, head.find("\r\n"));
    std::size_t blank = line.find(' ');
    if (blank == std::string::npos) return 0;
    // Trimming allows several blanks before the code: "HTTP/1.1  206 Partial Content" still leaves
    // "206" after the next cut.
    std::string rest = TrimSpace(line.substr(blank + 1));
    rest = rest.substr(0, rest.find(' '));
    unsigned value = 0;
    std::size_t digits = 0;
    for (char c : rest) {
        // Nine digits fit a 32-bit unsigned, so the value cannot wrap. Reading stops at the first
        // other character, and no digit at all gives 0.
        if (c < '0' || c > '9' || digits >= 9) break;
        value = value * 10 + static_cast<unsigned>(c - '0');
        ++digits;
    }
    return digits == 0 ? 0 : value;
}

std::string RefererOf(const std::string& url) {
    std::string base = url.substr(0, url.find('?'));
    std::size_t last = base.rfind('/');
    return last == std::string::npos ? base : base.substr(0, last);
}

LocationTarget ResolveLocation(const std::string& current_url, const std::string& location) {
    LocationTarget out;
    std::string loc = location;
    // Decoded before the tests below, so that "http%3A%2F%2Fh%2Fa" is recognised as a full URL.
    // Other escapes stay as they are.
    for (const char* enc : {"%3A", "%3a"}) ReplaceEvery(loc, enc, ":");
    for (const char* enc : {"%2F", "%2f"}) ReplaceEvery(loc, enc, "/");
    out.referer = RefererOf(current_url);

    if (loc.find("://") != std::string::npos) {
        out.target = loc;
        return out;
    }
    ReplaceEvery(loc, "\\", "/");
    if (!loc.empty() && loc.front() == '/') {
        out.is_path = true;
        out.target = loc;
        return out;
    }

    int ups = 0;
    std::size_t up;
    while ((up = loc.find("../")) != std::string::npos) {
        loc.erase(0, up + 3);
        ++ups;
    }
    // Segments are cut from the address without its query, and never into "scheme://host".
    std::string base = current_url.substr(0, current_url.find('?'));
    std::size_t authority = base.find("://");
    std::size_t floor = authority == std::string::npos ? 0 : base.find('/', authority + 3);
    if (floor == std::string::npos) floor = base.size();
    for (int i = 0; i <= ups; ++i) {
        std::size_t last = base.rfind('/');
        if (last == std::string::npos || last < floor) break;
        base.erase(last);
    }
    if (loc.rfind("./", 0) == 0) loc.erase(0, 2);
    out.target = base + "/" + loc;
    return out;
}

bool RedirectAllowed(const std::string& from_scheme, const std::string& to_scheme) {
    if (to_scheme == "https") return true;
    return to_scheme == "http" && from_scheme != "https";
}

}  // namespace ns_LUX
