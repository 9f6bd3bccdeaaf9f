/*
 * Runs the installer's main window with nobody at the screen and turns its events into terminal
 * lines and an exit code. CheckSilentStart validates and applies the options. SilentRun::Attach
 * then registers the run as observer and modal responder and queues PressInstall, which clicks the
 * install button. From there the window drives: Answer replies to its boxes, OnRunProgress prints,
 * OnRunResult stores the outcome and queues the close, and OnRunClosed covers a window that ended
 * without a result line.
 */
#include "ui/silent_run.h"

#include <strings.h>

#include <string>

#include "app/lang_table.h"
#include "app/log.h"
#include "app/sys_folders.h"
#include "app/text_util.h"
#include "config/run_config.h"
#include "download/bandwidth_limit.h"
#include "download/proxy_choice.h"
#include "download/result_meaning.h"
#include "install/offline_layout.h"
#include "install/orb_mgr.h"
#include "platform/thread.h"
#include "telemetry/track_report.h"
#include "ui/message_box_wnd.h"
#include "ui/orb_wnd.h"
#include "ui/privacy_box_wnd.h"
#include "ui/toolkit/automation.h"
#include "ui/toolkit/message_loop.h"
#include "ui/window_messages.h"

namespace orb::ui {
namespace {

// A box closed with its close button: the answer that changes nothing.
constexpr int kClosed = 8;
constexpr int kAgree = 1;
constexpr int kYes = 1;

// A tray that no desktop holds: the window then stays as it is, and nothing is shown.
class NoTray : public TrayHost {
public:
    bool Add(const std::string&, const std::string&, const std::string&, Handler) override { return false; }
    void Remove() override {}
    bool present() const override { return false; }
    void SetTooltip(const std::string&) override {}
    void ShowBalloon(const std::string&, const std::string&, int) override {}
    void SetTaskbarProgress(bool, int) override {}
};

}  // namespace

// Returns nullopt when the run may start, or kSilentUsage after printing the reason to err.
// Options take effect one by one as they pass, so a later refusal leaves the earlier ones set and
// the caller has to end the run. The terms come first: without them no folder is made.
std::optional<int> CheckSilentStart(const SilentOptions& options, OrbMgr& mgr, const LanguageTable& lang,
                                    std::FILE* err) {
    if (!options.accept_terms) {
        ORB_LOG_WARN("silent install without AcceptTerms=1, nothing done.");
        std::fprintf(err, "kvorb: %s\n", TermsNotAcceptedMessage());
        return kSilentUsage;
    }
    if (!options.install_path.empty()) {
        if (options.install_path[0] != '/') {
            std::fprintf(err, "kvorb: InstallPath=%s is not an absolute folder.\n", options.install_path.c_str());
            return kSilentUsage;
        }
        // A folder named on the command line is wanted: make it, as a person would in the
        // folder picker, so that the window's write check finds it.
        if (!EnsureFolder(options.install_path))
            ORB_LOG_WARN("silent install, cannot create [%s].", ToAnsi(options.install_path).c_str());
        // Stored even when the folder could not be created; that failure is only logged here.
        mgr.Run().InstallPath = WithSlash(options.install_path);
    }
    if (!options.lang.empty()) {
        const std::optional<std::string> name = ResolveLanguage(lang, options.lang);
        if (!name) {
            std::string known;
            for (const auto& [display, code] : lang.Languages())
                known += (known.empty() ? "" : ", ") + display + " (" + code + ")";
            std::fprintf(err, "kvorb: Lang=%s names no language; use one of: %s.\n", options.lang.c_str(),
                         known.c_str());
            return kSilentUsage;
        }
        // A name typed with look-alike letters is answered with the table's own spelling.
        if (*name != options.lang && strcasecmp(name->c_str(), options.lang.c_str()) != 0 &&
            LooksAlike(*name, options.lang))
            std::fprintf(err, "kvorb: Lang=%s is taken as %s (%s).\n", options.lang.c_str(), name->c_str(),
                         lang.CodeForName(*name).c_str());
        // SelectLang holds the display name, so Lang=deu is stored as "Deutsch".
        mgr.Run().SelectLang = *name;
    }
    if (!options.proxy.empty()) {
        const std::optional<ns_LUX::ProxyRoute> proxy = ns_LUX::ParseProxyUrl(options.proxy);
        if (!proxy) {
            // The rejected value is not echoed, unlike InstallPath and Lang, because it can
            // contain a password. The log line below uses MaskedUrl for the same reason.
            std::fprintf(err, "kvorb: Proxy= takes http://[user:password@]host:port, socks5h://host:port or direct.\n");
            return kSilentUsage;
        }
        ns_LUX::SetForcedProxy(*proxy);
        ORB_LOG_INFO("silent install, proxy=[%s] (Proxy=).", proxy->MaskedUrl().c_str());
    }
    // ApplyMaxSpeed both checks and applies the value, and it is called only when the option was
    // given, so without MaxSpeed= nothing is touched here.
    if (!options.max_speed.empty() && !ns_LUX::ApplyMaxSpeed(options.max_speed, "MaxSpeed=")) {
        std::fprintf(err, "kvorb: MaxSpeed= takes bytes per second, with K or M for KiB or MiB (MaxSpeed=512K).\n");
        return kSilentUsage;
    }
    if (!options.layout.empty() || !options.source.empty()) {
        std::string error;
        // With both options given, the comma operator sets error and yields false, so neither
        // StartLayout nor StartSource runs. Otherwise the one whose folder was given is called.
        const bool ok = !options.layout.empty() && !options.source.empty()
                            ? (error = "Layout= and Source= exclude each other", false)
                        : !options.layout.empty() ? StartLayout(options.layout, error)
                                                  : StartSource(options.source, error);
        if (!ok) {
            std::fprintf(err, "kvorb: %s.\n", error.c_str());
            return kSilentUsage;
        }
        ORB_LOG_INFO("silent install, %s [%s].", options.layout.empty() ? "offline source" : "offline layout",
                     ToAnsi(OfflineFolder()).c_str());
    }
    ORB_LOG_INFO("silent install, path=[%s], lang=[%s], reinstall=[%d].", ToAnsi(mgr.Run().InstallPath).c_str(),
                 ToAnsi(mgr.Run().SelectLang).c_str(), options.reinstall ? 1 : 0);
    return std::nullopt;
}

std::unique_ptr<OrbWnd> CreateSilentMainWindow(OrbService& mgr, LanguageTable& lang) {
    return std::make_unique<OrbWnd>(mgr, lang, SilentServices(OrbWndServices::System()));
}

// Replaces three services and passes the rest of base, the tracking hooks included, on unchanged.
// The folder picker answers at once with an empty name instead of waiting for a choice.
OrbWndServices SilentServices(OrbWndServices base) {
    base.make_tray = [](const std::string&) -> std::unique_ptr<TrayHost> { return std::make_unique<NoTray>(); };
    base.browse_folder = [](WindowImplBase*, const FolderRequest&) { return std::string(); };
    base.create_shortcut = [] { return false; };
    return base;
}

SilentRun::SilentRun(const SilentOptions& options, OrbService& mgr, LanguageTable& lang, std::FILE* out, std::FILE* err)
    : options_(options), mgr_(mgr), lang_(lang), out_(out), err_(err) {}

// The responder captures this, so it must not stay registered after the run is gone. wnd_ is null
// until Attach, so a run that was not attached leaves the current responder alone.
SilentRun::~SilentRun() {
    if (wnd_) SetModalResponder(nullptr);
}

// Observer and responder are set before the click is queued, so the first box it raises already
// finds an answer. The queued calls capture this, so the run and the window have to live until the
// message loop has run them.
void SilentRun::Attach(OrbWnd& wnd) {
    wnd_ = &wnd;
    wnd.SetRunObserver(this);
    SetModalResponder([this](WindowImplBase& box) -> std::optional<int> { return Answer(box); });
    // After the window's own start-up messages (preparation, an earlier download resumed).
    InvokeOnMain([this] { PressInstall(); });
}

void SilentRun::PressInstall() {
    if (finished_ || !wnd_->IsStartPageShown()) return;  // resumed: the download runs already
    ORB_LOG_INFO("silent install, press install.");
    ClickControl(*wnd_, "btn_install");
    // The click posts the download start when every check passed; this runs after it.
    InvokeOnMain([this] {
        ReportLanguage();
        // Still on the start page with no result means the install did not begin. last_question_
        // then holds the text of the last message box answered with kClosed.
        if (finished_ || result_ || !wnd_->IsStartPageShown()) return;
        Finish("result: not installed: the install did not start" +
               (last_question_.empty() ? std::string() : " (" + last_question_ + ")"));
        Close(CloseType::StartPage);
    });
}

// CheckSilentStart stored the requested language in SelectLang, so a different value now means it
// was changed since. The flag is set before the comparison, so the check is made once even when
// both agree.
void SilentRun::ReportLanguage() {
    if (options_.lang.empty() || language_reported_) return;
    const std::optional<std::string> asked = ResolveLanguage(lang_, options_.lang);
    if (!asked) return;
    language_reported_ = true;
    const std::string& chosen = mgr_.Run().SelectLang;
    if (chosen == *asked) return;
    // The window kept only the product's languages and fell back to the first of them.
    std::string text = "Lang=" + options_.lang + ": the product does not offer " + *asked + "; the package is installed in " +
                       chosen + " (" + lang_.CodeForName(chosen) + ")";
    // A non-empty EffectiveLanguages takes the place of Languages. The loop looks for an entry
    // that differs from the requested name only in look-alike letters, which explains why a name
    // that seems to be on offer did not match.
    const std::string& list = mgr_.Product().EffectiveLanguages.empty() ? mgr_.Product().Languages
                                                                        : mgr_.Product().EffectiveLanguages;
    for (const std::string& offered : SplitTrim(list, ','))
        if (offered != *asked && LooksAlike(offered, *asked))
            text += "; the product lists \"" + offered + "\", which only looks like " + *asked;
    ORB_LOG_WARN("silent install, %s.", ToAnsi(text).c_str());
    Say(text);
}

// Picks the close code of a modal box by its C++ type, so that no box waits for a person. The
// privacy box gets one of the codes its own buttons use; a box of an unknown type gets kClosed.
int SilentRun::Answer(WindowImplBase& box) {
    if (dynamic_cast<CPrivacyBoxWnd*>(&box)) {
        const int answer = options_.accept_terms ? kAgree : 2;
        ORB_LOG_INFO("silent install, privacy box answered [%d].", answer);
        Say("agreed to the privacy policy and the licence agreement (AcceptTerms=1)");
        return answer;
    }
    auto* message = dynamic_cast<CMessageBoxWnd*>(&box);
    if (!message) {
        ORB_LOG_WARN("silent install, box [%s] closed.", box.GetWindowClassName().c_str());
        return kClosed;
    }
    const std::string& text = message->text();
    // The question is recognised by its full text, so it has to come from the same table entry in
    // the same language; a text built differently is answered with kClosed.
    const bool cover = text == lang_.GetText("tipmsg_installed");
    // A layout installs nothing here: what this machine has installed does not matter.
    const bool layout = CurrentOfflineKind() == OfflineKind::kLayout;
    // Yes goes only to the already-installed question, and only with Reinstall=1 or while an
    // offline copy is written.
    const int answer = cover && (options_.reinstall || layout) ? kYes : kClosed;
    ORB_LOG_INFO("silent install, message box answered [%d], title=[%s], text=[%s].", answer,
                 ToAnsi(message->title()).c_str(), ToAnsi(text).c_str());
    std::string said = message->title().empty() ? text : message->title() + ": " + text;
    if (cover)
        said += options_.reinstall ? " -> yes (Reinstall=1)" : " -> no (Reinstall=1 installs again)";
    else
        said += " -> closed";
    Say(said);
    if (answer == kClosed) last_question_ = text;
    return answer;
}

void SilentRun::OnRunProgress(const RunProgress& p) {
    // Ticks that arrive after the result line print nothing.
    if (finished_) return;
    ProgressSample s;
    s.now_ms = static_cast<std::int64_t>(platform::TickCountMs());
    s.done = p.done_bytes;
    s.total = p.total_bytes;
    // The bar's percent does not fall when a task restarts, while shown_percent can.
    s.percent = p.bar_percent;
    s.window_remaining_s = p.remaining_seconds;
    s.waiting_for_host = p.waiting_for_host;
    std::fprintf(out_, "%s\n", lines_.Line(s).c_str());
    std::fflush(out_);
}

// Prints the result line and queues the close. result_ is stored first because ExitCode() in the
// failure line reads it. The close goes through InvokeOnMain, as an observer must not call into
// the window from inside its callback.
void SilentRun::OnRunResult(const RunResult& result) {
    result_ = result;
    if (result.success && CurrentOfflineKind() == OfflineKind::kLayout) {
        Finish("result: offline copy of " + mgr_.Product().ProductName + " in " + OfflineFolder() + ", " +
               ToDecimal(static_cast<std::int64_t>(LayoutPackageCount())) + " package(s), nothing installed");
        InvokeOnMain([this] { Close(CloseType::FinishPage); });
        return;
    }
    if (result.success) {
        // Three sources in turn: the folder of ExePath, then InstallDir, then the run's
        // InstallPath. "/opt/app/run" is cut to "/opt/app/". Without a slash rfind gives npos,
        // npos + 1 wraps to 0, and the empty result moves on to InstallDir.
        std::string where;
        const auto id = static_cast<std::int32_t>(DecimalPrefix(mgr_.Product().ProductID));
        if (const std::optional<DownloadTask> product = mgr_.FindTask(id)) {
            where = product->ExePath.substr(0, product->ExePath.rfind('/') + 1);
            if (where.empty()) where = product->InstallDir;
        }
        if (where.empty()) where = mgr_.Run().InstallPath;
        Finish("result: installed " + mgr_.Product().ProductName + (where.empty() ? "" : " in " + where));
        // The finish page's close, without starting the product or opening its pages: no one
        // sits at this machine.
        InvokeOnMain([this] { Close(CloseType::FinishPage); });
        return;
    }
    std::string what = "task " + ToDecimal(result.task_id);
    if (const std::optional<DownloadTask> task = mgr_.FindTask(result.task_id); task && !task->Name.empty())
        what = task->Name + " (" + what + ")";
    // The install code is named only when it is non-zero and the download code is 0. With both at
    // 0 the download wording is used, and ExitCode() gives 1.
    const std::string how = result.download_code != 0 || result.install_code == 0
                                ? "download code " + ToDecimal(result.download_code) + " (" +
                                      ns_LUX::TaskResultMeaning(result.download_code) + ")"
                                : "install code " + ToDecimal(result.install_code) + " (" +
                                      InstallCodeMeaning(result.install_code) + ")";
    Finish("result: failed: " + what + ", " + how + ", exit " + ToDecimal(ExitCode()));
    // The failure page's close button, as a person would leave the page.
    InvokeOnMain([this] {
        if (!ClickControl(*wnd_, "btn_close")) wnd_->PostMessage(WMU_EXIT);
    });
}

// The posted message carries no close type, so it is kept in close_type_ for OnRunClosed and
// written to the track report before the window is told to exit.
void SilentRun::Close(CloseType type) {
    close_type_ = static_cast<std::int32_t>(type);
    TrackReport::Instance().SetTrackField("closetype", close_type_);
    wnd_->PostMessage(WMU_EXIT);
}

void SilentRun::OnRunClosed(std::int32_t close_type) {
    if (close_type < 0) close_type = close_type_;  // closed by this run, not by a window command
    ORB_LOG_INFO("silent install, closed, type=[%d], exit=[%d].", close_type, ExitCode());
    // A window can close before any result was reported; this line then gives the run its result.
    if (!finished_) Finish("result: not installed: the installer closed (close type " + ToDecimal(close_type) + ")");
}

int SilentRun::ExitCode() const { return SilentExitCode(result_); }

std::string InstallCodeMeaning(std::int32_t code) {
    if (code == 0) return "installed";
    if (code == -1) return "the package was not run: it could not be opened or started, or its signature did not verify";
    return "the product's setup program ended with exit code " + ToDecimal(code);
}

// No result gives 1 and success 0. A failure gives the download code, else the install code, else
// 1, so it never returns 0: download 0 with install 5 gives 5.
int SilentExitCode(const std::optional<RunResult>& result) {
    if (!result) return 1;
    if (result->success) return 0;
    const std::int32_t code = result->download_code != 0 ? result->download_code : result->install_code;
    return code != 0 ? code : 1;
}

// finished_ stops later progress lines and the fallback results in PressInstall and OnRunClosed.
void SilentRun::Finish(const std::string& line) {
    finished_ = true;
    std::fprintf(out_, "%s\n", line.c_str());
    std::fflush(out_);
}

// Notes go to err_, which leaves out_ to the progress and result lines. The flush makes each note
// appear at once even when the stream is buffered.
void SilentRun::Say(const std::string& text) {
    std::fprintf(err_, "kvorb: %s\n", text.c_str());
    std::fflush(err_);
}

}  // namespace orb::ui
