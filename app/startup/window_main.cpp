#include "app/startup/window_main.h"

#include <glib-unix.h>

#include <clocale>
#include <cstring>
#include <memory>
#include <string>

#include "app/lang_table.h"
#include "app/log.h"
#include "app/startup/crash_steps.h"
#include "app/startup/startup_message_box.h"
#ifdef ORB_TEST_CRASH_HOOKS
#include "app/startup/test_crash.h"
#endif
#include "app/startup/window_backend.h"
#include "download/proxy_choice.h"
#include "install/orb_channel_client.h"
#include "platform/proxy_settings.h"
#include "platform/resources.h"
#include "platform/window_process.h"
#include "resources/compiled_resources.h"
#include "telemetry/event_reporter.h"
#include "telemetry/track_report.h"
#include "ui/orb_wnd.h"
#include "ui/page_proxy.h"
#include "ui/toolkit/message_loop.h"
#include "ui/toolkit/skin.h"

namespace orb {
namespace {

constexpr int kSkinResource = 133;
constexpr int kIconResource = 101;
constexpr std::uint32_t kMainWindowStyle = 0x80B;
constexpr int kMainWindowWidth = 500;
constexpr int kMainWindowHeight = 400;

// The window's services, with everything that needs root or the broker's records going through
// the channel: the install folder checks, the support ticket, the track report.
ui::OrbWndServices ChannelServices(OrbChannelClient& client) {
    ui::OrbWndServices s = ui::OrbWndServices::System();
    s.ensure_folder = [&client](const std::string& folder) { return client.EnsureFolder(folder); };
    s.folder_writable = [&client](const std::string& folder) { return client.FolderWritable(folder); };
    s.send_report = [&client](const ui::SupportTicket& t) {
        // The broker writes the ticket's codes and picks its attachment; the user's own text
        // is what follows the codes' line.
        std::string remark = t.description;
        const std::size_t codes_end = remark.find(" ].\r\n\r\n");
        if (codes_end != std::string::npos) remark.erase(0, codes_end + 7);
        if (remark.size() >= 4 && remark.compare(remark.size() - 4, 4, "\r\n\r\n") == 0) remark.resize(remark.size() - 4);
        return client.SendTicket(t.contact, remark);
    };
    s.send_track_report = [&client] { client.SendTrackReport(); };
    s.stop_event_reporter = [] {};
    return s;
}

}  // namespace

int RunWindowProcess(int argc, char** argv) {
    const int channel_fd = argc == 3 ? platform::WindowChannelFromArgument(argv[2]) : -1;
    if (channel_fd < 0) return 2;
    // A crash here (the toolkit, the web engine's glue) reaches the broker over the channel.
    InstallWindowCrashHandler(channel_fd);
    std::setlocale(LC_ALL, "");
    InstallCompiledResources();
    platform::Resources::LoadAppendedBundle();

    OrbChannelClient client(channel_fd);
    // Declared after the client, so ended before it closes the channel.
    struct ForgetCrashChannel {
        ~ForgetCrashChannel() { ForgetWindowCrashChannel(); }
    } forget_crash_channel;
    // The broker's engine asks this process for the desktop user's own proxy settings.
    client.SetProxyResolver(platform::ResolveDesktopProxy);
    ForwardLog([&client](int level, const std::string& message) { client.SendLog(level, message); });
    // The pages take the proxy the engine would take, as in one process.
    ns_LUX::TakeProxyEnvironment();
    ui::UseEngineProxyForPages();
    // The toolkit starts while the broker still reads its records.
    const bool toolkit = OpenWindowBackend(false).has_value();
    if (!client.Connect()) {
        // The broker's startup failed (its box is shown here, as the user) or it ended quietly
        // (another instance runs).
        if (toolkit && client.startup_failure())
            ShowStartupMessageBox(client.startup_failure()->first, client.startup_failure()->second);
        ForwardLog(nullptr);
        return -1;
    }
    EventReporter::Instance().SetForwarder(
        [&client](const std::string& event, const AnalyticsProperties& properties) { client.TrackEvent(event, properties); });
    ORB_LOG_INFO("window process, uid=[%u].", static_cast<unsigned>(getuid()));

    auto lang = std::make_unique<LanguageTable>();
    int code = -1;
    std::unique_ptr<ui::OrbWnd> window;
    if (!lang->loadLangXML(client.Product().ProductBrand)) {
        ORB_LOG_ERROR("loadLangXML failed!");
    } else if (!toolkit) {
        ORB_LOG_ERROR("CoInitialize failed! err=[%d]", errno);
    } else {
        ui::SkinArchive::LoadFromResource(kSkinResource, "skin.xml");
        window = std::make_unique<ui::OrbWnd>(client, *lang, ChannelServices(client));
        const ui::WindowId hwnd = window->Create(nullptr, client.Product().ProductName, kMainWindowStyle, 0, 0, 0,
                                                 kMainWindowWidth, kMainWindowHeight, ui::BackendKind::Gtk);
        if (hwnd == 0) {
            ORB_LOG_ERROR("create OrbWnd failed!");
            window.reset();
        }
    }
    if (window) {
        // The broker dying ends the run as a failed one.
        LanguageTable* texts = lang.get();
        client.SetBrokerGone([texts] {
            ui::InvokeOnMain([texts] {
                ORB_LOG_ERROR("the installer service ended, the run failed.");
                ShowStartupMessageBox(texts->GetText("install_error"), texts->GetText("install_failed"));
                ui::QuitMessageLoop();
            });
        });
        client.ReportWindow(window->GetHWND());
        if (auto icon = platform::Resources::Find("ICON", kIconResource)) window->SetIconPng(*icon);
        window->CenterWindow();
        window->ShowWindow(true, true);

#ifdef ORB_TEST_CRASH_HOOKS
        ArmWindowTestCrash(channel_fd);
#endif
        RunMainWindowLoop(*window);
        window.reset();
        code = 0;
    }
    const std::string close_type = TrackReport::Instance().GetTrackField("closetype");
    client.Close(close_type.empty() ? 0 : std::atoi(close_type.c_str()) % 100);
    EventReporter::Instance().SetForwarder(nullptr);
    ForwardLog(nullptr);
    return code;
}

}  // namespace orb
