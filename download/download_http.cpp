/*
 * Sends the HTTP requests of a download and judges the answers, for the probe worker (thread index
 * -1) and for range workers alike. A request is built by BuildRangeRequest and sent by Exchange,
 * which reads the response head; a parser then returns kFail, kDone or kAgain, and the calling
 * loop stops or asks again with the changed URL or HTTP version. StartChain has to run before the
 * first request of a try, because the URL, referer and hop count carry over from one request to
 * the next. An accepted range answer leaves its connection open, and ReceiveAndSave takes the body
 * from there.
 */
#include "download/download_http.h"

#include <curl/curl.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstring>

#include "app/log.h"
#include "download/bandwidth_limit.h"
#include "download/host_table.h"
#include "download/proxy_choice.h"
#include "download/url_util.h"

namespace ns_LUX {

namespace {

// Room added to the buffer for one receive. The size limit is checked after the receive, so the
// buffer can pass kMaxHeadBytes by nearly this much.
constexpr std::size_t kHeadRead = 20480;

long long LL(std::int64_t v) { return static_cast<long long>(v); }

std::string Lower(std::string text) {
    // The cast to unsigned char is required: std::tolower is undefined for negative values, which
    // a plain char above 127 may have.
    for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return text;
}

// A decimal number of at most 18 digits; -1 when the text is not one.
std::int64_t ParseDecimal(const std::string& text) {
    // Eighteen digits always fit in 64 signed bits, so the multiplication below cannot overflow.
    // An empty text gives -1 as well, which lets callers pass a header that was not found.
    if (text.empty() || text.size() > 18) return -1;
    std::int64_t value = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return -1;
        value = value * 10 + (c - '0');
    }
    return value;
}

}  // namespace

// Reads "bytes first-last/total", where last is inclusive: "bytes 100-199/1000" gives 100, 199 and
// 1000. Callers must look at ok before using the numbers, since the fields may be filled in
// although the check at the end fails.
ContentRange ParseContentRange(const std::string& value) {
    ContentRange range;
    std::string v = Lower(value);
    if (v.compare(0, 6, "bytes ") != 0) return range;
    v.erase(0, 6);
    while (!v.empty() && v.front() == ' ') v.erase(0, 1);
    std::size_t dash = v.find('-');
    std::size_t slash = v.find('/');
    if (dash == std::string::npos || slash == std::string::npos || slash < dash) return range;
    range.first = ParseDecimal(v.substr(0, dash));
    range.last = ParseDecimal(v.substr(dash + 1, slash - dash - 1));
    std::string total = v.substr(slash + 1);
    range.total = total == "*" ? -1 : ParseDecimal(total);
    // As last is inclusive, a total of 1000 allows at most 999. A total that is not a number
    // became -1 and fails the comparison, while "*" passes with total -1, so callers test total >=
    // 0 before they compare sizes.
    range.ok = range.first >= 0 && range.last >= range.first && (total == "*" || range.total > range.last);
    return range;
}

