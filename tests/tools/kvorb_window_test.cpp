// The installer's window at startup under Xvfb: shown at the skin's size with its background,
// hidden in fork mode, a branded background, and the elevation through pkexec.
#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/inotify.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <regex>
#include <set>
#include <sstream>
#include <thread>

#include "platform/process.h"
#include "platform/resources.h"
#include "platform/window_channel.h"
#include "resources/compiled_resources.h"
#include "tests/support/desktop.h"
#include "tests/support/temp_tree.h"
#include "tests/support/xvfb.h"

namespace orb {
namespace {

namespace fs = std::filesystem;

// All four service addresses point at port 9 on the loopback, so a run under test sends its
// requests to this machine and not to a real service. SetUp bundles the text as XML/200.
const char* kTestSettings =
    "<settings><platform_api_base>http://127.0.0.1:9/</platform_api_base>"
    "<api_host_primary>http://127.0.0.1:9</api_host_primary><api_host_secondary>http://127.0.0.1:9"
    "</api_host_secondary><license_url>http://127.0.0.1:9/license</license_url></settings>";
const char* kTitle = "^Kestrelvane Sample$";  // ProductName of the built-in description

// A file that cannot be opened gives an empty string, the same as an empty file, so callers check
// the content and not whether the read worked.
std::string ReadAll(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// Each test gets its own tree, its own X display and its own bundled copy of the installer. Start
// returns a pid, WaitForHandle follows the run through its log, and ExitCode collects the process;
// a test that leaves out the last step leaves the installer running.
class KvorbWindowTest : public ::testing::Test {
protected:
    // GTEST_SKIP and the ASSERT macros only return from this function, so an overriding SetUp that
    // calls it has to look at the outcome itself before going on.
    void SetUp() override {
        if (geteuid() != 0) GTEST_SKIP() << "the installer needs root";
        ASSERT_TRUE(display_.ok());
        // Set in the test process itself, so that children started later inherit it; the elevation
        // test also expects exactly this value among the carried variables.
        setenv("DISPLAY", display_.display().c_str(), 1);
        fs::create_directories(tree_.Path("bin"));
        exe_ = tree_.Path("bin/kvorb");
        Brand(exe_, {{"XML/200", kTestSettings}});
    }
    // Entries are pairs of "TYPE/id" and content, such as XML/200. The bundle is always built from
    // the plain tool and not from exe_, so a test that makes a second executable has to pass
    // kTestSettings again. A failed ASSERT leaves only this function, and the caller carries on.
    void Brand(const std::string& out, std::vector<std::pair<std::string, std::string>> entries) {
        ASSERT_TRUE(platform::WriteBundledExecutable(ORB_TOOL_KVORB, *platform::BuildBundleZip(entries), out));
    }
    // An empty exe stands for the fixture's exe_. The path becomes argv[0] and args follow
    // unchanged.
    int Start(const std::vector<std::string>& args, const std::string& exe = "") {
        platform::SpawnOptions o;
        o.argv = {exe.empty() ? exe_ : exe};
        o.argv.insert(o.argv.end(), args.begin(), args.end());
        return platform::Spawn(o);
    }
    // The timeout value -1000 lies outside 0 to 255, so a hung process can't be mistaken for one
    // that ended with an expected code.
    static int ExitCode(int pid) {
        platform::ExitResult r = platform::WaitFor(pid, std::chrono::seconds(30));
        return r.timed_out ? -1000 : r.exit_code;
    }
    // Joins every file whose name begins with the given text, so "kvORB.log" also picks up names
    // with something after it, but not "kvForkORB.log". The directory order is unspecified, so
    // don't rely on the order of text from different files. A folder not created yet gives an
    // empty string, which lets callers poll early.
    std::string Log(const std::string& folder, const std::string& file) const {
        std::string all;
        if (!fs::exists(folder)) return all;
        for (const auto& e : fs::directory_iterator(folder)) {
            if (e.path().filename().string().rfind(file, 0) == 0) all += ReadAll(e.path().string());
        }
        return all;
    }
    // The window id the log names once the window exists; 0 when it did not within 15 s.
    unsigned WaitForHandle(const std::string& file) const {
        // The match keeps iterators into the searched string, so m[1] may only be read while that
        // pass's log is alive, as the return inside the loop does.
        std::smatch m;
        // 300 passes with a 50 ms pause make up the 15 s; the time spent reading the log comes on
        // top.
        for (int i = 0; i < 300; ++i) {
            std::string log = Log(tree_.Path("tmp/Kestrelvane/ORB"), file);
            // The closing \r\n in the pattern keeps a half-written line from giving a shortened
            // id. The MessageLoop line is required as well, so a test doesn't click or send a
            // signal before the log reports the loop.
            if (std::regex_search(log, m, std::regex(R"(\[INFO\] \d+ - OrbWnd handle=\[([0-9a-f]+)\]\r\n)")) &&
                log.find("MessageLoop\r\n") != std::string::npos) {
                // The log has the id in hexadecimal without a prefix: handle=[40000b] becomes
                // 4194315.
                return static_cast<unsigned>(std::stoul(m[1], nullptr, 16));
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        return 0;
    }

    // Members are destroyed in reverse order, so display_ goes before the tree. exe_ stays empty
    // until SetUp fills it.
    test::TempTree tree_;
    test::XvfbDisplay display_;
    std::string exe_;
};

TEST_F(KvorbWindowTest, ShowsTheSkinnedWindowWithItsBackground) {
    int pid = Start({});
    unsigned hwnd = WaitForHandle("kvORB.log");
    ASSERT_NE(hwnd, 0u);
    EXPECT_EQ(platform::QueryWindowClass(hwnd), "ORB");
    auto geo = test::FindVisibleWindow(kTitle, 10000);
    ASSERT_TRUE(geo);
    EXPECT_EQ(geo->width, 600);
    EXPECT_EQ(geo->height, 400);
    // On a 1024 x 768 screen this puts the window at 212,184. Another screen size in the display
    // helper would need new numbers here.
    EXPECT_EQ(geo->x, (1024 - 600) / 2);  // centred on the work area
    EXPECT_EQ(geo->y, (768 - 400) / 2);

    // The background picture where no control covers it.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    const std::string shot = tree_.Path("shot.png"), bg = tree_.Path("bg.png");
    ASSERT_TRUE(test::Screenshot(shot));
    // Installs the resources in the test process too, so the expected picture comes from the
    // compiled-in set and not from a second copy kept for the test.
    InstallCompiledResources();
    auto picture = platform::Resources::Find("PNG", 136);
    ASSERT_TRUE(picture);
    // The temporary stream closes at the end of this statement, so the file is complete before
    // PixelOf reads it.
    std::ofstream(bg, std::ios::binary) << *picture;
    // The points are relative to the window. With the window at 212,184 the first one compares
    // screen pixel 232,244 with picture pixel 20,60. Each channel may differ by up to 3.
    for (auto [x, y] : {std::pair{20, 60}, {300, 110}, {550, 150}, {100, 250}, {450, 220}}) {
        SCOPED_TRACE(std::to_string(x) + "," + std::to_string(y));
        auto a = test::PixelOf(shot, geo->x + x, geo->y + y);
        auto b = test::PixelOf(bg, x, y);
        ASSERT_TRUE(a && b);
        EXPECT_NEAR(a->r, b->r, 3);
        EXPECT_NEAR(a->g, b->g, 3);
        EXPECT_NEAR(a->b, b->b, 3);
    }
    // Its close button asks first (the product is not installed); OK ends the run normally.
    ASSERT_TRUE(test::ClickAt(geo->x + 580, geo->y + 16));
    auto box = test::FindVisibleWindow("^messagebox$", 10000);
    ASSERT_TRUE(box);
    // The click is relative to the box's own corner, since the box is found as a window of its own
    // with its own position.
    ASSERT_TRUE(test::ClickAt(box->x + 125, box->y + 196));
    EXPECT_EQ(ExitCode(pid), 0);
}

TEST_F(KvorbWindowTest, ForkModeWindowAnswersItsChannelButIsNeverMapped) {
    // A fork instance with nothing to install ends by itself once its preparation is done; a
    // vendor service that takes every request and never answers keeps it preparing (each
    // request gives up after 5 s) while the test looks at its window.
    const int silent = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(silent, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // The port was left at 0, so bind picks a free one and getsockname writes it back into addr
    // for the product description below.
    socklen_t len = sizeof addr;
    ASSERT_EQ(bind(silent, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    ASSERT_EQ(listen(silent, 16), 0);
    ASSERT_EQ(getsockname(silent, reinterpret_cast<sockaddr*>(&addr), &len), 0);
    InstallCompiledResources();
    const std::string product = std::regex_replace(std::string(*platform::Resources::Find("XML", 106)),
                                                   std::regex("127\\.0\\.0\\.1:18480"),
                                                   "127.0.0.1:" + std::to_string(ntohs(addr.sin_port)));
    const std::string exe = tree_.Path("bin/fork-kvorb");
    Brand(exe, {{"XML/200", kTestSettings}, {"XML/106", product}});
    int pid = Start({"OnlyForkInstallDependent=1"}, exe);
    // Fork mode logs under a file name of its own, so waiting on kvORB.log would run into the
    // timeout.
    unsigned hwnd = WaitForHandle("kvForkORB.log");
    ASSERT_NE(hwnd, 0u);
    EXPECT_EQ(platform::QueryWindowClass(hwnd), "ORB");
    // The handle above proves that the window exists, so finding nothing for a second means it is
    // not shown, rather than not created yet.
    EXPECT_FALSE(test::FindVisibleWindow(kTitle, 1000));
    kill(pid, SIGTERM);
    // Code 0 after SIGTERM means the installer handled the signal and left in order. The socket
    // stays open until then, so pending requests are not cut short by the test.
    EXPECT_EQ(ExitCode(pid), 0);
    close(silent);
}

TEST_F(KvorbWindowTest, BrandedInstallerDrawsItsOwnBackground) {
    // A product folder for orb-brand with a background picture of its own.
    InstallCompiledResources();
    tree_.Write("product/product.xml", std::string(*platform::Resources::Find("XML", 106)));
    tree_.Write("product/settings.xml", kTestSettings);
    // The picture has the 600 x 400 size that the unscaled window is expected to have, in one flat
    // colour.
    ASSERT_EQ(system(("/usr/bin/convert -size 600x400 xc:'#c03030' " + tree_.Path("product/background.png")).c_str()), 0);
    const std::string branded = tree_.Path("bin/branded");
    platform::SpawnOptions brand;
    brand.argv = {ORB_TOOL_ORB_BRAND, "--base", ORB_TOOL_KVORB, "--product", tree_.Path("product"), "--out", branded};
    ASSERT_EQ(platform::RunAndWait(brand, std::chrono::seconds(30)).exit_code, 0);
    int pid = Start({}, branded);
    ASSERT_NE(WaitForHandle("kvORB.log"), 0u);
    auto geo = test::FindVisibleWindow(kTitle, 10000);
    ASSERT_TRUE(geo);
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    const std::string shot = tree_.Path("shot.png");
    ASSERT_TRUE(test::Screenshot(shot));
    // The same spot, 20,60, that the first test uses as uncovered background. The colour is flat,
    // so the channels are compared exactly here.
    auto p = test::PixelOf(shot, geo->x + 20, geo->y + 60);
    ASSERT_TRUE(p);
    EXPECT_EQ(p->r, 0xC0);
    EXPECT_EQ(p->g, 0x30);
    EXPECT_EQ(p->b, 0x30);
    kill(pid, SIGTERM);
    EXPECT_EQ(ExitCode(pid), 0);
}

TEST_F(KvorbWindowTest, HiDpiScreenDrawsTheWindowAtTwiceItsSize) {
    // Set only around Start: the child takes it over when it is spawned, and later tests in this
    // process must not inherit the scale.
    setenv("GDK_SCALE", "2", 1);
    int pid = Start({});
    unsetenv("GDK_SCALE");
    ASSERT_NE(WaitForHandle("kvORB.log"), 0u);
    auto geo = test::FindVisibleWindow(kTitle, 10000);
    ASSERT_TRUE(geo);
    EXPECT_EQ(geo->width, 1200);
    EXPECT_EQ(geo->height, 800);
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    const std::string shot = tree_.Path("shot.png");
    ASSERT_TRUE(test::Screenshot(shot));
    // The install button's picture (192 x 40 at 204,265) fills 384 x 80 device pixels.
    auto inside = test::PixelOf(shot, geo->x + 2 * 300, geo->y + 2 * 285 + 20);
    // In device pixels the button spans y 530 to 610. The inside point at y 590 would miss a
    // button left at single size, which would end at 570; the outside point at y 620 lies just
    // below the scaled one.
    auto outside = test::PixelOf(shot, geo->x + 2 * 300, geo->y + 2 * 310);
    ASSERT_TRUE(inside && outside);
    EXPECT_LT(inside->r, 80);
    EXPECT_GT(outside->r, 200);
    kill(pid, SIGTERM);
    EXPECT_EQ(ExitCode(pid), 0);
}

// A root run for a desktop user gets LANGUAGE carried with a name that climbs out of the
// locale folder into a folder the user owns. The window comes up, and no catalog there is opened.
TEST_F(KvorbWindowTest, CarriedLanguageClimbingOutOfTheLocaleFolderIsNeverOpened) {
    const std::string catalogs = tree_.Path("x/LC_MESSAGES");
    fs::create_directories(catalogs);
    // The empty files are created before the watch is added, so the test's own opens are not
    // counted. An attempt to open one is enough to fail; the content plays no part.
    for (const char* domain : {"gtk30", "gtk30-properties", "glib20", "WebKitGTK-4.1", "WebKitGTK-6.0"})
        std::ofstream(catalogs + "/" + domain + ".mo") << "";
    // Non-blocking, so that the read at the end returns -1 on an empty queue instead of waiting
    // for an event that should not come.
    const int watch = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    ASSERT_GE(watch, 0);
    ASSERT_GE(inotify_add_watch(watch, catalogs.c_str(), IN_OPEN), 0);

    platform::SpawnOptions o;
    // From a locale folder such as /usr/share/locale three steps up reach the root and a fourth
    // stays there, so the tree's absolute path appended to them leads to x/LC_MESSAGES.
    o.argv = {exe_, "--orb-env", "LANG=C.UTF-8", "--orb-env", "LANGUAGE=../../../.." + tree_.Path("x"),
              "--orb-env-end"};
    o.extra_env = {"PKEXEC_UID=65534"};
    const int pid = platform::Spawn(o);
    ASSERT_GT(pid, 0);
    ASSERT_NE(WaitForHandle("kvORB.log"), 0u);
    ASSERT_TRUE(test::FindVisibleWindow(kTitle, 10000));
    kill(pid, SIGTERM);
    EXPECT_EQ(ExitCode(pid), 0);

    char events[4096];
    // Read only after the process has ended, when all its opens are queued. Any positive count is
    // at least one event.
    EXPECT_LE(read(watch, events, sizeof events), 0) << "a catalog under the carried LANGUAGE was opened";
    close(watch);
    // A quiet watch would also result if no catalog had been looked up at all; the log line shows
    // that the variable was actually dropped.
    EXPECT_TRUE(std::regex_search(Log(tree_.Path("tmp/Kestrelvane/ORB"), "kvORB.log"),
                                  std::regex(R"(environment variable \[LANGUAGE\] dropped)")));
}

// Starts the installer as an ordinary user (nobody) with PATH = a folder of the test tree.
class ElevationTest : public KvorbWindowTest {
protected:
    static constexpr unsigned kNobody = 65534;
    void SetUp() override {
        KvorbWindowTest::SetUp();
        // A skip in the base SetUp doesn't stop this one, and the steps below need root.
        if (IsSkipped()) return;
        for (const char* d : {"user-home", "user-tmp", "user-bin"}) {
            fs::create_directories(tree_.Path(d));
            ASSERT_EQ(chown(tree_.Path(d).c_str(), kNobody, kNobody), 0);
        }
        // Mode 0711 on the root lets the user pass through to known paths without listing it; bin
        // gets 0705 so that the user can read and run the installer there.
        fs::permissions(tree_.root(), fs::perms::owner_all | fs::perms::others_exec | fs::perms::group_exec,
                        fs::perm_options::replace);
        fs::permissions(tree_.Path("bin"), fs::perms::owner_all | fs::perms::others_exec | fs::perms::others_read,
                        fs::perm_options::replace);
    }
    // A pkexec that records its arguments and environment, then exits with code.
    void FakePkexec(int code) {
        // Quoting "$@" and printing one argument per line keeps "a b" as a single entry. An
        // argument with a line break in it would be split when the test reads the file back.
        const std::string path = tree_.Path("user-bin/pkexec");
        std::ofstream(path) << "#!/bin/sh\nfor a in \"$@\"; do printf '%s\\n' \"$a\"; done > " << tree_.Path("user-tmp/argv")
                            << "\nenv > " << tree_.Path("user-tmp/env") << "\nexit " << code << "\n";
        fs::permissions(path, fs::perms::owner_all | fs::perms::others_exec | fs::perms::others_read, fs::perm_options::replace);
    }
    // The environment is changed after the fork, so the test process keeps its own. Codes 99 and
    // 98 tell a failed change of user from a failed exec, and _exit keeps the child from running
    // the test program's exit handlers.
    int StartAsUser(const std::vector<std::string>& args) {
        pid_t pid = fork();
        if (pid == 0) {
            setenv("HOME", tree_.Path("user-home").c_str(), 1);
            setenv("TMPDIR", tree_.Path("user-tmp").c_str(), 1);
            // PATH holds this folder alone, so a pkexec installed on the machine is not found
            // through it.
            setenv("PATH", tree_.Path("user-bin").c_str(), 1);
            setenv("XAUTHORITY", "/run/user/65534/xauth_test", 1);
            setenv("LANG", "de_DE.UTF-8", 1);
            setenv("LC_TIME", "en_GB.UTF-8", 1);
            setenv("LD_PRELOAD", "", 1);
            // The group goes first: once the user id is given up, the process may no longer change
            // its group.
            if (setgid(kNobody) != 0 || setuid(kNobody) != 0) _exit(99);
            std::vector<char*> argv{exe_.data()};
            for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
            argv.push_back(nullptr);
            execv(exe_.c_str(), argv.data());
            _exit(98);
        }
        return pid;
    }
    std::string UserLog() const { return Log(tree_.Path("user-tmp/Kestrelvane/ORB"), "kvORB.log"); }
};

TEST_F(ElevationTest, ReexecThroughPkexecKeepsArgumentsAndDisplayAndEndsWithItsCode) {
    FakePkexec(7);
    // The space and the quotes would be lost or split if the arguments went through a shell on
    // their way to pkexec.
    int pid = StartAsUser({"HostLang=a b", "x=\"y\""});
    EXPECT_EQ(ExitCode(pid), 7);
    std::vector<std::string> argv;
    std::istringstream in(ReadAll(tree_.Path("user-tmp/argv")));
    for (std::string line; std::getline(in, line);) argv.push_back(line);
    const std::vector<std::string> expected{exe_,
                                            "--orb-env", "DISPLAY=" + display_.display(),
                                            "--orb-env", "LANG=de_DE.UTF-8",
                                            "--orb-env", "LC_TIME=en_GB.UTF-8",
                                            "--orb-env", "XAUTHORITY=/run/user/65534/xauth_test",
                                            "--orb-env-end", "HostLang=a b", "x=\"y\""};
    // The carried variables in environment order; compare as a set of pairs plus the frame.
    ASSERT_GE(argv.size(), 4u) << UserLog();
    // This and the size check above matter for the next comparison, which steps back three entries
    // from the end.
    EXPECT_EQ(argv.front(), exe_);
    EXPECT_EQ(std::vector<std::string>(argv.end() - 3, argv.end()), std::vector<std::string>(expected.end() - 3, expected.end()));
    std::set<std::string> carried;
    // Takes the pairs at 1, 3, 5 and 7 and stops at --orb-env-end in position 9. The bound on i +
    // 1 covers a list that ends in the middle of a pair.
    for (std::size_t i = 1; i + 1 < argv.size() && argv[i] == "--orb-env"; i += 2) carried.insert(argv[i + 1]);
    // HOME, TMPDIR and PATH were set for the user as well, but are not among the variables
    // expected to be carried.
    EXPECT_EQ(carried, (std::set<std::string>{"DISPLAY=" + display_.display(), "LANG=de_DE.UTF-8", "LC_TIME=en_GB.UTF-8",
                                              "XAUTHORITY=/run/user/65534/xauth_test"}));
    // Twelve entries: the program, four pairs, the end mark and two arguments. A pair passed twice
    // would vanish in the set but shows up here.
    EXPECT_EQ(argv.size(), expected.size());
    EXPECT_NE(UserLog().find("elevate through pkexec."), std::string::npos);
    EXPECT_EQ(UserLog().find("You must be logged in"), std::string::npos);
}

TEST_F(ElevationTest, MissingOrRefusedPkexecIsTheAdministratorFailure) {
    // 0 stands for no pkexec on PATH; the other two are codes the fake one returns for a refusal.
    for (int refused : {0, 126, 127}) {
        SCOPED_TRACE(refused);
        fs::remove(tree_.Path("user-bin/pkexec"));
        if (refused) FakePkexec(refused);
        int pid = StartAsUser({});
        EXPECT_TRUE(test::DismissErrorBox()) << "the message box shows";
        // Codes 126 and 127 are not handed on the way 7 is in the test above; each of the three
        // cases ends with 255.
        EXPECT_EQ(ExitCode(pid), 255);
        const std::string log = UserLog();
        EXPECT_TRUE(std::regex_search(
            log, std::regex(R"(\[ERROR\] \d+ - You must be logged in as administrator when installing this program\.\r\n)")))
            << log;
        // UserLog joins whatever lies in the folder, so an error line left from one pass would
        // satisfy the check in the next.
        for (const auto& e : fs::directory_iterator(tree_.Path("user-tmp/Kestrelvane/ORB"))) fs::remove(e.path());
    }
}

}  // namespace
}  // namespace orb
