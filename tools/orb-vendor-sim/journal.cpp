/*
 * Turns each HTTP request into a cJSON object and appends it to a file as one line. RequestRecord
 * builds the common members, using AddBytes for the body; the caller completes the object and
 * hands it to Write, which owns it from then on. Threads share one FILE under the mutex, while the
 * flag behind TakeWritten is kept per thread and needs no lock.
 */
#include "tools/orb-vendor-sim/journal.h"

#include <cjson/cJSON.h>
#include <httplib.h>

#include <fcntl.h>
#include <unistd.h>

#include <chrono>

#include "tools/orb-vendor-sim/codec.h"

namespace orb::vendorsim {

Journal::~Journal() {
    if (file_) std::fclose(file_);
}

bool Journal::Open(const std::string& path, std::string& error) {
    if (path.empty()) return true;
    // Private to the user: the journal holds tokens and secrets exactly as clients sent them.
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd >= 0) file_ = fdopen(fd, "a");
    // After a successful fdopen the FILE owns the descriptor and the destructor's fclose closes
    // both. If fdopen fails, the descriptor is still open and has to be closed here.
    if (!file_) {
        if (fd >= 0) close(fd);
        error = "cannot open journal " + path;
        return false;
    }
    return true;
}

namespace {
thread_local bool g_written = false;
}

bool Journal::TakeWritten() {
    bool written = g_written;
    g_written = false;
    return written;
}

// The flag is set even when no file is open or printing fails, so it tells that a request got this
// far, not that a line exists. The record is deleted on every path; the caller must not touch it
// again.
void Journal::Write(cJSON* record) {
    g_written = true;
    char* text = cJSON_PrintUnformatted(record);
    cJSON_Delete(record);
    if (!text) return;
    {
        // Text, newline and flush share one lock, so lines of different threads cannot mix.
        std::lock_guard<std::mutex> lock(mutex_);
        if (file_) {
            std::fputs(text, file_);
            std::fputc('\n', file_);
            std::fflush(file_);
        }
    }
    cJSON_free(text);
}

void AddBytes(cJSON* obj, const char* name, const std::string& bytes) {
    if (IsPlainText(bytes)) {
        cJSON_AddStringToObject(obj, name, bytes.c_str());
        return;
    }
    cJSON_AddStringToObject(obj, name, Base64Encode(bytes).c_str());
    cJSON_AddStringToObject(obj, (std::string(name) + "_encoding").c_str(), "base64");
}

cJSON* RequestRecord(const httplib::Request& req, const std::string& listener, const char* endpoint) {
    cJSON* r = cJSON_CreateObject();
    double now = std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
    cJSON_AddNumberToObject(r, "time", now);
    cJSON_AddStringToObject(r, "listener", listener.c_str());
    cJSON_AddStringToObject(r, "endpoint", endpoint);
    cJSON_AddStringToObject(r, "method", req.method.c_str());
    cJSON_AddStringToObject(r, "path", req.path.c_str());
    // Splits at the first "?": a target of "/a?x=1?y" gives the query "x=1?y".
    auto q = req.target.find('?');
    cJSON_AddStringToObject(r, "query", q == std::string::npos ? "" : req.target.substr(q + 1).c_str());
    cJSON_AddStringToObject(r, "version", req.version.c_str());
    cJSON_AddStringToObject(r, "remote", (req.remote_addr + ":" + std::to_string(req.remote_port)).c_str());
    cJSON* headers = cJSON_AddArrayToObject(r, "headers");
    for (const auto& [name, value] : req.headers) {
        // The server adds these two for its own bookkeeping; they did not come from the peer.
        if (name == "REMOTE_ADDR" || name == "REMOTE_PORT" || name == "LOCAL_ADDR" || name == "LOCAL_PORT") continue;
        // Pairs in an array, not object members, so a header sent twice keeps both values.
        cJSON* pair = cJSON_CreateArray();
        cJSON_AddItemToArray(pair, cJSON_CreateString(name.c_str()));
        cJSON_AddItemToArray(pair, cJSON_CreateString(value.c_str()));
        cJSON_AddItemToArray(headers, pair);
    }
    AddBytes(r, "body", req.body);
    return r;
}

}  // namespace orb::vendorsim
