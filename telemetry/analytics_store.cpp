#include "telemetry/analytics_store.h"

#include <cjson/cJSON.h>

#include <optional>

#include "app/log.h"
#include "platform/files.h"

namespace orb {

namespace {

// A data file far beyond what 100 records take is not ours to read.
constexpr std::uint64_t kMaxFileBytes = 64ull * 1024 * 1024;

bool IsBlank(char c) { return c == ' ' || c == '\t' || c == '\r'; }

// The record a line holds: one JSON object, without the blanks around it; nothing when the line
// holds anything else. Records are sent joined into one array, so text after the object would
// change what the array holds, and a control character (the kit never writes one) could make the
// intake refuse every batch that carries the record.
std::optional<std::string> RecordOfLine(const std::string& line) {
    std::size_t b = 0, e = line.size();
    while (b < e && IsBlank(line[b])) ++b;
    while (e > b && IsBlank(line[e - 1])) --e;
    const std::string text = line.substr(b, e - b);
    for (char c : text)
        if (static_cast<unsigned char>(c) < 0x20) return std::nullopt;
    const char* end = nullptr;
    cJSON* item = cJSON_ParseWithLengthOpts(text.data(), text.size(), &end, false);
    const bool ok = cJSON_IsObject(item) && end == text.data() + text.size();
    cJSON_Delete(item);
    if (!ok) return std::nullopt;
    return text;
}

}  // namespace

AnalyticsStore::AnalyticsStore(std::string path, std::size_t capacity)
    : path_(std::move(path)), capacity_(capacity == 0 ? 1 : capacity) {}

void AnalyticsStore::Load() {
    records_.clear();
    if (path_.empty()) return;
    const std::optional<std::uint64_t> size = platform::FileSize(path_);
    if (!size) return;
    if (*size > kMaxFileBytes) {
        ORB_LOG_WARN("sensors data file too large, ignored, size=[%llu].",
                     static_cast<unsigned long long>(*size));
        return;
    }
    const std::optional<std::string> text = platform::ReadFile(path_, false);
    if (!text) return;
    std::size_t skipped = 0;
    std::size_t begin = 0;
    while (begin < text->size()) {
        std::size_t end = text->find('\n', begin);
        if (end == std::string::npos) end = text->size();
        const std::string line = text->substr(begin, end - begin);
        if (line.find_first_not_of(" \t\r") != std::string::npos) {
            if (std::optional<std::string> record = RecordOfLine(line)) {
                records_.push_back(std::move(*record));
            } else {
                ++skipped;
            }
        }
        begin = end + 1;
    }
    if (skipped)
        ORB_LOG_WARN("sensors data file, unreadable records skipped, count=[%zu].", skipped);
    while (records_.size() > capacity_) records_.pop_front();
}

bool AnalyticsStore::Save() const {
    if (path_.empty()) return true;
    std::string text;
    for (const auto& record : records_) {
        text += record;
        text += '\n';
    }
    if (!platform::WriteFileReplace(path_, text, 0600)) {
        ORB_LOG_ERROR("sensors data file not written, records=[%zu].", records_.size());
        return false;
    }
    return true;
}

std::size_t AnalyticsStore::Append(std::string record) {
    records_.push_back(std::move(record));
    const std::uint64_t before = dropped_;
    Trim();
    return static_cast<std::size_t>(dropped_ - before);
}

void AnalyticsStore::Trim() {
    while (records_.size() > capacity_) {
        records_.pop_front();
        ++dropped_;
    }
}

std::vector<std::string> AnalyticsStore::Front(std::size_t n) const {
    if (n > records_.size()) n = records_.size();
    return std::vector<std::string>(records_.begin(),
                                    records_.begin() + static_cast<std::ptrdiff_t>(n));
}

void AnalyticsStore::RemoveSent(std::size_t n, std::uint64_t dropped_then) {
    const std::uint64_t gone = dropped_ - dropped_then;
    std::size_t remove = gone >= n ? 0 : n - static_cast<std::size_t>(gone);
    if (remove > records_.size()) remove = records_.size();
    records_.erase(records_.begin(), records_.begin() + static_cast<std::ptrdiff_t>(remove));
}

}  // namespace orb
