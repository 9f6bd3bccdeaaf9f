// The tray icon on a real session bus, as the window process meets it: the bus daemon and a
// stand-in desktop (fake_tray_desktop) run as the process's own user, whose bus it is, and the
// icon is served from the process itself.
#include <fcntl.h>
#include <gio/gio.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <pwd.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <filesystem>
#include <fstream>
#include <mutex>

#include "platform/process.h"
#include "platform/text.h"
#include "platform/tray_icon.h"
#include "tests/platform/tray_event_log.h"
#include "tests/support/env_scope.h"
#include "tests/support/temp_tree.h"
#include "tests/support/user_child.h"

using namespace orb::platform;
using orb::test::LineChannel;
using orb::test::TrayEventLog;
using orb::test::UserChild;
using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::StartsWith;
namespace fs = std::filesystem;

namespace {

// 0x208 is 520 in decimal, the form in which the desktop prints and sends the menu id:
// "520:E__xit" and "menu 520".
constexpr std::uint32_t kTrayExit = 0x208;


// Gives each test a bus daemon of its own. The desktop is not started in SetUp, because a test may
// first choose its options or never need it. Members go in reverse order of declaration, so
// desktop_ goes before bus_, and tree_, which holds the daemon's configuration, goes last.
class TraySession : public ::testing::Test {
protected:
    void SetUp() override {
        tree_ = std::make_unique<orb::test::TempTree>();
        // The user's runtime folder holds its bus socket, as a login session makes it.
        ASSERT_NO_FATAL_FAILURE(orb::test::PrepareUserBus(*tree_, geteuid(), TRAY_BUS_CONFIG, address_));
        // Cleared before the first Start, so that both children keep the uid the bus was prepared
        // for above, geteuid().
        bus_.as_desktop_user = desktop_.as_desktop_user = false;
        // With --nofork the daemon stays the very child that bus_ started. It prints its address
        // on descriptor 3 once it listens, so the wait for that line also keeps any client from
        // connecting too early.
        ASSERT_TRUE(bus_.Start({"dbus-daemon", "--config-file=" + tree_->Path("bus.conf"), "--nofork",
                                "--print-address=3"}))
            << "dbus-daemon";
        // Only the beginning is compared, because the daemon adds its own ",guid=..." to the
        // address it prints.
        ASSERT_THAT(bus_.channel->Expect("unix:"), StartsWith(address_));
        // A TrayIcon made in this process finds the bus through this variable. The desktop is a
        // separate child and gets the same address in StartDesktop.
        env_.Set("DBUS_SESSION_BUS_ADDRESS", address_);
    }

    // Reads in binary so that the icon's bytes stay as they are. A file that cannot be opened
    // gives an empty string, not an error.
    static std::string ReadFile(const std::string& path) {
        std::ifstream in(path, std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), {});
    }

    // Returns after the desktop has said "ready", so an icon added next already meets the watcher
    // and the host, unless the options leave one out.
    void StartDesktop(std::vector<std::string> options = {}) {
        std::vector<std::string> argv = {FAKE_TRAY_DESKTOP};
        argv.insert(argv.end(), options.begin(), options.end());
        ASSERT_TRUE(desktop_.Start(argv, {"DBUS_SESSION_BUS_ADDRESS=" + address_}));
        ASSERT_EQ(desktop_.channel->Expect("ready"), "ready") << desktop_.channel->seen();
    }

    LineChannel& desktop() { return *desktop_.channel; }

    static TrayIdentity Identity() {
        TrayIdentity id;
        id.id = "kvorb-test";
        id.title = "Sample Product";
        id.desktop_file = "kvorb-test.desktop";
        return id;
    }

    static std::string Icon() { return ReadFile(TRAY_TEST_ICON); }

    std::unique_ptr<orb::test::TempTree> tree_;
    orb::test::EnvScope env_;
    std::string address_;
    UserChild bus_;
    UserChild desktop_;
};

}  // namespace

