// OrbWnd: the installer's main window. Four pages (start, download, finish, failure) and, below
// the start page, an extension area for the install folder or the licence page. It owns the
// user's choices before the install (agreement, folder, language), drives the orchestrator from
// three worker threads (PrepareThread, DownloadThread, InstallThread), turns the orchestrator's
// callbacks into progress, restarts and the finish or failure page, and closes through CloseORB.
//
// Threads: every control belongs to the UI thread (the toolkit's main thread); those methods
// debug-check it. Workers and the orchestrator's callbacks (OnFinished, OnProgress, OnInstall,
// on its threads) never touch a control: they post a window message or queue a job with
// RunOnUi, which the UI thread runs in the order queued. The retry list has its own lock
// (RetryBudget); m_bClosing, m_bTrayExit and m_wRawProgress are single atomic words.
//
// Every question the window asks goes through ShowMessageBox or the privacy box, so that a
// modal responder (tests, silent mode) can answer it; SetRunObserver reports progress and the
// result.
#pragma once
#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "app/lang_table.h"
#include "install/orb_service.h"
#include "install/orb_notify.h"
#include "platform/thread.h"
#include "ui/agreement_layout.h"
#include "ui/orb_wnd_services.h"
#include "ui/data_wait.h"
#include "ui/progress_curve.h"
#include "ui/retry_budget.h"
#include "ui/run_observer.h"
#include "ui/toolkit/web_browser.h"
#include "ui/toolkit/window.h"
#include "ui/web_event_handler_ex.h"
#include "ui/window_messages.h"

namespace orb::ui {

class CButtonUI;
class CCheckBoxUI;
class CComboUI;
class CEditUI;
class CLabelUI;
class CMaskWnd;
class CProgressUI;
class CRichEditUI;
class CWebBrowserUI;

enum MessageBoxKind { kMsgInformation = 0, kMsgWarning = 1, kMsgError = 2 };

// The highest percent ever put on the progress bar in this process.
extern std::atomic<std::uint16_t> g_wShownMax;

class OrbWnd : public WindowImplBase, public OrbNotifyHandler, public CWebBrowserEventHandler {
  public:
    OrbWnd(OrbService& mgr, LanguageTable& lang, OrbWndServices services = OrbWndServices::System());
    ~OrbWnd() override;

    // ---- toolkit hooks ----
    std::string GetWindowClassName() const override { return "ORB"; }
    std::string GetSkinFile() override { return "skin.xml"; }
    void InitWindow() override;
    void Notify(TNotifyUI& msg) override;
    void OnClick(TNotifyUI& msg) override;
    LResult HandleCustomMessage(MsgId msg, WParam w, LParam l, bool& handled) override;
    LResult OnSysCommand(SysCommand cmd, bool& handled) override;
    HitTest OnNcHitTest(Point client_point) override;
    void OnActivateRequest(const std::string& startup_id) override;
    void OnMove(Point top_left) override;
    bool ResponseDefaultKeyEvent(Key key) override;
    CControlUI* CreateControl(std::string_view tag) override;

    // ---- OrbNotifyHandler (orchestrator threads) ----
    void OnFinished(const DownloadTask& task, std::int32_t result) override;
    void OnProgress(std::int64_t total, std::int64_t done, std::int32_t task_count,
                    std::int32_t active_count) override;
    void OnInstall(const DownloadTask& task, std::int32_t code) override;

    // ---- banner events (web_banner) ----
    void NavigateError(CWebBrowserUI* browser, const std::string& url, bool top_level) override;
    void DocumentComplete(CWebBrowserUI* browser, const std::string& url) override;
    void NavigationRefused(CWebBrowserUI* browser, const std::string& url) override;
    bool ShowContextMenu(CWebBrowserUI*) override { return true; }
    std::uint32_t GetHostInfoFlags(CWebBrowserUI*) override { return 0x24000F; }

    // ---- pages and the extension area (UI thread) ----
    // mode 0 none (400), 1 settings row (440), 2 licence (536), 3 privacy (536).
    void ShowExtendAera(int mode);
    void ShowDownloadPage();
    void ShowFinishPage();
    void ShowFailurePage();
    void ApplyTexts();
    // list: display names separated by ","; empty keeps every language.
    void FilterLanglist(const std::string& list);
    // Lays out the agreement line below the Install button from the measured texts.
    void LayoutAgreementLine();

    // kind, title (empty: the kind's default title), text, OK and Cancel texts (empty: hidden)
    // → 1 OK, 2 Cancel, 8 closed. UI thread; sets m_bModalOpen while the box is up.
    int ShowMessageBox(int kind, const std::string& title, const std::string& text, const std::string& ok,
                       const std::string& cancel);

