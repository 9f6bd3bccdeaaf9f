/*
 * Runs blocking HTTP requests over libcurl and hands back the answer as a string, with libcurl's
 * own result in code. Each request builds a fresh handle, sets its options, goes through
 * PerformAndReadStatus and then frees its lists and handle, so no state passes from one call to
 * the next. The callbacks gather head and body while the transfer runs; the length query is an
 * ordinary HEAD request whose captured head is searched afterwards. An HTTP error status is not a
 * failure here: only libcurl's errors are.
 */
#include "download/curl_request.h"

#include <curl/curl.h>
#include <openssl/ssl.h>

#include <cctype>

#include "app/log.h"
#include "download/curl_setup.h"
#include "download/tls_context.h"

namespace ns_LUX {

namespace {

constexpr long kConnectTimeoutS = 5;
constexpr long kRequestTimeoutS = 5;
constexpr long kFormTimeoutS = 10;
constexpr std::size_t kMaxAnswerBytes = kMaxAnswerSize;

size_t AppendBytes(char* data, size_t size, size_t count, void* user) {
    static_cast<std::string*>(user)->append(data, size * count);
    // libcurl takes any other number than the one it offered as a failed write and ends the
    // transfer.
    return size * count;
}

// An answer read into memory: its head and body together stay below kMaxAnswerBytes; the
// transfer ends with a write error once it would grow past it.
struct CappedAnswer {
    std::string head;
    std::string body;
    bool over = false;
};

size_t AppendCapped(std::string& into, CappedAnswer& answer, const char* data, size_t n) {
    // Head and body share one allowance of 4194304 bytes. With 4194300 gathered, 4 more bytes are
    // accepted and 5 are refused whole; no part of the refused piece is stored.
    if (answer.head.size() + answer.body.size() + n > kMaxAnswerBytes) {
        answer.over = true;
        return 0;
    }
    into.append(data, n);
    return n;
}

size_t AppendHead(char* data, size_t size, size_t count, void* user) {
    auto* answer = static_cast<CappedAnswer*>(user);
    return AppendCapped(answer->head, *answer, data, size * count);
}

size_t AppendBody(char* data, size_t size, size_t count, void* user) {
    auto* answer = static_cast<CappedAnswer*>(user);
    return AppendCapped(answer->body, *answer, data, size * count);
}

// libcurl calls it often while data moves and about once a second while a peer is silent.
int CancelCheck(void* flag, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
    return static_cast<const std::atomic<bool>*>(flag)->load() ? 1 : 0;
}

std::string Lower(std::string text) {
    for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return text;
}

// The server named by a "Host:" line, without its port; empty when there is none.
std::string HostLineName(const std::vector<std::string>& lines) {
    for (const auto& line : lines) {
        if (line.size() < 5 || Lower(line.substr(0, 5)) != "host:") continue;
        std::string value = line.substr(5);
        std::size_t b = value.find_first_not_of(" \t");
        if (b == std::string::npos) return std::string();
        value = value.substr(b);
        // Cuts at a port or trailing blank: media:8080 gives media. With neither, find_first_of
        // returns npos and substr keeps the whole value.
        value = value.substr(0, value.find_first_of(" \t:"));
        return value;
    }
    return std::string();
}

}  // namespace

std::string RemoveCrLf(const std::string& text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        // Only a CR directly before an LF goes, together with that LF: a CR CR LF b becomes a CR
        // b.
        if (text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n') {
            ++i;
            continue;
        }
        out.push_back(text[i]);
    }
    return out;
}

// Runs the prepared request (unless an earlier step already failed with `failed`) and reads the
// response code after it; the result is the libcurl code of the first step that failed, 0 when
// none did. `what` names the request in the log lines.
static int PerformAndReadStatus(CURL* curl, CURLcode failed, const char* what) {
    CURLcode rc = failed != CURLE_OK ? failed : curl_easy_perform(curl);
    int code = static_cast<int>(rc);
    // Looked at before rc, because a proxy's 407 can come with a failed transfer (a refused
    // CONNECT) or with a successful one (a plain HTTP request).
    if (CurlProxyAuthRefused(curl)) ORB_LOG_ERROR("%s, proxy authentication refused (407).", what);
    if (rc == CURLE_OK) {
        long status = 0;
        // The status is read but not returned: a 404 still yields 0, and a caller that cares has
        // to read the captured head.
        CURLcode info = curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
        if (info != CURLE_OK) {
            code = static_cast<int>(info);
            ORB_LOG_ERROR("%s, curl easy getinfo failed, code=[%d].", what, code);
        }
    } else {
        ORB_LOG_ERROR("%s, curl easy perform failed, code=[%d].", what, code);
    }
    return code;
}