TEST_F(TraySession, IconRegistersAndForwardsClicksAndTheMenuItem) {
    StartDesktop();
    TrayIcon icon(Identity());
    TrayEventLog log;
    // 126 units and a character of two: the tooltip keeps 126, never half a character.
    const std::string tip = std::string(126, 'a') + "\xF0\x9F\x98\x80";
    ASSERT_TRUE(icon.Add(Icon(), tip, {{kTrayExit, "E_xit"}}, log.Handler())) << icon.refusal();
    EXPECT_TRUE(icon.present());

    const std::string registered = desktop().Expect("registered ");
    EXPECT_THAT(registered, StartsWith("registered org.kde.StatusNotifierItem-"));
    // What a host reads back: identity, the icon as a 16x16 ARGB pixmap, the cut tooltip, the menu.
    const std::string item = desktop().Expect("item ");
    // The label goes in as "E_xit" and comes back with the underscore doubled, because a single
    // one marks an access key in the menu protocol. The emoji is gone as a whole: its two units
    // would have been the 127th and 128th.
    EXPECT_EQ(item, "item kvorb-test|Sample Product|16x16|ff2060c0|" + std::string(126, 'a') + "|520:E__xit");

    // One command for the desktop and the event it should lead to. The item is 0 for a click, and
    // x and y count only for events that are not menu choices.
    struct Click {
        std::string command;
        TrayEventKind kind;
        std::uint32_t item;
        int x, y;
    };
    // The "menu 99" row holds what its marker click gives, since the command itself must give no
    // event.
    const Click clicks[] = {
        {"activate 10 20", TrayEventKind::Activate, 0, 10, 20},
        {"context 5 6", TrayEventKind::ContextMenu, 0, 5, 6},
        {"menu 99", TrayEventKind::Activate, 0, 1, 2},  // not an item: nothing, then the marker click
        {"menu 520", TrayEventKind::MenuItem, kTrayExit, 0, 0},
    };
    for (const auto& c : clicks) {
        SCOPED_TRACE(c.command);
        desktop().Send(c.command);
        // The first letter of the command picks the D-Bus method the desktop should report: a for
        // Activate, c for ContextMenu, and m for the menu's Event.
        EXPECT_EQ(desktop().Expect("called "), c.command[0] == 'a'   ? "called Activate"
                                               : c.command[0] == 'c' ? "called ContextMenu"
                                                                     : "called Event");
        // The call for item 99 is answered, but no event may follow. If one did, it would be
        // queued ahead of the marker's Activate, and the checks on kind, item and position below
        // would fail. This proves the absence without a timed wait.
        if (c.command == "menu 99") {
            desktop().Send("activate 1 2");
            EXPECT_EQ(desktop().Expect("called "), "called Activate");
        }
        auto e = log.Next();
        ASSERT_TRUE(e);
        EXPECT_EQ(e->kind, c.kind);
        EXPECT_EQ(e->item_id, c.item);
        if (c.kind != TrayEventKind::MenuItem) {
            EXPECT_EQ(e->x, c.x);
            EXPECT_EQ(e->y, c.y);
        }
    }

    icon.SetTooltip("Sample Product 42%");
    EXPECT_EQ(desktop().Expect("tooltip "), "tooltip Sample Product 42%");

    icon.Remove();
    EXPECT_FALSE(icon.present());
    // substr(11) drops "registered " and leaves the bus name, so the name that vanishes must be
    // the one that was registered.
    EXPECT_EQ(desktop().Expect("vanished "), "vanished " + registered.substr(11));
    desktop().Send("activate 1 1");
    EXPECT_THAT(desktop().Expect("called "), HasSubstr("error"));
    // The desktop has already had its error, so a short wait is enough to catch a stray event. The
    // default of ten seconds would be spent in full here.
    EXPECT_FALSE(log.Next(300ms));

    // Shown again.
    ASSERT_TRUE(icon.Add(Icon(), "again", {{kTrayExit, "Exit"}}, log.Handler())) << icon.refusal();
    // Only the prefix is compared, so the second showing may come under a new name.
    EXPECT_THAT(desktop().Expect("registered "), StartsWith("registered org.kde.StatusNotifierItem-"));
}