    // ---- commands (UI thread) ----
    bool CheckCoverInstall();
    // True when the installed product runs (the install then stops).
    bool CheckProductRunning();
    bool CheckInstallPath();
    bool CheckAdminPath(const std::string& path);
    void SelectInstallFolder();

    // ---- tray and closing (UI thread) ----
    void HideToTray();
    void OnTrayNotify(std::uint32_t event);
    // Shows and raises the window (and the mask on the download page), the tray icon goes.
    void Restore(const std::string& startup_id);
    void CloseORB();

    // Queues fn for the UI thread (any thread); jobs run in the order queued. False when the
    // window is gone.
    bool RunOnUi(std::function<void()> fn);

    // A listener for progress and the result (null: none). Set before the window runs.
    void SetRunObserver(IRunObserver* observer) { observer_ = observer; }

    // ---- state, for tests and the silent mode ----
    int WndHeight() const { return m_nWndHeight; }
    int ExtMode() const { return m_nExtMode; }
    bool IsClosing() const { return m_bClosing.load(); }
    bool IsModalOpen() const { return m_bModalOpen; }
    int RetryCount() const { return retry_.count(); }
    int ShownPercent() const { return m_wShownPercent; }
    const std::string& InitLang() const { return m_strInitLang; }
    bool IsStartPageShown() const;
    bool IsDownloadPageShown() const;
    bool IsFinishPageShown() const;
    bool IsFailurePageShown() const;
    CMaskWnd* Mask() const { return mask_.get(); }
    TrayHost* Tray() const { return tray_.get(); }
    bool BannerFailed() const { return m_bBannerFailed.load(); }
    bool BannerLoaded() const { return m_bBannerLoaded.load(); }
    bool PrepareFinished() const { return prepare_started_.load() && prepare_thread_->Done().IsSet(); }
    // One progress tick, as TIMER_PROGRESS runs it.
    void ProgressTick();
    // Waits for the worker threads to end (the window must be closing).
    void JoinWorkers();

  private:
    friend class OrbWndTestAccess;

    void FindControls();
    // Gives texts wider than their skin control the room they need (see ApplyTexts).
    void FitTexts();
    int TextWidth(const CControlUI* c) const;
    void OnPrepareMessage();
    void OnStartDownload();
    void OnInstallDone();
    void OnExitMessage();
    void OnTrayExit();
    void OnBannerReady();
    void RunUiJobs();
    // Waits up to ms for PrepareThread, then runs the UI jobs it queued.
    void WaitForPreparation(int ms);
    void Exit();
    void SetCloseType(CloseType type);
    bool ProductInstalled() const;
    std::uint32_t ProductId() const { return static_cast<std::uint32_t>(m_nProductID); }

    // Command handlers.
    void OnClose();
    void OnInstallClick();
    void OnExtButton();
    void OnAgreementLink(bool licence);
    void OnRun();
    void OnDownloadPackage();
    void OnHelp();
    void OnLicenceAddress();
    void OnSendReport();
    void OnContactChanged();

    // Workers.
    void PrepareThread();
    void DownloadThread();
    void InstallThread();
    void BannerSequence();
    // The retry rule for a failed download (install=false) or install; on the caller's thread.
    void RetryOrFail(const DownloadTask& task, std::int32_t code, bool install);
    void DiskFull(const DownloadTask& task);
    void ReportResult(const RunResult& result);

    // Tray.
    bool AddTrayIcon(const std::string& tip);
    void RemoveTrayIcon();
    // The window and its mask hidden with no tray icon left: the download goes on unseen.
    void HideWithoutTray();
    void UpdateTrayTip(const std::string& text);
    void SetTaskbarProgress(bool active, int value);
    bool MaskCanShow() const;
    std::string FormatTip(const std::string& format, bool with_percent) const;

    OrbService& mgr_;
    LanguageTable& lang_;
    OrbWndServices services_;
    IRunObserver* observer_ = nullptr;
    int m_nProductID = 0;
    std::string m_strBrand;
    std::string m_strProductName;

