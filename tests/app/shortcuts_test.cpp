/*
 * Exercises creating and removing .desktop launchers, including the cases where a bad name, a
 * symbolic link or a folder the user may not write must stop the change. The fixture acts for the
 * current user: it clears environment variables that could point elsewhere, asks the platform for
 * the desktop folder and insists that it lies inside the temporary tree. The test for another user
 * builds its own tree and passes an explicit user and folder instead, and is skipped unless run as
 * root. Results are read back from the file system as well as from return values.
 */
#include "app/shortcuts.h"

#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "app/sys_folders.h"
#include "platform/files.h"
#include "platform/folders.h"
#include "tests/support/temp_tree.h"

namespace orb {
namespace {

namespace fs = std::filesystem;

// The desktop user is the process's own user here, with the tree's home.
class ShortcutsTest : public ::testing::Test {
protected:
    // The variables are cleared before the folder lookup so that they cannot steer it to another
    // user or configuration folder. Their old values go to saved_ for TearDown.
    void SetUp() override {
        for (const char* v : {"SUDO_UID", "SUDO_GID", "PKEXEC_UID", "XDG_CONFIG_HOME"}) {
            const char* old = std::getenv(v);
            saved_.emplace_back(v, old ? std::optional<std::string>(old) : std::nullopt);
            unsetenv(v);
        }
        desktop_ = platform::InteractiveUserDesktopFolder();
        if (!desktop_.empty() && desktop_.back() != '/') desktop_ += '/';
        // This protects the real desktop: a fatal failure in SetUp makes GoogleTest skip the test
        // body, so no launcher is written outside the tree. The added "/" keeps a sibling folder
        // whose name merely starts like the root from matching.
        ASSERT_TRUE(desktop_.starts_with(tree_.root() + "/")) << desktop_;
        fs::create_directories(desktop_);
    }
    // GoogleTest runs this even after a fatal failure in SetUp, so the variables are restored then
    // too. One that was unset is unset again, since an empty value is not the same as none.
    void TearDown() override {
        for (const auto& [name, value] : saved_) {
            if (value)
                setenv(name.c_str(), value->c_str(), 1);
            else
                unsetenv(name.c_str());
        }
    }
    // The tree reads paths relative to its root, so the absolute desktop path is converted first.
    std::string ReadDesktop(const std::string& name) const {
        return tree_.Read(fs::relative(desktop_ + name, tree_.root()).string());
    }

