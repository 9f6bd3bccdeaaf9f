#include "tests/support/temp_tree.h"

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace orb::test {
namespace fs = std::filesystem;

namespace {
const char* kVars[] = {"ORB_SYSROOT", "HOME", "TMPDIR", "XDG_STATE_HOME", "XDG_DATA_HOME", "XDG_CONFIG_HOME",
                       "XDG_CACHE_HOME"};
}

TempTree::TempTree() {
    const char* base = std::getenv("TMPDIR");
    std::string tmpl = std::string(base && *base ? base : "/tmp") + "/orb-test-XXXXXX";
    if (!mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed");
    root_ = tmpl;
    for (const char* v : kVars) {
        const char* old = std::getenv(v);
        saved_.emplace_back(v, old ? std::string(old) : std::string("\x01"));
    }
    fs::create_directories(root_ + "/sysroot");
    fs::create_directories(root_ + "/home");
    fs::create_directories(root_ + "/tmp");
    fs::permissions(root_ + "/tmp", fs::perms::owner_all, fs::perm_options::replace);
    setenv("ORB_SYSROOT", (root_ + "/sysroot").c_str(), 1);
    setenv("HOME", (root_ + "/home").c_str(), 1);
    setenv("TMPDIR", (root_ + "/tmp").c_str(), 1);
    unsetenv("XDG_STATE_HOME");
    unsetenv("XDG_DATA_HOME");
    unsetenv("XDG_CONFIG_HOME");
    unsetenv("XDG_CACHE_HOME");
}

TempTree::~TempTree() {
    for (const auto& [name, value] : saved_) {
        if (value == "\x01")
            unsetenv(name.c_str());
        else
            setenv(name.c_str(), value.c_str(), 1);
    }
    std::error_code ec;
    fs::remove_all(root_, ec);
}

std::string TempTree::Path(const std::string& relative) const { return root_ + "/" + relative; }

void TempTree::Write(const std::string& relative, const std::string& bytes) const {
    fs::path p = Path(relative);
    fs::create_directories(p.parent_path());
    std::ofstream out(p, std::ios::binary | std::ios::trunc);
    out << bytes;
}

std::string TempTree::Read(const std::string& relative) const {
    std::ifstream in(Path(relative), std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

std::vector<std::string> TempTree::Environment() const {
    return {"ORB_SYSROOT=" + root_ + "/sysroot", "HOME=" + root_ + "/home", "TMPDIR=" + root_ + "/tmp"};
}

}  // namespace orb::test