namespace {

// Two Content-Length lines that disagree: the body's end cannot be known.
bool LengthsDisagree(const std::string& head) {
    std::string first;
    bool seen = false;
    // The search starts at the first line break, which skips the status line. Each pass then
    // begins at the break that ended the line before.
    std::size_t line = head.find("\r\n");
    while (line != std::string::npos && line + 2 < head.size()) {
        const std::size_t begin = line + 2;
        const std::size_t end = head.find("\r\n", begin);
        if (end == std::string::npos) break;
        const std::string text = head.substr(begin, end - begin);
        if (Lower(text.substr(0, 15)) == "content-length:") {
            std::size_t a = 15, b = text.size();
            while (a < b && (text[a] == ' ' || text[a] == '\t')) ++a;
            while (b > a && (text[b - 1] == ' ' || text[b - 1] == '\t')) --b;
            const std::string value = text.substr(a, b - a);
            // The values are compared as text, so "10" and "010" count as different. Repeated
            // lines with the same text are accepted.
            if (seen && value != first) return true;
            first = value;
            seen = true;
        }
        line = end;
    }
    return false;
}

// "bytes */0": the answer of a server to a range of a file that has no bytes.
bool NamesAnEmptyFile(const std::string& content_range) {
    std::string v = Lower(content_range);
    v.erase(std::remove(v.begin(), v.end(), ' '), v.end());
    return v == "bytes*/0";
}

// Undoes the escapes of colon and slash alone, on its own copy, so "http%3A%2F%2Fhost%2Fa" is
// recognized as a whole URL. A "://" anywhere in the text counts, which is why FollowLocation also
// requires that the target did not resolve to a path.
bool IsWholeNewUrl(std::string location) {
    for (const char* enc : {"%3A", "%3a"}) {
        std::size_t pos;
        while ((pos = location.find(enc)) != std::string::npos) location.replace(pos, 3, ":");
    }
    for (const char* enc : {"%2F", "%2f"}) {
        std::size_t pos;
        while ((pos = location.find(enc)) != std::string::npos) location.replace(pos, 3, "/");
    }
    return location.find("://") != std::string::npos;
}

}  // namespace

std::shared_ptr<CDownloadHttp> CDownloadHttp::Create(int thread_index, int task_id, IWorkerOwner* owner,
                                                     const std::string& url) {
    // The base class is enable_shared_from_this, so the object gets its shared_ptr before anything
    // else is called on it.
    std::shared_ptr<CDownloadHttp> worker(new CDownloadHttp(thread_index, task_id, owner));
    worker->SetUrl(url);
    return worker;
}

CDownloadHttp::CDownloadHttp(int thread_index, int task_id, IWorkerOwner* owner)
    : CDownloadBase(thread_index, task_id, owner) {}

CDownloadHttp::~CDownloadHttp() = default;

// ---- requests ----

std::string CDownloadHttp::BuildRangeRequest(const std::string& method, std::int64_t from, std::int64_t to,
                                             bool http10) {
    // Empty at the start of a chain, so the first request derives the referer from its own URL.
    // After a redirect, FollowLocation has already set the one that belongs to the new target.
    if (m_strReferer.empty()) m_strReferer = RefererOf(m_strUrl);
    std::string text;
    text.reserve(256 + m_strPath.size() + m_strReferer.size());
    text += method;
    text += ' ';
    text += m_strPath;
    text += http10 ? " HTTP/1.0\r\n" : " HTTP/1.1\r\n";
    text += CommonRequestLines(m_strReferer, m_strHost, m_nPort, m_strScheme);
    text += "Connection: Close\r\n";
    // Both ends are inclusive: from 100 and to 199 ask for 100 bytes. A negative to leaves the end
    // open, as in "bytes=100-".
    text += "Range: bytes=" + std::to_string(from) + "-";
    if (to >= 0) text += std::to_string(to);
    text += "\r\n\r\n";
    return text;
}

