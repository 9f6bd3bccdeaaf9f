// The install track report's process-wide store: named fields, the server host it is posted to,
// CDN counts, remarks, event records, the records of dependent products and the crash record.
// Every operation may be called from any thread. SendTrackReport turns the store into the report
// document (telemetry/track_document.h), posts it and saves it in the temporary folder.
#pragma once
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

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

// The unhandled fault of the run, written once by the crash handler.
struct CrashRecord {
    bool crashed = false;
    std::uint32_t code = 0;
    std::uint64_t address = 0;  // the faulting instruction (a 64-bit address here)
    std::uint32_t offset = 0;
    std::string module_path = "-";
    std::string section = "-";
};

// Orders texts by their UTF-16 code units, as the CDN lists are reported.
struct Utf16Order {
    bool operator()(const std::string& a, const std::string& b) const;
};
using CdnCounts = std::map<std::string, std::uint32_t, Utf16Order>;

class TrackReport {
public:
    static TrackReport& Instance();

    // Longest event message kept, in UTF-16 characters, and the most event records kept.
    static constexpr std::size_t kMaxEventChars = 256;
    static constexpr std::size_t kMaxEvents = 100;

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

    // Appends {"key":"value"} (quoted) or {"key":value} to the remarks unless an equal remark is
    // there already.
    void AddTrackRemark(const std::string& key, const std::string& value, bool quoted);
    std::vector<std::string> Remarks() const;
    // Keeps the event record of a message a package installer sent to the window (see
    // EventRecordFromMessage); too long messages, messages after the hundredth record and
    // messages without the markers are dropped.
    void AddTrackEvent(const std::string& message);
    std::vector<std::string> Events() const;
    // Keeps an event record made by EventRecordFromMessage in another process of the run (the
    // window process hands its records to the broker); dropped after the hundredth record.
    void AddEventRecord(const std::string& record);
    // The record of one event message: the text between the first seven characters and the
    // ",\"event\"" marker, then the event, time and data parts joined by ",". nullopt when a
    // marker is missing or the markers are not in that order after the seventh character.
    static std::optional<std::string> EventRecordFromMessage(const std::string& message);

    // One more start of the package URL; one more report of the server address.
    void CountCdnUrl(const std::string& url);
    void CountCdnIp(const std::string& address);
    CdnCounts CdnUrls() const;
    CdnCounts CdnIps() const;

    void SetTrackServerHost(const std::string& base_url);
    std::string GetTrackServerHost() const;
    void SetTrackId(const std::string& track_id);
    std::string GetTrackId() const;
    // The product installer's own log file (named in its command line).
    void SetInstallerLogPath(const std::string& path);
    std::string GetInstallerLogPath() const;
    // The primary screen's size in pixels, set by the window layer once it knows it; 0*0 until then.
    void SetScreenSize(std::int32_t width, std::int32_t height);
    std::pair<std::int32_t, std::int32_t> ScreenSize() const;

    // Creates the dependent's record if needed and sets its force flag. A text product id is
    // read as a decimal integer (non-numeric text gives 0).
    void MarkDependent(const std::string& product_id, bool force);
    void MarkDependent(std::int32_t product_id, bool force);
    // Each sets the named fields, creating the record if needed.
    void SetDependentDigests(const std::string& product_id, const std::string& digests);
    void SetDependentDigests(std::int32_t product_id, const std::string& digests);
    void SetDependentDownCode(std::int32_t product_id, std::int32_t code);
    void SetDependentInstallCode(std::int32_t product_id, std::int32_t code);
    void SetDependentTimes(std::int32_t product_id, std::int32_t download_start, std::int32_t download_end,
                           std::int32_t install_start, std::int32_t install_end);
    std::map<std::int32_t, DependentRecord> Dependents() const;

    void SetCrashRecord(const CrashRecord& record);
    CrashRecord GetCrashRecord() const;

    // A report may be sent; one report per dependent product. Neither is ever switched off.
    void SetAgreedMark() { agreed_.store(true); }
    void SetForkedMark() { forked_.store(true); }
    bool AgreedMark() const { return agreed_.load(); }
    bool ForkedMark() const { return forked_.load(); }

    // Builds the report (one per dependent in a fork instance), posts it to the server host and
    // saves it as ORB_<product>_T<time stamp>.json in the temporary folder. Does nothing while
    // the agreed mark is off or the field "client_sign" is empty. Blocks for the request.
    void SendTrackReport();
    // SendTrackReport on a thread of its own, so that the caller (the closing window) goes on at
    // once; its request ends within the HTTP client's exchange deadline.
    void SendTrackReportInBackground();
    // Waits at most the limit for a report sent in the background; true when none is on its way.
    bool WaitForBackgroundSend(std::chrono::milliseconds limit);

    // Start of the run, seconds since 1970.
    std::int64_t StartTime() const { return start_time_; }

    // Back to the state of a new process (tests).
    void ResetForTest();

private:
    TrackReport();
    static std::int32_t ProductIdNumber(const std::string& product_id);
    // The field's value, created empty when absent. Caller holds the field lock.
    std::string TouchField(const std::string& key);
    // Posts and saves one document. Caller holds the field lock.
    void PostAndSave(const std::string& product, const std::string& text);

    std::int64_t start_time_;
    std::atomic<bool> agreed_{false};
    std::atomic<bool> forked_{false};

    mutable std::recursive_mutex count_lock_;   // CDN maps
    CdnCounts cdn_urls_;
    CdnCounts cdn_ips_;

    mutable std::recursive_mutex record_lock_;  // dependent records, remarks, event records
    std::map<std::int32_t, DependentRecord> dependents_;
    std::vector<std::string> remarks_;
    std::vector<std::string> events_;

    mutable std::recursive_mutex field_lock_;   // fields, server host, tracking id, log path, crash record
    std::map<std::string, std::string> fields_;
    std::string server_host_;
    std::string track_id_;
    std::string installer_log_path_;
    CrashRecord crash_;
    std::int32_t screen_width_ = 0;
    std::int32_t screen_height_ = 0;
};

}  // namespace orb
