// Requests over libcurl's easy interface: every call has its own handle and header list, TLS
// peers are verified against the system store plus the extra CA file of the settings.
#pragma once
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace ns_LUX {

enum class RequestMethod { Get = 0, Head = 1, Post = 2 };

// The most an answer read into memory may hold; far above any real answer.
constexpr std::size_t kMaxAnswerSize = 4u << 20;

// headerLines are complete lines ("Name: value") without line ends. http10 forces HTTP/1.0;
// captureHeaders puts the received header text (of every answer, redirects included) in front
// of the result; body is sent only for Post. code receives libcurl's result (0 success). The
// result is the header text followed by the body with every CR LF pair removed.
// When the URL names an IPv4 address and a "Host:" line names the server, the connection goes
// to that address while TLS verifies the certificate for the named server.
// An answer (head and body) larger than kMaxAnswerSize is a failed request: the result is empty
// and code CURLE_WRITE_ERROR. A set *cancel ends the request within about a second (code CURLE_ABORTED_BY_CALLBACK).
std::string CurlRequest(RequestMethod method, const std::string& url, const std::vector<std::string>& headerLines,
                        bool http10, bool captureHeaders, const std::string& body, int& code,
                        const std::atomic<bool>* cancel = nullptr);

// POST over HTTP/1.0 of one multipart form part named "file" with the file's content and name.
std::string CurlFormDataRequest(const std::string& url, const std::vector<std::string>& headerLines,
                                const std::string& filePath, int& code);

// Content length a HEAD request for the URL announces (the last answer's after redirects); 0 when
// none could be read. A non-empty host is sent as the Host line.
std::int64_t QueryContentLength(const std::string& url, const std::string& host);

// Every CR LF pair removed; lone CR or LF characters stay.
std::string RemoveCrLf(const std::string& text);

}  // namespace ns_LUX
