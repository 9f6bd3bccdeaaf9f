#include "app/startup/crash_steps.h"

#include <string>

#include "install/orb_mgr.h"
#include "telemetry/event_reporter.h"
#include "telemetry/track_report.h"

namespace orb {
namespace {

void RecordCrash(const CrashFacts& facts) {
    CrashRecord record;
    record.crashed = true;
    record.code = facts.code;
    record.address = facts.address;
    record.offset = facts.offset;
    record.module_path = facts.module_path;
    record.section = facts.section;
    TrackReport& track = TrackReport::Instance();
    track.SetCrashRecord(record);
    track.SetTrackField("closetype", std::int32_t{5});
}

// The orchestrator's end-of-run summary: the task results go into the report, which is due
// when the table has a task.
bool ReportDue() { return OrbMgr::Instance().CollectTaskReport(); }

void SendReport() { TrackReport::Instance().SendTrackReport(); }

void ReportCrashEvent(const CrashFacts& facts) {
    EventReporter& reporter = EventReporter::Instance();
    reporter.TrackCrash(CrashAddressText(facts.address), std::to_string(facts.offset), facts.module_path,
                        facts.section, static_cast<std::int32_t>(facts.code));
    // The process ends right after the handler: let the sender deliver what it holds first.
    reporter.Stop();
}

}  // namespace

CrashSteps ProductCrashSteps() {
    CrashSteps steps;
    steps.record = RecordCrash;
    steps.collect_task_report = ReportDue;
    steps.send_track_report = SendReport;
    steps.report_event = ReportCrashEvent;
    return steps;
}

}  // namespace orb
