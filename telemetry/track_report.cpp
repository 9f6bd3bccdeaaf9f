#include "telemetry/track_report.h"

#include <cstdlib>
#include <ctime>

#include "app/settings.h"

namespace orb {

TrackReport& TrackReport::Instance() {
    static TrackReport instance;
    return instance;
}

TrackReport::TrackReport() : start_time_(static_cast<std::int64_t>(std::time(nullptr))) {}

void TrackReport::SetTrackField(const std::string& key, const std::string& value) {
    std::lock_guard<std::recursive_mutex> lock(field_lock_);
    fields_[key] = value;
}

void TrackReport::SetTrackField(const std::string& key, std::int32_t value) {
    SetTrackField(key, std::to_string(static_cast<std::uint32_t>(value)));
}

void TrackReport::SetTrackField(const std::string& key, std::int64_t value) {
    SetTrackField(key, std::to_string(value));
}

std::string TrackReport::GetTrackField(const std::string& key) const {
    std::lock_guard<std::recursive_mutex> lock(field_lock_);
    auto it = fields_.find(key);
    return it == fields_.end() ? std::string() : it->second;
}

std::map<std::string, std::string> TrackReport::Fields() const {
    std::lock_guard<std::recursive_mutex> lock(field_lock_);
    return fields_;
}

void TrackReport::SetTrackServerHost(const std::string& base_url) {
    std::lock_guard<std::recursive_mutex> lock(field_lock_);
    server_host_ = base_url;
}

std::string TrackReport::GetTrackServerHost() const {
    {
        std::lock_guard<std::recursive_mutex> lock(field_lock_);
        if (!server_host_.empty()) return server_host_;
    }
    // Until a product description names one, the report goes to the vendor's platform.
    return Settings::Get("platform_api_base");
}

std::int32_t TrackReport::ProductIdNumber(const std::string& product_id) {
    return static_cast<std::int32_t>(std::strtol(product_id.c_str(), nullptr, 10));
}

void TrackReport::MarkDependent(const std::string& product_id, bool force) {
    std::lock_guard<std::recursive_mutex> lock(record_lock_);
    dependents_[ProductIdNumber(product_id)].force = force;
}

std::map<std::int32_t, DependentRecord> TrackReport::Dependents() const {
    std::lock_guard<std::recursive_mutex> lock(record_lock_);
    return dependents_;
}

void TrackReport::ResetForTest() {
    std::scoped_lock lock(field_lock_, record_lock_);
    fields_.clear();
    server_host_.clear();
    dependents_.clear();
    start_time_ = static_cast<std::int64_t>(std::time(nullptr));
}

}  // namespace orb
