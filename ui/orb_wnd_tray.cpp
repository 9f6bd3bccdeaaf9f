// OrbWnd's tray icon and the ways out: hiding to the tray, the tray's clicks and its Exit item,
// the desktop's close request, and CloseORB, which every exit path runs once on WMU_EXIT.
#include <cassert>

#include "app/log.h"
#include "telemetry/track_report.h"
#include "ui/mask_wnd.h"
#include "ui/orb_wnd.h"
#include "ui/text_format.h"
#include "ui/toolkit/control.h"
#include "ui/toolkit/message_loop.h"

namespace orb::ui {

// The arguments go in the order product name, percent, percent sign. At 42 percent they are the
// name, 42 and "%"; the sign is an argument, so the translated text needs a placeholder for it.
std::string OrbWnd::FormatTip(const std::string& format, bool with_percent) const {
    if (!with_percent) return FormatLangText(format, {m_strProductName});
    return FormatLangText(format, {m_strProductName, static_cast<long long>(m_wShownPercent), std::string("%")});
}

// The window is hidden only once the icon is really present; without an icon the user would have
// no way to bring it back. On a desktop without a tray the window therefore stays visible.
void OrbWnd::HideToTray() {
    assert(IsMainThread());
    std::string tip;
    if (IsStartPageShown()) tip = FormatTip(m_strTrayTip1, false);
    else if (IsFinishPageShown()) tip = FormatTip(m_strTrayTip3, false);
    else tip = FormatTip(m_strTrayTip2, true);
    AddTrayIcon(tip);
    if (tray_ && tray_->present()) {
        ShowWindow(false);
        if (mask_) mask_->ShowWindow(false);
    }
}

bool OrbWnd::AddTrayIcon(const std::string& tip) {
    if (!tray_) return false;
    // An icon that is already there counts as success and shows no second balloon.
    if (tray_->present()) return true;
    // The tooltip stays empty until UpdateTrayTip fills it.
    const bool added = tray_->Add(icon_png_, "", lang_.GetText("TrayMenuTxt"), [this](TrayHost::Event e) {
        // The callback only posts, so the window's own message handling does the work after the
        // tray code has returned. OnTrayNotify receives the first three events, and the Exit item
        // goes the same way as in the menu there.
        switch (e) {
            case TrayHost::Event::Activate: PostMessage(WMU_TRAY_NOTIFY, kTrayIconId, kTrayLeftUp); break;
            case TrayHost::Event::ContextMenu: PostMessage(WMU_TRAY_NOTIFY, kTrayIconId, kTrayRightUp); break;
            case TrayHost::Event::BalloonClick: PostMessage(WMU_TRAY_NOTIFY, kTrayIconId, kTrayBalloonClick); break;
            case TrayHost::Event::ExitChosen: PostMessage(kWmCommand, ID_TRAY_EXIT, 0); break;
        }
    });
    if (added) tray_->ShowBalloon(m_strProductName, tip, 1000);
    return added;
}

void OrbWnd::RemoveTrayIcon() {
    if (tray_ && tray_->present()) tray_->Remove();
}

// Used while downloads go on without a visible window. There is no icon to click, so the user gets
// the window back by starting the program again, through OnActivateRequest.
void OrbWnd::HideWithoutTray() {
    RemoveTrayIcon();
    ShowWindow(false);
    if (mask_) mask_->ShowWindow(false);
}

void OrbWnd::UpdateTrayTip(const std::string& text) {
    if (tray_ && tray_->present() && !text.empty()) tray_->SetTooltip(text);
}

void OrbWnd::SetTaskbarProgress(bool active, int value) {
    if (tray_) tray_->SetTaskbarProgress(active, value);
}

void OrbWnd::OnTrayNotify(std::uint32_t event) {
    assert(IsMainThread());
    switch (event) {
        case kTrayLeftUp:
        case kTrayLeftDouble:
        case kTrayRightDouble:
        case kTrayBalloonClick: Restore({}); break;
        case kTrayRightUp:
            // The desktop asked for the icon's menu: its one item, at the pointer.
            if (NativeWindow* native = GetNativeWindow())
                native->ShowMenuAtPointer({lang_.GetText("TrayMenuTxt")}, [this](int index) {
                    // Index 0 is the Exit item; other values do nothing.
                    if (index == 0) PostMessage(kWmCommand, ID_TRAY_EXIT, 0);
                });
            break;
        default: break;
    }
}

void OrbWnd::Restore(const std::string& startup_id) {
    ShowWindow(true, true);
    BringToFront(startup_id);
    RemoveTrayIcon();
    // The mask belongs to the download page only, and it is shown after the window it goes with.
    if (IsDownloadPageShown() && MaskCanShow()) mask_->ShowWindow(true, true);
}

void OrbWnd::OnActivateRequest(const std::string& startup_id) {
    // A second start: the window comes back as from the tray (a fork instance stays unseen).
    if (mgr_.Startup().ForkMode) return;
    Restore(startup_id);
}

void OrbWnd::OnTrayExit() {
    assert(IsMainThread());
    ORB_LOG_INFO("HandleCustomMessage exit.");
    services_.track_event("downloader_click", "button", "tray_exit");
    // Set before the page test because RetryOrFail reads it on other threads. With the download
    // page shown, the run goes on hidden, and once the restarts are used up it closes instead of
    // showing the failure page.
    m_bTrayExit.store(true);
    if (IsDownloadPageShown()) {
        HideWithoutTray();
        return;
    }
    if (IsStartPageShown() && !ProductInstalled()) {
        ORB_LOG_WARN("HandleCustomMessage exit, get product installed failed.");
        // Only the first button, 1, goes on to the exit. Otherwise the start page stays as it is.
        if (ShowMessageBox(kMsgWarning, "", lang_.GetText("tipmsg_close"), lang_.GetText("ok"), lang_.GetText("cancel")) != 1)
            return;
    }
    if (IsFinishPageShown()) mgr_.OpenFollowUpPages();
    ORB_LOG_INFO("HandleCustomMessage exit!");
    SetCloseType(CloseType::TrayExit);
    Exit();
}

// Commands other than Close are left unhandled for the default processing. Close on the download
// page hides the window but, unlike the tray's Exit, does not set m_bTrayExit, so a final failure
// still brings the window back.
LResult OrbWnd::OnSysCommand(SysCommand cmd, bool& handled) {
    handled = false;
    if (cmd != SysCommand::Close) return 0;
    handled = true;
    if (IsDownloadPageShown()) {
        HideWithoutTray();
        return 0;
    }
    SetCloseType(CloseType::SystemClose);
    Exit();
    return 0;
}

void OrbWnd::OnExitMessage() {
    // m_bClosing is also what the worker loops poll, so setting it tells them to stop.
    if (m_bClosing.exchange(true)) return;  // the first WMU_EXIT closes; later ones find it done
    CloseORB();
    RemoveTrayIcon();
    // The observer hears of the end after CloseORB has done its work and before the message loop
    // is told to quit.
    if (observer_) observer_->OnRunClosed(close_type_.load());
    QuitMessageLoop();
}

void OrbWnd::CloseORB() {
    assert(IsMainThread());
    ORB_LOG_INFO("OrbWnd CloseORB, page_visible=[%d][%d][%d][%d].", IsStartPageShown() ? 1 : 0,
                 IsDownloadPageShown() ? 1 : 0, IsFinishPageShown() ? 1 : 0, IsFailurePageShown() ? 1 : 0);
    // The finish page means the install is complete, so the launcher for resuming it is removed.
    // On other pages it is created, except in fork mode.
    if (IsFinishPageShown()) {
        if (services_.delete_shortcut) services_.delete_shortcut();
    } else if (!mgr_.Startup().ForkMode) {
        if (services_.create_shortcut) services_.create_shortcut();
    }
    // The tasks are stopped before CollectTaskReport gathers their figures.
    mgr_.StopDownTasks();
    TrackReport::Instance().SetTrackField("selectlang", lang_.CodeForName(mgr_.Run().SelectLang));
    // The collection runs even when no send function is set; the report is sent only if it returns
    // true.
    if (mgr_.CollectTaskReport() && services_.send_track_report) services_.send_track_report();
    if (services_.stop_event_reporter) services_.stop_event_reporter();
}

}  // namespace orb::ui
