// Text split into its lines, for tests that read what a program printed or logged.
#pragma once
#include <string>
#include <utility>
#include <vector>

namespace orb::test {

// The lines of text without their "\n" (and without a "\r" before it); a last line without "\n"
// counts; an empty text has none.
inline std::vector<std::string> SplitLines(const std::string& text) {
    std::vector<std::string> out;
    std::size_t start = 0;
    while (start < text.size()) {
        std::size_t end = text.find('\n', start);
        if (end == std::string::npos) end = text.size();
        std::string line = text.substr(start, end - start);
        if (!line.empty() && line.back() == '\r') line.pop_back();
        out.push_back(std::move(line));
        start = end + 1;
    }
    return out;
}

}  // namespace orb::test
