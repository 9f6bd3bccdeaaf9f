// A private temporary tree for one test: ORB_SYSROOT, HOME, TMPDIR and the XDG folders point
// into it while the object lives, and it is removed afterwards.
#pragma once
#include <string>
#include <vector>
#include <utility>

namespace orb::test {

class TempTree {
public:
    TempTree();
    ~TempTree();
    TempTree(const TempTree&) = delete;
    TempTree& operator=(const TempTree&) = delete;

    const std::string& root() const { return root_; }
    // root + "/" + relative
    std::string Path(const std::string& relative) const;
    // Writes a file (creating parent folders).
    void Write(const std::string& relative, const std::string& bytes) const;
    std::string Read(const std::string& relative) const;
    // The environment a child process should get to live in this tree.
    std::vector<std::string> Environment() const;

private:
    std::string root_;
    std::vector<std::pair<std::string, std::string>> saved_;
};

}  // namespace orb::test
