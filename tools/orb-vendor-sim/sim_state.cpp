/*
 * Holds what the endpoints share while the simulator runs: configuration lookups, package
 * contents, issued ids and the stop signal. Counters, tokens, uploads, tickets and the stop flag
 * are used under one mutex. Configuration, listeners and contents are read here without it, so
 * they have to be complete before requests are served. Expand fills placeholders from them, and
 * Finish is the common end of a request: it completes the journal record and sets the response.
 */
#include "tools/orb-vendor-sim/sim_state.h"

#include <cjson/cJSON.h>
#include <httplib.h>

#include <chrono>

#include "tools/orb-vendor-sim/codec.h"

namespace orb::vendorsim {

std::string BoundListener::BaseUrl() const {
    return std::string(tls ? "https://" : "http://") + address + ":" + std::to_string(port);
}

// Stops at the first package that fails, leaving the earlier ones open. The duplicate check has to
// come before contents[p.path], which creates the entry.
bool SimState::LoadContents(std::string& error) {
    for (const PackageConfig& p : config.packages) {
        if (contents.count(p.path)) {
            error = "package path used twice: " + p.path;
            return false;
        }
        if (!contents[p.path].Open(p, error)) return false;
    }
    return true;
}

// The result points into config.packages, so it is valid only while that list is unchanged; null
// means no such path.
const PackageConfig* SimState::Package(const std::string& path) const {
    for (const PackageConfig& p : config.packages)
        if (p.path == path) return &p;
    return nullptr;
}

const BoundListener* SimState::Listener(const std::string& name) const {
    for (const BoundListener& l : listeners)
        if (l.name == name) return &l;
    return nullptr;
}

int SimState::CountRequest(const std::string& path) {
    std::lock_guard<std::mutex> lock(mutex_);
    // A path not seen before starts at 0, so its first request returns 1.
    return ++counts_[path];
}

std::string SimState::IssueToken() {
    // A configured token is issued again on each call, and inserting it twice changes nothing.
    // Otherwise each call makes a random one.
    std::string token = config.api.token.empty() ? RandomHex(16) : config.api.token;
    std::lock_guard<std::mutex> lock(mutex_);
    tokens_.insert(token);
    return token;
}

bool SimState::KnownToken(const std::string& token) {
    std::lock_guard<std::mutex> lock(mutex_);
    return !token.empty() && tokens_.count(token) != 0;
}

std::string SimState::NewUploadId() {
    std::lock_guard<std::mutex> lock(mutex_);
    // Number and registration happen under one lock, so ids are unique and KnownUpload accepts an
    // id as soon as it is handed out.
    std::string id = "f" + std::to_string(next_upload_++);
    uploads_.insert(id);
    return id;
}

bool SimState::KnownUpload(const std::string& id) {
    std::lock_guard<std::mutex> lock(mutex_);
    return uploads_.count(id) != 0;
}

long long SimState::NewTicketId() {
    std::lock_guard<std::mutex> lock(mutex_);
    return next_ticket_++;
}

std::string SimState::Expand(const std::string& text, const BoundListener& self) const {
    std::string out;
    size_t i = 0;
    while (i < text.size()) {
        size_t start = text.find("${", i);
        if (start == std::string::npos) break;
        size_t end = text.find('}', start);
        if (end == std::string::npos) break;
        out.append(text, i, start - i);
        std::string key = text.substr(start + 2, end - start - 2);
        // Starts as the placeholder's own text, so an unknown key, listener or package stays
        // visible in the output. In x${base}y start is 1 and end is 7, which makes the key the 4
        // characters from position 3.
        std::string value = text.substr(start, end - start + 1);
        if (key == "base") {
            value = self.BaseUrl();
        } else if (key.rfind("base:", 0) == 0) {
            if (const BoundListener* l = Listener(key.substr(5))) value = l->BaseUrl();
        } else if (key.rfind("md5:", 0) == 0) {
            if (auto it = contents.find(key.substr(4)); it != contents.end()) value = it->second.md5();
        } else if (key == "product" || key == "brand") {
            // Names are escaped here because they land in HTML or XML that is already built.
            value.clear();
            for (char ch : key == "product" ? config.product.name : config.product.brand) {
                switch (ch) {
                    case '&': value += "&amp;"; break;
                    case '<': value += "&lt;"; break;
                    case '>': value += "&gt;"; break;
                    case '"': value += "&quot;"; break;
                    default: value += ch;
                }
            }
        } else if (key.rfind("size:", 0) == 0) {
            if (auto it = contents.find(key.substr(5)); it != contents.end()) value = std::to_string(it->second.size());
        }
        out += value;
        // Continues behind the closing brace, so inserted values are not searched for placeholders
        // again.
        i = end + 1;
    }
    out.append(text, i, std::string::npos);
    return out;
}

bool SimState::Pause(long long ms) {
    std::unique_lock<std::mutex> lock(mutex_);
    // The predicate covers spurious wakeups and a stop requested before the wait began. The result
    // is true when the time ran out and false when the simulator is stopping.
    stop_cv_.wait_for(lock, std::chrono::milliseconds(ms), [this] { return stopping_; });
    return !stopping_;
}

void SimState::RequestStop() {
    {
        // The flag changes under the mutex so that a waiter cannot miss it between its test and
        // its sleep. The lock is released before the notify, so woken threads can take it at once.
        std::lock_guard<std::mutex> lock(mutex_);
        stopping_ = true;
    }
    stop_cv_.notify_all();
}

bool SimState::stopping() {
    std::lock_guard<std::mutex> lock(mutex_);
    return stopping_;
}

void Finish(SimState& state, cJSON* record, cJSON* decoded, httplib::Response& res, int status,
            const std::string& body, const std::string& content_type) {
    cJSON_AddNumberToObject(record, "status", status);
    // The record takes ownership of decoded, so callers must not delete it; null leaves the member
    // out.
    if (decoded) cJSON_AddItemToObject(record, "decoded", decoded);
    state.journal.Write(record);
    res.status = status;
    res.set_content(body, content_type);
}

}  // namespace orb::vendorsim
