// A minimal HTTP/1.1 client on CCustomizeSocket: one request per connection, redirects followed
// by itself. http addresses go in clear, https addresses over TLS with the peer verified. An
// answer ends when the server closes, when its Content-Length is reached, or at 204800 bytes.
// The whole exchange, redirects included, ends within kExchangeDeadlineMs.
#pragma once
#include <chrono>
#include <cstdint>
#include <string>

#include "download/customize_socket.h"

namespace ns_LUX {

class CHttpRequest : public CCustomizeSocket {
public:
    // 0 when a 2xx answer arrived (after any redirects), -1 otherwise. The body of the answer is
    // not kept.
    int Post(const std::string& url, const std::string& contentType, const std::string& body);

    // The request text Post sends for the current target (exposed for the request builder's
    // own checks). An empty content type builds a GET request without body lines.
    std::string BuildRequest(const std::string& method, const std::string& contentType, const std::string& body);

    // Percent-decodes every "%" followed by two hexadecimal digits, except into control
    // characters, which stay encoded.
    static std::string DecodeUrl(const std::string& url);

    // Redirects followed before a request gives up.
    static constexpr int kMaxRedirects = 10;
    // Bytes of an answer that are read.
    static constexpr int kAnswerBuffer = 204800;
    // Time for a whole Post: connects, sends and every answer of its redirects.
    static constexpr int kExchangeDeadlineMs = 10000;
    // A shorter deadline (tests).
    void SetDeadlineMs(int ms) { m_nDeadlineMs = ms; }

private:
    bool SetTarget(const std::string& working_url);
    int Exchange(const std::string& request, std::string& answer);
    // Gives the next socket step the time left; false when none is.
    bool TimeLeft();

    std::string m_strScheme;
    std::string m_strHost;
    std::string m_strPath;
    std::string m_strReferer;
    std::string m_strUrl;
    std::string m_strCurrent;  // the address the next request goes to
    std::uint16_t m_nPort = 80;
    int m_nDeadlineMs = kExchangeDeadlineMs;
    std::chrono::steady_clock::time_point m_deadline;
};

}  // namespace ns_LUX
