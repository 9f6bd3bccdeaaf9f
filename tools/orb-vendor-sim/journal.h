// The journal: one JSON object per line for every request the simulator receives, written and
// flushed before the answer goes out, so a client that has its answer finds the line.
//
// Members of every line: "time" (seconds since 1970, with fraction), "listener" (name),
// "endpoint" (package, redirect, page, runtime_static, runtime, token, series, upload, ticket,
// track, analytics, trackid, resolve, unknown), "method", "path", "query" (raw text after "?"),
// "version" ("HTTP/1.1"), "remote" (address:port), "headers" (array of [name, value] in the order
// the server keeps them), "body" (text) with "body_encoding" "base64" when the body is not plain
// UTF-8 text, "status" (the answer's HTTP status), and "decoded" (an object with what the
// endpoint read from the request: JSON bodies, analytics records, upload parts, faults applied).
// A request the HTTP layer answers before any endpoint sees it (a Range header it cannot read
// gets 416, a malformed request line 400) is journalled with endpoint "rejected".
#pragma once
#include <cstdio>
#include <mutex>
#include <string>

struct cJSON;
namespace httplib {
struct Request;
}

namespace orb::vendorsim {

class Journal {
public:
    ~Journal();
    // An empty path disables the journal.
    bool Open(const std::string& path, std::string& error);
    // Writes the record as one line and frees it.
    void Write(cJSON* record);
    // Whether this thread wrote a record since the last call (one connection is served by one
    // thread, so this tells whether the request just answered reached an endpoint).
    static bool TakeWritten();

private:
    std::mutex mutex_;
    std::FILE* file_ = nullptr;
};

// The members common to every line; the caller adds "status" and "decoded" and writes it.
cJSON* RequestRecord(const httplib::Request& req, const std::string& listener, const char* endpoint);
// Adds a byte string as text, or as Base64 with <name>_encoding "base64" when it is not text.
void AddBytes(cJSON* obj, const char* name, const std::string& bytes);

}  // namespace orb::vendorsim
