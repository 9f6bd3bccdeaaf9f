// Programs the installer runs from files of its own: a package held open while it runs and
// started from that very descriptor, a helper program written out to disk, and a program started
// in the background without being waited for.
#pragma once
#include <string>
#include <string_view>
#include <vector>

#include "platform/process.h"

namespace orb::platform {

// A program file held open read-only from Open until Close (or destruction), so that the file
// that was opened (and checked through fd()) is the file that runs, even if its path is replaced
// meanwhile.
class HeldProgram {
public:
    HeldProgram() = default;
    ~HeldProgram();
    HeldProgram(const HeldProgram&) = delete;
    HeldProgram& operator=(const HeldProgram&) = delete;

    // Opens the regular file read-only, never through a link in the last component. 0, or the
    // system error (ELOOP for a link, EACCES for something that is not a regular file). The
    // descriptor is kept open across exec, because the interpreter of a "#!" script reads the
    // program through /dev/fd/N; the spawner closes every other descriptor in the child.
    int Open(const std::string& path);
    int fd() const { return fd_; }
    bool valid() const { return fd_ >= 0; }

    // Starts the program from the held descriptor (argv[0] is what the program sees as its
    // name) and waits for it without a time limit. A file without any execute bit (packages are
    // stored 0644) first gets its owner's execute bit. started is false (with error) when it
    // could not be started.
    ExitResult RunAndWait(const std::vector<std::string>& argv);

    void Close();

private:
    int fd_ = -1;
};

// Writes the bytes as an executable file (mode 0755): created when missing, truncated when
// present, never written through a link. 0 or the system error.
int WriteProgramFile(const std::string& path, std::string_view bytes);

// Starts the program and returns at once; a background thread of this process waits for it so
// that it leaves no zombie. Its pid, or -1 (with the system error in *error).
int StartInBackground(const SpawnOptions& options, int* error = nullptr);

}  // namespace orb::platform
