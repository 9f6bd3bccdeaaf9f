// OrbWnd's commands: the click handlers of the four pages, the checks before an install may start
// (earlier installation, running product, install folder, protected paths), the folder choice
// and the failure page's error report.
#include <cassert>

#include "app/log.h"
#include "app/sys_folders.h"
#include "app/sys_info.h"
#include "app/text_util.h"
#include "config/effective_values.h"
#include "install/failure_meaning.h"
#include "platform/text.h"
#include "telemetry/track_report.h"
#include "ui/orb_wnd.h"
#include "ui/privacy_box_wnd.h"
#include "ui/text_format.h"
#include "ui/toolkit/controls.h"
#include "ui/toolkit/message_loop.h"

namespace orb::ui {

// Routes each click by comparing the sender's pointer with the control members. A control the skin
// lacks stays null, so the early return on a null sender keeps it from matching such a member. The
// install click runs the checks further down one after another and, when they all let it pass,
// posts WMU_START_DOWNLOAD instead of starting the download itself. The other handlers switch the
// extension area, open pages through the service, or record a close type before leaving through
// Exit or a posted WMU_EXIT. The folder dialog, reached from its button or from the install path
// check, writes the chosen path to both the edit box and the service.
void OrbWnd::OnClick(TNotifyUI& msg) {
    assert(IsMainThread());
    CControlUI* s = msg.pSender;
    if (!s) return;
    if (s == btn_close_) OnClose();
    else if (s == btn_install_) OnInstallClick();
    else if (s == btn_settings_ || s == btn_downIcon_ || s == btn_upIcon_) OnExtButton();
    else if (s == btn_eula_) OnAgreementLink(true);
    else if (s == btn_privacy_) OnAgreementLink(false);
    else if (s == btn_select_dir_) {
        ORB_LOG_INFO("OnClick slect folder.");
        SelectInstallFolder();
    } else if (s == btn_minimal_) {
        ORB_LOG_INFO("OnClick minmal.");
        HideToTray();
    } else if (s == btn_run_) OnRun();
    else if (s == btn_download_pkg_) OnDownloadPackage();
    else if (s == btn_help_) OnHelp();
    else if (s == btn_send_report_) OnSendReport();
    else if (s == btn_license_open_) OnLicenceAddress();
}

void OrbWnd::OnLicenceAddress() {
    ORB_LOG_INFO("OnClick license address.");
    mgr_.OpenUrl(license_address_, false);
}

// Picks the close type from the page on show. No branch matches the download page, so there Exit
// runs without a close type or click event from here.
void OrbWnd::OnClose() {
    if (IsStartPageShown()) {
        // Only a start page without an installed product asks first; any answer but 1, including
        // closing the box (8), keeps the window open.
        if (!ProductInstalled()) {
            ORB_LOG_WARN("OnClick close, get product installed failed!");
            if (ShowMessageBox(kMsgWarning, "", lang_.GetText("tipmsg_close"), lang_.GetText("ok"),
                               lang_.GetText("cancel")) != 1) {
                ORB_LOG_INFO("OnClick close, tipmsg1 btn cancel.");
                return;
            }
        }
        ORB_LOG_INFO("OnClick close, page before.");
        // Runs the UI jobs that preparation has queued. The wait ends after 500 ms, so preparation
        // may still be running when the close goes on.
        WaitForPreparation(500);
        services_.track_event("downloader_click", "button", "close");
        SetCloseType(CloseType::StartPage);
    } else if (IsFinishPageShown()) {
        ORB_LOG_INFO("OnClick close, page after.");
        services_.track_event("downloader_click", "button", "end_close");
        mgr_.OpenFollowUpPages();
        SetCloseType(CloseType::FinishPage);
    } else if (IsFailurePageShown()) {
        ORB_LOG_INFO("OnClick close, page failed.");
        services_.track_event("downloader_click", "button", "close_error_tips");
        SetCloseType(CloseType::FailurePage);
    }
    Exit();
}

// Each step may end the install by returning, and the start page then stays as it is for another
// click. Agreement comes first, then the two product checks, then the folder, so no folder is
// created before the user has agreed.
void OrbWnd::OnInstallClick() {
    ORB_LOG_INFO("OnClick install.");
    WaitForPreparation(5000);
    services_.track_event("downloader_click", "button", "install");
    if (cbx_agree_ && !cbx_agree_->IsSelected()) {
        // Starts as a refusal: if the privacy box gets no window handle, ShowModal is skipped and
        // the 2 stops the install.
        int answer = 2;
        {
            // The inner scope destroys the box before the checks below can open boxes of their
            // own.
            CPrivacyBoxWnd box(mgr_, lang_, *this, services_, lang_.GetText("privacy_wnd_title"),
                               lang_.GetText("privacy_wnd_tip"), lang_.GetText("privacy_wnd_agree_install"),
                               lang_.GetText("privacy_wnd_not_agree"));
            if (box.GetHWND() != 0) {
                box.CenterWindow();
                if (IsDownloadPageShown()) box.SetTopmost(true);
                answer = box.ShowModal();
            }
            box.Close(answer);
        }
        if (answer != 1) {
            ORB_LOG_INFO("OnClick install. user not agree privacy and eula");
            return;
        }
    }
    // The two checks have opposite senses: CheckCoverInstall returns true to go on,
    // CheckProductRunning returns true to stop.
    if (!CheckCoverInstall()) return;
    if (CheckProductRunning()) return;

    // Set only once the user has agreed, by the checkbox or the privacy box. The folder check
    // comes later, so a refused folder leaves these marks set.
    TrackReport::Instance().SetAgreedMark();
    TrackReport::Instance().SetTrackField("isjoinexp", "1");
    mgr_.SetJoinExp();

    if (!CheckInstallPath()) return;
    const std::string path = edit_install_dir_ ? edit_install_dir_->GetText() : std::string();
    ORB_LOG_INFO("install path=[%s].", ToAnsi(path).c_str());
    // An empty path skips both folder steps, and the service keeps the install path it already
    // has.
    if (!path.empty() && !services_.ensure_folder(path)) {
        ORB_LOG_WARN("install path no exist.");
        ShowMessageBox(kMsgError, "", lang_.GetText("errmsg_pathnoexist"), lang_.GetText("ok"), "");
        return;
    }
    if (!path.empty() && !mgr_.SetInstallPath(path)) {
        ShowMessageBox(kMsgError, "", lang_.GetText("errmsg_pathnoexist"), lang_.GetText("ok"), "");
        return;
    }
    // Posted, so this click handler returns before the download starts.
    PostMessage(WMU_START_DOWNLOAD);
}

void OrbWnd::OnExtButton() {
    ORB_LOG_INFO("OnClick ext_btn.");
    // 440 is the height of the settings row, so a second click closes it. From 400 (nothing open)
    // or 536 (licence or privacy) the click opens the row.
    ShowExtendAera(m_nWndHeight == 440 ? 0 : 1);
    WaitForPreparation(500);
    services_.track_event("downloader_click", "button", "settings");
}

void OrbWnd::OnAgreementLink(bool licence) {
    if (licence) ORB_LOG_INFO("OnClick license.");
    else ORB_LOG_INFO("OnClick privacy.");
    // A configured link is opened outside the window and leaves the extension area alone; the
    // built-in page is used only when the link is empty.
    const std::string url = licence ? UserAgreementLink(mgr_.Product()) : PrivacyAgreementLink(mgr_.Product());
    const int mode = licence ? 2 : 3;
    if (!url.empty()) mgr_.OpenUrl(url, false);
    else if (m_nWndHeight == 536 && m_nExtMode == mode) ShowExtendAera(0);
    else ShowExtendAera(mode);
    WaitForPreparation(500);
    services_.track_event("downloader_click", "button", licence ? "eula" : "privacy_policy");
}

void OrbWnd::OnRun() {
    ORB_LOG_INFO("OnClick run.");
    services_.track_event("downloader_click", "button", "start_product");
    if (btn_run_) btn_run_->SetEnabled(false);
    // The window and tray icon go before the launch. The program exits whether or not the launch
    // succeeds, but the follow-up pages open only on success.
    ShowWindow(false);
    RemoveTrayIcon();
    if (mgr_.LaunchProduct()) {
        ORB_LOG_INFO("OnClick run, open product page.");
        mgr_.OpenFollowUpPages();
    }
    SetCloseType(CloseType::RunOrForkDone);
    PostMessage(WMU_EXIT);
}

// Records the close type without hiding the window or posting WMU_EXIT, so the failure page stays
// up for its other buttons.
void OrbWnd::OnDownloadPackage() {
    ORB_LOG_INFO("on download pgk.");
    services_.track_event("downloader_click", "button", "re-download");
    SetCloseType(CloseType::PackagePage);
    mgr_.OpenPackagePage();
}

void OrbWnd::OnHelp() {
    ORB_LOG_INFO("on help");
    services_.track_event("downloader_click", "button", "help");
    mgr_.OpenInstallErrorPage();
}

void OrbWnd::OnContactChanged() {
    if (!btn_send_report_ || !edit_contact_) return;
    // Trimmed, so a contact made only of spaces keeps the send button disabled.
    btn_send_report_->SetEnabled(!Trim(edit_contact_->GetText()).empty());
}

// Builds a ticket from the tracked fields and the two text boxes, sends it with the window hidden,
// and then exits whether the sending worked or not.
void OrbWnd::OnSendReport() {
    ORB_LOG_INFO("on send report");
    services_.track_event("downloader_click", "button", "send_error_report");
    mgr_.CollectTaskReport();
    TrackReport& track = TrackReport::Instance();
    SupportTicket ticket;
    ticket.contact = edit_contact_ ? edit_contact_->GetText() : std::string();
    const std::string remark = edit_remark_ ? edit_remark_->GetText() : std::string();
    ticket.product_id = track.GetTrackField("product_id");
    ticket.product_version = track.GetTrackField("prodcutver");
    // The second field is a fallback, read only when the first holds no version.
    if (ticket.product_version.empty()) ticket.product_version = track.GetTrackField("xmlprodcutver");
    const std::string downcode = track.GetTrackField("downcode");
    const std::string installcode = track.GetTrackField("installcode");
    // The installer log goes along only when an install code other than 0 was recorded; a failure
    // during the download has no attachment.
    if (!installcode.empty() && installcode != "0") ticket.attachment = track.GetInstallerLogPath();
    ticket.title = "ORB Install Failed";
    ticket.description = "download error_code=[ " + downcode + " ];" + "install  error_code=[ " + installcode +
                         " ].\r\n" + FailingStepText(CodeFromField(downcode), CodeFromField(installcode)) +
                         "\r\n\r\n" + remark + "\r\n\r\n";

    ShowWindow(false);
    // Measures how long the sending took. Up to and including 10000 ms the user gets the thank-you
    // box; at 10001 ms only a log line is written. A failed sending is logged and shows no box.
    const std::uint64_t begin = services_.now_ms();
    const bool sent = services_.send_report(ticket);
    const std::uint64_t end = services_.now_ms();
    if (sent) {
        services_.track_event("sent_log_pop", "", "");
        if (end - begin <= 10000) ShowMessageBox(kMsgInformation, "", lang_.GetText("reported_tip"), lang_.GetText("ok"), "");
        else ORB_LOG_WARN("report error log, takes more than 10 seconds.");
    } else {
        ORB_LOG_ERROR("report error log failed!");
    }
    SetCloseType(CloseType::ReportSent);
    PostMessage(WMU_EXIT);
}

// ---------------------------------------------------------------------------------------------
// Checks

void OrbWnd::SelectInstallFolder() {
    FolderRequest request;
    request.prompt = lang_.GetText("SelectFolderTip");
    request.start_folder = edit_install_dir_ ? edit_install_dir_->GetText() : mgr_.Run().InstallPath;
    request.accept = lang_.GetText("ok");
    request.cancel = lang_.GetText("cancel");
    const std::string chosen = Trim(services_.browse_folder(this, request));
    if (chosen.empty()) return;
    if (!CheckAdminPath(chosen)) return;
    const std::string path = WithSlash(chosen);
    if (edit_install_dir_) edit_install_dir_->SetText(path);
    // The result is not looked at here; OnInstallClick passes the box's text to the service again
    // and stops if it is refused.
    mgr_.SetInstallPath(path);
}

bool OrbWnd::CheckAdminPath(const std::string& path) {
    const ProductConfig& p = mgr_.Product();
    // The runtime value wins whenever it is not empty: a product setting of "0" with a runtime "1"
    // allows protected folders.
    const std::string allow =
        p.Runtime.is_allow_install_admin_path.empty() ? p.IsAllowInstallAdminPath : p.Runtime.is_allow_install_admin_path;
    // Only the exact value "0" turns the check on; with any other value, protected_path is not
    // even asked. The box's answer is not used, and the path is refused either way.
    if (allow == "0" && services_.protected_path(path)) {
        ShowMessageBox(kMsgWarning, "", lang_.GetText("tipmsg_adminpath"), lang_.GetText("ok"), lang_.GetText("cancel"));
        return false;
    }
    return true;
}

// Returns true when the install may go on: nothing is installed, the server's version compares
// higher (cmp of 1 or more), or the user presses OK. A cmp of 0 or below asks, and closing the box
// counts as no.
bool OrbWnd::CheckCoverInstall() {
    const std::string installed = services_.installed_version(m_strBrand, ProductId());
    const std::string server = mgr_.Product().Runtime.version;
    const int cmp = CompareVersions(server, installed);
    ORB_LOG_INFO("server_ver=[%s], installed_ver=[%s], cmp=[%d]", LogText(server).c_str(), LogText(installed).c_str(), cmp);
    if (installed.empty() || cmp >= 1) return true;
    ORB_LOG_INFO("installed.");
    services_.track_event("downloader_cover_pop", "", "");
    if (ShowMessageBox(kMsgWarning, "", lang_.GetText("tipmsg_installed"), lang_.GetText("ok"),
                       lang_.GetText("cancel")) == 1) {
        ORB_LOG_INFO("installed tipmsg btn_ok.");
        services_.track_cover(installed, "downloader_cover_yes");
        return true;
    }
    ORB_LOG_INFO("installed tipmsg btn_cancel.");
    services_.track_cover(installed, "downloader_cover_no");
    return false;
}

// Without a known program path there is nothing to look for, and the install goes on. Once the
// program is found running, the result is true whatever the user answers; the install has to be
// clicked again.
bool OrbWnd::CheckProductRunning() {
    const std::string exe = services_.installed_program(m_strBrand, ProductId());
    if (exe.empty() || !mgr_.IsProcessRunning(exe)) return false;
    const std::string name = GetFileStem(exe, true);
    ORB_LOG_INFO("show product running tip, product=[%s].", ToAnsi(name).c_str());
    services_.track_event("pop_view", "page", "install_error_software");
    // Cut after the name is filled in, so a long program name counts towards the 255 limit.
    const std::string text = platform::Utf16Truncate(FormatLangText(lang_.GetText("product_is_running_tip"), {name}), 255);
    const int ret = ShowMessageBox(kMsgWarning, "", text, lang_.GetText("ok"), "");
    ORB_LOG_INFO("show product running tip, ret=[%d].", ret);
    services_.track_pop_click("install_error_software", ret == 1 ? "ok" : "close");
    return true;
}

// Repeats the checks in the order protected folder, write access, disk space until one decides.
// Each round reads the edit box again, so a newly chosen folder goes through all of them. If the
// folder dialog is cancelled, the old path is checked again and the same question returns.
bool OrbWnd::CheckInstallPath() {
    ORB_LOG_INFO("check install path, begin.");
    bool result = false;
    for (;;) {
        const std::string path = Trim(edit_install_dir_ ? edit_install_dir_->GetText() : std::string());
        if (!CheckAdminPath(path)) {
            result = false;
            break;
        }
        if (!services_.folder_writable(path)) {
            ORB_LOG_WARN("check dir=[%s] no write access.", ToAnsi(path).c_str());
            services_.track_event("pop_view", "page", "install_error_folder");
            if (ShowMessageBox(kMsgWarning, lang_.GetText("install_error"), lang_.GetText("unavailable_dir_tip"),
                               lang_.GetText("ok"), "") == 1) {
                services_.track_pop_click("install_error_folder", "ok");
                ORB_LOG_INFO("unavailable dir, call change location.");
                SelectInstallFolder();
                continue;
            }
            ORB_LOG_INFO("unavailable dir, close.");
            services_.track_pop_click("install_error_folder", "close");
            result = false;
            break;
        }
        if (mgr_.CheckInstallSpace(path, true)) {
            result = true;
            break;
        }
        services_.track_event("pop_view", "page", "install_error_disk");
        ORB_LOG_INFO("show not enough disk space tip.");
        // The Cancel button carries the clean-disk text here, so answer 2 means cleaning the disk
        // and only 8 means the box was closed.
        const int answer = ShowMessageBox(
            kMsgWarning, lang_.GetText("install_error"),
            lang_.GetText("not_enough_disk_space") + " " + lang_.GetText("change_dir_or_clean_disk"),
            lang_.GetText("change_install_location"), lang_.GetText("clean_disk"));
        ORB_LOG_INFO("show not enough disk space tip, ret=[%d].", answer);
        if (answer == 1) {
            ORB_LOG_INFO("call change location.");
            services_.track_pop_click("install_error_disk", "change_install_location");
            SelectInstallFolder();
            continue;
        }
        if (answer == 2) {
            ORB_LOG_INFO("call clean_mgr.");
            services_.track_pop_click("install_error_disk", "clean_disk");
            // The tool's return code is only logged; the next round's space check shows whether
            // enough was freed.
            const int code = services_.run_disk_tool(path);
            ORB_LOG_INFO("call clean_mgr, ret=[%d].", code);
            continue;
        }
        ORB_LOG_WARN("close not enough disk space tip.");
        services_.track_pop_click("install_error_disk", "close");
        // Closing the box is not yet a refusal: the space is checked once more with false instead
        // of true, and this second result decides whether the install goes on.
        if (mgr_.CheckInstallSpace(path, false)) {
            result = true;
        } else {
            ORB_LOG_ERROR("disk space less then package size.");
            result = false;
        }
        break;
    }
    ORB_LOG_INFO("check install path, end ret=[%d].", result ? 1 : 0);
    return result;
}

}  // namespace orb::ui
