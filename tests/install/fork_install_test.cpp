// The fork install as the host instance starts it (command line, conditions, the start once the
// last download is in), the host information file, and the companion product's start.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <ctime>
#include <memory>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "app/command_line.h"
#include "app/sys_folders.h"
#include "app/sys_info.h"
#include "install/fork_install.h"
#include "install/orb_mgr.h"
#include "install/prerequisites.h"
#include "platform/files.h"
#include "platform/footer.h"
#include "platform/held_program.h"
#include "platform/process.h"
#include "platform/registry.h"
#include "telemetry/track_report.h"
#include "tests/install/fake_engine.h"
#include "tests/support/temp_tree.h"

namespace orb {
namespace {

std::vector<std::string> Lines(const std::string& text) {
    std::vector<std::string> out;
    std::size_t start = 0;
    while (start < text.size()) {
        std::size_t end = text.find('\n', start);
        // A last line without a newline still counts, and a final newline adds no empty entry:
        // "a\nb" and "a\nb\n" both give two lines.
        if (end == std::string::npos) end = text.size();
        out.push_back(text.substr(start, end - start));
        start = end + 1;
    }
    return out;
}

// Waits until the file holds at least `lines` lines (a started program writes it on its own).
std::vector<std::string> WaitLines(const std::string& path, std::size_t lines) {
    // 500 rounds of 20 ms bound the wait to about 10 seconds, so a program that never starts fails
    // the test instead of hanging it.
    for (int i = 0; i < 500; ++i) {
        if (auto text = platform::ReadFile(path)) {
            auto got = Lines(*text);
            if (got.size() >= lines) return got;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    // After the timeout the partial content is returned, so the caller's comparison shows what did
    // arrive; a missing file gives an empty list.
    auto text = platform::ReadFile(path);
    return text ? Lines(*text) : std::vector<std::string>();
}

// Fixed answers keep the task table independent of the computer the tests run on: 64-bit, ample
// disk space, no further drives, companion not installed.
MachineQueries QuietMachine() {
    MachineQueries q;
    q.is_64bit = [] { return true; };
    // 2^40 bytes is 1 TiB. The cast comes before the shift because shifting a 32-bit int by 40 is
    // undefined.
    q.free_bytes = [](const std::string&) { return std::uint64_t(1) << 40; };
    q.fixed_drives = [] { return std::vector<std::string>(); };
    q.make_folder = [](const std::string&) { return true; };
    q.package_size = [](const std::string&) { return std::int64_t(0); };
    q.companion_installed = [] { return false; };
    return q;
}

TEST(ForkCommandLine, EndsWithTheHostValues) {
    // The window handle is written in decimal here: 0x2B is 2 * 16 + 11 = 43. The program path is
    // quoted, so a path with spaces stays one token.
    EXPECT_EQ(BuildForkCommandLine("/opt/kv/kvorb", "Français", "1.2.3.4", 0x2B),
              "\"/opt/kv/kvorb\" OnlyForkInstallDependent=1 HostLang=Français HostVersion=1.2.3.4 HostHwnd=43");
}

// What the fork instance's startup reads back from the line, with the splitting rules.
TEST(ForkCommandLine, ValuesSurviveTheSplit) {
    // The values are the hard ones for a splitter: a space, an empty value, a second '=' inside
    // the value, and a tab together with quotes.
    struct Case {
        std::string lang, version;
        unsigned hwnd;
        std::string hwnd_text;
    } cases[] = {
        {"Bahasa Indonesia", "1.2.3.4", 43, "43"},
        {"English", "", 0x7FFFFFFF, "2147483647"},
        {"", "2 beta", 1, "1"},
        {"a=b", "1.0", 5, "5"},
        {"Tab\there \"quoted\"", "1", 6, "6"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.lang);
        const std::string line = BuildForkCommandLine("/opt/Kestrel vane/kvorb", c.lang, c.version, c.hwnd);
        std::vector<std::string> argv = platform::SplitCommandLine(line);
        ASSERT_FALSE(argv.empty());
        EXPECT_EQ(argv[0], "/opt/Kestrel vane/kvorb");
        // The parser takes the arguments only, so the program path is dropped first.
        argv.erase(argv.begin());
        // Exactly four tokens: an unquoted space in a value would produce a fifth.
        ASSERT_EQ(argv.size(), 4u) << line;
        const CommandLineArgs args = ParseCommandLineTokens(argv);
        EXPECT_EQ(ArgValue(args, "OnlyForkInstallDependent"), "1");
        EXPECT_EQ(ArgValue(args, "HostLang"), c.lang);
        EXPECT_EQ(ArgValue(args, "HostVersion"), c.version);
        EXPECT_EQ(ArgValue(args, "HostHwnd"), c.hwnd_text);
    }
}

TEST(HostInfo, TextAndCompanionDependent) {
    // The whole text is compared, so the key order and the spelling `prodcutver` are part of the
    // expected format.
    EXPECT_EQ(HostInfoText("1234", "2.4.1.7", "1.0.0.1", "Deutsch"),
              "{\"product_id\":\"1234\",\"prodcutver\":\"2.4.1.7\",\"orbversion\":\"1.0.0.1\",\"selectlang\":\"Deutsch\"}");

    // Both conditions must hold: the id 10819 and ForkInstall equal to "1". An empty ForkInstall
    // counts like "0".
    struct Case {
        std::string id, fork;
        bool expected;
    } cases[] = {{"10819", "1", true}, {"10819", "0", false}, {"10819", "", false}, {"501", "1", false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.id + "/" + c.fork);
        ProductConfig p;
        DependentItem other;
        other.ProductID = "77";
        DependentItem d;
        d.ProductID = c.id;
        d.ForkInstall = c.fork;
        // The unrelated dependent stands first, so a check that looked at the first entry alone
        // would fail the first row.
        p.dependents = {other, d};
        EXPECT_EQ(HasCompanionForkDependent(p), c.expected);
    }
}

// Gives each test its own folder with the recording script, already opened as a held program, and
// Host to build an orchestrator that starts this script as its fork instance.
class ForkInstallTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The report is one instance shared by the whole process, so fields set by an earlier test
        // would otherwise still be there.
        TrackReport::Instance().ResetForTest();
        record_ = tree_.Path("fork.args");
        // Stands in for the installer executable: records its arguments.
        tree_.Write("bin/kvorb", "#!/bin/sh\nfor a in \"$@\"; do printf '%s\\n' \"$a\" >> '" + record_ + "'; done\n");
        ASSERT_EQ(chmod(tree_.Path("bin/kvorb").c_str(), 0755), 0);
        // Opened before the test body runs, so a test can replace the file under this name while
        // program_ keeps the first script.
        ASSERT_EQ(program_.Open(tree_.Path("bin/kvorb")), 0);
    }
    // A host instance whose dependent list holds the companion for a fork install.
    std::unique_ptr<OrbMgr> Host(bool fork_mode, bool fork_dependent, const std::string& agreed) {
        auto engine = std::make_unique<test::FakeEngine>();
        auto mgr = std::make_unique<OrbMgr>(std::move(engine), QuietMachine());
        mgr->Startup().ForkMode = fork_mode;
        mgr->Startup().MainHwnd = 0x2B;
        mgr->Run().SelectLang = "Bahasa Indonesia";
        mgr->Run().AgreeExtInstall = agreed;
        mgr->Product().ProductID = "1234";
        mgr->Product().ProductName = "Kestrelvane Sample";
        // The 64-bit address is the one to fill in, as QuietMachine reports a 64-bit system.
        mgr->Product().Downurl_x64.Url_Down = "http://dl.test/product";
        DependentItem d;
        d.ProductID = "10819";
        d.ProductName = "Tevnook";
        d.Url_Down = d.Url_Downx64 = "http://dl.test/tev";
        d.ForkInstall = fork_dependent ? "1" : "0";
        mgr->Product().dependents = {d};
        // Passes the descriptor held by program_, which makes the script the program to start
        // rather than the test binary.
        mgr->SetPrerequisiteSteps(StandardPrerequisiteSteps(program_.fd()));
        // Comes after the product, its dependents and the startup values are set, since the table
        // is built from them.
        mgr->BuildProductAndDepentTask();
        return mgr;
    }

    test::TempTree tree_;
    std::string record_;
    platform::HeldProgram program_;
};

TEST_F(ForkInstallTest, StartedOnlyForAnAgreedHostWithForkDependents) {
    // The first row meets every condition; each later row changes just one of them, so a failure
    // points at the condition that was ignored.
    struct Case {
        const char* what;
        bool fork_mode, fork_dependent;
        std::string agreed;
        bool started;
    } cases[] = {
        {"host, fork dependent, agreed", false, true, "1", true},
        {"user cleared the companion box", false, true, "", false},
        {"no fork dependent", false, false, "1", false},
        {"already a fork instance", true, true, "1", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // The script appends to its record, and the rows that start nothing expect no file, so the
        // previous row's record has to go first.
        platform::RemoveFile(record_);
        auto mgr = Host(c.fork_mode, c.fork_dependent, c.agreed);
        EXPECT_EQ(mgr->ForkInstallDependents(), c.started);
        if (c.started) {
            // HostVersion is empty because no downloaded package was given to the product task;
            // StartedWhenTheLastDownloadEnds covers the filled value.
            EXPECT_EQ(WaitLines(record_, 4), (std::vector<std::string>{"OnlyForkInstallDependent=1",
                                                                      "HostLang=Bahasa Indonesia", "HostVersion=",
                                                                      "HostHwnd=43"}));
        } else {
            // There is no event to wait for when nothing starts, so a wrongly started script gets
            // 100 ms to show itself.
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
            EXPECT_FALSE(platform::PathExists(record_));
        }
    }
}

// The fork instance is the file that was opened, whatever its name holds by the time it starts.
TEST_F(ForkInstallTest, StartsTheOpenedFileNotWhatItsNameHoldsNow) {
    const std::string planted = tree_.Path("planted");
    // Removing the name first makes the write below create a new file; writing into the old one
    // could change the very script program_ holds.
    ASSERT_TRUE(platform::RemoveFile(tree_.Path("bin/kvorb")));
    tree_.Write("bin/kvorb", "#!/bin/sh\necho ran > '" + planted + "'\n");
    ASSERT_EQ(chmod(tree_.Path("bin/kvorb").c_str(), 0755), 0);
    auto mgr = Host(false, true, "1");
    EXPECT_TRUE(mgr->ForkInstallDependents());
    EXPECT_EQ(WaitLines(record_, 4).size(), 4u);
    EXPECT_FALSE(platform::PathExists(planted));
}

// The running installer sits in a folder its user owns; the user deletes it while it runs and
// plants scripts under its old name and under "<name> (deleted)", which is what the running
// file's path then reads. The fork instance that starts is still the installer itself.
TEST(ForkInstallOfADeletedFile, StartsTheRunningProgramNotAFilePlantedUnderItsName) {
    test::TempTree tree;
    const std::string exe = tree.Path("downloads/kvorb-setup");
    const std::string marker = tree.Path("fork.marker"), planted = tree.Path("planted.marker");
    // The test runs a copy of the probe, because it deletes the file it runs.
    tree.Write("downloads/kvorb-setup", platform::ReadFile(FORK_PROBE, false).value_or(""));
    ASSERT_EQ(chmod(exe.c_str(), 0755), 0);

    // to_child becomes the probe's stdin and from_child its stdout; index 0 is the read end, index
    // 1 the write end.
    int to_child[2], from_child[2];
    // Close-on-exec drops the original pipe ends in the probe, while the dup2 copies on 0 and 1
    // stay open because dup2 does not carry the flag over.
    ASSERT_EQ(pipe2(to_child, O_CLOEXEC), 0);
    ASSERT_EQ(pipe2(from_child, O_CLOEXEC), 0);
    const pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        dup2(to_child[0], 0);
        dup2(from_child[1], 1);
        // Set in the child only, so the test process keeps its own environment.
        setenv("FORK_PROBE_MARKER", marker.c_str(), 1);
        execl(exe.c_str(), exe.c_str(), static_cast<char*>(nullptr));
        // Reached only when execl fails. _exit skips the exit handlers and buffered output
        // inherited from the test process.
        _exit(127);
    }
    close(to_child[0]);
    // While the parent held this write end, the read loop below would never see end of file.
    close(from_child[1]);
    char ready[6] = {};
    // The probe prints this after opening its own executable, so the deletion below cannot come
    // too early for it.
    ASSERT_EQ(read(from_child[0], ready, 6), 6);
    ASSERT_EQ(std::string(ready, 6), "ready\n");

    ASSERT_TRUE(platform::RemoveFile(exe));
    const std::string script = "#!/bin/sh\necho planted > '" + planted + "'\n";
    for (const std::string& name : {exe, exe + " (deleted)"}) {
        ASSERT_TRUE(platform::WriteFileReplace(name, script, 0755));
    }
    // The probe blocks in getline until this newline, so the fork starts only after both scripts
    // are planted.
    ASSERT_EQ(write(to_child[1], "go\n", 3), 3);
    close(to_child[1]);
    std::string said;
    char buf[64];
    // Reads until end of file, which comes once no process holds the write end of the probe's
    // stdout any more.
    for (ssize_t n; (n = read(from_child[0], buf, sizeof buf)) > 0;) said.append(buf, static_cast<std::size_t>(n));
    close(from_child[0]);
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    EXPECT_EQ(said, "started\n");
    // The probe writes this word only in its fork branch, so it shows that the probe itself ran a
    // second time.
    EXPECT_EQ(WaitLines(marker, 1), std::vector<std::string>{"original"});
    EXPECT_FALSE(platform::PathExists(planted));
}

// The host starts the fork instance from the engine callback that sees the last download end,
// with the downloaded product's version.
TEST_F(ForkInstallTest, StartedWhenTheLastDownloadEnds) {
    auto mgr = Host(false, true, "1");
    ASSERT_EQ(mgr->Tasks().size(), 1u) << "the fork dependent is not in the host's table";
    ASSERT_TRUE(platform::MakeFolders(tree_.Path("save")));
    const std::string package = tree_.Path("save/product-setup");
    // A package with a version record in its footer.
    platform::Footer footer;
    footer.version[0] = 2;
    footer.version[1] = 4;
    footer.version[2] = 1;
    footer.version[3] = 7;
    ASSERT_TRUE(platform::WriteFileReplace(package, "setup bytes" + platform::EncodeFooter(footer)));
    // The fake engine downloads nothing, so the task is pointed at the prepared package by hand
    // before the callbacks run.
    mgr->UpdateTask(1234, [&](DownloadTask& t) {
        t.SaveFolder = tree_.Path("save/");
        t.PackagePath = package;
    });
    mgr->OnFileSize(1234, 100);
    // Half of the file, 50 of 100 bytes: the download is still running and the fork must not start
    // yet.
    mgr->OnProgress(1234, 50, 100, 1);
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_FALSE(platform::PathExists(record_)) << "not before the downloads are complete";
    mgr->OnFinished(1234);
    EXPECT_EQ(WaitLines(record_, 4), (std::vector<std::string>{"OnlyForkInstallDependent=1", "HostLang=Bahasa Indonesia",
                                                              "HostVersion=2.4.1.7", "HostHwnd=43"}));
}

// Gives the local time `seconds` from now as 14 digits (year 4, then month, day, hour, minute and
// second 2 each), the form of the stamp in the host file's name.
std::string StampIn(int seconds) {
    std::time_t t = std::time(nullptr) + seconds;
    std::tm tm {};
    localtime_r(&t, &tm);
    char buf[32];
    std::strftime(buf, sizeof buf, "%Y%m%d%H%M%S", &tm);
    return buf;
}

TEST_F(ForkInstallTest, HostInfoFileInTheTemporaryFolder) {
    OrbMgr mgr(std::make_unique<test::FakeEngine>());
    mgr.Product().ProductID = "1234";
    mgr.Startup().HostVersion = "2.4.1.7";
    mgr.Run().SelectLang = "Français";
    const std::string temp = GetTempFolder();
    // Links planted under the names the file can get in the next seconds: each is replaced,
    // and what it points to is never written.
    tree_.Write("victim", "keep");
    // Four links cover the current second and the three after it, as the second in which the file
    // gets its name is not known beforehand.
    for (int s = 0; s < 4; ++s)
        ASSERT_EQ(symlink(tree_.Path("victim").c_str(), (temp + "orb_fork_tev_" + StampIn(s) + ".txt").c_str()), 0);
    const std::string path = mgr.WriteHostInfoFile();
    // rfind with position 0 can match only at the start, so this is a prefix test.
    ASSERT_EQ(path.rfind(temp + "orb_fork_tev_", 0), 0u) << path;
    EXPECT_TRUE(std::regex_match(path.substr(temp.size()), std::regex("orb_fork_tev_[0-9]{14}\\.txt")));
    EXPECT_EQ(tree_.Read("victim"), "keep");
    EXPECT_FALSE(platform::GetLinkFacts(path).is_symlink);
    // The fallback "missing" can never equal the expected JSON, so an unreadable file fails here
    // too.
    EXPECT_EQ(platform::ReadFile(path, false).value_or("missing"),
              HostInfoText("1234", "2.4.1.7", GetOwnVersion(), "Français"));
}

TEST_F(ForkInstallTest, CompanionStartsWithItsFloatModeArgument) {
    const char* key = "Software\\Kestrelvane\\Kestrelvane Tevnook";
    OrbMgr mgr(std::make_unique<test::FakeEngine>());
    // Not installed: only the result code is recorded.
    mgr.StartCompanion();
    EXPECT_EQ(TrackReport::Instance().GetTrackField("prodstartcode"), "2");

    // With InstallName now naming the recording script, the same call that started nothing before
    // has a program to run.
    ASSERT_TRUE(platform::Registry::SetString(platform::RegRoot::LocalMachine, key, "InstallName", tree_.Path("bin/kvorb")));
    mgr.StartCompanion();
    // The script writes one line per argument, so this one line is the whole argument list.
    EXPECT_EQ(WaitLines(record_, 1), std::vector<std::string>{"-startmodel:floatmode"});
    EXPECT_EQ(TrackReport::Instance().GetTrackField("prodstartcode"), "42");
    EXPECT_FALSE(TrackReport::Instance().GetTrackField("prodstarttime").empty());
}

}  // namespace
}  // namespace orb
