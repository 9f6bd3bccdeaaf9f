// Processes: command-line splitting, spawning with a deadline, starting from an open descriptor,
// starting as the interactive user, and facts about other processes.
#pragma once
#include <chrono>
#include <optional>
#include <string>
#include <vector>

namespace orb::platform {

// Splits a command line like CommandLineToArgvW splits the text after the program name: blanks
// and tabs separate tokens; double quotes group (a quote toggles, "" inside quotes gives one
// quote); 2n backslashes before a quote give n backslashes and the quote acts; 2n+1 give n and a
// literal quote; other backslashes are literal.
std::vector<std::string> SplitCommandLine(const std::string& text);
// Quotes one argument so that SplitCommandLine gives it back unchanged.
std::string QuoteArgument(const std::string& arg);

struct SpawnOptions {
    std::vector<std::string> argv;        // argv[0] is the program (a path, or a name found on PATH)
    std::vector<std::string> extra_env;   // "NAME=value" entries added to (or replacing in) the environment
    std::string working_dir;              // empty: unchanged
    bool as_interactive_user = false;     // drop to the desktop user with its session variables
    bool null_stdio = true;               // stdin/stdout/stderr to /dev/null
    int exec_fd = -1;                     // >= 0: run the program from this open descriptor (execveat);
                                          // a #! script needs it without FD_CLOEXEC (its interpreter
                                          // opens /dev/fd/N), an ELF program runs either way
    int pass_fd = -1;                     // >= 0: handed to the program as its descriptor 3 (not
                                          // together with exec_fd)
};

// Result of a finished process: exit status, or -1 when ended by a signal.
struct ExitResult {
    bool started = false;
    bool timed_out = false;
    int exit_code = -1;
    int error = 0;  // errno when not started
};

// Starts a process; returns its pid, or -1 with errno-like code in *error.
int Spawn(const SpawnOptions& options, int* error = nullptr);
// Waits for the process; at the deadline it is killed (SIGKILL) and timed_out is set.
ExitResult WaitFor(int pid, std::optional<std::chrono::milliseconds> deadline);
// Waits up to limit for a child to end, without ending it: its waitpid status once reaped;
// nullopt when it still runs at the limit (or is no child of ours).
std::optional<int> WaitStatusWithin(int pid, std::chrono::milliseconds limit);
// Spawn + WaitFor.
ExitResult RunAndWait(const SpawnOptions& options, std::optional<std::chrono::milliseconds> deadline);

// Shell-like result codes of "open"/start as the interactive user: 42 started, 2 not found,
// 5 access denied, 31 no handler.
int StartDetachedAsInteractiveUser(std::vector<std::string> argv, const std::string& working_dir = "");
// Finds an executable on PATH; empty when none.
std::string FindOnPath(const std::string& name);

// Full path of another process's executable (/proc/<pid>/exe); empty when unreadable.
std::string ProcessExePath(int pid);
// Process ids of all processes, from /proc.
std::vector<int> ListProcessIds();
int CurrentProcessId();

}  // namespace orb::platform