    test::TempTree tree_;
    std::string desktop_;
    std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

// Exec holds folder and program name in quotes, while Path holds the bare folder: in a desktop
// entry, quoting has a meaning only in Exec.
TEST_F(ShortcutsTest, WritesAnApplicationEntry) {
    ASSERT_TRUE(CreateDesktopShortcut("pivotdesk", "/opt/Kestrelvane/Pivot Desk"));
    const std::string path = desktop_ + "pivotdesk.desktop";
    EXPECT_EQ(ReadDesktop("pivotdesk.desktop"),
              "[Desktop Entry]\n"
              "Type=Application\n"
              "Name=pivotdesk\n"
              "Exec=\"/opt/Kestrelvane/Pivot Desk/pivotdesk\"\n"
              "Path=/opt/Kestrelvane/Pivot Desk\n"
              "Terminal=false\n");
    struct stat st {};
    // lstat examines the entry itself, so a link could not pass for its target. The mask 07777
    // also covers the setuid, setgid and sticky bits, which must be clear.
    ASSERT_EQ(lstat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0755u);
    EXPECT_EQ(st.st_uid, geteuid());
}

// Two layers of escaping add up. Inside quotes a backslash goes before a double quote, backtick,
// dollar sign or backslash, and the entry's string value then doubles each backslash; one
// backslash in a path thus becomes two, then four. A percent sign is doubled because a single one
// starts a field code such as %f. The newline case expects a backslash and the letter n, as a real
// line break would end the Exec line.
TEST(DesktopExecValueTest, QuotesByTheDesktopEntryRules) {
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"/opt/app/run", R"("/opt/app/run")"},
        {"/opt/My App/run", R"("/opt/My App/run")"},
        {R"(/opt/a"b/run)", R"("/opt/a\\"b/run")"},
        {"/opt/$HOME/run", R"("/opt/\\$HOME/run")"},
        {"/opt/`id`/run", R"("/opt/\\`id\\`/run")"},
        {R"(/opt/back\slash/run)", R"("/opt/back\\\\slash/run")"},
        {"/opt/100%/run", R"("/opt/100%%/run")"},
        {"/opt/%f/run", R"("/opt/%%f/run")"},
        {"/opt/line\nbreak/run", R"("/opt/line\nbreak/run")"},
    };
    for (const auto& [path, exec] : cases) EXPECT_EQ(DesktopExecValue(path), exec) << path;
}

TEST_F(ShortcutsTest, ReplacesOurEarlierLauncher) {
    tree_.Write(fs::relative(desktop_ + "app.desktop", tree_.root()).string(), "old");
    ASSERT_TRUE(CreateDesktopShortcut("app", "/opt/app"));
    EXPECT_NE(ReadDesktop("app.desktop").find("Exec=\"/opt/app/app\""), std::string::npos);
}

// The link sits where the launcher would go. Creation must fail, and both ends are checked: the
// target keeps its text and the link is not replaced.
TEST_F(ShortcutsTest, NeverWritesThroughAPlantedLink) {
    tree_.Write("tmp/victim", "keep");
    fs::create_symlink(tree_.Path("tmp/victim"), desktop_ + "app.desktop");
    EXPECT_FALSE(CreateDesktopShortcut("app", "/opt/app"));
    EXPECT_EQ(tree_.Read("tmp/victim"), "keep");
    EXPECT_TRUE(fs::is_symlink(desktop_ + "app.desktop"));
}

// Joined to the desktop folder, "../escape" would give home/escape.desktop, hence the check for
// that file. An empty program folder is refused too.
TEST_F(ShortcutsTest, RejectsNamesThatLeaveTheDesktopFolder) {
    for (const std::string name : {"", ".", "..", "../escape", "sub/app"})
        EXPECT_FALSE(CreateDesktopShortcut(name, "/opt/app")) << name;
    EXPECT_FALSE(fs::exists(tree_.Path("home/escape.desktop")));
    EXPECT_FALSE(CreateDesktopShortcut("app", ""));
}

// The folder is not made on demand; the second check would catch a call that creates it and then
// fails.
TEST_F(ShortcutsTest, MissingDesktopFolderIsAFailure) {
    fs::remove_all(desktop_);
    EXPECT_FALSE(CreateDesktopShortcut("app", "/opt/app"));
    EXPECT_FALSE(fs::exists(desktop_));
}

// DeleteDesktopShortcut takes no name and derives it from the running executable, so the launcher
// is created under that same file name, extension included. The "other" launcher must survive.
TEST_F(ShortcutsTest, DeleteRemovesTheLauncherOfTheRunningProgram) {
    const std::string name = GetFileStem(GetExePath(), true);
    ASSERT_TRUE(CreateDesktopShortcut(name, GetExeFolder()));
    ASSERT_TRUE(CreateDesktopShortcut("other", "/opt/other"));
    EXPECT_TRUE(fs::exists(desktop_ + name + ".desktop"));
    EXPECT_TRUE(DeleteDesktopShortcut());
    EXPECT_FALSE(fs::exists(desktop_ + name + ".desktop"));
    EXPECT_TRUE(fs::exists(desktop_ + "other.desktop"));
    EXPECT_TRUE(DeleteDesktopShortcut());  // nothing left to remove
}

// A root run for another desktop user, whose user-dirs.dirs names the desktop folder: a folder
// that user may not write (root's own, or one like /etc/xdg/autostart) never gets a file, loses
// one or has one replaced; the user's own folder gets its launcher, owned by the user.
TEST(ShortcutsForAnotherUser, OnlyAFolderThatUserMayWriteIsChanged) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root";
    if (!getpwuid(65534)) GTEST_SKIP() << "no user 65534";
    constexpr unsigned kUser = 65534;
    test::TempTree tree;
    // Others get the execute bit only: a process acting as uid 65534 can pass through to
    // home/Desktop but can neither list nor write the root of the tree.
    fs::permissions(tree.root(), fs::perms::owner_all | fs::perms::group_exec | fs::perms::others_exec,
                    fs::perm_options::replace);
    const std::string home = tree.Path("home");
    fs::create_directories(home + "/.config");
    fs::create_directories(home + "/Desktop");
    fs::create_directories(tree.Path("root-only"));
    fs::create_directories(tree.Path("etc/xdg/autostart"));
    // Mode 0700 shuts the user out of root-only altogether, whereas etc/xdg/autostart, under a
    // usual umask, can be looked into but not written. The refused cases therefore cover both
    // situations.
    fs::permissions(tree.Path("root-only"), fs::perms::owner_all, fs::perm_options::replace);
    for (const char* d : {"home", "home/.config", "home/Desktop"})
        ASSERT_EQ(chown(tree.Path(d).c_str(), kUser, kUser), 0);
    const platform::InteractiveUser user{kUser, kUser, "nobody", home};

