#include "app/startup/startup.h"

#include <glib-unix.h>
#include <gtk/gtk.h>

#include <cerrno>
#include <climits>
#include <clocale>
#include <cstdlib>
#include <memory>

#include "app/command_line.h"
#include "app/crash_handler.h"
#include "app/lang_table.h"
#include "app/log.h"
#include "app/startup/crash_steps.h"
#ifdef ORB_TEST_CRASH_HOOKS
#include "app/startup/test_crash.h"
#endif
#include "app/text_util.h"
#include "install/orb_mgr.h"
#include "platform/instance_lock.h"
#include "platform/resources.h"
#include "platform/sysinfo.h"
#include "platform/window_channel.h"
#include "resources/compiled_resources.h"
#include "ui/silent_run.h"

namespace orb {
namespace {

constexpr int kStartupFailed = -1;

// Until the main window exists there is no toolkit to draw a message box with, so the box is
// named in the log. A fork instance shows none.
void StartupMessageBox(bool fork_mode, const char* caption, const char* text) {
    if (fork_mode) return;
    ORB_LOG_INFO("message box caption=[%s] text=[%s]", caption, text);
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

gboolean QuitOnSignal(gpointer loop) {
    g_main_loop_quit(static_cast<GMainLoop*>(loop));
    return G_SOURCE_CONTINUE;
}

}  // namespace

int RunInstaller(const std::vector<std::string>& arguments) {
    // Text conversions follow the user's locale (its charset for the command line and the log).
    std::setlocale(LC_ALL, "");
    InstallCompiledResources();
    platform::Resources::LoadAppendedBundle();

    // The arguments arrive split already (the starting instance splits its command line with
    // the same rules); each one is a key=value token in the user's locale.
    std::vector<std::string> tokens;
    tokens.reserve(arguments.size());
    for (const std::string& a : arguments) tokens.push_back(FromAnsiUserLocale(a));
    const CommandLineArgs args = ParseCommandLineTokens(tokens);
    const bool fork_mode = ArgValue(args, "OnlyForkInstallDependent") == "1";

    OpenLog(fork_mode ? "kvForkORB.log" : "kvORB.log");
    ORB_LOG_INFO("start, fork=[%d].", fork_mode ? 1 : 0);

    // The crash handler, with the product's steps it runs on a crash.
    SetCrashSteps(ProductCrashSteps());
    InstallCrashHandler();
#ifdef ORB_TEST_CRASH_HOOKS
    ArmTestCrash(args);
#endif

    if (!platform::IsElevated()) {
        ORB_LOG_ERROR("You must be logged in as administrator when installing this program.");
        StartupMessageBox(fork_mode, "Error", "You must be logged in as administrator when installing this program.");
        return kStartupFailed;
    }

    OrbMgr& mgr = OrbMgr::Instance();
    mgr.Startup().ForkMode = fork_mode;

    if (!mgr.LoadLocalXml()) {
        ORB_LOG_ERROR("LoadLocalXml failed!");
        StartupMessageBox(fork_mode, "Error", "Load product xml error.");
        return kStartupFailed;
    }
    mgr.ReadRunConfig();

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
        StartupMessageBox(fork_mode, "Error", "Load lang xml error.");
        return kStartupFailed;
    }

    const std::string instance_name = mgr.Product().ProductName + "_orb" + (fork_mode ? "_fork" : "");
    platform::InstanceLock instance_lock;
    if (instance_lock.Acquire(instance_name) != platform::InstanceLock::Result::Acquired) {
        ORB_LOG_WARN("Already exist PreInstance.");
        if (!fork_mode) {
            unsigned window = platform::InstanceLock::ReadWindowId(instance_name);
            if (window != 0) platform::SendWindowActivate(window);
        }
        return kStartupFailed;
    }

    // Silent mode: the same window on the headless backend, no display needed.
    const ui::SilentOptions silent = ui::ReadSilentOptions(args);
    if (silent.silent && !fork_mode) {
        const int code = ui::RunSilentInstaller(silent, mgr, *lang);
        instance_lock.Release();
        ORB_LOG_INFO("exit!");
        return code;
    }

    if (!gtk_init_check(nullptr, nullptr)) {
        ORB_LOG_ERROR("CoInitialize failed! err=[%d]", errno);
        instance_lock.Release();
        return kStartupFailed;
    }

    GMainLoop* loop = g_main_loop_new(nullptr, FALSE);
    guint term = g_unix_signal_add(SIGTERM, QuitOnSignal, loop);
    guint intr = g_unix_signal_add(SIGINT, QuitOnSignal, loop);
    ORB_LOG_INFO("MessageLoop");
    g_main_loop_run(loop);
    ORB_LOG_INFO("MessageLoop end");
    g_source_remove(term);
    g_source_remove(intr);
    g_main_loop_unref(loop);

    instance_lock.Release();
    ORB_LOG_INFO("exit!");
    return 0;
}

}  // namespace orb
