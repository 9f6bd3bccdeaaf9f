// What kvorb says about itself without starting the installer: --help and --version, which need
// neither root nor a display, and the advice on stderr when it cannot become root.
#pragma once
#include <optional>

namespace orb {

// Handles --help (-h) and --version when one of them is among the arguments: prints to stdout
// and answers the exit code (0). nullopt for every other command line.
std::optional<int> RunUsageRequest(int argc, char** argv);

// Says on stderr what a user who started the installer without root can do (sudo, or install
// pkexec, which was missing or refused).
void PrintNeedsRootAdvice();

}  // namespace orb