// Sends one request on a new connection and reads until the head is complete. Body bytes that
// arrived along with the head are kept in first_bytes, and the rest stays on the open connection
// for the caller. On failure the answer remains as it was reset at the top.
bool CDownloadHttp::Exchange(const std::string& request, Answer& answer) {
    answer = Answer{};
    // Every request has a connection of its own; the previous one's address goes back first.
    ReleaseAddress();
    CloseConnection();
    if (!Connect()) {
        ORB_LOG_ERROR("http download, connect failed!");
        return false;
    }
    if (!m_socket.SendText(request)) {
        ORB_LOG_ERROR("http download, send failed!");
        return false;
    }
    // The whole head has one receive wait: a server that trickles it byte by byte must not
    // hold the worker for longer than a silent one would.
    using Clock = std::chrono::steady_clock;
    const Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(m_tuning.io_wait_ms);
    // The loop below shortens the socket's wait to what is left of the head's deadline. Without
    // this restore on every way out, receiving the body would inherit that shortened wait.
    struct WaitRestore {
        CCustomizeSocket& socket;
        int ms;
        ~WaitRestore() { socket.SetIoWaitMs(ms); }
    } restore{m_socket, m_tuning.io_wait_ms};
    std::string data;
    std::size_t scanned = 0;
    for (;;) {
        // Rounded up, so a remainder of less than a millisecond still allows a wait of 1 ms. Once
        // nothing is left, n stays -1 and the failure branch is taken without another receive.
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
        int n = -1;
        const std::size_t old = data.size();
        if (left > 0) {
            m_socket.SetIoWaitMs(static_cast<int>(left));
            data.resize(old + kHeadRead);
            n = m_socket.Receive(data.data() + old, static_cast<int>(kHeadRead));
        }
        if (n <= 0) {
            // A wait cut short by the head's deadline: the head came too slowly.
            if (n < 0 && left < m_tuning.io_wait_ms)
                ORB_LOG_ERROR("http download, response head not complete after [%d] ms! size=[%d]", m_tuning.io_wait_ms,
                              static_cast<int>(old));
            else
                ORB_LOG_ERROR("http download, receive failed! size=[%d]", n);
            return false;
        }
        // The buffer was enlarged by a full kHeadRead; it is cut back to what arrived, or the
        // search would run over filler bytes.
        data.resize(old + static_cast<std::size_t>(n));
        std::size_t end = data.find("\r\n\r\n", scanned);
        // The limit applies to the head alone, since the last read may bring body bytes beyond it.
        // A finished head that is too long falls through to the size check below, which then
        // always fails it.
        if (end != std::string::npos && end + 4 <= kMaxHeadBytes) {
            answer.head.assign(data, 0, end + 4);
            answer.first_bytes.assign(data, end + 4, std::string::npos);
            answer.status = ReadStatusCode(answer.head);
            // Body bytes that came with the head are charged to the bandwidth limit here, as they
            // have already been taken off the socket.
            BandwidthLimit::Instance().Consume(static_cast<std::int64_t>(answer.first_bytes.size()), &m_stop);
            return true;
        }
        if (data.size() >= kMaxHeadBytes) {
            ORB_LOG_ERROR("http download, response head too long! size=[%d]", static_cast<int>(data.size()));
            return false;
        }
        // The blank line may be split between two reads with up to three of its four bytes already
        // here, so the next search steps back by three: after 1000 bytes it resumes at 997.
        scanned = data.size() >= 3 ? data.size() - 3 : 0;
    }
}

bool CDownloadHttp::FollowLocation(const std::string& head, bool take_as_redirected, const char* log_format) {
    const std::string location = FindHeaderValue(head, "location:");
    if (location.empty()) {
        ORB_LOG_ERROR("http download, parse response redirect failed!");
        return false;
    }
    // Must come before ApplyUrl, because the location is resolved against the URL that sent the
    // redirect.
    LocationTarget next = ResolveLocation(m_strUrl, location);
    m_strReferer = next.referer;
    std::string url = next.target;
    if (next.is_path) {
        // A target that is only a path stays on the current scheme, host and port. The port is
        // written out when it is not the scheme's default, otherwise the next request would go to
        // the wrong one.
        url = m_strScheme + "://" + m_strHost;
        if (m_nPort != DefaultPort(m_strScheme)) url += ":" + std::to_string(m_nPort);
        url += next.target;
    }
    // The count runs on through all requests of a try, including HEAD and the resume check, until
    // StartChain clears it. Twenty redirects are followed and the next one fails.
    if (++m_nHops > kMaxRedirects) {
        ORB_LOG_ERROR("http download, too many redirects! count=[%d]", kMaxRedirects);
        return false;
    }
    UrlParts parts;
    // The scheme change has to be judged before ApplyUrl overwrites m_strScheme. A URL that does
    // not split passes this test and is refused by ApplyUrl.
    if (SplitUrl(url, parts, SplitVariant::kEngine) && !RedirectAllowed(m_strScheme, parts.scheme)) {
        ORB_LOG_ERROR("http download, redirect from [%s] to [%s] refused!", m_strScheme.c_str(), url.c_str());
        return false;
    }
    if (!ApplyUrl(url)) {
        ORB_LOG_ERROR("http download, parse response redirect failed!");
        return false;
    }
    if (take_as_redirected && !next.is_path && IsWholeNewUrl(location)) m_strRedirectedUrl = url;
    ::orb::Log(3, log_format, ::orb::platform::CurrentThreadId(), url.c_str());
    return true;
}

