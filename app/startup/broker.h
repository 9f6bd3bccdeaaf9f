// The root broker's part of a run with a desktop user: after the startup steps up to the window,
// it starts the window process as that user and serves its channel until the window is gone. It
// never opens the display, starts no toolkit and joins no session bus.
#pragma once
#include <vector>

#include "platform/folders.h"

namespace orb {

class LanguageTable;
class OrbMgr;
namespace platform {
class InstanceLock;
}

struct BrokerStart {
    int own_program_fd = -1;              // the own program, opened at startup
    std::vector<std::string> window_env;  // the window process's environment
    platform::InteractiveUser user;       // never root
};

// Runs the window process and the channel; the run's exit code (-1 when the window process
// could not start).
int RunBroker(OrbMgr& mgr, const LanguageTable& lang, platform::InstanceLock& lock, const BrokerStart& start);

}  // namespace orb
