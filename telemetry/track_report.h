// The install track report's process-wide store: named fields, the server host it is posted to
// and the records of dependent products. Every operation may be called from any thread.
#pragma once
#include <cstdint>
#include <map>
#include <mutex>
#include <string>

namespace orb {

struct DependentRecord {
    bool force = false;
    std::int32_t download_start = 0;
    std::int32_t download_end = 0;
    std::int32_t download_code = 0;
    std::int32_t install_start = 0;
    std::int32_t install_end = 0;
    std::int32_t install_code = 0;
    std::string digests;
};

class TrackReport {
public:
    static TrackReport& Instance();

    // Stores the value under the key, replacing an earlier one. A 32-bit integer is stored as the
    // unsigned decimal text of its bits (-1 gives 4294967295), a 64-bit one as its decimal text.
    void SetTrackField(const std::string& key, const std::string& value);
    void SetTrackField(const std::string& key, const char* value) { SetTrackField(key, std::string(value)); }
    void SetTrackField(const std::string& key, std::int32_t value);
    void SetTrackField(const std::string& key, std::int64_t value);
    // The value, or empty when the key is absent (the key is not created).
    std::string GetTrackField(const std::string& key) const;
    // All fields in ascending key order.
    std::map<std::string, std::string> Fields() const;

    void SetTrackServerHost(const std::string& base_url);
    std::string GetTrackServerHost() const;

    // Creates the dependent's record if needed and sets its force flag. The product id is read
    // as a decimal integer (non-numeric text gives 0).
    void MarkDependent(const std::string& product_id, bool force);
    std::map<std::int32_t, DependentRecord> Dependents() const;

    // Start of the run, seconds since 1970.
    std::int64_t StartTime() const { return start_time_; }

    // Back to the state of a new process (tests).
    void ResetForTest();

private:
    TrackReport();
    static std::int32_t ProductIdNumber(const std::string& product_id);

    std::int64_t start_time_;
    mutable std::recursive_mutex field_lock_;   // fields, server host
    mutable std::recursive_mutex record_lock_;  // dependent records
    std::map<std::string, std::string> fields_;
    std::string server_host_;
    std::map<std::int32_t, DependentRecord> dependents_;
};

}  // namespace orb