// Decides whether the body may be written at the worker's position, and records in m_nAnnouncedEnd
// where it ends. Sizes are compared only when both are known. A Content-Length that is not a
// number counts as unknown.
bool CDownloadHttp::AcceptsBody(const Answer& answer, std::int64_t from) {
    const std::string length_text = FindHeaderValue(answer.head, "content-length:");
    const std::int64_t length = length_text.empty() ? -1 : ParseDecimal(length_text);
    if (answer.status == 206) {
        ContentRange range = ParseContentRange(FindHeaderValue(answer.head, "content-range:"));
        if (!range.ok || range.first != from) {
            ORB_LOG_ERROR("http download, content range does not start at [%lld]!", LL(from));
            return false;
        }
        if (m_nExpectedSize >= 0 && range.total >= 0 && range.total != m_nExpectedSize) {
            ORB_LOG_ERROR("http download, content range total=[%lld] differs from file size=[%lld]!",
                          LL(range.total), LL(m_nExpectedSize));
            return false;
        }
        // Turns the inclusive last byte into an end offset: "bytes 100-199/1000" ends at 200.
        m_nAnnouncedEnd = range.last + 1;
        return true;
    }
    // A whole-file answer: right only where the request asked from byte 0.
    if (m_nExpectedSize >= 0 && length >= 0 && length != m_nExpectedSize) {
        ORB_LOG_ERROR("http download, content length=[%lld] differs from file size=[%lld]!", LL(length),
                      LL(m_nExpectedSize));
        return false;
    }
    if (from != 0) {
        // Only a single worker whose range begins at byte 0 can use a whole file in place of the
        // rest. For another worker the body's first byte would land in the middle of the file.
        if (!m_bWholeFile || m_nRangeStart.load() != 0) {
            ORB_LOG_ERROR("http download, response code=[%u] to a range from [%lld]!", answer.status, LL(from));
            return false;
        }
        ORB_LOG_WARN("http download, whole file answered, start again from 0.");
        // Writes go to range start plus downloaded, so setting this to 0 makes the body overwrite
        // the file from its beginning.
        m_nDownloaded = 0;
        m_nAskedFrom = 0;
    }
    // At this point the body starts at offset 0, so its length is also its end offset; -1 keeps
    // the end unknown.
    m_nAnnouncedEnd = length;
    return true;
}

