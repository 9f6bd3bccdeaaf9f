// The root broker's part of a run with a desktop user: after the startup steps up to the window,
// it starts the window process as that user and serves its channel until the window is gone. It
// never opens the display, starts no toolkit and joins no session bus.
#pragma once
#include <string>
#include <vector>

#include "platform/folders.h"

namespace orb {

class LanguageTable;
class OrbMgr;
namespace platform {
class InstanceLock;
}

struct BrokerStart {
    std::vector<std::string> window_env;  // the window process's environment
    platform::InteractiveUser user;       // never root
};

// The window process, started as early as the run knows it has a desktop user, so that its
// toolkit starts while the broker reads its records; it waits for the broker's Welcome.
class WindowProcess {
public:
    WindowProcess() = default;
    ~WindowProcess();
    WindowProcess(const WindowProcess&) = delete;
    WindowProcess& operator=(const WindowProcess&) = delete;

    // Forks and execs it; false (logged) when it could not start.
    bool Start(const BrokerStart& start);
    // A startup step failed: the window process shows the box as the user and ends.
    void ShowStartupFailure(const std::string& caption, const std::string& text);
    // The run ends before the window (a second instance): the window process ends quietly.
    void Abandon();
    // Runs the channel until the window is gone; the run's exit code.
    int Serve(OrbMgr& mgr, const LanguageTable& lang, platform::InstanceLock& lock);

private:
    void Reap();
    int pid_ = -1;
    int fd_ = -1;
    unsigned uid_ = 0;
};

}  // namespace orb
