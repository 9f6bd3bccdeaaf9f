/*
 * Checks the path and folder helpers: splitting paths, locating the executable, temporary and
 * program folders, creating and probing folders, recognising protected paths and listing files.
 * The string helpers run over tables of cases, while tests that create, probe or list folders work
 * inside a TempTree of their own. That tree must exist before GetTempFolder or
 * GetProgramFilesFolders is called, because their results are expected to lie under it.
 */
#include "app/sys_folders.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "tests/support/temp_tree.h"

namespace orb {
namespace {

namespace fs = std::filesystem;

// Only the last extension is cut, so "setup.tar.gz" gives "setup.tar", and a dot in a folder name
// does not count. "/opt/dir/" has an empty file name and "/opt/dir" as its parent. "/top" and
// "plain.txt" both give an empty parent, so the result does not tell the root from a missing
// folder part.
TEST(SysFoldersTest, ParentFolderAndFileStem) {
    struct Case {
        std::string path, parent, stem, name;
    };
    const std::vector<Case> cases = {
        {"/opt/Kestrelvane/app.exe", "/opt/Kestrelvane", "app", "app.exe"},
        {"/opt/a.b/setup.tar.gz", "/opt/a.b", "setup.tar", "setup.tar.gz"},
        {"/opt/a.b/readme", "/opt/a.b", "readme", "readme"},
        {"/top", "", "top", "top"},
        {"plain.txt", "", "plain", "plain.txt"},
        {"/opt/dir/", "/opt/dir", "", ""},
        {"", "", "", ""},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(GetParentFolder(c.path), c.parent) << c.path;
        EXPECT_EQ(GetFileStem(c.path, false), c.stem) << c.path;
        EXPECT_EQ(GetFileStem(c.path, true), c.name) << c.path;
    }
}

TEST(SysFoldersTest, ExecutablePathAndFolder) {
    const std::string exe = GetExePath();
    ASSERT_FALSE(exe.empty());
    EXPECT_TRUE(fs::is_regular_file(exe));
    // GetExeFolder returns no trailing slash, unlike GetTempFolder, so a "/" has to be added when
    // joining a name to it.
    EXPECT_EQ(GetExeFolder() + "/" + GetFileStem(exe, true), exe);
}

TEST(SysFoldersTest, TempAndProgramFilesFoldersLiveInTheTestTree) {
    test::TempTree tree;
    const std::string temp = GetTempFolder();
    ASSERT_FALSE(temp.empty());
    EXPECT_EQ(temp.back(), '/');
    EXPECT_TRUE(temp.starts_with(tree.root())) << temp;

    const auto [x86, native] = GetProgramFilesFolders();
    EXPECT_EQ(x86, tree.Path("sysroot/opt/"));
    // Both members of the pair name the same folder here, so a caller that walks through the two
    // would visit it twice.
    EXPECT_EQ(native, x86);
}

// Missing parents are created on the way, and a folder that already exists counts as success.
TEST(SysFoldersTest, EnsureFolder) {
    test::TempTree tree;
    const std::string deep = tree.Path("tmp/a/b/c");
    EXPECT_TRUE(EnsureFolder(deep));
    EXPECT_TRUE(fs::is_directory(deep));
    EXPECT_TRUE(EnsureFolder(deep));  // already there

    const std::string trailing = tree.Path("tmp/x/y/");
    EXPECT_TRUE(EnsureFolder(trailing));
    EXPECT_TRUE(fs::is_directory(tree.Path("tmp/x/y")));

    EXPECT_FALSE(EnsureFolder(""));
    // A file in the way cannot become a parent folder.
    tree.Write("tmp/file", "x");
    EXPECT_FALSE(EnsureFolder(tree.Path("tmp/file/sub")));
    EXPECT_FALSE(fs::exists(tree.Path("tmp/file/sub")));
}

// The check works by putting a file named orb.tmp into the folder, so success must also mean that
// the file is gone again.
TEST(SysFoldersTest, IsFolderWritableLeavesNoProbeBehind) {
    test::TempTree tree;
    const std::string dir = tree.Path("tmp/target");
    fs::create_directories(dir);
    EXPECT_TRUE(IsFolderWritable(dir));
    EXPECT_TRUE(IsFolderWritable(dir + "/"));
    EXPECT_FALSE(fs::exists(dir + "/orb.tmp"));

    EXPECT_FALSE(IsFolderWritable(""));
    EXPECT_FALSE(IsFolderWritable(tree.Path("tmp/missing")));

    // A probe left behind by an earlier run does not make the folder look read-only.
    tree.Write("tmp/target/orb.tmp", "old");
    EXPECT_TRUE(IsFolderWritable(dir));
    EXPECT_FALSE(fs::exists(dir + "/orb.tmp"));
}

// The folder itself is writable, yet the answer is false: with a link under the probe's name, the
// call refuses and neither follows nor removes it.
TEST(SysFoldersTest, IsFolderWritableNeverWritesThroughAPlantedLink) {
    test::TempTree tree;
    const std::string dir = tree.Path("tmp/target");
    fs::create_directories(dir);
    tree.Write("tmp/victim", "keep");
    fs::create_symlink(tree.Path("tmp/victim"), dir + "/orb.tmp");
    EXPECT_FALSE(IsFolderWritable(dir));
    EXPECT_EQ(tree.Read("tmp/victim"), "keep");
    EXPECT_TRUE(fs::is_symlink(dir + "/orb.tmp"));

    // A dangling link must not create its target either.
    fs::remove(dir + "/orb.tmp");
    // A dangling link looks absent to a check that follows links, while opening it for creation
    // could make the target file.
    fs::create_symlink(tree.Path("tmp/created-through-link"), dir + "/orb.tmp");
    EXPECT_FALSE(IsFolderWritable(dir));
    EXPECT_FALSE(fs::exists(tree.Path("tmp/created-through-link")));
}

// A prefix must end at a whole path component: "/usrdata/x" and "/library" begin like "/usr" and
// "/lib" but are not protected. Case matters, and the match starts at the root, so "/srv/opt/x" is
// not protected either.
TEST(SysFoldersTest, IsProtectedPath) {
    const std::vector<std::pair<std::string, bool>> cases = {
        {"/opt/Kestrelvane", true},
        {"/opt", true},
        {"/OPT/Kestrelvane", false},
        {"/Opt/x", false},
        {"/usr/local/x", true},
        {"/usr", true},
        {"/usrdata/x", false},
        {"/etc/x", true},
        {"/boot", true},
        {"/bin/x", true},
        {"/sbin/x", true},
        {"/lib/x", true},
        {"/lib64/x", true},
        {"/library", false},
        {"/home/user/Kestrelvane", false},
        {"/srv/opt/x", false},
        {"/tmp", false},
        {"", false},
    };
    for (const auto& [path, protect] : cases) EXPECT_EQ(IsProtectedPath(path), protect) << path;
}

TEST(SysFoldersTest, ListFilesHonoursRecurseAndFolderFlags) {
    test::TempTree tree;
    tree.Write("tmp/list/a.txt", "a");
    tree.Write("tmp/list/sub/b.txt", "b");
    tree.Write("tmp/list/sub/deeper/c.txt", "c");
    fs::create_directories(tree.Path("tmp/list/empty"));
    // The link points back to the folder that holds it, so a recursive listing that entered it
    // would repeat the same files under loop/.
    fs::create_directory_symlink(tree.Path("tmp/list"), tree.Path("tmp/list/loop"));
    const std::string base = tree.Path("tmp/list/");

    struct Case {
        bool recurse, folders;
        std::vector<std::string> expected;
    };
    // Folders are reported with a trailing slash. Without recursion "sub/" is listed but
    // "sub/deeper/" is not; recursion without the folder flag still descends, yet leaves out
    // "empty/".
    const std::vector<Case> cases = {
        {false, false, {"a.txt"}},
        {false, true, {"a.txt", "empty/", "sub/"}},
        {true, false, {"a.txt", "sub/b.txt", "sub/deeper/c.txt"}},
        {true, true, {"a.txt", "empty/", "sub/", "sub/b.txt", "sub/deeper/", "sub/deeper/c.txt"}},
    };
    // The link to a folder may be listed like an entry, but it is never entered.
    auto list = [&](const std::string& folder, bool recurse, bool folders) {
        std::vector<std::string> got = ListFiles(folder, recurse, folders);
        // Only the link's own two spellings are dropped. A path below loop/ stays in the list and
        // makes the comparison fail.
        std::erase_if(got, [&](const std::string& p) { return p == base + "loop" || p == base + "loop/"; });
        std::sort(got.begin(), got.end());
        return got;
    };
    for (const auto& c : cases) {
        const std::vector<std::string> got = list(base, c.recurse, c.folders);
        std::vector<std::string> want;
        for (const auto& e : c.expected) want.push_back(base + e);
        EXPECT_EQ(got, want) << "recurse=" << c.recurse << " folders=" << c.folders;
    }
    // Without the trailing "/" the same entries come back.
    EXPECT_EQ(list(tree.Path("tmp/list"), false, false), std::vector<std::string>{base + "a.txt"});
    EXPECT_TRUE(ListFiles(tree.Path("tmp/none/"), true, true).empty());
}

}  // namespace
}  // namespace orb