// Judges an answer to SendRequest. kAgain means that something changed for the next request: the
// URL after a redirect, or http10 after a chunked answer. For the probe it also records size and
// emptiness and posts them to the owner.
CDownloadHttp::Parse CDownloadHttp::ParseDownloadResponse(const Answer& answer, bool& http10) {
    const unsigned status = answer.status;
    if (status == 0) {
        ORB_LOG_ERROR("http download, parse response code=[%u]", status);
        return Parse::kFail;
    }
    if (status >= 300 && status <= 399)
        return FollowLocation(answer.head, true, "[INFO] %d - redirect url=[%s]") ? Parse::kAgain : Parse::kFail;
    if (LengthsDisagree(answer.head)) {
        ORB_LOG_ERROR("http download, content lengths disagree!");
        return Parse::kFail;
    }
    if (m_nThreadIndex == -1 && status == 416 &&
        NamesAnEmptyFile(FindHeaderValue(answer.head, "content-range:"))) {
        // A range of a file without bytes cannot be satisfied: the file is there, and empty.
        ORB_LOG_INFO("http download, target file is empty.");
        m_bEmptyFile = true;
        m_nFileSize = 0;
        Notify(kWorkerNotifyFileName, 0, m_strPath);
        Notify(kWorkerNotifyFileSize, 0);
        return Parse::kDone;
    }
    if (status < 200 || status > 299) {
        ORB_LOG_ERROR("http download, response code=[%u].", status);
        return Parse::kFail;
    }
    // Some servers deliver an error page with a success status; its content type gives it away
    // before the page ends up in the file.
    if (FindHeaderValue(answer.head, "content-type:").find("error") != std::string::npos) {
        ORB_LOG_WARN("http download, parse response, is error.");
        return Parse::kFail;
    }
    const std::string coding = Lower(FindHeaderValue(answer.head, "transfer-encoding:"));
    if (!coding.empty() && coding != "identity") {
        // The body is taken byte for byte; any transfer coding would end up in the file.
        if (coding.find("chunked") == std::string::npos || http10) {
            ORB_LOG_ERROR("http download, transfer encoding=[%s] not supported!", coding.c_str());
            return Parse::kFail;
        }
        ORB_LOG_INFO("not support chunked, use http1.0 request.");
        // Chunked coding does not exist in HTTP/1.0, so the server should then send the body
        // plain. The flag belongs to SendRequest and holds for its remaining requests; a coding
        // that still comes back after that fails the try.
        http10 = true;
        return Parse::kAgain;
    }
    if (m_nThreadIndex == -1) {
        std::int64_t size = ParseDecimal(FindHeaderValue(answer.head, "content-length:"));
        // A whole answer that says it has no bytes is an empty file, not an unknown size.
        m_bEmptyFile = status != 206 && size == 0;
        if (status == 206) {
            // The Content-Length of a 206 covers just the part sent, so the total is preferred:
            // "bytes 0-99/5000" means a size of 5000, not 100.
            ContentRange range = ParseContentRange(FindHeaderValue(answer.head, "content-range:"));
            if (range.ok && range.total >= 0) size = range.total;
        }
        // Zero stands for an unknown size as well as for an empty file; m_bEmptyFile tells the two
        // apart in GetRemoteSiteInfoPro.
        m_nFileSize = size < 0 ? 0 : size;
        ORB_LOG_INFO("http download, target file size=[%lld]", LL(m_nFileSize));
        Notify(kWorkerNotifyFileName, 0, m_strPath);
        Notify(kWorkerNotifyFileSize, m_nFileSize);
    }
    const std::string modified = FindHeaderValue(answer.head, "last-modified:");
    if (!modified.empty()) {
        time_t when = curl_getdate(modified.c_str(), nullptr);
        // curl_getdate returns -1 for a date it cannot read; the value held so far is then kept.
        if (when != static_cast<time_t>(-1)) {
            m_nLastModified = static_cast<std::int64_t>(when);
            ORB_LOG_INFO("http download, package last-modified=[%lld].", LL(m_nLastModified));
        }
    }
    // Comes after all other checks because AcceptsBody may set the downloaded count back to 0,
    // which must not happen for an answer that is refused anyway.
    if (m_nThreadIndex != -1 && !AcceptsBody(answer, m_nAskedFrom)) return Parse::kFail;
    return Parse::kDone;
}

