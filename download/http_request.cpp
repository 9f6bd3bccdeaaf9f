/*
 * Sends a POST and follows its redirects until a 2xx status, a failure or the end of the allowed
 * time. Post stores the target in the members, and each round builds the request text from them,
 * runs one Exchange on a new connection and reads only the head of the answer. A redirect rewrites
 * the target members before the next round. The deadline is set once before the first round, and
 * TimeLeft checks it ahead of each connect, send and receive, so redirects share one time budget.
 */
#include "download/http_request.h"

#include <cctype>
#include <vector>

#include "app/log.h"
#include "download/proxy_choice.h"
#include "download/url_util.h"

namespace ns_LUX {

namespace {

constexpr std::size_t kMaxUrlChars = 4095;

int HexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// The head and as many body bytes as its Content-Length announces have arrived: the answer is
// whole even if the server keeps the connection open.
bool AnswerComplete(const std::string& answer) {
    std::size_t end = answer.find("\r\n\r\n");
    if (end == std::string::npos) return false;
    std::string length = FindHeaderValue(answer.substr(0, end + 2), "content-length:");
    // Digits only and at most 18 of them: such a number fits 64 bits, so std::stoull below cannot
    // throw. An answer without a usable length is read until the peer closes or the buffer limit
    // is reached.
    if (length.empty() || length.size() > 18 || length.find_first_not_of("0123456789") != std::string::npos)
        return false;
    return answer.size() - (end + 4) >= std::stoull(length);
}

}  // namespace

std::string CHttpRequest::DecodeUrl(const std::string& url) {
    std::string out;
    out.reserve(url.size());
    for (std::size_t i = 0; i < url.size(); ++i) {
        // Decoding is a single pass: "%2541" becomes "%41" and not "A", because the decoded "%" is
        // not looked at again. An escape cut off by the end of the text is copied as it is.
        if (url[i] == '%' && i + 2 < url.size() && HexValue(url[i + 1]) >= 0 && HexValue(url[i + 2]) >= 0) {
            int value = HexValue(url[i + 1]) * 16 + HexValue(url[i + 2]);
            // A decoded line break or other control character would end the request line.
            if (value >= 0x20 && value != 0x7f) {
                out.push_back(static_cast<char>(value));
                i += 2;
                continue;
            }
        }
        out.push_back(url[i]);
    }
    return out;
}

// The members change only after the split succeeded, so a refused URL leaves the previous target
// whole.
bool CHttpRequest::SetTarget(const std::string& working_url) {
    UrlParts parts;
    if (!SplitUrl(working_url, parts, SplitVariant::kRequest)) return false;
    m_strScheme = parts.scheme;
    m_strHost = parts.host;
    m_nPort = parts.port;
    m_strPath = parts.path;
    m_strCurrent = working_url;
    return true;
}

std::string CHttpRequest::BuildRequest(const std::string& method, const std::string& contentType,
                                       const std::string& body) {
    // Empty on the first round, since Post clears it; the referer then comes from the URL the
    // caller gave. After a redirect Post has already set it from the resolved location.
    if (m_strReferer.empty()) m_strReferer = RefererOf(m_strUrl);
    std::string text = method + " " + m_strPath + " HTTP/1.1\r\n";
    text += CommonRequestLines(m_strReferer, m_strHost, m_nPort, m_strScheme);
    if (!contentType.empty()) {
        text += "Content-Type: " + contentType + "\r\n";
        text += "Content-Length: " + std::to_string(body.size()) + "\r\n";
    }
    // Asking the server to close gives an answer without Content-Length a recognisable end:
    // Exchange then sees a receive of 0 bytes.
    text += "Connection: Close\r\n\r\n";
    if (!contentType.empty()) text += body;
    return text;
}

bool CHttpRequest::TimeLeft() {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(m_deadline - std::chrono::steady_clock::now());
    // The difference is cut to whole milliseconds, so less than one millisecond counts as expired
    // and the wait passed on is at least 1.
    if (left.count() <= 0) {
        ORB_LOG_ERROR("http request, no answer within %d ms.", m_nDeadlineMs);
        return false;
    }
    SetIoWaitMs(static_cast<int>(left.count()));
    return true;
}

// The TLS mode has to be settled before connecting, and switched off explicitly for http, because
// the same object may have used TLS in an earlier round. The proxy is also chosen anew, since a
// redirect can lead to another origin.
int CHttpRequest::Exchange(const std::string& request, std::string& answer) {
    if (m_strScheme == "https")
        EnableTls(m_strHost);
    else
        DisableTls();
    if (!TimeLeft() || !ConnectThrough(ProxyForOrigin(m_strScheme, m_strHost, m_nPort), m_strHost, m_nPort)) return -1;
    if (!TimeLeft() || !SendText(request)) {
        ORB_LOG_ERROR("http request send failed!");
        Close();
        return -1;
    }
    answer.clear();
    std::vector<char> chunk(16384);
    while (answer.size() < static_cast<std::size_t>(kAnswerBuffer)) {
        // The last read is cut so that the answer cannot outgrow the limit: with 200000 bytes
        // held, at most 4800 more are read instead of 16384.
        int room = kAnswerBuffer - static_cast<int>(answer.size());
        if (!TimeLeft()) {
            Close();
            return -1;
        }
        int n = Receive(chunk.data(), room < static_cast<int>(chunk.size()) ? room : static_cast<int>(chunk.size()));
        if (n == 0) break;
        if (n < 0) {
            ORB_LOG_INFO("http request receive failed!");
            Close();
            return -1;
        }
        answer.append(chunk.data(), static_cast<std::size_t>(n));
        if (AnswerComplete(answer)) break;
    }
    Close();
    return 0;
}

int CHttpRequest::Post(const std::string& url, const std::string& contentType, const std::string& body) {
    if (url.size() > kMaxUrlChars) return -1;
    m_strUrl = url;
    m_strReferer.clear();
    if (!SetTarget(DecodeUrl(url))) return -1;
    m_deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(m_nDeadlineMs);
    // The tenth redirect is still followed and an eleventh is refused, so one call sends at most
    // 11 requests. Each of them is a POST with the full body.
    for (int redirects = 0;; ++redirects) {
        std::string answer;
        if (Exchange(BuildRequest("POST", contentType, body), answer) != 0) return -1;
        std::string head = answer.substr(0, answer.find("\r\n\r\n"));
        head += "\r\n";
        unsigned status = ReadStatusCode(head);
        if (status >= 200 && status <= 299) return 0;
        if (status < 300 || status > 399 || redirects >= kMaxRedirects) return -1;

        std::string location = FindHeaderValue(head, "location:");
        if (location.empty()) return -1;
        LocationTarget next = ResolveLocation(m_strCurrent, location);
        m_strReferer = next.referer;
        if (next.is_path) {
            std::string probe = m_strScheme + "://" + m_strHost + ":" + std::to_string(m_nPort) + next.target;
            UrlParts parts;
            if (!SplitUrl(probe, parts, SplitVariant::kRequest)) return -1;
            m_strPath = parts.path;
            m_strCurrent = m_strScheme + "://" + m_strHost +
                           (m_nPort != DefaultPort(m_strScheme) ? ":" + std::to_string(m_nPort) : std::string()) +
                           next.target;
        } else {
            // SetTarget overwrites the scheme, so the old one is saved first for the comparison. A
            // refused change of scheme returns before anything is sent to the new target.
            const std::string from = m_strScheme;
            if (!SetTarget(next.target) || !RedirectAllowed(from, m_strScheme)) return -1;
        }
    }
}

}  // namespace ns_LUX