// Destroys the icon without calling Remove, so the destructor alone has to give up the name and
// close the connection. The "gone" name starts with a colon because that is how the bus writes a
// connection's unique name.
TEST_F(TraySession, TheIconEndsWithItsObject) {
    StartDesktop();
    auto icon = std::make_unique<TrayIcon>(Identity());
    TrayEventLog log;
    ASSERT_TRUE(icon->Add(Icon(), "tip", {{kTrayExit, "Exit"}}, log.Handler())) << icon->refusal();
    const std::string name = desktop().Expect("registered ").substr(11);
    icon.reset();
    EXPECT_EQ(desktop().Expect("vanished "), "vanished " + name);
    // The server's own connection closes too.
    EXPECT_THAT(desktop().Expect("gone "), StartsWith("gone :"));
}

TEST_F(TraySession, BalloonsAndTaskbarProgress) {
    StartDesktop();
    TrayIcon icon(Identity());
    TrayEventLog log;
    // The taskbar needs no icon.
    icon.SetTaskbarProgress(true, 42);
    EXPECT_EQ(desktop().Expect("update "), "update application://kvorb-test.desktop|0.42|1|0");
    icon.SetTaskbarProgress(false, 0);
    // With false the percent passed is not used: the 0.42 of the call before stays, not 0.00, and
    // the last field turns to 1.
    EXPECT_EQ(desktop().Expect("update "), "update application://kvorb-test.desktop|0.42|1|1");
    icon.SetTaskbarProgress(true, 150);
    // 150 is held to 100 percent, hence 1.00, and the last field goes back to 0.
    EXPECT_EQ(desktop().Expect("update "), "update application://kvorb-test.desktop|1.00|1|0");

    // A balloon, unlike the taskbar progress above, is refused until Add has succeeded.
    EXPECT_FALSE(icon.ShowBalloon("no icon", "yet", 1000));
    ASSERT_TRUE(icon.Add(Icon(), "tip", {{kTrayExit, "Exit"}}, log.Handler())) << icon.refusal();
    // Title 61 + a character of two units (cut to 61), text of 300 two-byte characters (cut to 254).
    std::string text;
    for (int i = 0; i < 300; ++i) text += "\xC3\xBC";
    ASSERT_TRUE(icon.ShowBalloon(std::string(61, 'b') + "\xF0\x9F\x98\x80", text, 1000));
    std::string cut_text;
    // The cut counts UTF-16 units, not bytes: 254 of these characters are 254 units but 508 bytes
    // of UTF-8.
    for (int i = 0; i < 254; ++i) cut_text += "\xC3\xBC";
    EXPECT_EQ(desktop().Expect("notify "),
              "notify Sample Product|" + std::string(61, 'b') + "|" + cut_text + "|1000|quiet|kvorb-test");

    // A click signal from another peer is not the notification service's.
    desktop().Send("spoof-click");
    // Waiting for this line puts the spoofed signal on the bus before the real click is asked for.
    EXPECT_EQ(desktop().Expect("clicked "), "clicked spoof");
    desktop().Send("balloon-click");
    EXPECT_EQ(desktop().Expect("clicked "), "clicked balloon");
    // A spoofed click would look just like a real one, so the count decides: one event here, and
    // none in the wait that follows.
    auto e = log.Next();
    ASSERT_TRUE(e);
    EXPECT_EQ(e->kind, TrayEventKind::BalloonClick);
    EXPECT_FALSE(log.Next(300ms));
}

