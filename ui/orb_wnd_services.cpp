/*
 * Fills the table of functions through which the main window reaches the machine, the desktop and
 * the telemetry. The entries capture nothing and look up settings, system values and singletons
 * when called, so the table can be copied and single entries exchanged. Callers use them from the
 * UI thread and from workers: BannerSequence changes the protocol value on the download thread,
 * and DiskFull gives the blocking disk tool a thread of its own.
 */
#include "ui/orb_wnd_services.h"

#include "app/installed_products.h"
#include "app/settings.h"
#include "app/shortcuts.h"
#include "app/sys_folders.h"
#include "app/sys_info.h"
#include "config/client_sign.h"
#include "platform/disk_usage_tool.h"
#include "platform/thread.h"
#include "platform/window_channel.h"
#include "report/support_reporter.h"
#include "telemetry/event_reporter.h"
#include "telemetry/track_report.h"
#include "ui/toolkit/folder_chooser.h"

namespace orb::ui {
namespace {

constexpr const char* kInternetSettings = "Software\\Microsoft\\Windows\\CurrentVersion\\Internet Settings";

// A new reporter is built for each ticket, so no text is carried over from an earlier one. The
// product and ticket fields must be set before SendFile, whose result tells the caller whether it
// worked.
bool SendSupportTicket(const SupportTicket& t) {
    CSupportReporter reporter(GetClientSign(kReporterBrand));
    reporter.SetTicketProductId(t.product_id);
    reporter.SetTicketProductVersion(t.product_version);
    reporter.SetTicket(t.title, t.description, t.contact);
    return reporter.SendFile(t.attachment);
}

}  // namespace

OrbWndServices OrbWndServices::System() {
    OrbWndServices s;
    s.installed_record = [](const std::string& brand, std::uint32_t id) {
        return FindInstalledProductValue(brand, "Version", id);
    };
    s.installed_version = [](const std::string& brand, std::uint32_t id) { return GetInstalledVersion(brand, id); };
    s.installed_program = [](const std::string& brand, std::uint32_t id) { return GetInstalledName(brand, id); };
    s.ensure_folder = [](const std::string& f) { return EnsureFolder(f); };
    s.folder_writable = [](const std::string& f) { return IsFolderWritable(f); };
    s.protected_path = [](const std::string& p) { return IsProtectedPath(p); };
    s.browse_folder = [](WindowImplBase* owner, const FolderRequest& request) { return BrowseForFolder(owner, request); };
    s.run_disk_tool = [](const std::string& folder) {
        // The setting is read on each run, so a changed tool is used from the next call on; an
        // empty setting falls back to the default tool.
        std::string tool = Settings::Get("disk_usage_tool");
        if (tool.empty()) tool = platform::kDefaultDiskUsageTool;
        return platform::RunDiskUsageTool(tool, folder);
    };
    s.create_shortcut = [] { return CreateDesktopShortcut(GetFileStem(GetExePath(), true), GetExeFolder()); };
    s.delete_shortcut = [] { return DeleteDesktopShortcut(); };
    s.send_report = SendSupportTicket;
    // Id 0 means no window and is answered before the desktop is queried.
    s.is_orb_window = [](unsigned id) { return id != 0 && platform::QueryWindowClass(id) == "ORB"; };
    s.read_secure_protocols = [] { return ReadUserDword(kInternetSettings, "SecureProtocols"); };
    s.write_secure_protocols = [](std::uint32_t v) { WriteUserDword(kInternetSettings, "SecureProtocols", v); };
    s.make_tray = [](const std::string& title) { return MakeDesktopTray(title); };
    s.send_track_report = [] { TrackReport::Instance().SendTrackReportInBackground(); };
    s.stop_event_reporter = [] { EventReporter::Instance().Stop(); };
    s.now_ms = [] { return platform::TickCountMs(); };
    s.track_event = [](const std::string& e, const std::string& k, const std::string& v) {
        EventReporter::Instance().TrackEvent(e, k, v);
    };
    s.track_pop_click = [](const std::string& p, const std::string& b) { EventReporter::Instance().TrackPopClick(p, b); };
    s.track_cover = [](const std::string& v, const std::string& b) { EventReporter::Instance().TrackCover(v, b); };
    return s;
}

}  // namespace orb::ui
