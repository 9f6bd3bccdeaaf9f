// OrbWnd's side of the orchestrator's callbacks (on its threads), the restart rule with its
// shared budget of 8, the disk-full question, the one-second progress tick and the end of the
// installs.
#include <cassert>

#include "app/log.h"
#include "app/text_util.h"
#include "platform/text.h"
#include "platform/thread.h"
#include "telemetry/event_reporter.h"
#include "telemetry/track_report.h"
#include "ui/mask_wnd.h"
#include "ui/orb_wnd.h"
#include "ui/text_format.h"
#include "ui/toolkit/controls.h"
#include "ui/toolkit/message_loop.h"

namespace orb::ui {

// Called on an orchestrator thread, this hands the figures to the UI through atomics, and
// ProgressTick picks them up on its next run. A negative raw percent drops the whole sample, so
// the totals and percent of the previous one stay in place.
void OrbWnd::OnProgress(std::int64_t total, std::int64_t done, std::int32_t task_count, std::int32_t active_count) {
    const int raw = RawDownloadPercent(total, done, task_count, active_count);
    if (raw < 0) return;
    total_bytes_.store(total);
    done_bytes_.store(done);
    m_wRawProgress.store(static_cast<std::uint16_t>(raw));
    TrackReport::Instance().SetTrackField("downgrogress", static_cast<std::int32_t>(raw));
}

// Success needs no action, because InstallThread keeps asking InstallTask about each kind. Code 13
// closes the window when it comes from the product task and is ignored for other kinds, without a
// restart in either case. Code 10 first looks for another folder through DiskFull; other codes go
// straight to the restart rule.
void OrbWnd::OnFinished(const DownloadTask& task, std::int32_t result) {
    ORB_LOG_INFO("OrbWnd OnFinished, result=[%d].", result);
    if (result == 0) return;
    if (result == 13) {
        if (task.Kind == KindProduct) {
            ORB_LOG_INFO("user cancel download, close.");
            SetCloseType(CloseType::ProductStopped);
            PostMessage(WMU_EXIT);
        }
        return;
    }
    if (result == 10) {
        DiskFull(task);
        return;
    }
    RetryOrFail(task, result, false);
}

void OrbWnd::OnInstall(const DownloadTask& task, std::int32_t code) {
    ORB_LOG_INFO("OrbWnd OnInstall, code=[%d].", code);
    if (code == 0) return;
    RetryOrFail(task, code, true);
}

// The space to look for is the task's own size, or PackageSize() when Size is 0 or less. Moving
// the folder, closing the tip or cleaning the disk all lead on to RetryOrFail with code 10, so a
// full disk draws on the same restarts as other download failures.
void OrbWnd::DiskFull(const DownloadTask& task) {
    const std::int64_t required = task.Size > 0 ? task.Size : mgr_.PackageSize();
    const std::string folder = mgr_.AutoSelectFolder(required);
    if (!folder.empty()) {
        ORB_LOG_INFO("downloading, change save folder=[%s].", ToAnsi(folder).c_str());
        // The new folder must be set before the restart is requested: InstallThread may take the
        // request at once and call RetryDownTask.
        mgr_.SetTaskSaveFolder(task.TaskId, folder);
        RetryOrFail(task, 10, false);
        return;
    }
    // A fork instance has no visible window to ask in, so it goes to the restart rule without the
    // question.
    if (mgr_.Startup().ForkMode) {
        RetryOrFail(task, 10, false);
        return;
    }
    ORB_LOG_INFO("downing, show not enough disk space tip.");
    services_.track_event("pop_view", "page", "install_error_disk_full");
    // The task is captured by value because the caller's reference may be gone when the UI thread
    // runs this.
    RunOnUi([this, task] {
        const int ret = ShowMessageBox(kMsgWarning, lang_.GetText("install_error"),
                                       lang_.GetText("not_enough_disk_space"), lang_.GetText("clean_disk"), "");
        ORB_LOG_INFO("downloading, show not enough disk space tip, ret=[%d].", ret);
        // 1 is the clean-disk button. Other results count as closing the tip, and the task is then
        // restarted without cleaning.
        if (ret != 1) {
            ORB_LOG_WARN("downloading, close not enough disk space tip.");
            services_.track_pop_click("install_error_disk_full", "close");
            RetryOrFail(task, 10, false);
            return;
        }
        ORB_LOG_INFO("downloading, call clean_mgr.");
        services_.track_pop_click("install_error_disk_full", "clean_disk");
        // The tool runs as long as the user keeps it open: wait for it off the UI thread, then
        // go on with the restart rule there.
        if (disk_tool_thread_ && disk_tool_thread_->Running()) {
            // The tool is still open for an earlier failure. No second one is started, and this
            // task does not wait for the first.
            RetryOrFail(task, 10, false);
            return;
        }
        // The old thread has finished by now, so Join only collects it before its object is
        // replaced.
        if (disk_tool_thread_) disk_tool_thread_->Join();
        disk_tool_thread_ = std::make_unique<platform::Thread>();
        // The manager is asked again because SetTaskSaveFolder may have moved the task since this
        // copy was made. The copy's folder serves when the task is no longer found.
        const std::string save_folder = mgr_.FindTask(task.TaskId) ? mgr_.FindTask(task.TaskId)->SaveFolder : task.SaveFolder;
        disk_tool_thread_->Start(
            [this, task, save_folder] {
                const int code = services_.run_disk_tool(save_folder);
                ORB_LOG_INFO("downloading, call clean_mgr, ret=[%d].", code);
                RetryOrFail(task, 10, false);
            },
            1 << 20);
    });
}

// A positive number from Request grants a restart; InstallThread collects the id with TakeAll and
// restarts the task there. Otherwise the run ends in one of four ways: a quiet close after a tray
// exit, a recorded code for an install that is not forced, an exit in fork mode, or the failure
// page.
void OrbWnd::RetryOrFail(const DownloadTask& task, std::int32_t code, bool install) {
    const int n = retry_.Request(task.TaskId);
    if (n > 0) {
        // A failed install is restarted through RetryDownTask as well, so it counts as a download
        // attempt and an install attempt.
        mgr_.CountDownAttempt(task.TaskId);
        if (install) mgr_.CountInstallAttempt(task.TaskId);
        if (install) {
            ORB_LOG_INFO("OrbWnd OnInstall, retry=[%d].", n);
        } else {
            ORB_LOG_INFO("OrbWnd OnFinished, retry=[%d].", n);
            TrackReport::Instance().AddTrackRemark("retry", ToDecimal(n), false);
        }
        return;
    }
    // The user has already left through the tray, so neither the window nor the failure page comes
    // back. This test precedes the Force test, so it applies to optional installs too.
    if (m_bTrayExit.load()) {
        if (!install) ORB_LOG_INFO("OrbWnd OnFinished, tray exit.");
        SetCloseType(CloseType::TrayExit);
        PostMessage(WMU_EXIT);
        return;
    }
    // Such a task may fail to install without ending the run: its code goes into the track report
    // and no result is sent. A failed download of the same task gets no such exemption.
    if (install && !task.Force) {
        TrackReport::Instance().SetDependentInstallCode(task.TaskId, code);
        return;
    }
    const bool fork = mgr_.Startup().ForkMode;
    if (!fork) {
        RunOnUi([this] {
            RemoveTrayIcon();
            ShowWindow(true, true);
            CenterWindow();
        });
    }
    const std::string type = KindName(task.Kind);
    // The manager's copy has the current attempt counts and times, which the caller's copy may
    // lack. The optional must live as long as t, which refers into it.
    const std::optional<DownloadTask> now = mgr_.FindTask(task.TaskId);
    const DownloadTask& t = now ? *now : task;
    if (install) {
        ORB_LOG_WARN("OrbWnd OnInstall, last retry failed!");
        const std::int64_t d = t.InstallEnd - t.InstallStart;
        // Attempts are counted above only when a restart is granted, so + 1 adds the run that has
        // just failed. The rate is size over duration: 50,000,000 over 10 gives 5,000,000, and a
        // duration of 0 or less gives 0 instead of a division by zero.
        EventReporter::Instance().TrackInstall(type, "finish", t.InstallAttempts + 1, d > 0 ? static_cast<std::int32_t>(t.Size / d) : 0,
                                               static_cast<std::int32_t>(d), code);
    } else {
        ORB_LOG_WARN("OrbWnd OnFinished, last retry failed!");
        const std::int64_t d = t.DownEnd - t.DownStart;
        EventReporter::Instance().TrackDownload(type, "finish", t.DownAttempts + 1, mgr_.Run().StartedBefore ? 1 : 0,
                                                TaskDomain(t.Url), d > 0 ? static_cast<std::int32_t>(t.Size / d) : 0,
                                                static_cast<std::int32_t>(d), code);
    }
    RunResult result;
    result.task_id = task.TaskId;
    (install ? result.install_code : result.download_code) = code;
    if (fork) {
        // The close type is set before the message is posted, since OnExitMessage passes it to the
        // observer.
        SetCloseType(CloseType::PackagePage);
        PostMessage(WMU_EXIT);
        ReportResult(result);
        return;
    }
    RunOnUi([this, result] {
        ShowFailurePage();
        SetTaskbarProgress(false, 0);
        ReportResult(result);
    });
}

// The first result wins, from whichever thread it comes: exchange lets one caller through, so two
// tasks failing together give one report. The observer is called on the UI thread, with a copy of
// the result when the call has to be queued.
void OrbWnd::ReportResult(const RunResult& result) {
    if (result_reported_.exchange(true)) return;
    if (!observer_) return;
    if (IsMainThread()) {
        observer_->OnRunResult(result);
    } else {
        RunOnUi([this, result] { observer_->OnRunResult(result); });
    }
}

void OrbWnd::ProgressTick() {
    assert(IsMainThread());
    // The maximum is read from g_wShownMax before Advance and the new bar value is stored back
    // after it, which carries it from one tick to the next.
    ticker_.set_shown_max(g_wShownMax.load());
    const ProgressTicker::Tick t =
        ticker_.Advance(m_wRawProgress.load(), mgr_.Product().EffectiveInstallTime, mgr_.PackageSize(), m_bModalOpen);
    m_wShownPercent = static_cast<std::uint16_t>(t.shown);
    g_wShownMax.store(static_cast<std::uint16_t>(t.bar));
    if (progress_download_) progress_download_->SetValue(t.bar);
    if (lbl_progress_value_) lbl_progress_value_->SetText(ToDecimal(t.bar) + "%");
    // 125 remaining seconds become 2 minutes and 5 seconds.
    const long long minutes = t.remaining / 60, seconds = t.remaining % 60;
    const std::uint64_t now = platform::TickCountMs();
    // Seen must record the byte count before Waiting is asked, both with the same clock value.
    // During the install phase no download data is expected, so waiting is false there.
    data_wait_.Seen(done_bytes_.load(), now);
    const bool waiting = !t.install_phase && data_wait_.Waiting(now);
    // Logging on a change only keeps the one-second tick from filling the log.
    if (waiting != waiting_shown_) {
        waiting_shown_ = waiting;
        ORB_LOG_INFO("OrbWnd progress, %s.", waiting ? "waiting for the download host" : "data again");
    }
    if (lbl_progress_tip_) {
        const std::string key = t.install_phase ? "new_install_time_tip" : "new_download_time_tip";
        lbl_progress_tip_->SetText(platform::Utf16Truncate(
            waiting ? lang_.GetText("download_waiting_host") : FormatLangText(lang_.GetText(key), {minutes, seconds}), 127));
    }
    if (lbl_wait_for_time_tip_) lbl_wait_for_time_tip_->Hide();
    SetTaskbarProgress(true, t.bar);
    // FormatTip reads m_wShownPercent, so this has to follow its update above.
    UpdateTrayTip(FormatTip(m_strTrayTip2, true));
    if (observer_) {
        RunProgress p;
        p.shown_percent = t.shown;
        p.bar_percent = t.bar;
        p.total_bytes = total_bytes_.load();
        p.done_bytes = done_bytes_.load();
        p.remaining_seconds = t.remaining;
        p.waiting_for_host = waiting;
        observer_->OnRunProgress(p);
    }
}

void OrbWnd::OnInstallDone() {
    if (mgr_.Startup().ForkMode) {
        // The companion is started when HostHwnd does not name a live window of class ORB; a
        // HostHwnd of 0 counts as no window.
        if (mgr_.HasCompanionForkDependent() && !services_.is_orb_window(mgr_.Startup().HostHwnd)) mgr_.StartCompanion();
        SetCloseType(CloseType::RunOrForkDone);
        PostMessage(WMU_EXIT);
        ReportResult(RunResult{true});
        return;
    }
    ShowFinishPage();
    RemoveTrayIcon();
    ShowWindow(true, true);
    BringToFront();
    SetTaskbarProgress(true, 100);
    ReportResult(RunResult{true});
}

}  // namespace orb::ui
