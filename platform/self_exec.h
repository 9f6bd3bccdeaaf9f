// The installer's own executable, held open from the first line of main, and the start of a new
// instance of it from that descriptor. The path of the running file is never used for a start:
// the file may sit in a folder another user owns, who can delete it and put something else under
// its name (or under "<name> (deleted)", which is what /proc/self/exe then reads).
#pragma once
#include <optional>
#include <string>
#include <vector>

namespace orb::platform {

// Opens /proc/self/exe read-only and close-on-exec (the magic link reaches the very file this
// process runs, even if its path is gone or replaced). Called first thing in main; later calls
// do nothing.
void OpenOwnExecutable();
// The descriptor of the own executable (opened now when main did not); -1 when it could not be
// opened.
int OwnExecutableFd();

struct ExecStart {
    std::vector<std::string> argv;                // argv[0] is only the name the program sees
    std::optional<std::vector<std::string>> env;  // "NAME=value" entries; none: this process's environment
    std::vector<int> keep_fds;                    // inherited at the same numbers (each >= 3); all others close
    std::optional<unsigned> uid;                  // drop to this user (its groups, setresgid, setresuid)
    std::optional<unsigned> gid;                  //   with this group (none: the user's own) before the exec
    bool null_stdio = true;                       // stdin/stdout/stderr to /dev/null
    bool reap_in_background = false;              // a thread of this process waits for it (no zombie)
};

// Starts the program open at program_fd (an ELF program; a "#!" script runs too, its descriptor
// then left open for the interpreter) in a forked child. The pid once the exec succeeded, or -1
// with the system error in *error (EPERM when the drop to uid/gid did not hold).
int StartFromDescriptor(int program_fd, const ExecStart& start, int* error = nullptr);
// StartFromDescriptor with the own executable.
int StartOwnExecutable(const ExecStart& start, int* error = nullptr);

}  // namespace orb::platform
