/*
 * Queues usage events and lets one sender thread pass them to the analytics kit, so that requests
 * run off the callers' threads. Each Track method only builds a property list and ends in Queue,
 * which checks the policy and then either calls the forwarder or stores the event, starts the
 * thread if needed and wakes it. Configure opens the gate the sender waits behind; Stop ends the
 * thread within time limits. The queue, the kit and the flags the thread reads live in a Core
 * owned jointly by reporter and thread, so either may end first.
 */
#include "telemetry/event_reporter.h"

#include <chrono>
#include <list>
#include <utility>

#include "app/log.h"
#include "app/text_util.h"
#include "telemetry/telemetry_policy.h"

namespace orb {

struct EventReporter::Core {
    AnalyticsKit kit;
    // Turns true only after the super properties are registered, not as soon as Init succeeds, and
    // never goes back to false.
    std::atomic<bool> initialized{false};
    std::atomic<bool> stopping{false};
    // Several Set calls before one Wait count as one, so the sender takes the whole queue at each
    // wake.
    platform::Event wake{false, false};  // auto-reset
    std::mutex lock;                     // guards queue
    std::list<std::pair<std::string, AnalyticsProperties>> queue;
    std::mutex configure_mutex;  // one Configure at a time
    // Goes up after an event's Track and Flush, whether or not the Flush succeeded; Stop uses it
    // to tell a slow sender from a stuck one.
    std::atomic<std::uint64_t> handed{0};
};

EventReporter& EventReporter::Instance() {
    // No destructor runs for this object, so draining the queue at the end of the process needs an
    // explicit Stop.
    static EventReporter* instance = new EventReporter();
    return *instance;
}

EventReporter::EventReporter() : core_(std::make_shared<Core>()) {}

EventReporter::~EventReporter() {
    if (!Stop()) {
        // The thread may still be using the kit, so Shutdown is left out; the thread's own
        // shared_ptr keeps the core alive until RunSender returns.
        sender_.Detach();
        return;
    }
    core_->kit.Shutdown();
}

void EventReporter::TrackEvent(const std::string& event, const std::string& key,
                               const std::string& value) {
    AnalyticsProperties properties;
    if (!key.empty()) properties.emplace_back(key, value);
    Queue(event, std::move(properties));
}

void EventReporter::TrackPopClick(const std::string& page, const std::string& button) {
    Queue("pop_click", {{"page", page}, {"button", button}});
}

void EventReporter::TrackDns(const std::string& domain, const std::string& ip) {
    Queue("downloader_dns", {{"domain", domain}, {"ip", ip}});
}

void EventReporter::TrackCover(const std::string& cover_version, const std::string& button) {
    Queue("downloader_cover", {{"cover_version", cover_version}, {"button", button}});
}

void EventReporter::TrackStartProduct(std::int32_t error_code) {
    Queue("start_product", {{"error_code", error_code}});
}

void EventReporter::TrackConfig(const std::string& name, const std::string& exe_name,
                                std::int64_t pkg_size, const std::string& pkg_url,
                                const std::string& pkg_md5, const std::string& x64_pkg_url,
                                const std::string& x64_pkg_md5, std::int32_t error_code) {
    // The argument's type picks the variant's alternative: pkg_size goes in as 64-bit, so sizes of
    // 2147483648 and more are kept.
    Queue("downloader_config", {{"name", name},
                                {"exe_name", exe_name},
                                {"pkg_size", pkg_size},
                                {"pkg_url", pkg_url},
                                {"pkg_md5", pkg_md5},
                                {"x64_pkg_url", x64_pkg_url},
                                {"x64_pkg_md5", x64_pkg_md5},
                                {"error_code", error_code}});
}

void EventReporter::TrackDownload(const std::string& type, const std::string& state,
                                  std::int32_t times, std::int32_t resumedown,
                                  const std::string& domain, std::int32_t speed,
                                  std::int32_t duration, std::int32_t error_code) {
    Queue("downloader_download", {{"type", type},
                                  {"state", state},
                                  {"domain", domain},
                                  {"resumedown", resumedown},
                                  {"times", times},
                                  {"speed", speed},
                                  {"duration", duration},
                                  {"error_code", error_code}});
}

void EventReporter::TrackInstall(const std::string& type, const std::string& state,
                                 std::int32_t times, std::int32_t speed, std::int32_t duration,
                                 std::int32_t error_code) {
    Queue("downloader_install", {{"type", type},
                                 {"state", state},
                                 {"times", times},
                                 {"speed", speed},
                                 {"duration", duration},
                                 {"error_code", error_code}});
}

void EventReporter::TrackCrash(const std::string& address, const std::string& offset,
                               const std::string& file_name, const std::string& section,
                               std::int32_t error_code) {
    Queue("downloader_crash", {{"crashaddr", address},
                               {"crashoffset", offset},
                               {"crashfilename", file_name},
                               {"crashsection", section},
                               {"error_code", error_code}});
}

// Shares its mutex with the forwarder call in Queue, so once this returns no call to the old
// forwarder is still running.
void EventReporter::SetForwarder(Forwarder forwarder) {
    std::lock_guard<std::mutex> guard(forward_mutex_);
    forwarder_ = std::move(forwarder);
}

void EventReporter::Queue(const std::string& event, AnalyticsProperties properties) {
    // Checked before forwarding and queueing, so a refused event goes nowhere. A crash event needs
    // both permissions: with analytics off it is dropped even if crash reports are on.
    if (!AnalyticsAllowed() || (event == "downloader_crash" && !CrashReportAllowed())) return;
    {
        std::lock_guard<std::mutex> guard(forward_mutex_);
        if (forwarder_) {
            // Runs with forward_mutex_ held, which is not recursive: a forwarder must not call
            // Queue or SetForwarder on this same reporter.
            forwarder_(event, properties);
            return;
        }
    }
    {
        std::lock_guard<std::mutex> guard(core_->lock);
        core_->queue.emplace_back(event, std::move(properties));
    }
    EnsureSender();
    // Set only after the event is in the queue; the other way round the sender could wake, find
    // nothing and sleep again with the event left behind.
    core_->wake.Set();
}

void EventReporter::EnsureSender() {
    if (started_.load()) return;
    std::lock_guard<std::mutex> guard(start_mutex_);
    if (started_.load()) return;
    std::shared_ptr<Core> core = core_;
    // The lambda holds the core and not the reporter. If the start fails, started_ stays false and
    // the event stays queued, so the next Queue call tries again.
    if (!sender_.Start([core] { RunSender(core); }, 0)) {
        ORB_LOG_ERROR("sensors, sender thread not started!");
        return;
    }
    started_.store(true);
}

bool EventReporter::Configure(const TelemetrySetup& setup) {
    // Off: the kit is never set up, so nothing stored by an earlier run is sent either.
    if (!AnalyticsAllowed()) return false;
    Core& core = *core_;
    std::lock_guard<std::mutex> guard(core.configure_mutex);
    // Only the first accepted set-up reaches Init. Later calls skip to the product properties, and
    // their data file, servers and distinct id are ignored.
    if (!core.initialized.load()) {
        const bool accepted = core.kit.Init(setup.data_file, setup.servers, setup.distinct_id);
        ORB_LOG_INFO("sensors init tid=[%s], result=[%d].", ToAnsi(setup.tid).c_str(),
                     accepted ? 1 : 0);
        if (!accepted) return false;
        core.kit.RegisterSuperProperties(setup.system_properties);
        // Registered before the sender may use the kit, so that events held back until now
        // carry every property of this moment.
        core.kit.RegisterSuperProperties(setup.product_properties);
        core.initialized.store(true);
        core.wake.Set();
        return true;
    }
    core.kit.RegisterSuperProperties(setup.product_properties);
    return true;
}

bool EventReporter::initialized() const {
    return core_->initialized.load();
}

bool EventReporter::Stop() {
    // Stored before the wake, so that a sender woken by it is sure to see the flag.
    core_->stopping.store(true);
    core_->wake.Set();
    bool started = false;
    {
        // Taking the mutex waits for a start in progress, so a thread that is just being created
        // is not missed.
        std::lock_guard<std::mutex> guard(start_mutex_);
        started = started_.load();
    }
    if (!started) return true;
    // The sender may finish what is queued while it gets on; a sender whose request does not
    // move (an intake that never answers) has that request ended.
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::milliseconds(kDrainWaitMs);
    std::uint64_t handed = core_->handed.load();
    while (!sender_.Join(std::chrono::milliseconds(kStallWaitMs))) {
        const std::uint64_t now_handed = core_->handed.load();
        // Checked after each Join slice of 1000 ms. If handed reads 4, then 6, then 6 again, the
        // request is ended after about 2 s; with steady progress that happens after about 5 s. The
        // last Join adds up to 2 s.
        if (now_handed == handed || std::chrono::steady_clock::now() >= give_up) {
            ORB_LOG_WARN("sensors, sender still busy at stop, its request is ended.");
            core_->kit.Abort();
            return sender_.Join(std::chrono::milliseconds(kAbortWaitMs));
        }
        handed = now_handed;
    }
    return true;
}

const AnalyticsKit& EventReporter::kit() const {
    return core_->kit;
}

std::uint64_t EventReporter::handed_over() const {
    return core_->handed.load();
}

void EventReporter::RunSender(const std::shared_ptr<Core>& core) {
    for (;;) {
        core->wake.Wait();
        if (!core->initialized.load()) {
            if (core->stopping.load()) break;
            continue;  // queued events wait for the set-up
        }
        std::list<std::pair<std::string, AnalyticsProperties>> moved;
        {
            std::lock_guard<std::mutex> guard(core->lock);
            // Swapping empties the queue in one short step, so Queue callers do not wait for the
            // lock while events are being sent.
            moved.swap(core->queue);
        }
        for (const auto& [event, properties] : moved) {
            ORB_LOG_INFO("sensors, event=[%s].", ToAnsi(event).c_str());
            core->kit.Track(event, properties);
            // Flush sends everything pending, so records loaded from an earlier run go out with
            // the first event tracked. After a failure the record stays in the kit and a later
            // Flush tries it again.
            if (!core->kit.Flush())
                ORB_LOG_ERROR("sensors flush failed! event=[%s]", ToAnsi(event).c_str());
            core->handed.fetch_add(1);
        }
        if (core->stopping.load()) {
            std::lock_guard<std::mutex> guard(core->lock);
            // An event found here was added after the swap, and its Queue call sets wake after
            // adding it, so the next Wait is sure to return.
            if (core->queue.empty()) break;
        }
    }
    ORB_LOG_INFO("sensors, exit thread.");
}

}  // namespace orb
