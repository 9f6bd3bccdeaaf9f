// What a root run for a desktop user keeps of its environment: the checks of locale, display and
// bus values, the cookie file root may read, and the rebuilt environment of such a run.
#include <gtest/gtest.h>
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

extern char** environ;

namespace orb::platform {
namespace {

constexpr unsigned kUser = 65534;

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
std::string ValueOf(const std::vector<std::string>& list, const std::string& name) {
    for (const std::string& e : list)
        if (e.rfind(name + "=", 0) == 0) return e.substr(name.size() + 1);
    return "(absent)";
}

TEST(BrokerEnvironment, KeepsTheFixedListAndCheckedValuesOnly) {
    test::TempTree tree;
    ASSERT_TRUE(MakeFolders(tree.Path("run-user"), 0700));
    ASSERT_TRUE(MakeFolders(tree.Path("private"), 0700));
    const std::vector<std::string> env{
        "PATH=/usr/bin:/bin", "HOME=/root", "PKEXEC_UID=65534", "ORB_SYSROOT=/srv/t", "LANG=de_DE.UTF-8",
        "LC_TIME=en_GB.UTF-8", "LC_MESSAGES=../../../../tmp/x", "LANGUAGE=de:../../../../tmp/x", "DISPLAY=:7",
        "WAYLAND_DISPLAY=wayland-0", "XDG_RUNTIME_DIR=" + tree.Path("run-user"),
        "DBUS_SESSION_BUS_ADDRESS=unix:path=/run/user/65534/bus", "LD_PRELOAD=/tmp/x.so", "GTK_MODULES=evil",
        "GTK_PATH=/tmp", "GIO_EXTRA_MODULES=/tmp", "SSL_CERT_FILE=/tmp/ca.pem", "https_proxy=http://127.0.0.1:3128",
        "XDG_CURRENT_DESKTOP=ubuntu:GNOME", "XDG_CONFIG_HOME=" + tree.Path("run-user"), "no-equals-sign"};
    // The runtime folder belongs to root here, not to the desktop user: dropped.
    const BrokerEnvironment b = BuildBrokerEnvironment(env, kUser, tree.Path("home"), tree.Path("private"));
    for (const char* kept : {"PATH=/usr/bin:/bin", "HOME=/root", "PKEXEC_UID=65534", "ORB_SYSROOT=/srv/t",
                             "LANG=de_DE.UTF-8", "LC_TIME=en_GB.UTF-8", "DISPLAY=:7", "WAYLAND_DISPLAY=wayland-0",
                             "https_proxy=http://127.0.0.1:3128"})
        EXPECT_TRUE(Has(b.own, kept)) << kept;
    for (const char* name : {"LC_MESSAGES", "LANGUAGE", "XDG_RUNTIME_DIR", "DBUS_SESSION_BUS_ADDRESS", "LD_PRELOAD",
                             "GTK_MODULES", "GTK_PATH", "GIO_EXTRA_MODULES", "SSL_CERT_FILE", "XDG_CURRENT_DESKTOP"})
        EXPECT_EQ(ValueOf(b.own, name), "(absent)") << name;
    // No cookie file of the user: root uses none rather than its own.
    EXPECT_EQ(ValueOf(b.own, "XAUTHORITY"), "/dev/null");
    EXPECT_EQ(b.dropped, (std::vector<std::string>{"LC_MESSAGES", "LANGUAGE", "XDG_RUNTIME_DIR"}));
    // The desktop user's processes get the checked display, bus, desktop and locale values; a
    // settings folder only when it is that user's own.
    EXPECT_EQ(b.desktop, (std::vector<std::string>{"LANG=de_DE.UTF-8", "LC_TIME=en_GB.UTF-8", "DISPLAY=:7",
                                                   "WAYLAND_DISPLAY=wayland-0",
                                                   "DBUS_SESSION_BUS_ADDRESS=unix:path=/run/user/65534/bus",
                                                   "XDG_CURRENT_DESKTOP=ubuntu:GNOME"}));

    if (geteuid() != 0) return;
    ASSERT_EQ(chown(tree.Path("run-user").c_str(), kUser, kUser), 0);
    const BrokerEnvironment owned = BuildBrokerEnvironment(env, kUser, tree.Path("home"), tree.Path("private"));
    EXPECT_EQ(ValueOf(owned.own, "XDG_RUNTIME_DIR"), tree.Path("run-user"));
    EXPECT_EQ(ValueOf(owned.desktop, "XDG_CONFIG_HOME"), tree.Path("run-user"));
    ASSERT_EQ(chmod(tree.Path("run-user").c_str(), 0755), 0);
    EXPECT_EQ(ValueOf(BuildBrokerEnvironment(env, kUser, "", "").own, "XDG_RUNTIME_DIR"), "(absent)")
        << "open to others";
}

// Root reads a cookie file only when the desktop user could: a regular file of that user's,
// reached without a link, and then only its private copy of it.
TEST(BrokerEnvironment, CookieFileOnlyWhenTheUserCouldReadIt) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to give files to another user";
    test::TempTree tree;
    ASSERT_TRUE(MakeFolders(tree.Path("private"), 0700));
    const std::string cookie = "\x01\x00\x00\x04host\x00\x01" "0\x00\x12MIT-MAGIC-COOKIE-1";
    tree.Write("user/cookie", cookie);
    tree.Write("user/home/.Xauthority", "default cookie");
    tree.Write("root-only/cookie", "root's secret");
    ASSERT_EQ(chown(tree.Path("user/cookie").c_str(), kUser, kUser), 0);
    ASSERT_EQ(chmod(tree.Path("user/cookie").c_str(), 0600), 0);
    ASSERT_EQ(chown(tree.Path("user/home/.Xauthority").c_str(), kUser, kUser), 0);
    tree.Write("user/unreadable", "x");
    ASSERT_EQ(chown(tree.Path("user/unreadable").c_str(), kUser, kUser), 0);
    ASSERT_EQ(chmod(tree.Path("user/unreadable").c_str(), 0200), 0);
    ASSERT_EQ(symlink(tree.Path("root-only/cookie").c_str(), tree.Path("user/link").c_str()), 0);
    ASSERT_EQ(lchown(tree.Path("user/link").c_str(), kUser, kUser), 0);
    ASSERT_EQ(mkfifo(tree.Path("user/fifo").c_str(), 0600), 0);
    ASSERT_EQ(chown(tree.Path("user/fifo").c_str(), kUser, kUser), 0);

