// OrbWnd's worker threads: preparation, the download start with the banner sequence, and the
// install loop that also restarts failed tasks. None of them touches a control: visible changes
// go to the UI thread through RunOnUi or a posted message.
#include <cassert>
#include <future>
#include <thread>

#include "app/log.h"
#include "app/sys_info.h"
#include "app/text_util.h"
#include "platform/files.h"
#include "platform/text.h"
#include "telemetry/track_report.h"
#include "ui/orb_wnd.h"
#include "ui/toolkit/controls.h"
#include "ui/toolkit/message_loop.h"
#include "ui/web_browser_ex.h"
#include "ui/web_client_message.h"

namespace orb::ui {
namespace {

constexpr std::size_t kStack = 1 << 20;
// Page and service addresses are outside input: the log keeps their first 2048 UTF-16 units.
constexpr std::size_t kLoggedAddress = 2048;

void Sleep(int ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }

}  // namespace

void OrbWnd::OnPrepareMessage() {
    if (prepare_thread_) return;  // started once
    prepare_thread_ = std::make_unique<platform::Thread>();
    prepare_started_.store(prepare_thread_->Start([this] { PrepareThread(); }, kStack));
}

// Everything the controls need is copied into strings here and passed to the UI thread by value,
// so that the closure does not read the manager while a worker may be changing it.
void OrbWnd::PrepareThread() {
    mgr_.PrepareDown();
    // PrepareDown may take a while, and the window may have begun to close in the meantime.
    if (m_bClosing.load()) return;
    // A path that is already set is kept; the product's default only fills an empty one.
    if (mgr_.Run().InstallPath.empty()) mgr_.SetInstallPath(mgr_.Product().DefaultInstallFolder);
    const std::string path = mgr_.Run().InstallPath;
    const std::string languages = mgr_.Product().EffectiveLanguages;
    const std::string version = mgr_.Product().Runtime.version;
    RunOnUi([this, path, languages, version] {
        if (edit_install_dir_) edit_install_dir_->SetText(path);
        FilterLanglist(languages);
        if (lbl_product_version_) lbl_product_version_->SetText(version);
    });
    mgr_.InitTelemetry("UA_Orb_Web", "UA-Orb-Web");
    // The product cannot run on this system. The message box comes first, and the exit is posted
    // once the user has answered it.
    if (!IsWow64() && mgr_.IsNotSupportX86()) {
        services_.track_event("pop_view", "page", "not_support_x86");
        RunOnUi([this] {
            ShowMessageBox(kMsgWarning, lang_.GetText("install_error"), lang_.GetText("not_support_x86"), "", "");
            ORB_LOG_INFO("not support x86, exit!");
            SetCloseType(CloseType::Not64Bit);
            PostMessage(WMU_EXIT);
        });
    }
}

void OrbWnd::OnStartDownload() {
    // A second request while a download start runs or ran is ignored: the tasks are in the
    // engine already and the page is shown.
    if (download_started_) {
        ORB_LOG_WARN("OrbWnd Download, already started.");
        return;
    }
    download_started_ = true;
    // The page comes before the thread, because BannerSequence shows the banner only while the
    // download page is shown.
    ShowDownloadPage();
    download_thread_ = std::make_unique<platform::Thread>();
    download_thread_->Start([this] { DownloadThread(); }, kStack);
}

// Waits for the preparation, takes the user's choices, starts the three downloads, then the
// progress timer and the install thread, and ends with the banner. Each wait also watches
// m_bClosing, so that closing the window does not hang on this thread.
void OrbWnd::DownloadThread() {
    ORB_LOG_INFO("OrbWnd Download");
    TrackReport& track = TrackReport::Instance();
    track.SetTrackField("preinstalled", ProductInstalled() ? "1" : "0");
    if (prepare_thread_) {
        // Waiting in steps of 500 ms lets a close be noticed while the preparation is still
        // running.
        while (!prepare_thread_->Done().Wait(std::chrono::milliseconds(500))) {
            if (m_bClosing.load()) {
                ORB_LOG_WARN("OrbWnd Download, stop.");
                return;
            }
        }
    }
    ORB_LOG_INFO("OrbWnd Download, call orb mgr.");

    // What the UI thread owns, read there once the preparation's UI work has run.
    struct Snapshot {
        std::string name, init_lang;
    };
    // The promise is shared with the closure because this function may return on closing before
    // the UI thread runs it; its state must still exist then.
    auto promise = std::make_shared<std::promise<Snapshot>>();
    std::future<Snapshot> future = promise->get_future();
    // If the closure cannot be queued, the promise would never be fulfilled, so the thread ends
    // here.
    if (!RunOnUi([this, promise] { promise->set_value({lang_.CurrentLanguage(), m_strInitLang}); })) return;
    while (future.wait_for(std::chrono::milliseconds(100)) != std::future_status::ready)
        if (m_bClosing.load()) return;
    const Snapshot snap = future.get();

    const std::string code = lang_.CodeForName(snap.name);
    ORB_LOG_INFO("lang_name=[%s], lang_code=[%s]", ToAnsi(snap.name).c_str(), code.c_str());
    // PrepareThread has already called InitTelemetry; it is called again when the language differs
    // from the initial one.
    if (snap.name != snap.init_lang) {
        mgr_.InitTelemetry("UA_Orb_Web", "UA-Orb-Web");
        services_.track_event("language_changed", "", "");
    }
    const std::string def = mgr_.Product().DefaultInstallFolder;
    const std::string chosen = mgr_.Run().InstallPath;
    // A trailing slash is no change: with the default /opt/app, /opt/app/ counts as unchanged and
    // /opt/app2 as changed.
    if (chosen != def && chosen != def + "/") {
        ORB_LOG_INFO("install folder changed 1.");
        services_.track_event("installation_folder_changed", "", "");
    }

    // The parameters carry the language code, so they are built after the snapshot and before the
    // first task starts.
    mgr_.BuildInstallPara(code);
    mgr_.StartDownTask(KindDotNet);
    mgr_.StartDownTask(KindDependent);
    mgr_.StartDownTask(KindProduct);
    mgr_.WriteRunConfig();

    // The timer drives ProgressTick every 1000 ms. It is requested before the install thread
    // exists, so that thread's request to kill it is queued later.
    RunOnUi([this] {
        if (progress_download_) m_pm.SetTimer(progress_download_, TIMER_PROGRESS, 1000);
    });
    if (!install_thread_) {
        ORB_LOG_INFO("OrbWnd Download, create install thread.");
        install_thread_ = std::make_unique<platform::Thread>();
        install_thread_->Start([this] { InstallThread(); }, kStack);
    }
    // The banner comes last because it may wait long for a page, and neither downloads nor
    // installs should depend on it.
    BannerSequence();
}

// Polls about once a second until everything is installed, the failure page is up or the window
// closes. Restarts granted by RetryOrFail are carried out here and not in the orchestrator's
// callbacks.
void OrbWnd::InstallThread() {
    auto stop_timer = [this] {
        RunOnUi([this] {
            if (progress_download_) m_pm.KillTimer(progress_download_, TIMER_PROGRESS);
        });
    };
    for (;;) {
        if (m_bClosing.load() || failure_shown_.load()) {
            stop_timer();
            return;
        }
        // The && chain keeps the order: the product is not tried until both earlier kinds have
        // returned true. Each round starts again from the first kind, so InstallTask must keep
        // returning true for a kind that is done.
        if (mgr_.InstallTask(KindDotNet) && mgr_.InstallTask(KindDependent) && mgr_.InstallTask(KindProduct)) {
            ORB_LOG_INFO("OrbWnd Install success.");
            mgr_.RemoveRunConfig();
            PostMessage(WMU_INSTALL_DONE);
            stop_timer();
            return;
        }
        for (std::int32_t id : retry_.TakeAll()) {
            ORB_LOG_WARN("OrbWnd Install, retry down task, task_id=[%d]", id);
            mgr_.RetryDownTask(id);
        }
        // Ten steps of 100 ms make a pause of about one second that a close can cut short.
        for (int i = 0; i < 10 && !m_bClosing.load(); ++i) Sleep(100);
    }
}

// ---------------------------------------------------------------------------------------------
// Banner

void OrbWnd::BannerSequence() {
    std::string url = mgr_.Product().EffectiveBannerUrl;
    ORB_LOG_INFO("OrbWnd Download, banner url=[%s].", LogText(platform::Utf16Truncate(url, kLoggedAddress)).c_str());
    if (WebPagesShownAsPictures() && !url.empty()) {
        // No web engine in this process: the banner picture stays, as without a banner address.
        ORB_LOG_INFO("OrbWnd Download, web pages are shown as pictures: no banner page.");
        url.clear();
    }
    const std::uint32_t saved = services_.read_secure_protocols();
    std::uint32_t value = saved;
    // Without an address both flags are set at once: loaded lets the wait below pass, and failed
    // keeps the banner page from being shown.
    if (url.empty()) {
        m_bBannerFailed.store(true);
        m_bBannerLoaded.store(true);
    } else {
        // The flags are reset before the navigation is queued; a later reset could wipe out what
        // NavigateError or DocumentComplete had set.
        m_bBannerFailed.store(false);
        m_bBannerLoaded.store(false);
        // Bits 0x200 and 0x800 stand for TLS 1.1 and 1.2, and both are added only when neither is
        // set. A saved 0x80 becomes 0xA80, while 0x880 is left as it is.
        if ((saved & 0x200) == 0 && (saved & 0x800) == 0) {
            ORB_LOG_INFO("add support tls1.1 & tls1.2.");
            value = saved | 0xA00;
            services_.write_secure_protocols(value);
            Sleep(300);
        }
        RunOnUi([this, url] {
            if (!web_banner_) return;
            web_banner_->SetHomePage(url);
            web_banner_->NavigateHomePage();
        });
    }
    // DocumentComplete ends this wait by setting the flag on the UI side; closing the window ends
    // it too.
    while (!m_bBannerLoaded.load()) {
        if (m_bClosing.load()) return;
        Sleep(10);
    }
    RunOnUi([this] {
        if (IsDownloadPageShown() && !m_bBannerFailed.load()) {
            // The message is posted, so OnBannerReady runs from the message loop after the Show
            // call below.
            PostMessage(WMU_BANNER_READY);
            if (web_banner_) web_banner_->Show();
        }
    });
    if (value != saved) {
        ORB_LOG_INFO("recover tls.");
        services_.write_secure_protocols(saved);
    }
}

// This marks the failure but does not end the wait in BannerSequence, which is for
// DocumentComplete to do. Errors in inner frames or in other browsers leave the banner usable.
void OrbWnd::NavigateError(CWebBrowserUI* browser, const std::string& /*url*/, bool top_level) {
    if (browser == web_banner_ && top_level) m_bBannerFailed.store(true);
}

void OrbWnd::NavigationRefused(CWebBrowserUI* /*browser*/, const std::string& url) {
    ORB_LOG_WARN("page moved its top frame to url=[%s], another origin, refused.",
                 LogText(platform::Utf16Truncate(url, kLoggedAddress)).c_str());
}

void OrbWnd::DocumentComplete(CWebBrowserUI* browser, const std::string& url) {
    if (browser != web_banner_) return;
    ORB_LOG_INFO("DocumentComplete: %s", LogText(platform::Utf16Truncate(url, kLoggedAddress)).c_str());
    const std::string& banner = mgr_.Product().EffectiveBannerUrl;
    // The address must match the banner's exactly, so completed inner frames with other addresses
    // do not count as the page being loaded.
    if (!banner.empty() && banner == url) {
        ORB_LOG_INFO("DocumentComplete");
        m_bBannerLoaded.store(true);
    }
}

void OrbWnd::OnBannerReady() {
    if (!web_banner_) return;
    // The page is told to show its content. If the call fails, the error is only logged and the
    // banner stays visible.
    if (!web_banner_->InvokeFunction("KVAppInvoke", {std::string(kShowContentMessage)})) {
        // The engine's words for it (the page's exception), from the page: escaped.
        const std::string error = web_banner_->LastScriptError();
        ORB_LOG_INFO("bstrDescription = %s", error.empty() ? "KVAppInvoke failed" : LogText(error).c_str());
    }
}

}  // namespace orb::ui
