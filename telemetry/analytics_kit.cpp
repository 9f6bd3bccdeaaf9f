/*
 * Records events as JSON texts in a store and posts them in batches to a list of servers. Init has
 * to succeed before Track and Flush do their work; Track appends a record and saves the store, and
 * Flush sends from the front and removes a batch only after a server accepted it. store_mutex_
 * guards the store, super_mutex_ the properties common to all events, and send_mutex_ admits one
 * Flush at a time. No store lock is held during a request, so Track can go on meanwhile.
 */
#include "telemetry/analytics_kit.h"

#include <cjson/cJSON.h>

#include <chrono>
#include <cstdlib>

#include "app/log.h"
#include "app/text_util.h"
#include "download/curl_request.h"
#include "platform/text.h"
#include "telemetry/analytics_codec.h"

namespace orb {

namespace {

// A known name keeps its place and takes the new value, and a new name goes to the end: {a:1, b:2}
// merged with {b:3, c:4} gives {a:1, b:3, c:4}.
void Merge(AnalyticsProperties& into, const AnalyticsProperties& from) {
    for (const auto& [name, value] : from) {
        bool replaced = false;
        for (auto& entry : into) {
            if (entry.first == name) {
                entry.second = value;
                replaced = true;
                break;
            }
        }
        if (!replaced) into.emplace_back(name, value);
    }
}

// Integers go in as raw number text, so 64-bit values keep every digit.
cJSON* JsonValue(const AnalyticsValue& value) {
    if (const auto* text = std::get_if<std::string>(&value))
        return cJSON_CreateString(ToUtf8(*text).c_str());
    if (const auto* i32 = std::get_if<std::int32_t>(&value))
        return cJSON_CreateRaw(std::to_string(*i32).c_str());
    // Reached for what the two tests above leave over. A further alternative in AnalyticsValue
    // needs its own branch before this line, since std::get would throw for it.
    return cJSON_CreateRaw(std::to_string(std::get<std::int64_t>(value)).c_str());
}

std::int64_t NowMs() {
    using namespace std::chrono;
    // This is the wall clock, so times can run backwards between records when the system clock is
    // set.
    return duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
}

// The HTTP status of the last answer in libcurl's captured header text (which may hold several
// blocks: interim answers and redirects); 0 when there is none. The body follows the last blank
// line and never holds a CR LF pair.
int LastStatus(const std::string& text) {
    const std::size_t end = text.rfind("\r\n\r\n");
    if (end == std::string::npos) return 0;
    int status = 0;
    std::size_t line = 0;
    while (line < end) {
        std::size_t next = text.find("\r\n", line);
        if (next == std::string::npos || next > end) next = end;
        // Each status line overwrites the one before: a block with "HTTP/1.1 100 Continue"
        // followed by one with "HTTP/1.1 200 OK" gives 200.
        if (text.compare(line, 5, "HTTP/") == 0) {
            // The blank must lie within this line, or a status line without a code would pick up
            // digits from a later header. In "HTTP/2 204" atoi starts at the 2 of 204.
            const std::size_t blank = text.find(' ', line);
            status = blank != std::string::npos && blank < next
                         ? std::atoi(text.c_str() + blank + 1)
                         : 0;
        }
        line = next + 2;
    }
    return status;
}

}  // namespace

bool AnalyticsKit::Init(const std::string& data_file, std::vector<std::string> servers,
                        const std::string& distinct_id) {
    const std::size_t id_chars = platform::Utf16Length(distinct_id);
    // The limit applies to the count from Utf16Length, not to the bytes of the text.
    if (id_chars == 0 || id_chars > kMaxDistinctIdChars) return false;
    std::lock_guard<std::mutex> lock(store_mutex_);
    // While the kit is running, a second Init changes nothing. After Shutdown it is accepted
    // again.
    if (initialized_.load()) return false;
    servers_ = std::move(servers);
    distinct_id_ = ToUtf8(distinct_id);
    store_ = AnalyticsStore(data_file, kMaxPending);
    store_.Load();
    // Set last, because Track tests this flag without the lock and MakeRecord then reads
    // distinct_id_ without it too.
    initialized_.store(true);
    return true;
}

void AnalyticsKit::RegisterSuperProperties(const AnalyticsProperties& properties) {
    std::lock_guard<std::mutex> lock(super_mutex_);
    Merge(super_properties_, properties);
}

AnalyticsProperties AnalyticsKit::SuperProperties() const {
    std::lock_guard<std::mutex> lock(super_mutex_);
    // Returns a copy, so callers can work on it after the lock is released.
    return super_properties_;
}

std::string AnalyticsKit::MakeRecord(const std::string& event,
                                     const AnalyticsProperties& properties,
                                     std::int64_t time_ms) const {
    AnalyticsProperties merged = SuperProperties();
    // The event's own properties are merged last and win over common ones of the same name.
    Merge(merged, properties);

    cJSON* record = cJSON_CreateObject();
    cJSON_AddStringToObject(record, "type", "track");
    cJSON_AddStringToObject(record, "event", ToUtf8(event).c_str());
    // Added as raw text like the integer properties, since cJSON would otherwise carry the time as
    // a double.
    cJSON_AddItemToObject(record, "time", cJSON_CreateRaw(std::to_string(time_ms).c_str()));
    cJSON_AddStringToObject(record, "distinct_id", distinct_id_.c_str());
    cJSON* props = cJSON_AddObjectToObject(record, "properties");
    for (const auto& [name, value] : merged) {
        // cJSON does not replace a member of the same name when adding, so a caller's value would
        // leave the name in the record twice.
        if (name == "$is_login_id") continue;  // the kit's own, below
        cJSON_AddItemToObject(props, ToUtf8(name).c_str(), JsonValue(value));
    }
    cJSON_AddFalseToObject(props, "$is_login_id");
    cJSON* lib = cJSON_AddObjectToObject(record, "lib");
    cJSON_AddStringToObject(lib, "$lib", "cpp");
    cJSON_AddStringToObject(lib, "$lib_version", "0.8");
    cJSON_AddStringToObject(lib, "$lib_method", "code");

    char* printed = cJSON_PrintUnformatted(record);
    // A failed print gives an empty text, which Track refuses to store.
    std::string text = printed ? printed : "";
    cJSON_free(printed);
    cJSON_Delete(record);
    return text;
}

bool AnalyticsKit::Track(const std::string& event, const AnalyticsProperties& properties) {
    if (!initialized_.load()) return false;
    std::string record = MakeRecord(event, properties, NowMs());
    if (record.empty()) return false;
    std::lock_guard<std::mutex> lock(store_mutex_);
    // Tested again under the lock, because Shutdown may have run while the record was being built.
    if (!initialized_.load()) return false;
    const std::size_t dropped = store_.Append(std::move(record));
    if (dropped)
        ORB_LOG_WARN("sensors, pending records full, oldest dropped, count=[%zu].", dropped);
    store_.Save();
    return true;
}

bool AnalyticsKit::Flush() {
    // Without this lock two flushes could read the same front batch and send it twice. It is taken
    // before store_mutex_; keep that order in new code to avoid a deadlock.
    std::lock_guard<std::mutex> sending(send_mutex_);
    for (;;) {
        std::vector<std::string> batch;
        std::uint64_t dropped_then = 0;
        {
            std::lock_guard<std::mutex> lock(store_mutex_);
            if (!initialized_.load()) return false;
            if (store_.empty()) return true;
            batch = store_.Front(kBatchSize);
            // While the batch is being sent, Track may push the oldest records out of a full
            // store. The earlier drop count lets RemoveSent allow for that: of 50 sent records
            // with 3 dropped meanwhile, just 47 are still at the front.
            dropped_then = store_.dropped();
        }
        // On failure the batch stays in the store for a later Flush. If a server took it but its
        // answer was lost, the same records are sent again.
        if (aborted_.load() || !PostBatch(batch)) return false;
        std::lock_guard<std::mutex> lock(store_mutex_);
        // The initialized flag is not tested again here, so a batch accepted while Shutdown ran is
        // still removed and the store saved without it.
        store_.RemoveSent(batch.size(), dropped_then);
        store_.Save();
    }
}

bool AnalyticsKit::PostBatch(const std::vector<std::string>& records) const {
    // The records are JSON texts already, so joining them with commas between brackets makes the
    // array; they are not parsed again.
    std::string json = "[";
    for (std::size_t i = 0; i < records.size(); ++i) {
        if (i) json += ',';
        json += records[i];
    }
    json += ']';
    const std::optional<std::string> body = AnalyticsFormBody(json);
    if (!body) {
        ORB_LOG_ERROR("sensors, batch not compressed, records=[%zu].", records.size());
        return false;
    }
    // "Expect:" keeps libcurl from waiting for an interim answer before the body.
    const std::vector<std::string> headers = {std::string("User-Agent: ") + kUserAgent,
                                              "Content-Type: application/x-www-form-urlencoded",
                                              "Expect:"};
    // The servers are alternatives tried in order: the first to answer 200 ends the loop and the
    // others do not get the batch. With an empty list the result is false and the records stay.
    for (const auto& url : servers_) {
        int code = 0;
        if (aborted_.load()) return false;
        const std::string answer = ns_LUX::CurlRequest(ns_LUX::RequestMethod::Post, url, headers,
                                                       false, true, *body, code, &aborted_);
        // The captured headers count only when the transfer itself succeeded; otherwise the status
        // is logged as 0.
        const int status = code == 0 ? LastStatus(answer) : 0;
        // Other success codes do not count: after a 204 the batch goes on to the next server.
        if (status == 200) return true;
        ORB_LOG_WARN("sensors, send failed, url=[%s], code=[%d], status=[%d].", url.c_str(), code,
                     status);
    }
    return false;
}

std::size_t AnalyticsKit::PendingCount() const {
    std::lock_guard<std::mutex> lock(store_mutex_);
    return store_.size();
}

std::vector<std::string> AnalyticsKit::PendingRecords() const {
    std::lock_guard<std::mutex> lock(store_mutex_);
    return std::vector<std::string>(store_.records().begin(), store_.records().end());
}

// Takes no lock, so it can be called while a Flush is sending; the request under way is given the
// same flag. Nothing here clears it again: later flushes with pending records return false, while
// Track still stores.
void AnalyticsKit::Abort() { aborted_.store(true); }

void AnalyticsKit::Shutdown() {
    std::lock_guard<std::mutex> lock(store_mutex_);
    if (!initialized_.load()) return;
    // Saving and clearing the flag happen under one lock, so a Track waiting for it finds the kit
    // closed and adds nothing after this save. A Flush in the middle of a request is not waited
    // for.
    store_.Save();
    initialized_.store(false);
}

}  // namespace orb
