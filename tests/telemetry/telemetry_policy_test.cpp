// The machine's telemetry policy: its three sources, and the reporter taking nothing while
// analytics is off.
#include "telemetry/telemetry_policy.h"

#include <gtest/gtest.h>

#include "telemetry/event_reporter.h"

namespace orb {
namespace {

// Three texts decide the policy: the DO_NOT_TRACK value, the policy file's content and the
// Telemetry value. The reason names the source that switched something off, with the path "/p" for
// the file, and stays empty while nothing is off.
TEST(TelemetryPolicy, SourcesAndFileKeys) {
    struct Case {
        const char* name;
        const char* dnt;
        const char* file;
        const char* silent;
        bool analytics, track, crash;
        const char* reason;
    };
    const Case cases[] = {
        {"nothing set", "", "", "", true, true, true, ""},
        {"DO_NOT_TRACK=1", "1", "", "", false, false, false, "DO_NOT_TRACK=1"},
        {"DO_NOT_TRACK=0 is no choice", "0", "", "", true, true, true, ""},
        {"DO_NOT_TRACK=yes is no choice", "yes", "", "", true, true, true, ""},
        {"Telemetry=0", "", "", "0", false, false, false, "Telemetry=0"},
        {"Telemetry=1 changes nothing", "", "", "1", true, true, true, ""},
        {"file: everything", "", "Telemetry=0\n", "", false, false, false, "/p"},
        {"file: parts, comments, blanks, CR LF", "", "# site policy\r\n Analytics = 0\r\nCrashReport=0  # crashes\r\n", "",
         false, true, false, "/p"},
        {"file: other values and unknown keys", "", "TrackReport=no\nAnalytics=1\nUpload=0\nAnalytics\n", "", true,
         true, true, ""},
    };
    for (const Case& c : cases) {
        // The file's content comes in as text, so no file is needed on disk.
        const TelemetryPolicy p = ReadTelemetryPolicy(c.dnt, c.file, "/p", c.silent);
        EXPECT_EQ(p.analytics, c.analytics) << c.name;
        EXPECT_EQ(p.track_report, c.track) << c.name;
        EXPECT_EQ(p.crash_report, c.crash) << c.name;
        EXPECT_EQ(p.reason, c.reason) << c.name;
    }
}

TEST(TelemetryPolicy, TheReporterTakesNothingWhileAnalyticsIsOff) {
    TelemetryPolicy off;
    off.analytics = false;
    // The policy is set before the reporter exists, and the event comes before Configure, so an
    // event that was kept would show up in one of the two counts.
    SetTelemetryPolicy(off);
    EventReporter reporter;
    reporter.TrackEvent("downloader_startup", "", "");
    EXPECT_FALSE(reporter.Configure(TelemetrySetup{}));
    EXPECT_EQ(reporter.handed_over(), 0u);
    EXPECT_EQ(reporter.kit().PendingCount(), 0u);
    EXPECT_TRUE(reporter.Stop());
    // Puts the default policy back for later tests in the same process; the checks above are
    // EXPECTs, so this runs even after one fails.
    SetTelemetryPolicy(TelemetryPolicy{});
}

}  // namespace
}  // namespace orb