std::string CurlRequest(RequestMethod method, const std::string& url, const std::vector<std::string>& headerLines,
                        bool http10, bool captureHeaders, const std::string& body, int& code,
                        const std::atomic<bool>* cancel) {
    EnsureCurlGlobal();
    CURL* curl = curl_easy_init();
    if (!curl) {
        ORB_LOG_ERROR("curl request, curl init failed!");
        return std::string();
    }
    std::string target = url;
    curl_slist* connect_to = nullptr;
    // Must come before the URL is set, since it may swap the address in target for the server
    // name. An https URL without a port then gets an entry of the form name:443:address:443.
    PinAddressForHost(target, HostLineName(headerLines), connect_to);
    SetVerifiedTls(curl);

    curl_slist* headers = nullptr;
    for (const auto& line : headerLines) headers = curl_slist_append(headers, line.c_str());
    if (headers) curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
    // Set ahead of SetCommonOptions, which takes the list off again when the request goes through
    // a proxy.
    if (connect_to) curl_easy_setopt(curl, CURLOPT_CONNECT_TO, connect_to);

    curl_easy_setopt(curl, CURLOPT_URL, target.c_str());
    curl_easy_setopt(curl, CURLOPT_HTTP_VERSION, http10 ? CURL_HTTP_VERSION_1_0 : CURL_HTTP_VERSION_1_1);
    CappedAnswer answer;
    if (captureHeaders) {
        curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, AppendHead);
        curl_easy_setopt(curl, CURLOPT_HEADERDATA, &answer);
    }
    if (method == RequestMethod::Head) {
        curl_easy_setopt(curl, CURLOPT_NOBODY, 1L);
    } else if (method == RequestMethod::Post) {
        curl_easy_setopt(curl, CURLOPT_POST, 1L);
        // libcurl does not copy these bytes; body has to stay unchanged until the transfer ends.
        // The explicit size below lets it contain zero bytes.
        curl_easy_setopt(curl, CURLOPT_POSTFIELDS, body.data());
        curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
    } else {
        curl_easy_setopt(curl, CURLOPT_HTTPGET, 1L);
    }
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, AppendBody);
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, &answer);
    SetCommonOptions(curl, target);
    curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT, kConnectTimeoutS);
    curl_easy_setopt(curl, CURLOPT_TIMEOUT, kRequestTimeoutS);
    if (cancel) {
        curl_easy_setopt(curl, CURLOPT_XFERINFOFUNCTION, CancelCheck);
        curl_easy_setopt(curl, CURLOPT_XFERINFODATA, const_cast<std::atomic<bool>*>(cancel));
        curl_easy_setopt(curl, CURLOPT_NOPROGRESS, 0L);
    }

    // A flag raised before the start ends the request here without a connection being made.
    code = PerformAndReadStatus(curl, cancel && cancel->load() ? CURLE_ABORTED_BY_CALLBACK : CURLE_OK, "curl request");
    curl_slist_free_all(headers);
    curl_slist_free_all(connect_to);
    curl_easy_cleanup(curl);
    if (answer.over) {
        // Far beyond any real answer: a failed fetch, and nothing of it is used.
        ORB_LOG_ERROR("curl request, answer larger than %zu bytes, url=[%s].", kMaxAnswerBytes, url.c_str());
        code = static_cast<int>(CURLE_WRITE_ERROR);
        return std::string();
    }
    // The head keeps its line ends, on which QueryContentLength relies; only the body loses its CR
    // LF pairs.
    return answer.head + RemoveCrLf(answer.body);
}

std::string CurlFormDataRequest(const std::string& url, const std::vector<std::string>& headerLines,
                                const std::string& filePath, int& code) {
    EnsureCurlGlobal();
    CURL* curl = curl_easy_init();
    if (!curl) {
        ORB_LOG_ERROR("curl form data request, curl init failed!");
        return std::string();
    }
    SetVerifiedTls(curl);

    curl_slist* headers = nullptr;
    for (const auto& line : headerLines) headers = curl_slist_append(headers, line.c_str());
    if (headers) curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);

    curl_mime* form = curl_mime_init(curl);
    curl_mimepart* part = curl_mime_addpart(form);
    curl_mime_name(part, "file");
    // An error here, such as an unreadable file, is carried to PerformAndReadStatus, which then
    // sends nothing.
    CURLcode file_rc = curl_mime_filedata(part, filePath.c_str());
    curl_easy_setopt(curl, CURLOPT_MIMEPOST, form);

    curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
    curl_easy_setopt(curl, CURLOPT_HTTP_VERSION, CURL_HTTP_VERSION_1_0);
    std::string received;
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, AppendBytes);
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, &received);
    SetCommonOptions(curl, url);
    curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT, kConnectTimeoutS);
    curl_easy_setopt(curl, CURLOPT_TIMEOUT, kFormTimeoutS);

    code = PerformAndReadStatus(curl, file_rc, "curl form data request");
    curl_mime_free(form);
    curl_slist_free_all(headers);
    curl_easy_cleanup(curl);
    return RemoveCrLf(received);
}

std::int64_t QueryContentLength(const std::string& url, const std::string& host) {
    std::vector<std::string> lines = {"connection: close", "Cache-Control: no-cache", "Pragma: no-cache"};
    if (!host.empty()) lines.push_back("Host: " + host);
    int code = 0;
    std::string result = CurlRequest(RequestMethod::Head, url, lines, false, true, std::string(), code);

    const std::string key = "Content-Length:";
    // The search runs from the end because the heads of redirect answers stand in front of the
    // final one.
    std::size_t pos = result.rfind(key);
    if (pos == std::string::npos) return 0;
    std::size_t end = result.find("\r\n", pos);
    if (end == std::string::npos) return 0;
    std::string digits;
    for (char c : result.substr(pos + key.size(), end - pos - key.size()))
        if (c != ' ') digits.push_back(c);
    // At most 18 digits, leading zeros included, keeps the sum below within 64 bits: eighteen
    // nines are less than 9223372036854775807.
    if (digits.empty() || digits.size() > 18) return 0;
    std::int64_t value = 0;
    for (char c : digits) {
        // A sign, tab or other stray character makes the whole value unusable rather than cutting
        // it short.
        if (c < '0' || c > '9') return 0;
        value = value * 10 + (c - '0');
    }
    return value;
}

}  // namespace ns_LUX