bool CDownloadHttp::SendRequest(const std::string& method, Answer& answer) {
    bool http10 = false;
    for (int request = 0; request <= kMaxRedirects; ++request) {
        // Read again for each request, since the manager may shorten the range while the worker
        // runs.
        const std::int64_t length = RangeLength();
        const std::int64_t from = m_nRangeStart.load() + m_nDownloaded.load();
        std::int64_t to = -1;
        // The end follows from the range start, not from the written position: start 1000, length
        // 500 and 200 bytes downloaded ask for "bytes=1200-1499". A whole-file worker or a length
        // that is not positive leaves the end open.
        if (!m_bWholeFile && length > 0) to = m_nRangeStart.load() + length - 1;
        // The probe asks from byte 0; a worker always from where it writes next.
        m_nAskedFrom = m_nThreadIndex == -1 ? 0 : from;
        // Cleared so that the end named by an earlier answer cannot be taken for this one's.
        m_nAnnouncedEnd = -1;
        const std::string text = BuildRangeRequest(method, m_nAskedFrom, to, http10);
        if (!Exchange(text, answer)) {
            ORB_LOG_ERROR("http download, send request failed!");
            return false;
        }
        switch (ParseDownloadResponse(answer, http10)) {
            case Parse::kFail:
                ORB_LOG_ERROR("http download, parse response failed!");
                return false;
            case Parse::kDone:
                return true;
            case Parse::kAgain:
                break;
        }
    }
    ORB_LOG_ERROR("http download, too many redirects! count=[%d]", kMaxRedirects);
    return false;
}

// ---- range worker ----

void CDownloadHttp::StartChain() {
    // Every try follows its redirects from the address the worker was given, so the limit on
    // redirects holds for the whole chain, not per try.
    if (m_strUrl != m_strStartUrl) ApplyUrl(m_strStartUrl);
    m_strReferer.clear();
    m_nHops = 0;
}

bool CDownloadHttp::DoDownload() {
    StartChain();
    ORB_LOG_INFO("http download: will_download=[%lld], downloaded=[%lld]", LL(RangeLength()), LL(m_nDownloaded.load()));
    const std::int64_t length = RangeLength();
    // An earlier try may have written the last bytes, or the tail may have been given away. Asking
    // now would produce a range that starts behind its own end.
    if (length > 0 && m_nDownloaded.load() >= length) {
        ORB_LOG_INFO("http download done.");
        return true;
    }
    if (!PrepareFile()) {
        ORB_LOG_ERROR("download, prepare file failed!");
        return false;
    }
    Answer answer;
    if (!SendRequest("GET", answer)) {
        ORB_LOG_ERROR("http download, request failed! size=[%d]", static_cast<int>(answer.first_bytes.size()));
        return false;
    }
    // The first bytes are already off the socket, so they must be handed over, or the file would
    // miss the start of this body.
    return ReceiveAndSave(answer.first_bytes.data(), answer.first_bytes.size());
}

// ---- probe worker ----

bool CDownloadHttp::GetRemoteSiteInfo() {
    // These three calls undo what StopWorker leaves behind: the cut link to the owner, the set
    // stop event and the aborted socket. A probe that was stopped before could otherwise neither
    // notify nor connect.
    RenewLink();
    m_stop.Reset();
    m_socket.ClearAbort();
    m_bProbeBusy = true;

    HostTable& table = HostTable::Instance();
    // Through a proxy the host is named to the proxy: no address of it is looked up here.
    if (ProxyFor(m_strUrl).Direct() && !table.HasHostIps(m_strUrl)) {
        if (!table.InitHost(m_strUrl)) {
            ORB_LOG_ERROR("get remote site info, init host failed!");
            Notify(kWorkerNotifyPkgInfoFailed, 1);
            // The early return has to clear the flag itself, as the normal way out does at the
            // end.
            m_bProbeBusy = false;
            return false;
        }
        std::string host, list;
        table.GetHostIpList(m_strUrl, host, list);
        Notify(kWorkerNotifyDnsQueried, 0, host + ":" + list);
        if (list.empty()) ORB_LOG_ERROR("get dns info failed!");
    }
    bool ok = false;
    // Tries up to three times without a pause. A stop request ends the loop before the next
    // attempt.
    for (int attempt = 0; attempt < 3 && !ok && !m_stop.IsSet(); ++attempt) {
        ORB_LOG_INFO("get remote site info, try=[%d]", attempt);
        ok = GetRemoteSiteInfoPro();
    }
    // Read while the connection still exists, because it is closed further down. It is reported
    // for a failed probe too.
    const std::string address = m_socket.AddressText();
    ORB_LOG_INFO("get remote site info, ip=[%s]", address.c_str());
    Notify(kWorkerNotifyServerIp, 0, address);
    if (!ok) Notify(kWorkerNotifyPkgInfoFailed, 2);
    ORB_LOG_INFO("get remote site info, result=[%d]", ok ? 1 : 0);
    ReleaseAddress();
    CloseConnection();
    m_bProbeBusy = false;
    return ok;
}

