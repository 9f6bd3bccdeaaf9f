// Prerequisites of the product: the .NET Framework test (the registry rules, or for framework 2.0
// the embedded checker program) and the framework's download-and-install task in front of all
// others; and the standard steps the orchestrator runs at those two points of a run.
#pragma once
#include <string>

#include "install/orb_mgr.h"

namespace orb {

struct ProductConfig;

// Whether no framework task is needed for EffectiveDotnetMinVer. For "2.0" the embedded checker
// ("EXE" 105 with its configuration "XML" 109) is written to ConfigFolder as NFWCHK.exe and
// NFWCHK.exe.config, run hidden for at most 20 s, and deleted; its exit code 0 alone means ready.
bool IsDotNetReady(const ProductConfig& product);

// Appends the framework task (id 9876, kind KindDotNet, EffectiveDotnetUrl, saved to
// ConfigFolder) when the framework is not ready, and records the track field "dotnetver".
void AddDotNetTask(OrbMgr& mgr);

// The steps a real run plugs into the orchestrator: AddDotNetTask, and ForkInstallDependents
// starting the program open at fork_program_fd (-1: the running installer's own executable,
// opened at startup).
PrerequisiteSteps StandardPrerequisiteSteps(int fork_program_fd = -1);

}  // namespace orb
