// Test builds only (CMake option ORB_TEST_CRASH_HOOKS, on in the dev and asan presets, off in
// release): the command-line key OrbTestCrash makes the installer crash on purpose once its main
// loop runs, so that whole runs can check the crash handler. "worker" writes through a bad
// pointer on a worker thread; "unmapped" jumps to an unmapped address on the main thread. Before
// the crash it puts the run in the state of one that crashes while its product downloads: the
// agreed mark on and one product task in the table (so a report is due), and the event reporter
// configured with the product's values. Other values, and builds without the option, have no
// such key.
//
// The window process of a test build (split runs) takes no command-line key: it crashes on
// purpose when it receives SIGUSR2, on its main loop, by a write through a bad pointer (a fault
// in its own code at a known point, whatever the toolkit was doing). Tests send the signal once
// the run is where they want the crash (SIGUSR1 stays the web engine's). SIGHUP, which would end
// the process anyway, does the same after cutting the channel
// (channel_fd), as when the handler cannot report: the broker then learns of the crash only by
// the process's end.
#pragma once
#include "app/command_line.h"

namespace orb {

void ArmTestCrash(const CommandLineArgs& args);
void ArmWindowTestCrash(int channel_fd);

}  // namespace orb