TEST_F(TraySession, NoTrayWithoutAWatcherOrAHost) {
    struct Case {
        std::vector<std::string> options;
        // A piece of the refusal text. It tells the two causes apart, since Add returns false for
        // both.
        const char* reason;
    };
    const Case cases[] = {
        {{"--no-watcher"}, "watcher"},
        {{"--no-host"}, "no status notifier host"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.reason);
        StartDesktop(c.options);
        TrayIcon icon(Identity());
        TrayEventLog log;
        EXPECT_FALSE(icon.Add(Icon(), "tip", {{kTrayExit, "Exit"}}, log.Handler()));
        EXPECT_FALSE(icon.present());
        EXPECT_THAT(icon.refusal(), HasSubstr(c.reason));
        EXPECT_FALSE(icon.ShowBalloon("t", "x", 1000));
        // The next round starts a desktop with other options on the same bus, so this one has to
        // leave first.
        desktop_.Stop();
    }
}

TEST_F(TraySession, TheBusIsFoundInTheUsersRuntimeFolder) {
    // Without the bus variable, or when it names a bus that is gone, the icon takes
    // /run/user/<uid>/bus; a process told to join no bus has no tray.
    StartDesktop();
    struct Case {
        const char* name;
        // nullopt stands for a variable that is not set at all, which is not the same as one with
        // a useless address.
        std::optional<std::string> address;
        std::string sysroot;
        bool tray;
    };
    // The first and third rows differ only in the sysroot, so the socket below it decides. The
    // last row uses the sysroot that works in the first, which shows that "disabled:" also stops
    // the search in the runtime folder.
    const Case cases[] = {
        {"no variable", std::nullopt, tree_->Path("sysroot"), true},
        {"variable names another bus", "unix:path=" + tree_->Path("no-bus-here"), tree_->Path("sysroot"), true},
        {"no variable, no runtime socket", std::nullopt, tree_->Path("empty-sysroot"), false},
        {"told to join no bus", "disabled:", tree_->Path("sysroot"), false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        orb::test::EnvScope scope;
        scope.Set("DBUS_SESSION_BUS_ADDRESS", c.address).Set("ORB_SYSROOT", c.sysroot);
        TrayIcon icon(Identity());
        TrayEventLog log;
        EXPECT_EQ(icon.Add(Icon(), "tip", {{kTrayExit, "Exit"}}, log.Handler()), c.tray) << icon.refusal();
        if (!c.tray) {
            EXPECT_THAT(icon.refusal(), HasSubstr("no session bus"));
        }
    }
}

TEST_F(TraySession, IdentityDefaultsFollowTheExecutablesName) {
    StartDesktop();
    TrayIcon icon(TrayIdentity{});
    TrayEventLog log;
    ASSERT_TRUE(icon.Add(Icon(), "tip", {{kTrayExit, "Exit"}}, log.Handler())) << icon.refusal();
    const std::string name = fs::read_symlink("/proc/self/exe").filename().string();
    // With an empty identity the executable's file name serves as both id and title, and with
    // ".desktop" added it becomes the taskbar's address below.
    EXPECT_THAT(desktop().Expect("item "), StartsWith("item " + name + "|" + name + "|"));
    icon.SetTaskbarProgress(true, 5);
    EXPECT_EQ(desktop().Expect("update "), "update application://" + name + ".desktop|0.05|1|0");
}

TEST_F(TraySession, ARestartedShellIsToldOfTheIconAgain) {
    // A window hidden to the tray must stay reachable when the shell's watcher comes back anew.
    StartDesktop();
    TrayIcon icon(Identity());
    TrayEventLog log;
    ASSERT_TRUE(icon.Add(Icon(), "tip", {{kTrayExit, "Exit"}}, log.Handler())) << icon.refusal();
    const std::string first = desktop().Expect("registered ");
    desktop().Send("new-watcher");
    EXPECT_EQ(desktop().Expect("watcher "), "watcher replaced");
    // Add is not called again, so the icon itself has to notice the new watcher. It registers
    // under the same bus name as before.
    EXPECT_EQ(desktop().Expect("registered "), first);
    EXPECT_TRUE(icon.present());
    // The click shows that the handler given to the first Add still gets events after the watcher
    // was replaced.
    desktop().Send("activate 1 1");
    auto e = log.Next();
    ASSERT_TRUE(e);
    EXPECT_EQ(e->kind, TrayEventKind::Activate);
}
