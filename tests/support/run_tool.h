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

// argv[0] is the tool's path; stdout and stderr are captured through files in capture_folder.
ToolResult RunTool(const std::vector<std::string>& argv, const std::string& capture_folder);

}  // namespace orb::test
