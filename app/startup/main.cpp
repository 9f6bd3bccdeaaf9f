#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "app/startup/startup.h"
#include "app/startup/window_main.h"
#include "platform/window_process.h"
#include "app/startup/usage.h"
#include "platform/self_exec.h"

int main(int argc, char** argv) {
    // Every later start of this installer runs the file opened here, never its path.
    orb::platform::OpenOwnExecutable();
    // The window process the broker started as the desktop user.
    if (argc > 1 && std::strcmp(argv[1], orb::platform::kWindowProcessArgument) == 0)
        return orb::RunWindowProcess(argc, argv);
    if (std::optional<int> code = orb::RunUsageRequest(argc, argv)) return *code;
    std::vector<std::string> arguments(argv + 1, argv + argc);
    return orb::RunInstaller(arguments);
}