// One probe try: a GET for the size, a HEAD if that named none, then the byte-range check. The
// result of CheckSupportResume is not passed on, so a site without range support still counts as
// probed, and m_bByteRanges carries that answer.
bool CDownloadHttp::GetRemoteSiteInfoPro() {
    StartChain();
    m_strRedirectedUrl.clear();
    m_bEmptyFile = false;
    Answer answer;
    if (!SendRequest("GET", answer)) {
        ORB_LOG_ERROR("http download, get remote site info pro, get request failed!");
        return false;
    }
    if (m_bEmptyFile) return true;  // nothing to ask ranges of
    if (m_nFileSize != 0) {
        CheckSupportResume();
        return true;
    }
    ORB_LOG_INFO("http download, get remote site info pro, head request.");
    // The HEAD answer goes through the same parser, so it can still fill in m_nFileSize. The try
    // succeeds even if the size remains unknown.
    if (SendRequest("HEAD", answer)) {
        CheckSupportResume();
        return true;
    }
    ORB_LOG_ERROR("http download, get remote site info pro, head request failed!");
    return false;
}

CDownloadHttp::Parse CDownloadHttp::ParseResumeResponse(const Answer& answer) {
    const unsigned status = answer.status;
    if (status == 0) return Parse::kFail;
    if (status >= 300 && status <= 399)
        return FollowLocation(answer.head, false, "[INFO] %d - resume, redirect url=[%s]") ? Parse::kAgain : Parse::kFail;
    if (status >= 200 && status <= 299) {
        // Ranges count as supported only when the answer carries the bytes that were asked for.
        ContentRange range = ParseContentRange(FindHeaderValue(answer.head, "content-range:"));
        // A 200 is a valid reply that means no ranges, hence kDone with the flag false. The last
        // byte is not checked, so a one-byte file answering "bytes 0-0/1" passes.
        m_bByteRanges = status == 206 && range.ok && range.first == 0;
        return Parse::kDone;
    }
    ORB_LOG_ERROR("resume, response code=[%u].", status);
    return Parse::kFail;
}

// True means that the question was answered, not that ranges work; the finding is in
// m_bByteRanges. Once that is set, later calls send nothing.
bool CDownloadHttp::CheckSupportResume() {
    if (m_bByteRanges) return true;
    for (int request = 0; request <= kMaxRedirects; ++request) {
        Answer answer;
        // Asks for bytes 0 and 1 only, to keep the body small. It is never read: the next Exchange
        // or the end of the probe closes the connection.
        if (!Exchange(BuildRangeRequest("GET", 0, 1, false), answer)) {
            ORB_LOG_ERROR("http download, check is support resume, send request failed!");
            return false;
        }
        switch (ParseResumeResponse(answer)) {
            case Parse::kFail:
                ORB_LOG_ERROR("http download, check is support resume, parse response failed!");
                return false;
            case Parse::kDone:
                return true;
            case Parse::kAgain:
                break;
        }
    }
    return false;
}

}  // namespace ns_LUX
