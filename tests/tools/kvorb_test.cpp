// Whole starts of the installer process: log, client sign, channel, instance lock, exit codes.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <sstream>
#include <thread>

#include "platform/instance_lock.h"
#include "platform/process.h"
#include "platform/registry.h"
#include "platform/resources.h"
#include "tests/support/desktop.h"
#include "tests/support/temp_tree.h"
#include "tests/support/vendor_sim.h"
#include "tests/support/xvfb.h"

namespace orb {
namespace {

namespace fs = std::filesystem;
using platform::RegRoot;
using platform::Registry;
using platform::RegView;

// Registry key where the generic installer keeps its ClientSign. A brand changes both parts of the
// path that carry the name: BrandedCopyLoadsItsOwnDescription looks under
// "Software\\Orvane\\Orvane Wicket Depot" instead.
const char* kDepot = "Software\\Kestrelvane\\Kestrelvane Wicket Depot\\";
// Settings that point the vendor services at a closed loopback port, so no start waits on them.
const char* kTestSettings =
    "<settings><platform_api_base>http://127.0.0.1:9/</platform_api_base>"
    "<api_host_primary>http://127.0.0.1:9</api_host_primary><api_host_secondary>http://127.0.0.1:9"
    "</api_host_secondary><license_url>http://127.0.0.1:9/license</license_url></settings>";

// A file that cannot be opened gives an empty string, not an error. Callers rely on this: an empty
// current log sends them to the rotated one.
std::string ReadAll(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// A zip of "<type>/<id>" entries, as the installer's resource bundle holds them.
std::string MakeZip(const std::map<std::string, std::string>& entries) {
    // A failed build becomes an empty string here and is not reported at this point.
    return platform::BuildBundleZip({entries.begin(), entries.end()}).value_or(std::string());
}

struct Run {
    int pid = -1;
};

// Runs real installer processes against a private directory tree and virtual display. Tests
// usually go through Brand (write an executable), Start, WaitForLoop, a signal, then ExitCode, and
// judge the run by its exit code, log files and registry values. googletest builds a new fixture
// for each test, but a table-driven test shares one log folder among its cases and has to empty it
// between them.
class KvorbTest : public ::testing::Test {
protected:
    // A skip or a fatal failure in here keeps the test body from running, so the tests can count
    // on root rights, a display and a written exe_.
    void SetUp() override {
        if (geteuid() != 0) GTEST_SKIP() << "the installer needs root";
        ASSERT_TRUE(display_.ok()) << "Xvfb did not start";
        // Changes the environment of the whole test process, so it has to come before the first
        // Start.
        setenv("DISPLAY", display_.display().c_str(), 1);
        // The generic installer with settings for tests.
        exe_ = tree_.Path("bin/kvorb");
        fs::create_directories(tree_.Path("bin"));
        Brand(exe_, {{"XML/200", kTestSettings}});
    }

    // Writes a copy of the built installer carrying the given bundle entries.
    void Brand(const std::string& out, const std::map<std::string, std::string>& entries) {
        // ASSERT_TRUE returns from Brand only. A test body that calls it carries on after a failed
        // write, though the test is already marked as failed.
        ASSERT_TRUE(platform::WriteBundledExecutable(ORB_TOOL_KVORB, MakeZip(entries), out));
    }

    // stderr_file: where the installer's stderr goes (empty: nowhere).
    int Start(const std::vector<std::string>& args, const std::string& exe = "", const std::string& stderr_file = "") {
        platform::SpawnOptions o;
        // The shell takes "sh" as $0 and stderr_file as $1; after the shift, "$@" is the installer
        // path and its arguments, with the quotes keeping spaces inside an argument. exec replaces
        // the shell, so the pid that Start returns is the installer's own, which WaitForLoop needs
        // to match log lines.
        if (!stderr_file.empty()) o.argv = {"/bin/sh", "-c", "f=$1; shift; exec \"$@\" 2>\"$f\"", "sh", stderr_file};
        o.argv.push_back(exe.empty() ? exe_ : exe);
        o.argv.insert(o.argv.end(), args.begin(), args.end());
        int pid = platform::Spawn(o);
        EXPECT_GT(pid, 0);
        return pid;
    }
    // Also reaps the process. A time-out gives -1000, which lies outside the 0 to 255 of a real
    // exit status and so cannot pass for an expected code.
    static int ExitCode(int pid, int timeout_ms = 30000) {
        platform::ExitResult r = platform::WaitFor(pid, std::chrono::milliseconds(timeout_ms));
        return r.timed_out ? -1000 : r.exit_code;
    }
    // Ends in a slash because callers append file names directly.
    std::string LogFolder() const { return tree_.Path("tmp/Kestrelvane/ORB/"); }
    // Everything logged under the stem so far: the current file and its backups. (A refused
    // second instance rotates the shared file when it exits, so lines may be in either.)
    std::string AllLogs(const std::string& file) const {
        std::string all;
        // WaitForLog polls from the moment of the start, when the folder may not exist yet;
        // iterating over a missing folder would throw.
        if (!fs::exists(LogFolder())) return all;
        for (const auto& e : fs::directory_iterator(LogFolder())) {
            // A prefix match: "kvORB.log" takes in the current file and its dated backups but not
            // "kvForkORB.log". Directory order is unspecified, so the joined text is good for
            // searching, not for checking the order of lines.
            if (e.path().filename().string().rfind(file, 0) == 0) all += ReadAll(e.path().string());
        }
        return all;
    }
    // Waits until the log holds the text; true when it does.
    bool WaitForLog(const std::string& file, const std::string& text) const {
        // 300 tries 50 ms apart, so it gives up after about 15 seconds.
        for (int i = 0; i < 300; ++i) {
            if (AllLogs(file).find(text) != std::string::npos) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        return false;
    }
    // Waits until the process with this id runs its main loop (its main thread id is its pid).
    bool WaitForLoop(const std::string& file, int pid) const {
        // The pid ties the match to one start even when the files also hold earlier runs. For pid
        // 4321 the text is "[INFO] 4321 - MessageLoop\r\n"; the line end keeps the later
        // "MessageLoop end" line from matching.
        return WaitForLog(file, "[INFO] " + std::to_string(pid) + " - MessageLoop\r\n");
    }
    // The rotated log (kvORB.log.YYYY-MM-DD…) of the stem, newest by name.
    std::string RotatedLog(const std::string& file) const {
        // The added dot leaves out the current log. Names compare as text, which follows time
        // because the date runs year, month, day. Unlike AllLogs, this throws if the folder does
        // not exist.
        std::string found;
        for (const auto& e : fs::directory_iterator(LogFolder())) {
            std::string n = e.path().filename().string();
            if (n.rfind(file + ".", 0) == 0 && n > found) found = n;
        }
        return found.empty() ? std::string() : ReadAll(LogFolder() + found);
    }

    // Declared first, so the tree exists before the display starts and is removed after the
    // display has gone.
    test::TempTree tree_;
    test::XvfbDisplay display_;
    std::string exe_;
};

TEST_F(KvorbTest, NormalStartLogsCreatesSignAndEndsOnSigterm) {
    int pid = Start({});
    ASSERT_TRUE(WaitForLoop("kvORB.log", pid)) << AllLogs("kvORB.log");
    // Read while the process is still in its main loop, which shows that the values are written
    // during startup and not at exit. A missing value becomes an empty string and fails the length
    // check.
    std::string sign = Registry::GetString(RegRoot::LocalMachine, kDepot, "ClientSign", RegView::View32).value_or("");
    EXPECT_EQ(sign.size(), 39u);
    EXPECT_EQ(Registry::GetString(RegRoot::LocalMachine, "Software\\PimCX", "", RegView::View32), "web");
    EXPECT_EQ(Registry::GetString(RegRoot::LocalMachine, "Software\\PimCX", "kvsample", RegView::View32), "web");

    // The exit must be awaited before the log checks, since the log moves to its backup name only
    // when the process ends.
    kill(pid, SIGTERM);
    EXPECT_EQ(ExitCode(pid), 0);
    EXPECT_FALSE(fs::exists(LogFolder() + "kvORB.log")) << "moved to its backup name at exit";
    std::string log = RotatedLog("kvORB.log");
    // The hour may have one or two digits, and \d+ stands for the thread id, so "[2024-05-07
    // 9:03:12] [INFO] 4321 - start, fork=[0].\r\n" matches.
    const std::regex line(R"(\[\d{4}-\d{2}-\d{2} \d{1,2}:\d{2}:\d{2}\] \[INFO\] \d+ - start, fork=\[0\]\.\r\n)");
    EXPECT_TRUE(std::regex_search(log, line)) << log;
    for (const char* text : {"LoadLocalXml\r\n", "ReadRunConfig\r\n", "loadLangXML\r\n", "MessageLoop end\r\n",
                             "exit!\r\n", "config folder=["}) {
        EXPECT_NE(log.find(text), std::string::npos) << text;
    }

    // The next start reuses the sign.
    pid = Start({});
    ASSERT_TRUE(WaitForLoop("kvORB.log", pid));
    kill(pid, SIGINT);
    EXPECT_EQ(ExitCode(pid), 0);
    // Equal to the value saved from the first run, so the second start did not make a new sign.
    EXPECT_EQ(Registry::GetString(RegRoot::LocalMachine, kDepot, "ClientSign", RegView::View32), sign);
}

TEST_F(KvorbTest, SecondInstanceOfSameModeIsRefusedForkBesideNormalRuns) {
    int first = Start({});
    ASSERT_TRUE(WaitForLoop("kvORB.log", first));
    int second = Start({});
    // An exit code of -1 reaches the parent as 255, because only the low eight bits of the status
    // are kept.
    EXPECT_EQ(ExitCode(second), 255);
    EXPECT_TRUE(WaitForLog("kvORB.log", "[WARN] " + std::to_string(second) + " - Already exist PreInstance.\r\n"));

    // Fork mode has its own lock and its own log file, so it can start while the first normal run
    // is still going.
    int fork = Start({"OnlyForkInstallDependent=1", "HostLang=Bahasa Indonesia", "HostHwnd=4660",
                      "HostVersion=1.2.3"});
    ASSERT_TRUE(WaitForLoop("kvForkORB.log", fork)) << AllLogs("kvForkORB.log");
    std::string fork_log = AllLogs("kvForkORB.log");
    EXPECT_NE(fork_log.find("start, fork=[1]."), std::string::npos);
    EXPECT_NE(fork_log.find("set select lang=[Bahasa Indonesia]."), std::string::npos);
    // The handle is passed in decimal and logged in hexadecimal: 4660 is 0x1234.
    EXPECT_NE(fork_log.find("set host hwnd=[1234]."), std::string::npos);
    // The fork instance has no dependent to install here, so it ends by itself; a second one
    // is refused while another holds the fork lock (this test holds it now).
    EXPECT_EQ(ExitCode(fork), 0);
    {
        platform::InstanceLock held;
        // Succeeds only because the fork run above has already been waited for and no longer holds
        // this lock.
        ASSERT_EQ(held.Acquire("Kestrelvane Sample_orb_fork"), platform::InstanceLock::Result::Acquired);
        int fork2 = Start({"OnlyForkInstallDependent=1"});
        EXPECT_EQ(ExitCode(fork2), 255);
        held.Release();
    }

    // The normal-mode lock has to be free again, or the next plain start would be refused like the
    // second one.
    kill(first, SIGTERM);
    EXPECT_EQ(ExitCode(first), 0);

    // A holder that dies without cleaning up does not block the next start.
    int crashed = Start({});
    ASSERT_TRUE(WaitForLoop("kvORB.log", crashed));
    // SIGKILL cannot be caught, so none of the installer's own exit steps run.
    kill(crashed, SIGKILL);
    // The code is ignored, since a killed process has no meaningful one. The wait matters: the
    // process must be gone before the next start.
    ExitCode(crashed);
    int after = Start({});
    // EXPECT and not ASSERT, so the process is still stopped below if the wait fails.
    EXPECT_TRUE(WaitForLoop("kvORB.log", after));
    kill(after, SIGTERM);
    EXPECT_EQ(ExitCode(after), 0);
}

TEST_F(KvorbTest, StartupFailuresEndWithMinusOne) {
    struct Case {
        const char* name;
        // Brand starts from the built installer, not from exe_, so the cases have to repeat
        // XML/200 to keep the test settings.
        std::map<std::string, std::string> entries;
        std::vector<std::string> args;
        // Must contain %d, which the loop below swaps for a digit pattern.
        const char* log_line;
        const char* box;  // nullptr: none expected; the text goes to stderr instead
    } cases[] = {
        {"empty product description", {{"XML/200", kTestSettings}, {"XML/106", ""}}, {},
         "[ERROR] %d - LoadLocalXml failed!", "Load product xml error."},
        {"unparsable product description", {{"XML/200", kTestSettings}, {"XML/106", "<Product><x>"}}, {},
         "[ERROR] %d - LoadLocalXml failed!", "Load product xml error."},
        {"no Product root", {{"XML/200", kTestSettings}, {"XML/106", "<Other/>"}}, {},
         "[ERROR] %d - LoadLocalXml failed!", "Load product xml error."},
        {"missing language table", {{"XML/200", kTestSettings}, {"XML/131", ""}}, {},
         "[ERROR] %d - loadLangXML failed!", "Load lang xml error."},
        {"fork instance: no box", {{"XML/200", kTestSettings}, {"XML/131", ""}},
         {"OnlyForkInstallDependent=1"}, "[ERROR] %d - loadLangXML failed!", nullptr},
        {"silent run: no box", {{"XML/200", kTestSettings}, {"XML/131", ""}}, {"Silent=1", "AcceptTerms=1"},
         "[ERROR] %d - loadLangXML failed!", nullptr},
        {"silent run, no product description: no box", {{"XML/200", kTestSettings}, {"XML/106", ""}}, {"Silent=1"},
         "[ERROR] %d - LoadLocalXml failed!", nullptr},
    };
    for (const Case& c : cases) {
        // The file is named after the case, so the path contains spaces and sometimes a colon.
        std::string exe = tree_.Path(std::string("bin/") + c.name);
        Brand(exe, c.entries);
        // Looks at the first argument only, so a fork case must list this switch first.
        const bool fork = !c.args.empty() && c.args[0] == "OnlyForkInstallDependent=1";
        const std::string file = fork ? "kvForkORB.log" : "kvORB.log";
        fs::remove(LogFolder() + file);
        const std::string err = tree_.Path("stderr.txt");
        // The shell's redirection truncates the file, so one path serves all cases without old
        // text left in it.
        int pid = Start(c.args, exe, err);
        // The press has to come before ExitCode, because the process stays alive until the box is
        // closed.
        if (c.box) {
            EXPECT_TRUE(test::DismissErrorBox()) << c.name << ": the box shows until OK is pressed";
        }
        // Without a box nothing waits for a press (a box would hold the run until the time-out).
        EXPECT_EQ(ExitCode(pid), 255) << c.name;
        const std::string printed = ReadAll(err);
        if (!c.box) {
            // The expected text follows from the entry the case replaces: XML/131 is the language
            // table, XML/106 the product description.
            const std::string text = c.entries.count("XML/131") ? "Load lang xml error." : "Load product xml error.";
            EXPECT_NE(printed.find("kvorb: " + text + "\n"), std::string::npos) << c.name << ": " << printed;
        }
        // The log may already have been moved to its backup name at exit, so that is the second
        // place to look.
        std::string log = ReadAll(LogFolder() + file);
        if (log.empty()) log = RotatedLog(file);
        // The line as written, with the thread id in place of %d.
        std::string format = c.log_line;
        std::size_t at = format.find("%d");
        std::string before = format.substr(0, at), after = format.substr(at + 2);
        // Escapes the characters in the fixed text that could act as pattern syntax. "[ERROR] %d -
        // loadLangXML failed!" splits at %d and becomes \[ERROR\] \d+ - loadLangXML failed\!
        // followed by the line end.
        std::regex line(std::regex_replace(before, std::regex(R"([\[\]\.!])"), R"(\$&)") + R"(\d+)" +
                        std::regex_replace(after, std::regex(R"([\[\]\.!])"), R"(\$&)") + "\r\n");
        EXPECT_TRUE(std::regex_search(log, line)) << c.name << ": " << log;
        if (c.box)
            EXPECT_NE(log.find(std::string("text=[") + c.box + "]"), std::string::npos) << c.name;
        else {
            EXPECT_EQ(log.find("message box"), std::string::npos) << c.name;
            EXPECT_NE(log.find("no box in a headless run."), std::string::npos) << c.name;
        }
        // Several cases expect the same line, so a log left behind could satisfy the next case.
        for (const auto& e : fs::directory_iterator(LogFolder())) fs::remove(e.path());
    }
}

TEST_F(KvorbTest, NotRootIsRefused) {
    // A user's own private tree: the log goes to that user's temporary folder.
    const unsigned nobody = 65534;
    for (const char* d : {"user-home", "user-tmp"}) {
        fs::create_directories(tree_.Path(d));
        ASSERT_EQ(chown(tree_.Path(d).c_str(), nobody, nobody), 0);
        // Mode 0700: only the unprivileged user, and root, can enter these two folders.
        fs::permissions(tree_.Path(d), fs::perms::owner_all, fs::perm_options::replace);
    }
    // Execute without read lets the unprivileged user pass through the root to its own folders and
    // to bin, but not list it.
    fs::permissions(tree_.root(), fs::perms::owner_all | fs::perms::others_exec | fs::perms::group_exec,
                    fs::perm_options::replace);
    fs::permissions(tree_.Path("bin"), fs::perms::owner_all | fs::perms::others_exec | fs::perms::others_read,
                    fs::perm_options::replace);
    for (bool fork : {false, true}) {
        // The leading colons are needed because the loop variable hides the function name.
        pid_t pid = ::fork();
        if (pid == 0) {
            setenv("HOME", tree_.Path("user-home").c_str(), 1);
            setenv("TMPDIR", tree_.Path("user-tmp").c_str(), 1);
            setenv("PATH", tree_.Path("bin").c_str(), 1);  // no pkexec to ask for root
            // The group goes first: once the user id is dropped, the process may no longer change
            // its group. Codes 99 here and 98 below set a failed setup or exec apart from the 255
            // of a refusal.
            if (setgid(nobody) != 0 || setuid(nobody) != 0) _exit(99);
            if (fork)
                execl(exe_.c_str(), exe_.c_str(), "OnlyForkInstallDependent=1", static_cast<char*>(nullptr));
            else
                execl(exe_.c_str(), exe_.c_str(), static_cast<char*>(nullptr));
            // Reached only when execl fails. _exit leaves at once, so the child does not run the
            // test program's exit handlers or flush its copied buffers.
            _exit(98);
        }
        // Only the normal run shows a box; the fork run has to end without one.
        if (!fork) {
            EXPECT_TRUE(test::DismissErrorBox());
        }
        EXPECT_EQ(ExitCode(pid), 255);
        const std::string folder = tree_.Path("user-tmp/Kestrelvane/ORB/");
        std::string log = ReadAll(folder + (fork ? "kvForkORB.log" : "kvORB.log"));
        if (log.empty()) {
            for (const auto& e : fs::directory_iterator(folder)) log += ReadAll(e.path().string());
        }
        const char* text = "You must be logged in as administrator when installing this program.";
        EXPECT_TRUE(std::regex_search(log, std::regex(std::string(R"(\[ERROR\] \d+ - )") + text + "\r\n"))) << log;
        // Checks both directions: the box is logged in the normal run and absent from the fork
        // run.
        EXPECT_EQ(log.find("message box") != std::string::npos, !fork) << log;
        EXPECT_EQ(log.find("LoadLocalXml"), std::string::npos) << "stops before the product description";
        // The second pass may read whatever files are in this folder, so the first pass must not
        // leave its own there.
        for (const auto& e : fs::directory_iterator(folder)) fs::remove(e.path());
    }
}

TEST_F(KvorbTest, BrandedCopyLoadsItsOwnDescription) {
    tree_.Write("product/product.xml",
                "<?xml version=\"1.0\" encoding=\"UTF-8\"?><Product><ProductBrand>Orvane</ProductBrand>"
                "<ProductName>Orvane Tool</ProductName><ProductID>777</ProductID><AppID>orvtool</AppID>"
                "<Channel>partner</Channel></Product>");
    tree_.Write("product/settings.xml", kTestSettings);
    std::string branded = tree_.Path("bin/orvane-setup");
    platform::SpawnOptions o;
    // Builds the copy with the branding tool instead of Brand, so the product folder goes through
    // the tool as well.
    o.argv = {ORB_TOOL_ORB_BRAND, "--base", ORB_TOOL_KVORB, "--product", tree_.Path("product"), "--out", branded};
    ASSERT_EQ(platform::RunAndWait(o, std::chrono::seconds(30)).exit_code, 0);

    int pid = Start({}, branded);
    // The branded copy still logs to the same folder and file name as the generic one; only its
    // registry keys and config folder follow the brand.
    ASSERT_TRUE(WaitForLoop("kvORB.log", pid));
    kill(pid, SIGTERM);
    EXPECT_EQ(ExitCode(pid), 0);
    // AppID becomes the value name and Channel its data, as "kvsample" and "web" are for the
    // generic installer.
    EXPECT_EQ(Registry::GetString(RegRoot::LocalMachine, "Software\\PimCX", "orvtool", RegView::View32), "partner");
    EXPECT_EQ(Registry::GetString(RegRoot::LocalMachine, "Software\\Orvane\\Orvane Wicket Depot", "ClientSign",
                                  RegView::View32)
                  .value_or("")
                  .size(),
              39u);
    EXPECT_NE(RotatedLog("kvORB.log").find("Orvane/]."), std::string::npos) << "config folder of the brand";
}

TEST_F(KvorbTest, StartupPostsTheProductSeriesNotice) {
    struct Case {
        const char* name;
        // 0 forces nothing; another value is the api_code that listener "a" gives to its calls.
        int primary_code;
        std::vector<std::string> listeners;  // who answered token and series, in order
    } cases[] = {
        {"primary answers", 0, {"a"}},
        {"primary fails, secondary asked once", 1, {"a", "b"}},
    };
    for (const Case& c : cases) {
        // A new simulator for each case, so the journals counted below start empty.
        test::VendorSim sim;
        // A listener given an api_code answers every API call with that code (a failing host).
        const std::string forced = c.primary_code ? ",\"api_code\":" + std::to_string(c.primary_code) : "";
        // Port 0 lets the system pick free ports, so the settings below must ask the simulator for
        // its real addresses after the start.
        ASSERT_TRUE(sim.Start("{\"listeners\":[{\"name\":\"a\",\"address\":\"127.0.0.1\",\"port\":0" + forced +
                              "},{\"name\":\"b\",\"address\":\"127.0.0.2\",\"port\":0}],"
                              "\"api\":{\"app_key\":\"key0123456789abcdef0123.demo\",\"app_secret\":\"secret\"}}"))
            << sim.error();
        const std::string settings = "<settings><api_host_primary>" + sim.Url("", "a") +
                                     "</api_host_primary><api_host_secondary>" + sim.Url("", "b") +
                                     "</api_host_secondary><api_app_key>key0123456789abcdef0123.demo</api_app_key>"
                                     "<api_app_secret>secret</api_app_secret></settings>";
        const std::string exe = tree_.Path("bin/series");
        // Both cases write to the same path, which works because the earlier process has been
        // waited for before its file is replaced.
        Brand(exe, {{"XML/200", settings}});
        int pid = Start({}, exe);
        ASSERT_TRUE(WaitForLoop("kvORB.log", pid)) << c.name;
        kill(pid, SIGTERM);
        // The journals are read after the exit, when this process can send nothing more.
        EXPECT_EQ(ExitCode(pid), 0);

        const std::string sign =
            Registry::GetString(RegRoot::LocalMachine, kDepot, "ClientSign", RegView::View32).value_or("");
        auto tokens = sim.Journal("token");
        auto series = sim.Journal("series");
        // Fatal on purpose, as the loop below indexes both journals by listener. When the primary
        // fails, each journal holds two records, "a" and then "b".
        ASSERT_EQ(tokens.size(), c.listeners.size()) << c.name;
        ASSERT_EQ(series.size(), c.listeners.size()) << c.name;
        for (std::size_t i = 0; i < c.listeners.size(); ++i) {
            const test::JournalRecord& t = tokens[i];
            EXPECT_EQ(t.listener, c.listeners[i]) << c.name;
            EXPECT_EQ(t.method, "POST");
            EXPECT_EQ(t.version, "HTTP/1.0");
            EXPECT_EQ(t.Header("X-Client-Type"), "1");
            EXPECT_EQ(t.Header("Content-Type"), "application/json");
            EXPECT_EQ(t.Header("X-App-Key"), "key0123456789abcdef0123.demo");
            EXPECT_EQ(t.Header("X-Client-Sn"), sign);
            EXPECT_EQ(t.Header("X-Prod-Id"), "1234");
            EXPECT_EQ(t.Header("X-Prod-Ver"), "1.1.1");
            EXPECT_EQ(t.body, "{\"grant_type\":\"client_credentials\",\"app_secret\":\"secret\"}");

            const test::JournalRecord& s = series[i];
            EXPECT_EQ(s.listener, c.listeners[i]) << c.name;
            EXPECT_EQ(s.version, "HTTP/1.0");
            EXPECT_EQ(s.Header("Content-Type"), "application/json");
            // Only the scheme is checked for each listener; the token itself is compared below for
            // the last request alone.
            EXPECT_EQ(s.Header("Authorization").rfind("Bearer ", 0), 0u);
            // Compared as exact text, including the space after the comma.
            EXPECT_EQ(s.body, "{\"product_id\":1234, \"client_sign\":\"" + sign + "\"}");
        }
        // The notice carries the token the last token answer gave.
        EXPECT_EQ(series.back().Header("Authorization"), "Bearer " + tokens.back().Field("issued_token")) << c.name;
        EXPECT_EQ(series.back().Field("token_ok"), "true") << c.name;
        EXPECT_NE(AllLogs("kvORB.log").find("post info ok."), std::string::npos) << c.name;
        // Makes sure that "post info ok." in the next case comes from that case's own run.
        for (const auto& e : fs::directory_iterator(LogFolder())) fs::remove(e.path());
    }
}

}  // namespace
}  // namespace orb