    int m_nWndHeight = 400;
    int m_nWidth = 600;
    int m_nExtMode = 0;
    std::atomic<bool> m_bClosing{false};
    bool m_bModalOpen = false;
    std::atomic<bool> m_bTrayExit{false};
    RetryBudget retry_;  // m_nRetryCount and m_vecRetryTasks
    std::atomic<std::uint16_t> m_wRawProgress{0};
    ProgressTicker ticker_;  // m_fInstallBoost and the bar's maximum
    DataWait data_wait_;     // progress tick only: no byte for ten seconds
    bool waiting_shown_ = false;
    std::uint16_t m_wShownPercent = 0;
    std::atomic<bool> m_bBannerFailed{false};
    std::atomic<bool> m_bBannerLoaded{false};
    std::string m_strInitLang;
    std::string m_strTrayTip1, m_strTrayTip2, m_strTrayTip3;
    std::string icon_png_;
    std::atomic<std::int32_t> close_type_{-1};
    std::atomic<bool> result_reported_{false};
    std::atomic<bool> failure_shown_{false};
    bool download_started_ = false;
    std::atomic<std::int64_t> total_bytes_{0};
    std::atomic<std::int64_t> done_bytes_{0};

    std::unique_ptr<platform::Thread> prepare_thread_;
    std::unique_ptr<platform::Thread> download_thread_;
    std::unique_ptr<platform::Thread> install_thread_;
    std::unique_ptr<platform::Thread> disk_tool_thread_;
    std::atomic<bool> prepare_started_{false};

    std::unique_ptr<TrayHost> tray_;
    std::unique_ptr<CMaskWnd> mask_;
    CWebBrowserEventHandlerEx license_handler_;

    std::mutex ui_jobs_mutex_;
    std::deque<std::function<void()>> ui_jobs_;

    // Controls (null when the skin lacks them).
    CControlUI* lay_before_ = nullptr;
    CControlUI* lay_download_ = nullptr;
    CControlUI* lay_after_ = nullptr;
    CControlUI* lay_failed_ = nullptr;
    CControlUI* lay_license_ = nullptr;
    CControlUI* lay_caption_ = nullptr;
    CButtonUI* btn_install_ = nullptr;
    CCheckBoxUI* cbx_agree_ = nullptr;
    CLabelUI* lbl_agree_ = nullptr;
    CLabelUI* lbl_product_name_ = nullptr;     // start page: the product's name ...
    CLabelUI* lbl_product_version_ = nullptr;  // ... and its version once the service named it
    CButtonUI* btn_privacy_ = nullptr;
    CLabelUI* lbl_and_ = nullptr;
    CButtonUI* btn_eula_ = nullptr;
    CLabelUI* lbl_tail_ = nullptr;
    CButtonUI* btn_settings_ = nullptr;
    CButtonUI* btn_downIcon_ = nullptr;
    CButtonUI* btn_upIcon_ = nullptr;
    CLabelUI* lbl_language_ = nullptr;
    CComboUI* cmb_language_ = nullptr;
    CLabelUI* lbl_install_dir_ = nullptr;
    CLabelUI* lbl_folder_bk_ = nullptr;
    CButtonUI* btn_select_dir_ = nullptr;
    CEditUI* edit_install_dir_ = nullptr;
    CCheckBoxUI* cbx_ext_install_ = nullptr;
    CLabelUI* lab_banner_ = nullptr;
    CWebBrowserUI* web_banner_ = nullptr;
    CProgressUI* progress_download_ = nullptr;
    CLabelUI* lbl_progress_tip_ = nullptr;
    CLabelUI* lbl_progress_value_ = nullptr;
    CLabelUI* lbl_wait_for_time_tip_ = nullptr;
    CButtonUI* btn_run_ = nullptr;
    CEditUI* edit_package_ = nullptr;
    CLabelUI* lbl_install_failed_ = nullptr;
    CLabelUI* lbl_tip1_ = nullptr;
    CLabelUI* lbl_tip2_ = nullptr;
    CLabelUI* lbl_tip3_ = nullptr;
    CLabelUI* lbl_tip4_ = nullptr;
    CButtonUI* btn_download_pkg_ = nullptr;
    CLabelUI* lbl_contact_ = nullptr;
    CEditUI* edit_contact_ = nullptr;
    CRichEditUI* edit_remark_ = nullptr;
    CButtonUI* btn_help_ = nullptr;
    CButtonUI* btn_send_report_ = nullptr;
    CWebBrowserUI* web_license_ = nullptr;
    CLabelUI* lbl_license_title_ = nullptr;  // without a web engine: the page's name ...
    CButtonUI* btn_license_open_ = nullptr;  // ... and its address, opened in the desktop's browser
    std::string license_address_;
    CButtonUI* btn_close_ = nullptr;
    CButtonUI* btn_minimal_ = nullptr;
};

// The message numbers the window posts to itself besides the program's own: queued UI jobs, and
// the tray menu command as the desktop delivers it.
inline constexpr MsgId kMsgRunUiJobs = 0x8100;
inline constexpr MsgId kWmCommand = 0x0111;

}  // namespace orb::ui
