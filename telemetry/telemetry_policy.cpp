/*
 * Decides which kinds of telemetry may run and answers that question for the rest of the program.
 * DecideTelemetryPolicy collects the environment, the silent value and the policy file,
 * ReadTelemetryPolicy turns them into one policy, and SetTelemetryPolicy publishes it. The result
 * is held twice: as a full record under a lock, and as three atomics that can be read for every
 * event without locking.
 */
#include "telemetry/telemetry_policy.h"

#include <atomic>
#include <mutex>
#include <string_view>

#include "app/log.h"
#include "platform/files.h"
#include "platform/proxy_settings.h"

namespace orb {
namespace {

constexpr const char* kPolicyFileName = "telemetry-policy.conf";
constexpr std::size_t kMaxPolicyFile = 64 * 1024;

// The result is a view into the caller's text and must not outlive it. Dropping '\r' lets files
// with CRLF line ends work.
std::string_view Trim(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t' || s.front() == '\r')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r')) s.remove_suffix(1);
    return s;
}

struct Stored {
    std::mutex lock;
    TelemetryPolicy policy;
};

Stored& State() {
    static Stored s;
    return s;
}

// Read on every event: kept apart from the locked record.
std::atomic<bool> g_analytics{true};
std::atomic<bool> g_track_report{true};
std::atomic<bool> g_crash_report{true};

}  // namespace

TelemetryPolicy ReadTelemetryPolicy(const std::string& do_not_track, const std::string& file_text,
                                    const std::string& file_path, const std::string& silent_value) {
    TelemetryPolicy p;
    auto all_off = [&p](const std::string& reason) {
        p.analytics = p.track_report = p.crash_report = false;
        p.reason = reason;
    };
    // The sources rank in this order. The first two return at once, so the file is not looked at
    // and reason names the source that decided.
    if (Trim(do_not_track) == "1") {
        all_off("DO_NOT_TRACK=1");
        return p;
    }
    if (silent_value == "0") {
        all_off("Telemetry=0");
        return p;
    }
    std::string_view text(file_text);
    if (text.size() > kMaxPolicyFile) text = text.substr(0, kMaxPolicyFile);
    while (!text.empty()) {
        const std::size_t nl = text.find('\n');
        std::string_view line = text.substr(0, nl);
        text = nl == std::string_view::npos ? std::string_view() : text.substr(nl + 1);
        // The comment is cut before trimming, so "Telemetry=0 # off" is read as "Telemetry=0".
        line = Trim(line.substr(0, line.find('#')));
        if (line.empty()) continue;
        const std::size_t eq = line.find('=');
        if (eq == std::string_view::npos) continue;
        const std::string_view key = Trim(line.substr(0, eq));
        const bool off = Trim(line.substr(eq + 1)) == "0";
        // Lines can only switch things off: "Analytics=1" after "Analytics=0" changes nothing.
        if (!off) continue;
        if (key == "Telemetry") p.analytics = p.track_report = p.crash_report = false;
        else if (key == "Analytics") p.analytics = false;
        else if (key == "TrackReport") p.track_report = false;
        else if (key == "CrashReport") p.crash_report = false;
    }
    if (!p.analytics || !p.track_report || !p.crash_report) p.reason = file_path;
    return p;
}

void DecideTelemetryPolicy(const std::string& config_folder, const std::string& silent_value) {
    std::string path;
    std::string text;
    if (!config_folder.empty()) {
        path = config_folder + (config_folder.back() == '/' ? "" : "/") + kPolicyFileName;
        // A file that cannot be read counts as empty and switches nothing off; the other two
        // sources still apply.
        text = platform::ReadFile(path).value_or("");
    }
    const TelemetryPolicy p = ReadTelemetryPolicy(platform::EnvironmentValue("DO_NOT_TRACK"), text, path, silent_value);
    SetTelemetryPolicy(p);
    if (!p.analytics || !p.track_report || !p.crash_report)
        ORB_LOG_INFO("telemetry policy (%s): analytics=[%s], track report=[%s], crash report=[%s]; what is off is "
                     "neither sent nor kept.",
                     p.reason.c_str(), p.analytics ? "on" : "off", p.track_report ? "on" : "off",
                     p.crash_report ? "on" : "off");
}

void SetTelemetryPolicy(const TelemetryPolicy& policy) {
    Stored& s = State();
    std::lock_guard<std::mutex> lock(s.lock);
    s.policy = policy;
    // Written under the lock, so two callers cannot leave the record from one policy and the flags
    // from another.
    g_analytics = policy.analytics;
    g_track_report = policy.track_report;
    g_crash_report = policy.crash_report;
}

TelemetryPolicy CurrentTelemetryPolicy() {
    Stored& s = State();
    std::lock_guard<std::mutex> lock(s.lock);
    return s.policy;
}

// All three answer true until the first SetTelemetryPolicy, so the policy must be decided before
// the first event it should cover.
bool AnalyticsAllowed() { return g_analytics.load(); }
bool TrackReportAllowed() { return g_track_report.load(); }
bool CrashReportAllowed() { return g_crash_report.load(); }

}  // namespace orb
