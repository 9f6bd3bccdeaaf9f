// The machine's telemetry policy: what the installer may send about a run. By default
// everything is on. An administrator turns parts off for a machine with any of
//   - DO_NOT_TRACK=1 in the environment (everything off),
//   - silent mode's Telemetry=0 (everything off),
//   - the policy file <configuration folder>/telemetry-policy.conf (for the product's brand,
//     /var/lib/<brand>/telemetry-policy.conf), lines "key=value", '#' starts a comment (to the line's end):
//         Telemetry=0      everything off
//         Analytics=0      no analytics events
//         TrackReport=0    no install track report
//         CrashReport=0    nothing about a crash (its event and its report)
//     Any other value than "0" leaves a part on; unknown keys are ignored.
// Off means nothing is sent and nothing is kept for a later run: no event enters the
// reporter's queue or its data file, no track report is posted or saved.
//
// Decided once at start (DecideTelemetryPolicy), read from any thread afterwards.
#pragma once
#include <string>

namespace orb {

struct TelemetryPolicy {
    bool analytics = true;
    bool track_report = true;
    bool crash_report = true;
    std::string reason;  // what turned a part off ("DO_NOT_TRACK=1", "Telemetry=0", the file)
};

// The policy from the three sources: the DO_NOT_TRACK value, the policy file's text (empty
// when there is none) and its path for the reason, and silent mode's Telemetry value.
TelemetryPolicy ReadTelemetryPolicy(const std::string& do_not_track, const std::string& file_text,
                                    const std::string& file_path, const std::string& silent_value);

// Reads the environment and the file, makes the result the process's policy and logs it once
// when a part is off.
void DecideTelemetryPolicy(const std::string& config_folder, const std::string& silent_value);
void SetTelemetryPolicy(const TelemetryPolicy& policy);
TelemetryPolicy CurrentTelemetryPolicy();
bool AnalyticsAllowed();
bool TrackReportAllowed();
bool CrashReportAllowed();

}  // namespace orb
