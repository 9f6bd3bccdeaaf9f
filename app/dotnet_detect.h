// Detection of the .NET Framework from its setup keys in the registry store, and running the
// framework checker hidden with a deadline.
#pragma once
#include <chrono>
#include <string>

namespace orb {

// True when HKEY_LOCAL_MACHINE\SOFTWARE\Microsoft\.NETFramework\policy\v2.0 (or v2.0.50727) exists
// and SOFTWARE\Microsoft\.NETFramework has a non-empty string InstallRoot.
bool IsDotNet2Present();
// True when an installed framework under SOFTWARE\Microsoft\NET Framework Setup\NDP meets the
// required "M.m" (M of 2, 3 or 4; anything else is never met). A 2.x or 3.x install meets a lower
// major or the same major with at least the required minor; a 4.x install (its "Full" subkey)
// meets only a 4.m requirement with at least that minor.
bool IsDotNetAtLeast(const std::string& required);
// Runs the command line with no terminal and null standard streams, waiting at most deadline;
// a process still running then is killed. True only when it ended with exit code 0.
bool RunHiddenAndWait(const std::string& command_line,
                      std::chrono::milliseconds deadline = std::chrono::milliseconds(20000));
// Runs the framework checker: false for an empty command line or without framework 2.0.
// NoGuiFromShim under SOFTWARE\Microsoft\.NETFramework is set to 1 for the run when it was 0 or
// absent, and removed again afterwards. The result is that of RunHiddenAndWait.
bool RunDotNetCheck(const std::string& command_line,
                    std::chrono::milliseconds deadline = std::chrono::milliseconds(20000));

}  // namespace orb
