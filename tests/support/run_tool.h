// Runs a built tool as a child process in the current environment and collects what it printed.
#pragma once
#include <string>
#include <vector>

namespace orb::test {

struct ToolResult {
    int code = -1;  // exit status; -1 when it did not start or ended by a signal
    std::string out;
    std::string err;
};

// A text to look for in a file the tool writes while it runs (its log).
struct LineWatch {
    std::string file;
    std::string text;
    // Out: seconds from when the text was first seen in the file to the tool's end; 0 when it
    // appeared only as the tool ended (in the file or a rotated copy), -1 when it never appeared.
    double seconds_to_end = -1;
};

// argv[0] is the tool's path; stdout and stderr are captured through files in capture_folder.
// With a watch the file is looked at every few milliseconds while the tool runs.
ToolResult RunTool(const std::vector<std::string>& argv, const std::string& capture_folder,
                   LineWatch* watch = nullptr);

}  // namespace orb::test
