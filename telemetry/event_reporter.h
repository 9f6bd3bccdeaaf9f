// The process-wide event reporter: every part of the installer sends its usage events here. An
// event is queued and handed to the analytics kit by a sender thread of the reporter's own, so
// that no caller waits for the network. Events sent before the reporter is configured wait in
// the queue until then, and are dropped at Stop when it never is.
#pragma once
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/thread.h"
#include "telemetry/analytics_kit.h"

namespace orb {

// What configuring the reporter hands to the kit (see InitTelemetry, telemetry/init_telemetry.h).
struct TelemetrySetup {
    std::string data_file;             // the kit's data file
    std::vector<std::string> servers;  // intake URLs in the order they are tried
    std::string distinct_id;           // the client sign
    std::string tid;
    AnalyticsProperties system_properties;   // registered at the first successful set-up only
    AnalyticsProperties product_properties;  // registered at every Configure of a set-up kit
};

class EventReporter {
  public:
    // Stop lets the sender hand over what is queued while it hands over at least one event per
    // kStallWaitMs, for at most kDrainWaitMs; then it ends the request on its way and waits at
    // most kAbortWaitMs more.
    static constexpr int kStallWaitMs = 1000;
    static constexpr int kDrainWaitMs = 5000;
    static constexpr int kAbortWaitMs = 2000;

    // The one reporter of the process, created on first use and never destroyed (its sender
    // thread may outlive a Stop that timed out).
    static EventReporter& Instance();

    EventReporter();
    // Stops (see Stop); a sender still busy then finishes on its own.
    ~EventReporter();
    EventReporter(const EventReporter&) = delete;
    EventReporter& operator=(const EventReporter&) = delete;

    // The event with the single text property key = value, or with no property when key is empty.
    void TrackEvent(const std::string& event, const std::string& key, const std::string& value);
    void TrackPopClick(const std::string& page, const std::string& button);
    void TrackDns(const std::string& domain, const std::string& ip);
    void TrackCover(const std::string& cover_version, const std::string& button);
    void TrackStartProduct(std::int32_t error_code);
    void TrackConfig(const std::string& name, const std::string& exe_name, std::int64_t pkg_size,
                     const std::string& pkg_url, const std::string& pkg_md5,
                     const std::string& x64_pkg_url, const std::string& x64_pkg_md5,
                     std::int32_t error_code);
    void TrackDownload(const std::string& type, const std::string& state, std::int32_t times,
                       std::int32_t resumedown, const std::string& domain, std::int32_t speed,
                       std::int32_t duration, std::int32_t error_code);
    void TrackInstall(const std::string& type, const std::string& state, std::int32_t times,
                      std::int32_t speed, std::int32_t duration, std::int32_t error_code);
    void TrackCrash(const std::string& address, const std::string& offset,
                    const std::string& file_name, const std::string& section,
                    std::int32_t error_code);
    // Any event with its own properties (the Track operations above all end here).
    void Queue(const std::string& event, AnalyticsProperties properties);
    // While set, Queue hands every event to the forwarder instead (the window process's events
    // go to the broker's reporter); no sender thread starts then. Empty: queued again.
    using Forwarder = std::function<void(const std::string& event, const AnalyticsProperties& properties)>;
    void SetForwarder(Forwarder forwarder);

    // Sets the kit up when it is not yet (logging "sensors init tid=[…], result=[…]." and
    // registering the system properties), then registers the product properties when it is.
    // Queued events flow once this succeeded. Answers whether the reporter is initialized.
    bool Configure(const TelemetrySetup& setup);
    bool initialized() const;

    // Sets stopping and wakes the sender; when it stalls or has not ended within kDrainWaitMs the
    // kit's request on its way is ended (the records stay in the data file for the next run) and the
    // sender gets kAbortWaitMs more. True when no sender thread runs any more.
    bool Stop();

    // The kit behind the reporter (pending records, super properties).
    const AnalyticsKit& kit() const;
    // Events the sender has handed to the kit so far.
    std::uint64_t handed_over() const;

  private:
    struct Core;
    void EnsureSender();
    std::mutex forward_mutex_;
    Forwarder forwarder_;
    // The sender thread's loop; it holds the core so that a sender outliving its reporter
    // still has everything it uses.
    static void RunSender(const std::shared_ptr<Core>& core);

    std::shared_ptr<Core> core_;
    std::mutex start_mutex_;
    std::atomic<bool> started_{false};
    platform::Thread sender_;
};

}  // namespace orb
