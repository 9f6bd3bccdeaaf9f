// The silent mode (Silent=1): the main window's own logic on the headless backend, driven the
// way a person would drive it, for administrators installing without a screen.
//
//   CheckSilentStart   before the window exists: refuses a run without AcceptTerms=1 (nothing is
//                      fetched) or with an unusable InstallPath or Lang, and puts the chosen
//                      folder and language into the run configuration the window starts from.
//   SilentRun          attached to the window: presses Install once the window is up; answers
//                      every box through the toolkit's modal responder (the privacy box: agree;
//                      the cover-install question: yes only with Reinstall=1; every other box:
//                      closed, which changes nothing) and prints each box's text on stderr and in
//                      the log; prints one progress line per window tick and a result line on
//                      stdout; ends the run when the finish or failure page is reached.
//
// Threads: everything here runs on the UI thread (the window's observer calls and the modal
// responder come there); the output streams are written only from it.
#pragma once
#include <cstdint>
#include <cstdio>
#include <memory>
#include <optional>
#include <string>

#include "ui/orb_wnd_services.h"
#include "ui/run_observer.h"
#include "ui/silent_options.h"
#include "ui/silent_progress.h"
#include "ui/window_messages.h"

namespace orb {
class LanguageTable;
class OrbMgr;
class OrbService;
}  // namespace orb

namespace orb::ui {

class OrbWnd;
class WindowImplBase;

// The main window of a silent run: OrbWnd with SilentServices, to be created on the headless
// backend by the startup and handed to SilentRun::Attach.
std::unique_ptr<OrbWnd> CreateSilentMainWindow(OrbService& mgr, LanguageTable& lang);

// nullopt: go on with the window. Otherwise the exit code (kSilentUsage), after a message on err.
std::optional<int> CheckSilentStart(const SilentOptions& options, OrbMgr& mgr, const LanguageTable& lang,
                                    std::FILE* err);

// The window's services for a run without a desktop: no tray icon or taskbar entry, no folder
// picker (a refused folder is not replaced), no desktop launcher left behind for a person to
// resume with.
OrbWndServices SilentServices(OrbWndServices base);

// The exit code for the run's result: 0 on success; the failing step's download or install
// code, 1 when that is 0; 1 when the run ended without a result (it never started).
int SilentExitCode(const std::optional<RunResult>& result);

// What a package's install code means, in words, for the result line: 0 installed; -1 the
// package was not run; any other code is the setup program's own exit code.
std::string InstallCodeMeaning(std::int32_t code);

class SilentRun : public IRunObserver {
public:
    SilentRun(const SilentOptions& options, OrbService& mgr, LanguageTable& lang, std::FILE* out, std::FILE* err);
    ~SilentRun() override;
    SilentRun(const SilentRun&) = delete;
    SilentRun& operator=(const SilentRun&) = delete;

    // Becomes the window's observer and the modal responder, and queues the Install click.
    // Call after the window was created and before the message loop runs.
    void Attach(OrbWnd& wnd);

    // The answer to one box (the modal responder): the code it closes with.
    int Answer(WindowImplBase& box);

    // 0 when every install task succeeded; otherwise the failing task's download or install
    // code, 1 when that is 0 (also when the install never started).
    int ExitCode() const;

    void OnRunProgress(const RunProgress& progress) override;
    void OnRunResult(const RunResult& result) override;
    void OnRunClosed(std::int32_t close_type) override;

private:
    void PressInstall();
    // Says on stderr when the product's languages lack the one Lang= asked for.
    void ReportLanguage();
    // Ends the run as the window's exit path does, with that close type in the track report.
    void Close(CloseType type);
    void Finish(const std::string& line);
    void Say(const std::string& text);

    SilentOptions options_;
    OrbService& mgr_;
    LanguageTable& lang_;
    std::FILE* out_;
    std::FILE* err_;
    OrbWnd* wnd_ = nullptr;
    ProgressLines lines_;
    std::optional<RunResult> result_;
    std::string last_question_;  // the text of the last box answered with "closed"
    bool finished_ = false;
    bool language_reported_ = false;
    std::int32_t close_type_ = -1;
};

}  // namespace orb::ui
