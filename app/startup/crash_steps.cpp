#include "app/startup/crash_steps.h"

#include <atomic>
#include <string>

#include "app/log.h"
#include "install/orb_channel_crash.h"
#include "install/orb_mgr.h"
#include "platform/files.h"
#include "platform/folders.h"
#include "platform/minidump.h"
#include "platform/record_socket.h"
#include "platform/user_drop.h"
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

// The window process's end of the channel, for its handler.
std::atomic<int> g_window_channel{-1};
// A broker that reads nothing for this long gets no more of the crash.
constexpr int kCrashSendLimitMs = 5000;

void OnWindowFault(const platform::FaultInfo& fault) {
    const int fd = g_window_channel.load();
    if (fd < 0) return;
    const CrashFacts facts = LocateCrash(static_cast<std::uint32_t>(fault.signal), fault.instruction);
    const std::string dump = platform::BuildMinidump(fault);
    for (const std::string& record : channel::CrashRecords(facts, dump))
        if (!platform::SendRecordWithin(fd, record, kCrashSendLimitMs)) break;
}

// The dump's bytes are the window's to choose, and the installer's folder is usually the desktop
// user's: the file is written in a child dropped to that user, so it lands only where that user
// could write it, and belongs to that user. A new file beside it, renamed over it, replaces an
// old dump (or a link planted in its place) without following anything.
bool WriteDumpAsDesktopUser(const std::string& path, const std::string& dump) {
    const platform::InteractiveUser user = platform::GetInteractiveUser();
    const std::optional<platform::UserDrop> drop = platform::PlanUserDrop(user.uid, user.gid);
    if (!drop || user.uid == 0) return false;
    const std::string fresh = path + ".new";
    return platform::RunAsUser(*drop, [&] {
        int fd = platform::CreateExclusive(fresh, 0600);
        if (fd < 0 && platform::RemoveFile(fresh)) fd = platform::CreateExclusive(fresh, 0600);
        if (fd < 0) return false;
        bool ok = platform::WriteAll(fd, dump) && platform::SetModeAndOwner(fd, 0600);
        if (!platform::CloseFile(fd)) ok = false;
        if (ok) ok = platform::RenameFile(fresh, path);
        if (!ok) platform::RemoveFile(fresh);
        return ok;
    });
}

}  // namespace

bool InstallWindowCrashHandler(int channel_fd) {
    g_window_channel.store(channel_fd);
    return platform::InstallFatalSignalHandlers(OnWindowFault);
}

void ForgetWindowCrashChannel() { g_window_channel.store(-1); }

void RecordWindowCrash(const CrashFacts& facts) { RecordCrash(facts); }

void ReportWindowCrash(const CrashFacts& facts, const std::string& dump) {
    ReportCrashEvent(facts);
    if (dump.empty()) return;
    const std::string path = CrashDumpPath();
    if (path.empty() || !WriteDumpAsDesktopUser(path, dump)) ORB_LOG_WARN("the window process's dump was not written.");
}

CrashSteps ProductCrashSteps() {
    CrashSteps steps;
    steps.record = RecordCrash;
    steps.collect_task_report = ReportDue;
    steps.send_track_report = SendReport;
    steps.report_event = ReportCrashEvent;
    return steps;
}

}  // namespace orb
