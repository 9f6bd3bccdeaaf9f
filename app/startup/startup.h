// The installer's process entry: command line, log, rights, product description, run
// configuration, language table, single-instance lock, display, then the main loop.
#pragma once
#include <string>
#include <vector>

namespace orb {

// Runs the whole startup sequence and the main loop; returns the process exit code
// (0 after a normal end, -1 for every startup failure).
int RunInstaller(const std::vector<std::string>& arguments);

}  // namespace orb
