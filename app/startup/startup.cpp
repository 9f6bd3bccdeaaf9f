#include "app/startup/startup.h"
#include "app/startup/usage.h"

#include <glib-unix.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <clocale>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>

#include "app/command_line.h"
#include "app/crash_handler.h"
#include "app/lang_table.h"
#include "app/log.h"
#include "app/startup/broker.h"
#include "app/settings.h"
#include "app/startup/crash_steps.h"
#include "app/startup/startup_message_box.h"
#include "app/startup/window_backend.h"
#ifdef ORB_TEST_CRASH_HOOKS
#include "app/startup/test_crash.h"
#endif
#include "app/text_util.h"
#include "download/bandwidth_limit.h"
#include "download/proxy_choice.h"
#include "install/orb_mgr.h"
#include "platform/broker_environment.h"
#include "platform/elevation.h"
#include "platform/instance_lock.h"
#include "platform/resources.h"
#include "platform/sysinfo.h"
#include "platform/window_channel.h"
#include "platform/self_exec.h"
#include "platform/window_process.h"
#include "resources/compiled_resources.h"
#include "telemetry/telemetry_policy.h"
#include "ui/main_window_factory.h"
#include "ui/orb_wnd.h"
#include "ui/page_proxy.h"
#include "ui/silent_run.h"
#include "ui/toolkit/message_loop.h"
#include "ui/toolkit/skin.h"
#include "ui/web_browser_ex.h"