    struct Case {
        const char* what;
        std::vector<std::string> env;
        std::string copied;  // empty: XAUTHORITY=/dev/null
        bool dropped;
    } cases[] = {
        {"the user's own cookie file", {"DISPLAY=:7", "XAUTHORITY=" + tree.Path("user/cookie")}, cookie, false},
        {"none named: the user's default file", {"DISPLAY=:7"}, "default cookie", false},
        {"a root-only file", {"DISPLAY=:7", "XAUTHORITY=" + tree.Path("root-only/cookie")}, "", true},
        {"a link to it", {"DISPLAY=:7", "XAUTHORITY=" + tree.Path("user/link")}, "", true},
        {"a file its owner may not read", {"DISPLAY=:7", "XAUTHORITY=" + tree.Path("user/unreadable")}, "", true},
        {"a fifo (never opened)", {"DISPLAY=:7", "XAUTHORITY=" + tree.Path("user/fifo")}, "", true},
        {"a relative name", {"DISPLAY=:7", "XAUTHORITY=cookie"}, "", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const BrokerEnvironment b = BuildBrokerEnvironment(c.env, kUser, tree.Path("user/home"), tree.Path("private"));
        const std::string used = ValueOf(b.own, "XAUTHORITY");
        if (c.copied.empty()) {
            EXPECT_EQ(used, "/dev/null");
        } else {
            ASSERT_EQ(used.rfind(tree.Path("private/"), 0), 0u) << used;
            EXPECT_EQ(ReadFile(used, false).value_or("(none)"), c.copied);
            struct stat st {};
            ASSERT_EQ(stat(used.c_str(), &st), 0);
            EXPECT_EQ(st.st_uid, 0u);
            EXPECT_EQ(st.st_mode & 0777, 0600u);
        }
        EXPECT_EQ(Has(b.dropped, "XAUTHORITY"), c.dropped);
        // The user's processes keep reading their own file, never root's copy.
        EXPECT_EQ(ValueOf(b.desktop, "XAUTHORITY"),
                  c.dropped || c.env.size() == 1 ? "(absent)" : c.env[1].substr(11));
    }
}

// A root run for a desktop user applies the rule to its own environment, carried values included;
// a root run for root itself keeps its environment.
TEST(BrokerEnvironment, RootRunForAUserRebuildsItsEnvironment) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root";
    for (const bool for_user : {true, false}) {
        SCOPED_TRACE(for_user);
        int out[2];
        ASSERT_EQ(pipe(out), 0);
        const pid_t pid = fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            close(out[0]);
            clearenv();
            setenv("PATH", "/usr/bin:/bin", 1);
            setenv("GTK_MODULES", "evil", 1);
            if (for_user) setenv("PKEXEC_UID", "65534", 1);
            const auto rest = ApplyCarriedEnvironment(
                {"--orb-env", "LANGUAGE=../../../../tmp/x", "--orb-env", "LANG=C.UTF-8", "--orb-env-end", "a=1"});
            std::string text = rest.size() == 1 ? rest[0] + "\n" : "bad arguments\n";
            std::vector<std::string> env;
            for (char** e = environ; *e; ++e) env.emplace_back(*e);
            std::sort(env.begin(), env.end());
            for (const std::string& e : env) text += e + "\n";
            for (const std::string& d : DroppedEnvironmentNames()) text += "dropped " + d + "\n";
            _exit(write(out[1], text.data(), text.size()) == static_cast<ssize_t>(text.size()) ? 0 : 1);
        }
        close(out[1]);
        std::string got;
        char buf[512];
        for (ssize_t n; (n = read(out[0], buf, sizeof buf)) > 0;) got.append(buf, static_cast<std::size_t>(n));
        close(out[0]);
        int status = 0;
        ASSERT_EQ(waitpid(pid, &status, 0), pid);
        EXPECT_EQ(got, for_user ? "a=1\nGSETTINGS_BACKEND=memory\nLANG=C.UTF-8\nPATH=/usr/bin:/bin\nPKEXEC_UID=65534\n"
                                  "dropped LANGUAGE\n"
                                : "a=1\nGSETTINGS_BACKEND=memory\nGTK_MODULES=evil\nLANG=C.UTF-8\n"
                                  "LANGUAGE=../../../../tmp/x\nPATH=/usr/bin:/bin\n");
    }
}

}  // namespace
}  // namespace orb::platform
