// Our analytics client kit: super properties, one JSON record per tracked event, at most 100
// pending records kept in a data file between runs, and sending in gzip batches of up to 30 to
// a list of intake servers. Every operation may be called from any thread; only Flush talks to
// the network, and it never holds the lock that Track and RegisterSuperProperties take while a
// request is on its way.
#pragma once
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "telemetry/analytics_store.h"

namespace orb {

// A property value: a text (sent as a JSON string) or a 32- or 64-bit integer (a JSON number).
using AnalyticsValue = std::variant<std::string, std::int32_t, std::int64_t>;
// Properties in the order they are sent; a later entry of the same name replaces the earlier.
using AnalyticsProperties = std::vector<std::pair<std::string, AnalyticsValue>>;

class AnalyticsKit {
  public:
    static constexpr std::size_t kMaxPending = 100;
    static constexpr std::size_t kBatchSize = 30;
    static constexpr std::size_t kMaxDistinctIdChars = 255;  // UTF-16 characters
    static constexpr const char* kUserAgent = "SensorsAnalytics CPP SDK 0.8";

    AnalyticsKit() = default;
    AnalyticsKit(const AnalyticsKit&) = delete;
    AnalyticsKit& operator=(const AnalyticsKit&) = delete;

    // Sets the kit up: the data file (empty: memory only) whose records are loaded, the intake
    // URLs in the order they are tried, and the distinct id every record carries. Refuses (false,
    // nothing changed) an empty distinct id, one longer than 255 characters, or a second set-up.
    bool Init(const std::string& data_file, std::vector<std::string> servers,
              const std::string& distinct_id);
    bool initialized() const { return initialized_.load(); }

    // Adds the properties to those sent with every record; a name registered before gets the
    // new value in its old place.
    void RegisterSuperProperties(const AnalyticsProperties& properties);
    AnalyticsProperties SuperProperties() const;

    // Turns the event into one pending record (time now) and stores the pending records in the
    // data file. False when the kit is not set up.
    bool Track(const std::string& event, const AnalyticsProperties& properties);
    // The record text of an event at the given time (milliseconds since 1970), as Track stores it.
    std::string MakeRecord(const std::string& event, const AnalyticsProperties& properties,
                           std::int64_t time_ms) const;

    // Sends the pending records, oldest first, in batches of up to 30; a batch is removed once
    // a server answered 200. True when nothing is pending at the end; false at the first batch
    // no server took (it stays at the front) and when the kit is not set up.
    bool Flush();

    std::size_t PendingCount() const;
    std::vector<std::string> PendingRecords() const;

    // Stores the pending records and ends the set-up; later Track and Flush calls do nothing.
    void Shutdown();

    // Ends a request on its way within about a second and makes later sends fail at once; the
    // records stay pending (and stored) for the next run. For the process's end.
    void Abort();

  private:
    // Posts one batch to the servers in order; true at the first HTTP status 200.
    bool PostBatch(const std::vector<std::string>& records) const;

    std::atomic<bool> initialized_{false};
    std::atomic<bool> aborted_{false};
    std::vector<std::string> servers_;  // fixed once initialized_ is true
    std::string distinct_id_;

    mutable std::mutex super_mutex_;
    AnalyticsProperties super_properties_;

    mutable std::mutex store_mutex_;
    AnalyticsStore store_;

    std::mutex send_mutex_;  // one Flush at a time
};

}  // namespace orb