namespace orb {
namespace {

constexpr int kStartupFailed = -1;
constexpr int kSkinResource = 133;
constexpr int kIconResource = 101;
// Creation parameters of the main window; the skin then sets the real size.
constexpr std::uint32_t kMainWindowStyle = 0x80B;
constexpr int kMainWindowWidth = 500;
constexpr int kMainWindowHeight = 400;

// The window process of a run with a desktop user, started early (see below).
WindowProcess* g_window_process = nullptr;

// A startup failure. Silent mode and the fork instance are one headless process: the failure
// goes to the log and stderr, never into a box (no toolkit is started for it). Otherwise the box
// is named in the log and, with a display, shown: by the window process as the desktop user when
// there is one (root opens no display), else here (a root login, or a user's start that could
// not be elevated).
void StartupMessageBox(bool headless, const char* caption, const char* text) {
    if (headless) {
        ORB_LOG_INFO("startup failure caption=[%s] text=[%s], no box in a headless run.", caption, text);
        std::fprintf(stderr, "kvorb: %s\n", text);
        return;
    }
    ORB_LOG_INFO("message box caption=[%s] text=[%s]", caption, text);
    if (g_window_process) g_window_process->ShowStartupFailure(caption, text);
    else if (platform::HasDisplayEnvironment()) ShowStartupMessageBox(caption, text);
}

// The host window id handed over on the command line: a decimal number in the 32-bit signed
// range; anything else counts as no host window.
unsigned ParseHostHwnd(const std::string& text) {
    errno = 0;
    char* end = nullptr;
    long long value = std::strtoll(text.c_str(), &end, 10);
    if (errno != 0 || end == text.c_str() || *end != '\0' || value < INT_MIN || value > INT_MAX) return 0;
    return static_cast<unsigned>(static_cast<int>(value));
}

// The orderly end of a run: no thread of ours may still run when the exit handlers tear the
// libraries down.
int EndRun(OrbMgr& mgr, platform::InstanceLock& instance_lock, int code) {
    const bool workers_stopped = mgr.StopWorkers();
    instance_lock.Release();
    ORB_LOG_INFO("exit!");
    if (!workers_stopped) {
        // A thread that would not end is still inside library code: end without the exit handlers.
        std::fflush(nullptr);
        ::_exit(code);
    }
    return code;
}

}  // namespace

int RunInstaller(const std::vector<std::string>& arguments) {
    // Text conversions follow the user's locale (its charset for the command line and the log).
    // A run elevated through pkexec gets its display and locale variables back first.
    const std::vector<std::string> own_arguments = platform::ApplyCarriedEnvironment(arguments);
    // Root keeps the desktop's variables only for the window process it may start; it never
    // joins a session bus itself (nor starts one).
    const bool root = platform::IsElevated();
    // The window process gets the checked desktop values as the user gave them (not root's
    // copies), the proxy settings and the installer's own tree root.
    const std::vector<std::string> desktop_env =
        root ? platform::WindowProcessCarriedValues() : std::vector<std::string>();
    // Root joins no session bus, nor has one started for it (X11 autolaunch would leave one
    // behind): not the desktop user's, and in a root login not its own either.
    if (root) platform::RefuseSessionBus();
    std::setlocale(LC_ALL, "");
    InstallCompiledResources();
    platform::Resources::LoadAppendedBundle();

    // The arguments arrive split already (the starting instance splits its command line with
    // the same rules); each one is a key=value token in the user's locale.
    std::vector<std::string> tokens;
    tokens.reserve(own_arguments.size());
    for (const std::string& a : own_arguments) tokens.push_back(FromAnsiUserLocale(a));
    const CommandLineArgs args = ParseCommandLineTokens(tokens);
    const bool fork_mode = ArgValue(args, "OnlyForkInstallDependent") == "1";
    // Silent mode (Silent=1): the same window on the headless backend, no display needed.
    const ui::SilentOptions silent = ui::ReadSilentOptions(args);
    const bool silent_mode = silent.silent && !fork_mode;
    // Silent mode and the fork instance: one headless process, which never shows a box.
    const bool headless = silent_mode || fork_mode;

    OpenLog(fork_mode ? "kvForkORB.log" : "kvORB.log");
    ORB_LOG_INFO("start, fork=[%d].", fork_mode ? 1 : 0);
    for (const std::string& name : platform::DroppedEnvironmentNames())
        ORB_LOG_WARN("environment variable [%s] dropped: its value failed its check.", name.c_str());
    ns_LUX::TakeProxyEnvironment();
    ns_LUX::ApplyMaxSpeed(Settings::Get("MaxSpeed"), "the MaxSpeed setting");
    ui::UseEngineProxyForPages();

    // The crash handler, with the product's steps it runs on a crash.
    SetCrashSteps(ProductCrashSteps());
    InstallCrashHandler();
#ifdef ORB_TEST_CRASH_HOOKS
    ArmTestCrash(args);
#endif

    if (!platform::IsElevated()) {
        // A user's start with a display asks for root through polkit; the elevated run does
        // the rest, and its exit code is ours.
        // A silent run asks as well: without a display pkexec asks on the terminal.
        if (!fork_mode && (platform::HasDisplayEnvironment() || silent_mode)) {
            ORB_LOG_INFO("elevate through pkexec.");
            if (std::optional<int> code = platform::ReexecThroughPkexec(own_arguments)) {
                ORB_LOG_INFO("elevated run ended, code=[%d].", *code);
                return *code;
            }
        }
        ORB_LOG_ERROR("You must be logged in as administrator when installing this program.");
        if (!fork_mode) PrintNeedsRootAdvice();
        StartupMessageBox(headless, "Error", "You must be logged in as administrator when installing this program.");
        return kStartupFailed;
    }

    // With a desktop user that is not root, the window runs as that user in a process of its
    // own, started now so that its toolkit starts while this process reads the records; this
    // process stays the headless broker.
    const platform::InteractiveUser desktop_user = platform::GetInteractiveUser();
    std::optional<WindowProcess> window_process;
    struct ClearWindowProcess {
        ~ClearWindowProcess() { g_window_process = nullptr; }
    } clear_window_process;
    if (!silent_mode && !fork_mode && platform::HasDisplayEnvironment() && desktop_user.uid != 0 &&
        platform::OwnExecutableFd() >= 0) {
        BrokerStart start;
        start.window_env = platform::WindowProcessEnvironment(desktop_env, desktop_user);
        start.user = desktop_user;
        window_process.emplace();
        if (!window_process->Start(start)) return kStartupFailed;
        g_window_process = &*window_process;
    }

    OrbMgr& mgr = OrbMgr::Instance();
    mgr.Startup().ForkMode = fork_mode;

    if (!mgr.LoadLocalXml()) {
        ORB_LOG_ERROR("LoadLocalXml failed!");
        StartupMessageBox(headless, "Error", "Load product xml error.");
        return kStartupFailed;
    }
    mgr.ReadRunConfig();
    DecideTelemetryPolicy(mgr.Product().ConfigFolder, silent_mode ? silent.telemetry : std::string());

    if (fork_mode) {
        mgr.SetSelectLang(ArgValue(args, "HostLang"));
        mgr.Startup().HostVersion = ArgValue(args, "HostVersion");
        const std::string host_hwnd = ArgValue(args, "HostHwnd");
        if (!host_hwnd.empty()) {
            unsigned hwnd = ParseHostHwnd(host_hwnd);
            ORB_LOG_INFO("set host hwnd=[%x].", hwnd);
            mgr.Startup().HostHwnd = hwnd;
        }
    }

    auto lang = std::make_unique<LanguageTable>();
    if (!lang->loadLangXML(mgr.Product().ProductBrand)) {
        ORB_LOG_ERROR("loadLangXML failed!");
        StartupMessageBox(headless, "Error", "Load lang xml error.");
        return kStartupFailed;
    }

    const std::string instance_name = mgr.Product().ProductName + "_orb" + (fork_mode ? "_fork" : "");
    platform::InstanceLock instance_lock;
    const platform::InstanceLock::Result locked = instance_lock.Acquire(instance_name);
    if (locked == platform::InstanceLock::Result::Error) {
        const int err = instance_lock.LastError();
        ORB_LOG_ERROR("instance lock failed! path=[%s], err=[%d] %s.",
                      platform::InstanceLock::LockPath(instance_name).c_str(), err, std::strerror(err));
        return kStartupFailed;
    }
    if (locked != platform::InstanceLock::Result::Acquired) {
        ORB_LOG_WARN("Already exist PreInstance.");
        if (silent_mode) {
            std::fprintf(stderr, "kvorb: another installation of %s is running; this one ends.\n",
                         mgr.Product().ProductName.c_str());
        } else if (!fork_mode) {
            unsigned window = platform::InstanceLock::ReadWindowId(instance_name);
            if (window != 0) platform::SendWindowActivate(window, platform::LaunchStartupId());
        }
        return kStartupFailed;
    }

    if (silent_mode) {
        if (std::optional<int> refused = ui::CheckSilentStart(silent, mgr, *lang, stderr)) {
            instance_lock.Release();
            return *refused;
        }
    }

    if (window_process) {
        return EndRun(mgr, instance_lock, window_process->Serve(mgr, *lang, instance_lock));
    }

    // errno is cleared first, so what is logged is the display connection's own error (0 when
    // no display is named at all), not one left over from an earlier call.
    errno = 0;
    // A fork instance never shows its window: it lives on the headless backend too, so that root
    // opens no display and starts no web engine for it.
    // Root's own window (a root login) starts no web engine: its pages are shown as pictures.
    if (!silent_mode && !fork_mode) ui::ShowWebPagesAsPictures();
    std::optional<ui::BackendKind> backend = OpenWindowBackend(silent_mode || fork_mode);
    if (!backend) {
        const int err = errno;
        ORB_LOG_ERROR("CoInitialize failed! err=[%d]", err);
        instance_lock.Release();
        return kStartupFailed;
    }

    // Step 14: the skin archive, read in place from the executable's resources.
    ui::SkinArchive::LoadFromResource(kSkinResource, "skin.xml");

    std::unique_ptr<ui::OrbWnd> silent_window = silent_mode ? ui::CreateSilentMainWindow(mgr, *lang) : nullptr;
    ui::OrbWnd* silent_wnd = silent_window.get();
    std::unique_ptr<ui::WindowImplBase> window = silent_mode ? std::move(silent_window) : CreateMainWindow(*lang);
    ui::WindowId hwnd = 0;
    if (window) {
        hwnd = window->Create(nullptr, mgr.Product().ProductName, kMainWindowStyle, 0, 0, 0, kMainWindowWidth,
                              kMainWindowHeight, *backend);
    }
    if (hwnd == 0) {
        // No window object, or no window (its skin layout is missing): nothing could ever end
        // the message loop.
        ORB_LOG_ERROR("create OrbWnd failed!");
        window.reset();
        instance_lock.Release();
        return kStartupFailed;
    }
    ORB_LOG_INFO("OrbWnd handle=[%x]", hwnd);
    mgr.Startup().MainHwnd = hwnd;
    instance_lock.PublishWindowId(hwnd);
    if (auto icon = platform::Resources::Find("ICON", kIconResource)) window->SetIconPng(*icon);
    window->CenterWindow();
    if (!fork_mode) window->ShowWindow(true, true);
    std::unique_ptr<ui::SilentRun> silent_run;
    if (silent_wnd) {
        silent_run = std::make_unique<ui::SilentRun>(silent, mgr, *lang, stdout, stderr);
        silent_run->Attach(*silent_wnd);
    }

    RunMainWindowLoop(*window);
    window.reset();
    const int code = silent_run ? silent_run->ExitCode() : 0;
    silent_run.reset();
    return EndRun(mgr, instance_lock, code);
}

}  // namespace orb
