/*
 * Holds what a run gathers for the report until SendTrackReport copies it out. Three recursive
 * locks divide the data: one for the CDN counts, one for dependents, remarks and events, and one
 * for the fields, server host, tracking id, log path, screen size and crash record. Setters may
 * come in any order, and getters hand out copies, so no caller keeps a reference into the store.
 * Event messages are cut down to records before they are kept.
 */
#include "telemetry/track_report.h"

#include <algorithm>
#include <cstdlib>
#include <ctime>

#include "app/settings.h"
#include "platform/text.h"

namespace orb {

namespace {

using Lock = std::lock_guard<std::recursive_mutex>;

constexpr std::string_view kEventMarker = ",\"event\"";
constexpr std::string_view kTimeMarker = "\",\"time\":\"";
constexpr std::string_view kDataMarker = "\",\"data\":\"";
constexpr std::size_t kDroppedUnits = 7;

// Byte offset of the first character boundary at or after the given number of UTF-16 units.
std::size_t OffsetAfterUnits(const std::string& text, std::size_t units) {
    // The truncated prefix can be one unit short when a two-unit character sits on the boundary. A
    // text shorter than the count also measures less, but its offset is already the end.
    std::size_t offset = platform::Utf16Truncate(text, units).size();
    if (platform::Utf16Length(std::string_view(text).substr(0, offset)) < units && offset < text.size()) {
        // A character that takes two units straddles the boundary: it is dropped with the rest.
        std::size_t next = offset + 1;
        while (next < text.size() && (static_cast<unsigned char>(text[next]) & 0xC0) == 0x80) ++next;
        // Six letters and then a four-byte character, with 7 units asked for: the offset moves
        // from 6 to 10.
        offset = next;
    }
    return offset;
}

}  // namespace

// Differs from byte order where a character above U+FFFF meets one from U+E000 to U+FFFF: its
// surrogates sort first, its UTF-8 bytes last.
bool Utf16Order::operator()(const std::string& a, const std::string& b) const { return platform::Utf16Less(a, b); }

TrackReport& TrackReport::Instance() {
    // Built at the first call, once even with several threads; that call also sets the start time,
    // so it belongs early in the run.
    static TrackReport instance;
    return instance;
}

TrackReport::TrackReport() : start_time_(static_cast<std::int64_t>(std::time(nullptr))) {}

// ---- fields ------------------------------------------------------------------------------------

void TrackReport::SetTrackField(const std::string& key, const std::string& value) {
    // SendTrackReport comes here with the field lock already held, so the mutex must stay
    // recursive.
    Lock lock(field_lock_);
    fields_[key] = value;
}

void TrackReport::SetTrackField(const std::string& key, std::int32_t value) {
    SetTrackField(key, std::to_string(static_cast<std::uint32_t>(value)));
}

void TrackReport::SetTrackField(const std::string& key, std::int64_t value) {
    // Here a minus sign is kept, so -5 is stored as "-5"; the argument's type picks the form.
    SetTrackField(key, std::to_string(value));
}

std::string TrackReport::GetTrackField(const std::string& key) const {
    Lock lock(field_lock_);
    auto it = fields_.find(key);
    return it == fields_.end() ? std::string() : it->second;
}

std::string TrackReport::TouchField(const std::string& key) {
    Lock lock(field_lock_);
    // The insertion is wanted: SendTrackReport copies the fields afterwards, so the touched keys
    // appear in the report even when nothing set them. An empty status or code then reads as 0.
    return fields_[key];
}

std::map<std::string, std::string> TrackReport::Fields() const {
    Lock lock(field_lock_);
    return fields_;
}

void TrackReport::SetTrackServerHost(const std::string& base_url) {
    Lock lock(field_lock_);
    // PostAndSave appends "rest/v2/..." directly, so the text must end with a slash; an empty one
    // brings back the setting.
    server_host_ = base_url;
}

std::string TrackReport::GetTrackServerHost() const {
    {
        Lock lock(field_lock_);
        if (!server_host_.empty()) return server_host_;
    }
    // Until a product description names one, the report goes to the vendor's platform.
    return Settings::Get("platform_api_base");
}

void TrackReport::SetTrackId(const std::string& track_id) {
    Lock lock(field_lock_);
    track_id_ = track_id;
}

std::string TrackReport::GetTrackId() const {
    Lock lock(field_lock_);
    return track_id_;
}

void TrackReport::SetInstallerLogPath(const std::string& path) {
    Lock lock(field_lock_);
    installer_log_path_ = path;
}

std::string TrackReport::GetInstallerLogPath() const {
    Lock lock(field_lock_);
    return installer_log_path_;
}

void TrackReport::SetScreenSize(std::int32_t width, std::int32_t height) {
    Lock lock(field_lock_);
    screen_width_ = width;
    screen_height_ = height;
}

void TrackReport::SetCrashRecord(const CrashRecord& record) {
    Lock lock(field_lock_);
    crash_ = record;
}

CrashRecord TrackReport::GetCrashRecord() const {
    Lock lock(field_lock_);
    return crash_;
}

// ---- remarks and event records -----------------------------------------------------------------

void TrackReport::AddTrackRemark(const std::string& key, const std::string& value, bool quoted) {
    const std::string remark =
        quoted ? "{\"" + key + "\":\"" + value + "\"}" : "{\"" + key + "\":" + value + "}";
    Lock lock(record_lock_);
    if (std::find(remarks_.begin(), remarks_.end(), remark) == remarks_.end()) remarks_.push_back(remark);
}

std::vector<std::string> TrackReport::Remarks() const {
    Lock lock(record_lock_);
    return remarks_;
}

std::optional<std::string> TrackReport::EventRecordFromMessage(const std::string& message) {
    const std::size_t e = message.find(kEventMarker);
    const std::size_t t = message.find(kTimeMarker);
    const std::size_t d = message.find(kDataMarker);
    if (e == std::string::npos || t == std::string::npos || d == std::string::npos) return std::nullopt;
    // Each part must begin where the one before it ends; otherwise the parts would overlap.
    const std::size_t skip = OffsetAfterUnits(message, kDroppedUnits);
    // These checks also keep the unsigned subtractions below from wrapping; markers that touch are
    // allowed and give an empty part.
    if (skip > e || e + kEventMarker.size() > t || t + kTimeMarker.size() > d) return std::nullopt;
    // For example, {"key":"k","event":"click","time":"12","data":"x"} loses its first seven
    // characters and becomes {"k":"click,12,x"}: the quotes inside the time and data markers go,
    // so the three values share one string.
    std::string record = "{";
    record += message.substr(skip, e - skip);
    record += message.substr(e + kEventMarker.size(), t - e - kEventMarker.size());
    record += ",";
    record += message.substr(t + kTimeMarker.size(), d - t - kTimeMarker.size());
    record += ",";
    record += message.substr(d + kDataMarker.size());
    return record;
}

void TrackReport::AddTrackEvent(const std::string& message) {
    if (platform::Utf16Length(message) > kMaxEventChars) return;
    {
        Lock lock(record_lock_);
        // Saves the parsing once the list is full. The lock is not held while parsing, so the
        // count is checked again before the record is added.
        if (events_.size() >= kMaxEvents) return;
    }
    std::optional<std::string> record = EventRecordFromMessage(message);
    if (!record) return;
    Lock lock(record_lock_);
    if (events_.size() < kMaxEvents) events_.push_back(std::move(*record));
}

void TrackReport::AddEventRecord(const std::string& record) {
    Lock lock(record_lock_);
    // Shares the limit with AddTrackEvent, but checks neither length nor markers, since the record
    // is already cut.
    if (events_.size() < kMaxEvents) events_.push_back(record);
}

std::pair<std::int32_t, std::int32_t> TrackReport::ScreenSize() const {
    Lock lock(field_lock_);
    return {screen_width_, screen_height_};
}

std::vector<std::string> TrackReport::Events() const {
    Lock lock(record_lock_);
    return events_;
}

// ---- CDN counts --------------------------------------------------------------------------------

void TrackReport::CountCdnUrl(const std::string& url) {
    Lock lock(count_lock_);
    ++cdn_urls_[url];
}

void TrackReport::CountCdnIp(const std::string& address) {
    Lock lock(count_lock_);
    ++cdn_ips_[address];
}

CdnCounts TrackReport::CdnUrls() const {
    Lock lock(count_lock_);
    return cdn_urls_;
}

CdnCounts TrackReport::CdnIps() const {
    Lock lock(count_lock_);
    return cdn_ips_;
}

// ---- dependent records -------------------------------------------------------------------------

std::int32_t TrackReport::ProductIdNumber(const std::string& product_id) {
    // Reading stops at the first character that cannot continue the number: "12ab" gives 12, and
    // texts without a number share record 0.
    return static_cast<std::int32_t>(std::strtol(product_id.c_str(), nullptr, 10));
}

void TrackReport::MarkDependent(const std::string& product_id, bool force) {
    MarkDependent(ProductIdNumber(product_id), force);
}

void TrackReport::MarkDependent(std::int32_t product_id, bool force) {
    Lock lock(record_lock_);
    // Whichever setter names a product first creates its record, with defaults for the rest; in a
    // fork instance each record gets a report of its own.
    dependents_[product_id].force = force;
}

void TrackReport::SetDependentDigests(const std::string& product_id, const std::string& digests) {
    SetDependentDigests(ProductIdNumber(product_id), digests);
}

void TrackReport::SetDependentDigests(std::int32_t product_id, const std::string& digests) {
    Lock lock(record_lock_);
    dependents_[product_id].digests = digests;
}

void TrackReport::SetDependentDownCode(std::int32_t product_id, std::int32_t code) {
    Lock lock(record_lock_);
    // 0, also the default, gives download status 3 in a fork report, any other code status 2.
    dependents_[product_id].download_code = code;
}

void TrackReport::SetDependentInstallCode(std::int32_t product_id, std::int32_t code) {
    Lock lock(record_lock_);
    dependents_[product_id].install_code = code;
}

void TrackReport::SetDependentTimes(std::int32_t product_id, std::int32_t download_start, std::int32_t download_end,
                                    std::int32_t install_start, std::int32_t install_end) {
    Lock lock(record_lock_);
    DependentRecord& r = dependents_[product_id];
    r.download_start = download_start;
    r.download_end = download_end;
    r.install_start = install_start;
    r.install_end = install_end;
}

std::map<std::int32_t, DependentRecord> TrackReport::Dependents() const {
    Lock lock(record_lock_);
    return dependents_;
}

// ---- tests ---------------------------------------------------------------------------------------

void TrackReport::ResetForTest() {
    std::scoped_lock lock(count_lock_, record_lock_, field_lock_);
    cdn_urls_.clear();
    cdn_ips_.clear();
    dependents_.clear();
    remarks_.clear();
    events_.clear();
    fields_.clear();
    server_host_.clear();
    track_id_.clear();
    installer_log_path_.clear();
    crash_ = CrashRecord();
    screen_width_ = 0;
    screen_height_ = 0;
    agreed_.store(false);
    forked_.store(false);
    // StartTime reads this without a lock, so no other thread may use the store during a reset.
    start_time_ = static_cast<std::int64_t>(std::time(nullptr));
}

}  // namespace orb
