#include "platform/disk_usage_tool.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "tests/support/env_scope.h"
#include "tests/support/temp_tree.h"

using namespace orb::platform;
namespace fs = std::filesystem;

namespace {

// What `stat` says the mount point of a path is: an oracle apart from our mountinfo reading.
std::string StatMountPoint(const std::string& path) {
    std::string out;
    FILE* p = popen(("stat -c %m '" + path + "'").c_str(), "r");
    char buffer[4096];
    while (p && fgets(buffer, sizeof buffer, p)) out += buffer;
    if (p) pclose(p);
    while (!out.empty() && out.back() == '\n') out.pop_back();
    return out;
}

}  // namespace

TEST(MountPointOf, FindsTheFileSystemOfAFolderOrItsNearestParent) {
    orb::test::TempTree tree;
    fs::create_directories(tree.Path("a b/c"));
    const std::string expected = StatMountPoint(tree.Path("a b/c"));
    ASSERT_FALSE(expected.empty());
    EXPECT_EQ(MountPointOf(tree.Path("a b/c")), expected);
    EXPECT_EQ(MountPointOf(tree.Path("a b/c/not/made/yet")), expected);
    EXPECT_EQ(MountPointOf("/proc/self"), "/proc");
    EXPECT_EQ(MountPointOf("/"), "/");
    EXPECT_EQ(MountPointOf("relative/path"), "/");
}

TEST(RunDiskUsageTool, RunsAsTheDesktopUserWithTheMountPoint) {
    orb::test::TempTree tree;
    orb::test::EnvScope env;
    const bool root = geteuid() == 0;
    if (root) {
        env.Set("SUDO_UID", "65534").Set("SUDO_GID", "65534").Set("PKEXEC_UID", std::nullopt);
        fs::permissions(tree.root(), fs::perms::owner_all | fs::perms::group_exec | fs::perms::others_exec);
    }
    // The fake tool records who ran it with which arguments, and answers 7.
    fs::create_directories(tree.Path("bin"));
    fs::create_directories(tree.Path("out"));
    fs::permissions(tree.Path("out"), fs::perms::all);
    tree.Write("bin/usage-tool", "#!/bin/sh\nid -u > \"$(dirname \"$0\")/../out/uid\"\n"
                                 "printf '%s\\n' \"$@\" > \"$(dirname \"$0\")/../out/args\"\nexit 7\n");
    fs::permissions(tree.Path("bin/usage-tool"), fs::perms::owner_all | fs::perms::others_read |
                                                     fs::perms::others_exec | fs::perms::group_read |
                                                     fs::perms::group_exec);
    env.Set("PATH", tree.Path("bin") + ":/usr/bin:/bin");

    const std::string folder = tree.Path("install/Sample Product");
    EXPECT_EQ(RunDiskUsageTool("usage-tool --tree", folder), 7);
    EXPECT_EQ(tree.Read("out/uid"), (root ? std::string("65534") : std::to_string(getuid())) + "\n");
    EXPECT_EQ(tree.Read("out/args"), "--tree\n" + StatMountPoint(tree.root()) + "\n");

    EXPECT_EQ(RunDiskUsageTool("no-such-usage-tool", folder), -1);
    EXPECT_EQ(RunDiskUsageTool("   ", folder), -1);
}
