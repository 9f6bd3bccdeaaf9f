// What a root run for a desktop user keeps of its environment: the checks of locale, display and
// bus values, the cookie file root may read, and the rebuilt environment of such a run.
#include <gtest/gtest.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <string>
#include <vector>

#include "platform/broker_environment.h"
#include "platform/elevation.h"
#include "platform/files.h"
#include "tests/support/temp_tree.h"

// Checks which parts of its environment a root process keeps when it runs for a desktop user.
// Small predicates judge single values; BuildBrokerEnvironment uses such checks to sort NAME=value
// entries into its own list, the list for the user's processes, and the names it dropped. The last
// test applies this to a real process environment in a forked child, which reports back through a
// pipe. It reads environ to list what is left there. Steps that hand files to another user need
// root.
extern char** environ;

namespace orb::platform {
namespace {

// Must agree with the "65534" in the PKEXEC_UID entries below.
constexpr unsigned kUser = 65534;

// Locale names can end up in file paths, so slashes, a leading dot and double dots are refused, as
// is a name of 65 characters. In a list each part must pass, and an empty part as in "de::en" or
// "de:" fails the whole. A display needs a colon and a number, with an optional screen number
// after a dot. A Wayland name is either a plain name or an absolute path. A bus address may hold
// several parts split by semicolons, and one that is not a unix socket, such as autolaunch or
// unixexec, which start a program, spoils all of it.
TEST(BrokerEnvironment, ValueChecks) {
    struct Case {
        bool (*check)(std::string_view);
        const char* value;
        bool ok;
    } cases[] = {
        {IsPlainLocaleName, "de_DE.UTF-8", true},
        {IsPlainLocaleName, "sr_RS@latin", true},
        {IsPlainLocaleName, "C", true},
        {IsPlainLocaleName, "C.UTF-8", true},
        {IsPlainLocaleName, "ca_ES.UTF-8@valencia", true},
        {IsPlainLocaleName, "", false},
        {IsPlainLocaleName, "../../../../tmp/x", false},
        {IsPlainLocaleName, "de/../../x", false},
        {IsPlainLocaleName, "de_DE..UTF-8", false},
        {IsPlainLocaleName, "/usr/share/locale/de", false},
        {IsPlainLocaleName, ".hidden", false},
        {IsPlainLocaleName, "de DE", false},
        {IsPlainLocaleName, "de%n", false},
        {IsPlainLocaleName, "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa", false},  // 65
        {IsLocaleNameList, "de_DE:de:en", true},
        {IsLocaleNameList, "fr", true},
        {IsLocaleNameList, "de::en", false},
        {IsLocaleNameList, "de:", false},
        {IsLocaleNameList, "de:../../../../tmp/x", false},
        {IsLocaleNameList, "", false},
        {IsDisplayName, ":0", true},
        {IsDisplayName, ":12.1", true},
        {IsDisplayName, "localhost:10.0", true},
        {IsDisplayName, "unix:3", true},
        {IsDisplayName, "0", false},
        {IsDisplayName, ":", false},
        {IsDisplayName, ":0.", false},
        {IsDisplayName, ":x", false},
        {IsDisplayName, "/tmp/.X11-unix/X0:0", false},
        {IsDisplayName, "host name:0", false},
        {IsWaylandDisplayName, "wayland-0", true},
        {IsWaylandDisplayName, "/run/user/1000/wayland-1", true},
        {IsWaylandDisplayName, "../wayland-0", false},
        {IsWaylandDisplayName, "a/b", false},
        {IsWaylandDisplayName, "..", false},
        {IsWaylandDisplayName, "", false},
        {IsSessionBusAddress, "unix:path=/run/user/1000/bus", true},
        {IsSessionBusAddress, "unix:abstract=/tmp/dbus-x,guid=0123abcd", true},
        {IsSessionBusAddress, "unix:path=/a;unix:path=/b", true},
        {IsSessionBusAddress, "autolaunch:", false},
        {IsSessionBusAddress, "unixexec:path=/tmp/x", false},
        {IsSessionBusAddress, "tcp:host=attacker,port=1", false},
        {IsSessionBusAddress, "unix:path=/a;autolaunch:", false},
        {IsSessionBusAddress, "unix:path=/run/../tmp/bus", false},
        {IsDesktopNameList, "GNOME", true},
        {IsDesktopNameList, "ubuntu:GNOME", true},
        {IsDesktopNameList, "X-Cinnamon", true},
        {IsDesktopNameList, "", false},
        {IsDesktopNameList, "GNOME:", false},
        {IsDesktopNameList, "../../tmp/x", false},
        {IsDesktopNameList, "KDE Plasma", false},
    };
    for (const Case& c : cases) EXPECT_EQ(c.check(c.value), c.ok) << c.value;
}

bool Has(const std::vector<std::string>& list, const std::string& entry) {
    return std::find(list.begin(), list.end(), entry) != list.end();
}
// The equals sign is part of the match, so a name that merely begins with the wanted one is not
// taken. "(absent)" keeps a missing entry apart from one with an empty value.
std::string ValueOf(const std::vector<std::string>& list, const std::string& name) {
    for (const std::string& e : list)
        if (e.rfind(name + "=", 0) == 0) return e.substr(name.size() + 1);
    return "(absent)";
}

TEST(BrokerEnvironment, KeepsTheFixedListAndCheckedValuesOnly) {
    test::TempTree tree;
    // The folder belongs to whoever runs the test and is closed to others. Owner and mode are both
    // changed further down to see their effect.
    ASSERT_TRUE(MakeFolders(tree.Path("run-user"), 0700));
    // Mixes entries that pass, entries whose value fails its check, and names that are on no list.
    // The last entry has no equals sign and turns up in none of the three results.
    const std::vector<std::string> env{
        "PATH=/usr/bin:/bin", "HOME=/root", "PKEXEC_UID=65534", "ORB_SYSROOT=/srv/t", "LANG=de_DE.UTF-8",
        "LC_TIME=en_GB.UTF-8", "LC_MESSAGES=../../../../tmp/x", "LANGUAGE=de:../../../../tmp/x", "DISPLAY=:7",
        "WAYLAND_DISPLAY=wayland-0", "XDG_RUNTIME_DIR=" + tree.Path("run-user"),
        "DBUS_SESSION_BUS_ADDRESS=unix:path=/run/user/65534/bus", "XAUTHORITY=/home/u/.Xauthority",
        "LD_PRELOAD=/tmp/x.so", "GTK_MODULES=evil", "GTK_PATH=/tmp", "GIO_EXTRA_MODULES=/tmp",
        "SSL_CERT_FILE=/tmp/ca.pem", "https_proxy=http://127.0.0.1:3128", "XDG_CURRENT_DESKTOP=ubuntu:GNOME",
        "XDG_CONFIG_HOME=" + tree.Path("run-user"), "no-equals-sign"};
    // The runtime folder belongs to root here, not to the desktop user: dropped.
    const BrokerEnvironment b = BuildBrokerEnvironment(env, kUser);
    // Whole vectors are compared, so the order counts too: entries keep the order of the input.
    // DISPLAY, the bus address and the cookie file are missing here because root's own process
    // does not get them.
    EXPECT_EQ(b.own, (std::vector<std::string>{"PATH=/usr/bin:/bin", "HOME=/root", "PKEXEC_UID=65534",
                                               "ORB_SYSROOT=/srv/t", "LANG=de_DE.UTF-8", "LC_TIME=en_GB.UTF-8",
                                               "https_proxy=http://127.0.0.1:3128",
                                               "XDG_CONFIG_HOME=" + tree.Path("run-user")}));
    // Only names are reported, without their values, and only for entries that failed a check.
    // Names that are not on the list at all, such as LD_PRELOAD or SSL_CERT_FILE, vanish without
    // being reported.
    EXPECT_EQ(b.dropped, (std::vector<std::string>{"LC_MESSAGES", "LANGUAGE", "XDG_RUNTIME_DIR"}));
    // Only the desktop user's processes get the checked display, bus, cookie, desktop and locale
    // values; the settings folder only when it is that user's own.
    EXPECT_EQ(b.desktop, (std::vector<std::string>{"LANG=de_DE.UTF-8", "LC_TIME=en_GB.UTF-8", "DISPLAY=:7",
                                                   "WAYLAND_DISPLAY=wayland-0",
                                                   "DBUS_SESSION_BUS_ADDRESS=unix:path=/run/user/65534/bus",
                                                   "XAUTHORITY=/home/u/.Xauthority",
                                                   "XDG_CURRENT_DESKTOP=ubuntu:GNOME"}));

    // Giving the folder to another user takes root. What was checked up to here does not need it.
    if (geteuid() != 0) return;
    ASSERT_EQ(chown(tree.Path("run-user").c_str(), kUser, kUser), 0);
    const BrokerEnvironment owned = BuildBrokerEnvironment(env, kUser);
    // With the right owner and mode 0700 the runtime folder now reaches the user's processes, but
    // still not root's own list.
    EXPECT_EQ(ValueOf(owned.desktop, "XDG_RUNTIME_DIR"), tree.Path("run-user"));
    EXPECT_EQ(ValueOf(owned.own, "XDG_RUNTIME_DIR"), "(absent)");
    EXPECT_EQ(ValueOf(owned.desktop, "XDG_CONFIG_HOME"), tree.Path("run-user"));
    // Ownership alone is not enough for the runtime folder: mode 0755 lets others read and enter
    // it, and the entry is gone again.
    ASSERT_EQ(chmod(tree.Path("run-user").c_str(), 0755), 0);
    EXPECT_EQ(ValueOf(BuildBrokerEnvironment(env, kUser).desktop, "XDG_RUNTIME_DIR"), "(absent)") << "open to others";
}

// The cookie file is named to the window process, which reads it as the user; its name only has
// to be one.
TEST(BrokerEnvironment, CookieFileIsCarriedByItsNameOnly) {
    // A name is kept when it is an absolute path without control characters and not overly long;
    // the last one has 5001 characters. The test creates none of these files, so a kept name need
    // not exist or be readable.
    const struct {
        std::string value;
        bool kept;
    } cases[] = {
        {"/home/u/.Xauthority", true},
        {"/root/.Xauthority", true},  // the window process, as the user, cannot read it
        {"/run/user/65534/.mutter-Xwaylandauth.ABC123", true},
        {"cookie", false},
        {"", false},
        {std::string("/tmp/a") + '\n' + "b", false},
        {std::string("/tmp/a") + '\x7f', false},
        {"/" + std::string(5000, 'a'), false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.value);
        const BrokerEnvironment b = BuildBrokerEnvironment({"DISPLAY=:7", "XAUTHORITY=" + c.value}, kUser);
        EXPECT_EQ(ValueOf(b.desktop, "XAUTHORITY"), c.kept ? c.value : "(absent)");
        // Each refused value is reported by name, the empty one included.
        EXPECT_EQ(Has(b.dropped, "XAUTHORITY"), !c.kept);
        // Root's own list gets neither the cookie file nor the display, even when both are
        // accepted for the user's processes.
        EXPECT_EQ(ValueOf(b.own, "XAUTHORITY"), "(absent)");
        EXPECT_EQ(ValueOf(b.own, "DISPLAY"), "(absent)");
    }
}

// A root run for a desktop user applies the rule to its own environment, carried values included,
// and never opens the cookie file it was told of; a root run for root itself keeps its
// environment.
TEST(BrokerEnvironment, RootRunForAUserRebuildsItsEnvironment) {
    // The test gives a file to another user and plays the part of a root process, and neither
    // works without root.
    if (geteuid() != 0) GTEST_SKIP() << "needs root";
    test::TempTree tree;
    tree.Write("user/.Xauthority", "the user's cookie");
    const std::string cookie = tree.Path("user/.Xauthority");
    ASSERT_EQ(chown(cookie.c_str(), kUser, kUser), 0);
    for (const bool for_user : {true, false}) {
        SCOPED_TRACE(for_user);
        // Non-blocking, so that the read at the end returns at once when nothing was recorded. The
        // watch is set after the file was written and given away, so those steps leave no events.
        const int watch = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
        ASSERT_GE(watch, 0);
        ASSERT_GE(inotify_add_watch(watch, cookie.c_str(), IN_OPEN | IN_ACCESS), 0);
        int out[2];
        ASSERT_EQ(pipe(out), 0);
        // The child is there because clearing and rebuilding the environment affects the whole
        // process and would reach the other tests.
        const pid_t pid = fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            close(out[0]);
            // Starting from nothing makes the listing below exact: whatever appears in it was set
            // here or by the call under test.
            clearenv();
            setenv("PATH", "/usr/bin:/bin", 1);
            setenv("GTK_MODULES", "evil", 1);
            // This variable is the only difference between the two runs. It marks the root process
            // as started for user 65534.
            if (for_user) setenv("PKEXEC_UID", "65534", 1);
            // Each carried value follows its own "--orb-env", and "--orb-env-end" closes the
            // series. Only what comes after it is handed back, here the single argument "a=1".
            const auto rest = ApplyCarriedEnvironment({"--orb-env", "LANGUAGE=../../../../tmp/x", "--orb-env",
                                                       "LANG=C.UTF-8", "--orb-env", "DISPLAY=:7", "--orb-env",
                                                       "XAUTHORITY=" + cookie, "--orb-env-end", "a=1"});
            std::string text = rest.size() == 1 ? rest[0] + "\n" : "bad arguments\n";
            std::vector<std::string> env;
            for (char** e = environ; *e; ++e) env.emplace_back(*e);
            // The order of environ is not fixed, so the entries are sorted to match the expected
            // text. The "a=1" line is already in place before them.
            std::sort(env.begin(), env.end());
            for (const std::string& e : env) text += e + "\n";
            for (const std::string& d : DroppedEnvironmentNames()) text += "dropped " + d + "\n";
            for (const std::string& d : DesktopSessionEnvironment()) text += "desktop " + d + "\n";
            text += HasDisplayEnvironment() ? "display\n" : "no display\n";
            // _exit ends the child without the exit handlers and buffered output it inherited from
            // the test program.
            _exit(write(out[1], text.data(), text.size()) == static_cast<ssize_t>(text.size()) ? 0 : 1);
        }
        // The parent has to close its copy of the write end, or the read loop would never see the
        // end of the data and would hang.
        close(out[1]);
        std::string got;
        char buf[512];
        // A pipe may deliver the text in pieces, so it is gathered until read returns 0. This
        // comes before waitpid, so a child waiting for room in the pipe could still finish.
        for (ssize_t n; (n = read(out[0], buf, sizeof buf)) > 0;) got.append(buf, static_cast<std::size_t>(n));
        close(out[0]);
        int status = 0;
        ASSERT_EQ(waitpid(pid, &status, 0), pid);
        // In the run for the user GTK_MODULES is gone, the bad LANGUAGE is reported as dropped,
        // and display and cookie move to the desktop list, yet a display still counts as present.
        // In the run for root itself every value stays, the carried LANGUAGE included, and nothing
        // is listed as dropped or desktop. GSETTINGS_BACKEND is not set by the test in either run;
        // the call adds it.
        EXPECT_EQ(got, for_user ? "a=1\nGSETTINGS_BACKEND=memory\nLANG=C.UTF-8\nPATH=/usr/bin:/bin\nPKEXEC_UID=65534\n"
                                  "dropped LANGUAGE\ndesktop LANG=C.UTF-8\ndesktop DISPLAY=:7\n"
                                  "desktop XAUTHORITY=" + cookie + "\ndisplay\n"
                                : "a=1\nDISPLAY=:7\nGSETTINGS_BACKEND=memory\nGTK_MODULES=evil\nLANG=C.UTF-8\n"
                                  "LANGUAGE=../../../../tmp/x\nPATH=/usr/bin:/bin\nXAUTHORITY=" + cookie + "\ndisplay\n");
        char events[4096];
        // The child has ended by now, so any opening of the file would already be queued. A
        // negative result means that the queue is empty.
        EXPECT_LT(read(watch, events, sizeof events), 0) << "the cookie file was opened";
        close(watch);
    }
}

}  // namespace
}  // namespace orb::platform
