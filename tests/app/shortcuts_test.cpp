#include "app/shortcuts.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "app/sys_folders.h"
#include "platform/folders.h"
#include "tests/support/temp_tree.h"

namespace orb {
namespace {

namespace fs = std::filesystem;

// The desktop user is the process's own user here, with the tree's home.
class ShortcutsTest : public ::testing::Test {
protected:
    void SetUp() override {
        for (const char* v : {"SUDO_UID", "SUDO_GID", "PKEXEC_UID", "XDG_CONFIG_HOME"}) {
            const char* old = std::getenv(v);
            saved_.emplace_back(v, old ? std::optional<std::string>(old) : std::nullopt);
            unsetenv(v);
        }
        desktop_ = platform::InteractiveUserDesktopFolder();
        if (!desktop_.empty() && desktop_.back() != '/') desktop_ += '/';
        ASSERT_TRUE(desktop_.starts_with(tree_.root() + "/")) << desktop_;
        fs::create_directories(desktop_);
    }
    void TearDown() override {
        for (const auto& [name, value] : saved_) {
            if (value)
                setenv(name.c_str(), value->c_str(), 1);
            else
                unsetenv(name.c_str());
        }
    }
    std::string ReadDesktop(const std::string& name) const {
        return tree_.Read(fs::relative(desktop_ + name, tree_.root()).string());
    }

    test::TempTree tree_;
    std::string desktop_;
    std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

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
    ASSERT_EQ(lstat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0755u);
    EXPECT_EQ(st.st_uid, geteuid());
}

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

TEST_F(ShortcutsTest, NeverWritesThroughAPlantedLink) {
    tree_.Write("tmp/victim", "keep");
    fs::create_symlink(tree_.Path("tmp/victim"), desktop_ + "app.desktop");
    EXPECT_FALSE(CreateDesktopShortcut("app", "/opt/app"));
    EXPECT_EQ(tree_.Read("tmp/victim"), "keep");
    EXPECT_TRUE(fs::is_symlink(desktop_ + "app.desktop"));
}

TEST_F(ShortcutsTest, RejectsNamesThatLeaveTheDesktopFolder) {
    for (const std::string name : {"", ".", "..", "../escape", "sub/app"})
        EXPECT_FALSE(CreateDesktopShortcut(name, "/opt/app")) << name;
    EXPECT_FALSE(fs::exists(tree_.Path("home/escape.desktop")));
    EXPECT_FALSE(CreateDesktopShortcut("app", ""));
}

TEST_F(ShortcutsTest, MissingDesktopFolderIsAFailure) {
    fs::remove_all(desktop_);
    EXPECT_FALSE(CreateDesktopShortcut("app", "/opt/app"));
    EXPECT_FALSE(fs::exists(desktop_));
}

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

}  // namespace
}  // namespace orb