    struct Case {
        const char* dirs_value;  // XDG_DESKTOP_DIR as user-dirs.dirs writes it
        std::string folder;
        bool writable;
    } cases[] = {
        {"$HOME/Desktop", home + "/Desktop/", true},
        {nullptr, tree.Path("root-only/"), false},
        {nullptr, tree.Path("etc/xdg/autostart/"), false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.folder);
        // The first case needs $HOME expanded; the others write the absolute path as it is. Either
        // way the folder is expected back with one trailing slash.
        const std::string value = c.dirs_value ? std::string(c.dirs_value) : c.folder;
        tree.Write("home/.config/user-dirs.dirs", "XDG_DESKTOP_DIR=\"" + value + "\"\n");
        const std::string desktop = platform::DesktopFolderFromUserDirs(home + "/.config/user-dirs.dirs", home);
        ASSERT_EQ(desktop, c.folder);
        // An earlier launcher of each name, and the one the running program would remove.
        for (const char* name : {"app.desktop", "kvorb.desktop"}) {
            ASSERT_TRUE(platform::WriteFileReplace(desktop + name, "earlier"));
            // The planted files belong to root, who runs the test. In the user's own folder they
            // are handed over; elsewhere they stay with root, which the ownership check at the end
            // relies on.
            if (c.writable) {
                ASSERT_EQ(chown((desktop + name).c_str(), kUser, kUser), 0);
            }
        }
        EXPECT_EQ(CreateDesktopShortcutFor(user, desktop, "new", "/opt/new"), c.writable);
        EXPECT_EQ(CreateDesktopShortcutFor(user, desktop, "app", "/opt/app"), c.writable);
        // (Where the user cannot even look, the user sees no launcher left: nothing to say.)
        const bool deleted = DeleteDesktopShortcutFor(user, desktop, "kvorb");
        // A true result is required only for the writable folder. For the others either answer
        // passes, and the listing below shows whether kvorb.desktop is still there.
        EXPECT_TRUE(deleted || !c.writable);
        std::vector<std::string> names;
        for (const auto& e : fs::directory_iterator(desktop)) names.push_back(e.path().filename().string());
        std::sort(names.begin(), names.end());
        if (c.writable) {
            EXPECT_EQ(names, (std::vector<std::string>{"app.desktop", "new.desktop"}));
            for (const char* name : {"app.desktop", "new.desktop"}) {
                struct stat st {};
                ASSERT_EQ(stat((desktop + name).c_str(), &st), 0);
                EXPECT_EQ(st.st_uid, kUser) << name;
                EXPECT_EQ(st.st_mode & 0777, 0755u) << name;
            }
            EXPECT_NE(platform::ReadFile(desktop + "app.desktop").value_or("").find("Exec=\"/opt/app/app\""),
                      std::string::npos);
        } else {
            EXPECT_EQ(names, (std::vector<std::string>{"app.desktop", "kvorb.desktop"}));
            for (const char* name : {"app.desktop", "kvorb.desktop"}) {
                EXPECT_EQ(platform::ReadFile(desktop + name).value_or(""), "earlier") << name;
                struct stat st {};
                ASSERT_EQ(stat((desktop + name).c_str(), &st), 0);
                EXPECT_EQ(st.st_uid, 0u) << name;
            }
        }
    }
}

}  // namespace
}  // namespace orb
