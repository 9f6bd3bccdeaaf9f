// The HTTP worker: range requests over its own connection, redirects, the HTTP/1.0 retry for
// chunked answers, and on the probe worker (thread index -1) the remote-site step that finds
// the file size and byte-range support.
//
// Range worker rules, beyond a plain GET:
// - Every request asks for range start + downloaded to the range's end ("bytes=a-b"); the whole-
//   file worker asks "bytes=w-" from its written position w (from 0 at first).
// - Asking from a position above 0, only a 206 answer whose Content-Range begins at that
//   position is accepted; anything else fails the try and writes nothing. The whole-file worker
//   that gets a full 200 answer instead starts the file again from byte 0.
// - A 206 whose Content-Range names a total other than the expected file size fails the try.
// - A response head without its blank line within 64 KiB, or not complete within one receive
//   wait (30 s) as a whole, fails the try. Each try starts from the worker's own address and
//   gives up after 20 redirects in all (or 20 HTTP/1.0 retries); redirects go only to http and
//   https addresses, and never from https to http.
// - Two Content-Length lines with different values fail the try.
// - The worker never writes past its range's current end.
//
// Probe worker: create with thread index -1, then GetRemoteSiteInfo(); afterwards read
// FileSize(), SupportsRanges(), Path(), Url(), RedirectedUrl(). Runs on the caller's thread.
#pragma once
#include <cstdint>
#include <memory>
#include <string>

#include "download/download_base.h"
#include "download/url_util.h"

namespace ns_LUX {

struct ContentRange {
    bool ok = false;
    std::int64_t first = -1;
    std::int64_t last = -1;
    std::int64_t total = -1;  // -1 for "*"
};

// A Content-Range value "bytes first-last/total" (total may be "*"); ok only when first <= last
// and, with a known total, last < total.
ContentRange ParseContentRange(const std::string& value);

class CDownloadHttp : public CDownloadBase {
public:
    // thread_index 0…62 for range workers, -1 for the probe worker. url: percent-decoded. The
    // worker is usable even when the url does not split; Download and GetRemoteSiteInfo then fail.
    static std::shared_ptr<CDownloadHttp> Create(int thread_index, int task_id, IWorkerOwner* owner,
                                                 const std::string& url);
    ~CDownloadHttp() override;

    static constexpr const char* kUserAgent = kSocketUserAgent;

    // Probe worker: host resolution and validation, size, byte ranges. True on success.
    bool GetRemoteSiteInfo();

    std::int64_t FileSize() const { return m_nFileSize; }      // -1 until known
    bool SupportsRanges() const { return m_bByteRanges; }
    // The file is known to have no bytes (a 416 naming "bytes */0", or a whole answer with a
    // Content-Length of 0): FileSize() is 0 and there is nothing to fetch.
    bool EmptyFile() const { return m_bEmptyFile; }
    std::int64_t LastModified() const { return m_nLastModified; }  // seconds since 1970, 0 unknown

    // The request text for a range (to < 0: open-ended), exposed for the benchmarks and tests.
    std::string BuildRangeRequest(const std::string& method, std::int64_t from, std::int64_t to, bool http10);

protected:
    CDownloadHttp(int thread_index, int task_id, IWorkerOwner* owner);

    bool GetRemoteSiteInfoPro() override;
    bool DoDownload() override;

private:
    struct Answer {
        std::string head;
        std::string first_bytes;  // body bytes that came with the head
        unsigned status = 0;
    };
    enum class Parse { kFail, kDone, kAgain };

    // Sends the request for the current range and reads the head; repeats on redirects and the
    // HTTP/1.0 retry. Body bytes that came with the head are kept in answer.first_bytes.
    bool SendRequest(const std::string& method, Answer& answer);
    bool Exchange(const std::string& request, Answer& answer);
    Parse ParseDownloadResponse(const Answer& answer, bool& http10);
    Parse ParseResumeResponse(const Answer& answer);
    bool FollowLocation(const std::string& head, bool take_as_redirected, const char* log_format);
    // The answer to a ranged request carries the wanted bytes from `from` on.
    bool AcceptsBody(const Answer& answer, std::int64_t from);
    bool CheckSupportResume();
    // Back to the worker's own address before a try: its redirects are counted afresh.
    void StartChain();

    std::int64_t m_nFileSize = -1;
    bool m_bByteRanges = false;
    std::int64_t m_nLastModified = 0;
    bool m_bHttp10 = false;
    bool m_bEmptyFile = false;
    int m_nHops = 0;  // redirects followed in the current try
    std::int64_t m_nAskedFrom = 0;  // start of the range the last request asked for
};

}  // namespace ns_LUX
