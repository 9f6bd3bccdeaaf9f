// The install runner: programs started with their parameter text split into arguments (never
// through a shell) from the descriptor held open, the signature gate for every package whatever
// its digest, and InstallTask's bookkeeping (states, codes, deletion, the framework's
// third-run rule, completeness per kind, one installer at a time).
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "app/log.h"
#include "app/settings.h"
#include "install/install_runner.h"
#include "install/orb_mgr.h"
#include "platform/files.h"
#include "platform/held_program.h"
#include "platform/registry.h"
#include "platform/signature.h"
#include "telemetry/track_report.h"
#include "tests/install/fake_engine.h"
#include "tests/support/env_scope.h"
#include "tests/support/temp_tree.h"
#include "tests/support/test_keys.h"

namespace orb {
namespace {

// Splits the text at newlines. A closing newline adds no empty entry, but an empty line in between
// is kept: "a\n\nb\n" gives "a", "", "b". Empty text gives an empty list.
std::vector<std::string> Lines(const std::string& text) {
    std::vector<std::string> out;
    std::size_t start = 0;
    while (start < text.size()) {
        std::size_t end = text.find('\n', start);
        // Without a final newline the rest of the text is the last entry. Setting end to the size
        // moves start past the end, which stops the loop.
        if (end == std::string::npos) end = text.size();
        out.push_back(text.substr(start, end - start));
        start = end + 1;
    }
    return out;
}

// Keeps what the manager reports about installs and ignores the download callbacks.
// OneInstallerAtATime calls InstallTask from three threads with one such handler set, so the
// append is done under the mutex.
class RecordingWindow : public OrbNotifyHandler {
public:
    struct Installed {
        std::int32_t id, code;
        InstallState state;
    };
    void OnFinished(const DownloadTask&, std::int32_t) override {}
    void OnProgress(std::int64_t, std::int64_t, std::int32_t, std::int32_t) override {}
    void OnInstall(const DownloadTask& t, std::int32_t code) override {
        std::lock_guard<std::mutex> lock(mutex);
        // Copies the state as it is during the call. A later retry resets the task to InstallNone,
        // and the recorded entry must not change with it.
        installs.push_back({t.TaskId, code, t.InstallStatus});
    }
    std::mutex mutex;
    std::vector<Installed> installs;
};

class InstallRunnerTest : public ::testing::Test {
public:
    // Makes two sound key pairs but puts only the first into the settings. A package signed with
    // other_ therefore fails on trust, not because its signature is malformed.
    void SetUp() override {
        TrackReport::Instance().ResetForTest();
        keys_ = test::MakeTestKeyPair(tree_.Path(""), "trusted");
        other_ = test::MakeTestKeyPair(tree_.Path(""), "other");
        TrustKeys(keys_.public_pem);
    }
    // The settings are shared by the whole process, so the trusted keys of one test would
    // otherwise still be in force in the next.
    void TearDown() override { Settings::Reset(); }

    static void TrustKeys(const std::string& list) {
        // An ASSERT leaves just this helper, not the test that called it. An empty list is allowed
        // and stands for settings without a trusted key.
        ASSERT_TRUE(Settings::LoadFromXml("<settings><trusted_public_keys>" + list + "</trusted_public_keys></settings>"));
    }
    // A shell script installer: records its arguments (one per line) in <name>.args and exits.
    std::string Script(const std::string& name, int exit_code, const std::string& extra = "", unsigned mode = 0755) {
        const std::string rel = "pkg/" + name;
        // The extra text runs before the arguments are recorded. "$@" in quotes keeps an argument
        // with spaces on one line, and >> adds to the file, so a second run of the same script
        // appends its arguments. A run without arguments creates no .args file at all.
        tree_.Write(rel, "#!/bin/sh\n" + extra + "for a in \"$@\"; do printf '%s\\n' \"$a\" >> '" + Path(name) +
                             ".args'; done\nexit " + std::to_string(exit_code) + "\n");
        // EXPECT rather than ASSERT, because ASSERT can't be used in a function that returns a
        // value.
        EXPECT_EQ(chmod(tree_.Path(rel).c_str(), mode), 0);
        return tree_.Path(rel);
    }
    std::string Path(const std::string& name) const { return tree_.Path("pkg/" + name); }
    // Judges by the .args file, which is written only for a run with at least one argument. Tests
    // that rely on this pass something such as "/X" or "/PID=1"; with empty parameters the answer
    // would be false even after a run.
    bool Ran(const std::string& name) const { return platform::PathExists(Path(name) + ".args"); }
    // Holds the arguments of all runs so far, one after the other. With a single argument per run
    // its size is the number of runs.
    std::vector<std::string> Args(const std::string& name) const { return Lines(tree_.Read("pkg/" + name + ".args")); }
    // Has to come after the last write to the script. Calling Script() again with the same name
    // writes the file anew and leaves it unsigned.
    void Sign(const std::string& path, const std::string& key) {
        std::string error;
        ASSERT_TRUE(platform::SignFile(path, key, std::nullopt, &error)) << error;
    }

    test::TempTree tree_;
    test::TestKeyPair keys_;
    test::TestKeyPair other_;
};

// Each case builds the path to run from a prepared script, or ignores the script to point at
// nothing, at a folder or at a link. Whatever can't be opened as a plain program answers -1 and
// must not have started.
TEST_F(InstallRunnerTest, RunExeAnswersTheExitCodeOrMinusOne) {
    struct Case {
        const char* what;
        int exit_code;  // of the script; -1: no script at that path
        // A plain function pointer, so the lambdas can't capture anything and receive the fixture
        // as a parameter.
        std::string (*make)(InstallRunnerTest&, const std::string& script);
        std::int32_t expected;
    } cases[] = {
        {"success", 0, [](InstallRunnerTest&, const std::string& s) { return s; }, 0},
        {"failure", 7, [](InstallRunnerTest&, const std::string& s) { return s; }, 7},
        {"code beyond 8 bits is cut by the system", 3010 & 0xFF, [](InstallRunnerTest&, const std::string& s) { return s; }, 194},
        {"missing file", -1, [](InstallRunnerTest& t, const std::string&) { return t.Path("absent"); }, -1},
        {"folder", -1, [](InstallRunnerTest& t, const std::string&) { return t.tree_.Path("pkg"); }, -1},
        {"link to a program", 0,
         [](InstallRunnerTest& t, const std::string& s) {
             const std::string link = t.Path("link");
             EXPECT_EQ(symlink(s.c_str(), link.c_str()), 0);
             return link;
         },
         -1},
    };
    int n = 0;
    // An exit status keeps 8 bits: 3010 - 11 * 256 = 194. The script is given the value already
    // cut, so the expected code is 194.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // A fresh name for each case, so that the .args file of an earlier case can't make Ran()
        // answer true for a later one.
        const std::string name = "p" + std::to_string(n++);
        const std::string script = c.exit_code >= 0 ? Script(name, c.exit_code) : std::string();
        // The cases without a script still need the pkg folder to exist, since one of them tries
        // to run the folder itself.
        if (c.exit_code < 0) tree_.Write("pkg/.keep", "");
        const std::string path = c.make(*this, script);
        EXPECT_EQ(RunExe(path, "/X", false), c.expected);
        EXPECT_EQ(Ran(name), c.expected >= 0) << "started only when it could be opened";
        platform::RemoveFile(Path("link"));
    }
}

// Quotes group words and are then dropped, also in the middle of an argument:
// /LOG="/tmp/ORB-Sample App.log" arrives as one argument without quotes. The space after
// /installpath: still separates it from the quoted path, which makes two arguments.
TEST_F(InstallRunnerTest, ParametersAreSplitByTheCommandLineRulesNotByAShell) {
    const std::string installer = Script("setup", 0);
    const std::string marker = tree_.Path("pwned");
    // The tail is what a shell would act on: a second command after the semicolon and two command
    // substitutions. Here each word must reach the installer as plain text.
    const std::string params = "/VERYSILENT /NOPAGE /LANG=ENG /LOG=\"/tmp/ORB-Sample App.log\" /installpath: "
                               "\"/opt/Kestrelvane/Sample App/\" /PID=1234 ; touch " + marker + " $(id) `id`";
    ASSERT_EQ(RunExe(installer, params, false), 0);
    EXPECT_EQ(Args("setup"),
              (std::vector<std::string>{"/VERYSILENT", "/NOPAGE", "/LANG=ENG", "/LOG=/tmp/ORB-Sample App.log",
                                        "/installpath:", "/opt/Kestrelvane/Sample App/", "/PID=1234", ";", "touch",
                                        marker, "$(id)", "`id`"}));
    // The argument list shows that the text came through; the missing marker shows that the touch
    // command was not carried out as well.
    EXPECT_FALSE(platform::PathExists(marker));
}

TEST_F(InstallRunnerTest, PackageStoredWithoutExecuteBitRuns) {
    const std::string installer = Script("plain", 3, "", 0644);
    // With empty parameters the script records nothing, so the exit code 3 is the proof that it
    // ran.
    EXPECT_EQ(RunExe(installer, "", false), 3);
}

TEST_F(InstallRunnerTest, TheHeldFileIsTheFileThatRuns) {
    const std::string installer = Script("held", 11);
    const std::string swapped = Script("swapped", 22);
    platform::HeldProgram program;
    ASSERT_EQ(program.Open(installer), 0);
    // The path is replaced after it was opened (and could have been checked).
    ASSERT_TRUE(platform::RenameFile(swapped, installer));
    // The path handed over now leads to the other script. An exit code of 22 would mean that the
    // program was opened again by name instead of being run from the held file.
    const platform::ExitResult r = program.RunAndWait({installer});
    ASSERT_TRUE(r.started);
    EXPECT_EQ(r.exit_code, 11);
}

TEST_F(InstallRunnerTest, NoLockFindsTheProgramOnPath) {
    Script("orb-disk-tool", 4);
    test::EnvScope env;
    // PATH holds nothing but the test folder. The script still works, because it names /bin/sh in
    // full and uses only what the shell has built in.
    env.Set("PATH", tree_.Path("pkg"));
    // With true as the last argument a bare name is looked up on PATH. An unknown name gives -1,
    // the same answer as a missing path.
    EXPECT_EQ(RunExe("orb-disk-tool", "/mnt/data", true), 4);
    EXPECT_EQ(Args("orb-disk-tool"), std::vector<std::string>{"/mnt/data"});
    EXPECT_EQ(RunExe("orb-no-such-tool", "", true), -1);
}

// A package runs only with a signature of a trusted key, and each start logs the answer.
TEST_F(InstallRunnerTest, SignatureGate) {
    // The reasons are checked in the log file, so the log has to be open before the first package
    // is started.
    OpenLog("install-runner-test.log");
    struct Case {
        const char* what;
        const char* signer;  // "trusted", "other" or nullptr
        bool tamper;
        bool keys_configured;
        bool runs;
        // Looked for as part of a log line. Two of the texts stop before the closing bracket
        // because further detail may follow there.
        const char* reason;
    } cases[] = {
        {"unsigned", nullptr, false, true, false, "not trusted (no footer)"},
        {"signed by a trusted key", "trusted", false, true, true, "trusted (signature verified)"},
        {"signed by another key", "other", false, true, false, "not trusted (signature does not verify"},
        {"one byte changed after signing", "trusted", true, true, false, "not trusted (signature does not verify"},
        {"no trusted key in the settings", "trusted", false, false, false, "not trusted (no trusted public key"},
    };
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // The log grows over all cases, and the search below includes the path. A name used twice
        // could match the line of an earlier case.
        const std::string name = "gate" + std::to_string(n++);
        const std::string installer = Script(name, 0);
        if (c.signer) Sign(installer, std::string(c.signer) == "trusted" ? keys_.private_pem : other_.private_pem);
        if (c.tamper) {
            std::string bytes = *platform::ReadFile(installer);
            // Flipping one bit is sure to change the byte and keeps the file's length, so the
            // package differs from the signed one in content alone.
            bytes[12] = static_cast<char>(bytes[12] ^ 0x01);  // inside the script's first line
            ASSERT_TRUE(platform::WriteFileReplace(installer, bytes, 0755));
        }
        // Set again for every case, so that no case depends on the keys left by the one before it.
        TrustKeys(c.keys_configured ? keys_.public_pem : "");
        bool untrusted = false;
        // A -1 alone would not tell a refused package from a program that could not be started, as
        // RunExe uses the same value. The flag carries that difference.
        EXPECT_EQ(RunPackage(installer, "/PID=1", &untrusted), c.runs ? 0 : -1);
        EXPECT_EQ(untrusted, !c.runs);
        EXPECT_EQ(Ran(name), c.runs);
        const std::string log = platform::ReadFile(LogFilePath()).value_or("");
        EXPECT_NE(log.find("package trust: file=[" + installer + "] " + c.reason), std::string::npos) << log;
    }
    CloseLog();
}

// Adds a manager with a fake engine. Tasks are appended as already downloaded, so InstallTask can
// be tested without a transfer.
class InstallTaskTest : public InstallRunnerTest {
protected:
    void SetUp() override {
        InstallRunnerTest::SetUp();
        mgr_ = std::make_unique<OrbMgr>(std::make_unique<test::FakeEngine>());
        mgr_->SetNotifyHandler(&window_);
    }
    // A downloaded task whose package is a signed script exiting with the code.
    DownloadTask Downloaded(std::int32_t id, TaskKind kind, int exit_code, const std::string& extra = "") {
        DownloadTask t;
        t.TaskId = id;
        t.Kind = kind;
        // InstallTask leaves a task alone while its download is still running, so the finished
        // state is set by hand.
        t.DownStatus = DownDone;
        t.Size = 1000;
        t.Url = "http://dl.test/p" + std::to_string(id);
        t.PackagePath = Script("task" + std::to_string(id), exit_code, extra);
        // Besides being checked itself, the argument makes the script leave an .args file, which
        // Ran() needs.
        t.InstallParams = "/PID=" + std::to_string(id);
        // Signed last, over the finished script. Without this the signature gate would refuse the
        // package and the exit code would never be seen.
        Sign(t.PackagePath, keys_.private_pem);
        return t;
    }
    // Returns a copy made under the lock, so a test can look through it while callbacks may still
    // arrive.
    std::vector<RecordingWindow::Installed> Installs() {
        std::lock_guard<std::mutex> lock(window_.mutex);
        return window_.installs;
    }
    // Compares whole remarks, not parts of them. The report is shared by the process and emptied
    // in SetUp, so a match comes from the current test.
    bool HasRemark(const std::string& remark) {
        auto r = TrackReport::Instance().Remarks();
        return std::find(r.begin(), r.end(), remark) != r.end();
    }

    // Declared before mgr_ and so destroyed after it: the manager is given the address of this
    // window and must not outlive it.
    RecordingWindow window_;
    std::unique_ptr<OrbMgr> mgr_;
};

// A kind that has no task counts as complete. The product task is there to show that asking for
// another kind doesn't install it.
TEST_F(InstallTaskTest, KindWithoutTasksIsComplete) {
    mgr_->AppendTask(Downloaded(1234, KindProduct, 0));
    EXPECT_TRUE(mgr_->InstallTask(KindDotNet));
    EXPECT_TRUE(mgr_->InstallTask(KindDependent));
    EXPECT_FALSE(Ran("task1234"));
}

TEST_F(InstallTaskTest, RunningDownloadIsNeitherInstalledNorComplete) {
    DownloadTask t = Downloaded(1234, KindProduct, 0);
    t.DownStatus = DownRunning;
    mgr_->AppendTask(t);
    EXPECT_FALSE(mgr_->InstallTask(KindProduct));
    EXPECT_FALSE(Ran("task1234"));
    EXPECT_TRUE(Installs().empty());
}

TEST_F(InstallTaskTest, SuccessfulInstall) {
    mgr_->AppendTask(Downloaded(1234, KindProduct, 0));
    EXPECT_TRUE(mgr_->InstallTask(KindProduct));
    const DownloadTask t = *mgr_->FindTask(1234);
    EXPECT_EQ(t.InstallStatus, InstallDone);
    EXPECT_EQ(t.InstallCode, 0);
    EXPECT_GT(t.InstallStart, 0);
    // Start and end may fall on the same clock tick, so equal times are accepted.
    EXPECT_GE(t.InstallEnd, t.InstallStart);
    EXPECT_EQ(Args("task1234"), std::vector<std::string>{"/PID=1234"});
    ASSERT_EQ(Installs().size(), 1u);
    EXPECT_EQ(Installs()[0].code, 0);
    EXPECT_EQ(Installs()[0].state, InstallDone);
    // Installed once: the next poll leaves it alone.
    platform::RemoveFile(Path("task1234.args"));
    // The .args file was removed just before, so Ran() can speak only for this second call. A
    // finished install still counts as complete.
    EXPECT_TRUE(mgr_->InstallTask(KindProduct));
    EXPECT_FALSE(Ran("task1234"));
}

// A failed install keeps a verified package for a plain re-install, and removes an unverified
// one so that the retry downloads it again. A package whose signature does not verify never
// starts, even when its digest matched the runtime description, and is removed.
TEST_F(InstallTaskTest, FailedInstalls) {
    struct Case {
        const char* what;
        int exit_code;
        bool verified;
        const char* change;  // what happened to the signed package: "tamper", "unsign", "other"
        std::int32_t code;
        bool kept;
        bool ran;
    } cases[] = {
        {"verified package failing", 5, true, nullptr, 5, true, true},
        {"unverified package failing", 5, false, nullptr, 5, false, true},
        {"3010 (as the system passes it on)", 3010 & 0xFF, false, nullptr, 194, false, true},
        {"tampered unverified package", 0, false, "tamper", -1, false, false},
        {"tampered package, digest verified", 0, true, "tamper", -1, false, false},
        {"unsigned package, digest verified", 0, true, "unsign", -1, false, false},
        {"package of another key, digest verified", 0, true, "other", -1, false, false},
    };
    std::int32_t id = 100;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // The ids run from 101 to 107. Each case gets its own script and its own remark, which
        // matters because the report is not emptied between cases.
        ++id;
        DownloadTask t = Downloaded(id, KindProduct, c.exit_code);
        const std::string change = c.change ? c.change : "";
        if (change == "tamper") {
            std::string bytes = *platform::ReadFile(t.PackagePath);
            bytes[bytes.size() / 3] = static_cast<char>(bytes[bytes.size() / 3] ^ 0x20);
            ASSERT_TRUE(platform::WriteFileReplace(t.PackagePath, bytes, 0755));
        } else if (change == "unsign") {
            // Writes the script to the same path once more, which replaces the signed file by one
            // without a signature.
            t.PackagePath = Script("task" + std::to_string(id), c.exit_code);
        } else if (change == "other") {
            Sign(t.PackagePath, other_.private_pem);
        }
        // A manager and a window per case, so that exactly one recorded install can be expected
        // below.
        OrbMgr mgr(std::make_unique<test::FakeEngine>());
        RecordingWindow window;
        mgr.SetNotifyHandler(&window);
        mgr.AppendTask(t);
        // Marks the digest as matched. For a package that ran and failed this decides whether the
        // file is kept; for one with a bad signature it makes no difference.
        if (c.verified) mgr.OnMd5Matched(id);
        EXPECT_FALSE(mgr.InstallTask(KindProduct));
        const DownloadTask after = *mgr.FindTask(id);
        EXPECT_EQ(after.InstallStatus, InstallFailed);
        EXPECT_EQ(after.InstallCode, c.code);
        EXPECT_EQ(platform::PathExists(t.PackagePath), c.kept);
        EXPECT_EQ(Ran("task" + std::to_string(id)), c.ran);
        // True in the first case alone. Where the file is removed, the mark has to go too, or a
        // later download could pass as verified without a check.
        EXPECT_EQ(mgr.IsMd5Verified(id), c.verified && c.kept) << "a refused file is no verified package";
        ASSERT_EQ(window.installs.size(), 1u);
        EXPECT_EQ(window.installs[0].code, c.code);
        // For the first case the remark reads {"install_err_101":5}. A refused package is reported
        // in the same way, with -1.
        EXPECT_TRUE(HasRemark("{\"install_err_" + std::to_string(id) + "\":" + std::to_string(c.code) + "}"))
            << testing::PrintToString(TrackReport::Instance().Remarks());
    }
}

// The window retries a failed framework installer; from its third run on a failure counts as
// success.
TEST_F(InstallTaskTest, FrameworkFailureCountsAsSuccessOnTheThirdRun) {
    mgr_->AppendTask(Downloaded(DotNetTaskId, KindDotNet, 9));
    mgr_->OnMd5Matched(DotNetTaskId);  // kept between runs, so a retry only installs again
    std::vector<std::int32_t> codes;
    // Runs 0 and 1 end as InstallFailed. Run 2 gets the same exit code 9 but ends as InstallDone
    // and makes the kind complete.
    for (int run = 0; run < 3; ++run) {
        SCOPED_TRACE(run);
        const bool complete = mgr_->InstallTask(KindDotNet);
        const DownloadTask t = *mgr_->FindTask(DotNetTaskId);
        EXPECT_EQ(complete, run == 2);
        EXPECT_EQ(t.InstallStatus, run == 2 ? InstallDone : InstallFailed);
        // The task keeps the real exit code on the third run as well; only the code given to the
        // window becomes 0.
        EXPECT_EQ(t.InstallCode, 9);
        if (!complete) {
            // What the window does with a failed install.
            mgr_->CountDownAttempt(DotNetTaskId);
            mgr_->CountInstallAttempt(DotNetTaskId);
            // Puts the task back to InstallNone. Without this step the next InstallTask would
            // leave the failed task alone and the script would not run again.
            mgr_->RetryDownTask(DotNetTaskId);
            EXPECT_EQ(mgr_->FindTask(DotNetTaskId)->InstallStatus, InstallNone);
        }
    }
    std::vector<std::int32_t> reported;
    for (const auto& i : Installs()) reported.push_back(i.code);
    EXPECT_EQ(reported, (std::vector<std::int32_t>{9, 9, 0}));
    EXPECT_EQ(Args("task9876").size(), 3u) << "run three times";
}

// Task 501 runs and fails with 4, task 502 was never downloaded. Neither is forced, so neither
// holds up its kind.
TEST_F(InstallTaskTest, OptionalDependentThatFailedIsComplete) {
    DownloadTask optional_failed = Downloaded(501, KindDependent, 4);
    optional_failed.Force = false;
    DownloadTask optional_download_failed = Downloaded(502, KindDependent, 0);
    optional_download_failed.Force = false;
    optional_download_failed.DownStatus = DownFailed;
    mgr_->AppendTask(optional_failed);
    mgr_->AppendTask(optional_download_failed);
    EXPECT_TRUE(mgr_->InstallTask(KindDependent));
    EXPECT_FALSE(Ran("task502"));

    // A forced dependent that failed keeps its kind incomplete.
    OrbMgr mgr(std::make_unique<test::FakeEngine>());
    // Force keeps its default here, which counts as forced. A separate manager keeps the optional
    // tasks above out of the answer.
    mgr.AppendTask(Downloaded(503, KindDependent, 4));
    EXPECT_FALSE(mgr.InstallTask(KindDependent));
    EXPECT_FALSE(mgr.InstallTask(KindDependent)) << "and is not installed again without a retry";
    // One argument per run, so one line means that the second call did not start the script.
    EXPECT_EQ(Args("task503").size(), 1u);
}

TEST_F(InstallTaskTest, CompatibilityLayerIsRecordedBeforeTheRun) {
    using platform::Registry;
    using platform::RegRoot;
    using platform::RegView;
    const char* key = "Software\\Microsoft\\Windows NT\\CurrentVersion\\AppCompatFlags\\Layers";
    DownloadTask t = Downloaded(1234, KindProduct, 0);
    // The text is 8 + 60 = 68 characters long. The stored value is expected to end after 50, which
    // leaves 42 of the x characters.
    t.CompatLayer = std::string("WIN7RTM ") + std::string(60, 'x');
    mgr_->AppendTask(t);
    EXPECT_TRUE(mgr_->InstallTask(KindProduct));
    const std::string expected = std::string("WIN7RTM ") + std::string(42, 'x');
    // The value is named after the package's full path and must be found in both registry views,
    // the native one and the 32-bit one.
    EXPECT_EQ(Registry::GetString(RegRoot::LocalMachine, key, t.PackagePath, RegView::Native), expected);
    EXPECT_EQ(Registry::GetString(RegRoot::LocalMachine, key, t.PackagePath, RegView::View32), expected);
}

TEST_F(InstallTaskTest, OneInstallerAtATime) {
    const std::string journal = tree_.Path("pkg/journal");
    // Each script notes its start, waits 0.3 seconds and notes its end. The wait gives a second
    // installer time to write its own start in between if nothing holds it back.
    auto body = [&](int id) {
        return "echo start " + std::to_string(id) + " >> '" + journal + "'\nsleep 0.3\necho end " +
               std::to_string(id) + " >> '" + journal + "'\n";
    };
    mgr_->AppendTask(Downloaded(1, KindProduct, 0, body(1)));
    mgr_->AppendTask(Downloaded(2, KindDependent, 0, body(2)));
    mgr_->AppendTask(Downloaded(3, KindDependent, 0, body(3)));
    std::thread a([&] { mgr_->InstallTask(KindProduct); });
    // Threads b and c ask for the same kind and compete for tasks 2 and 3, while a installs the
    // product. This covers both overlap between kinds and a task being taken twice.
    std::thread b([&] { mgr_->InstallTask(KindDependent); });
    std::thread c([&] { mgr_->InstallTask(KindDependent); });
    a.join();
    b.join();
    c.join();
    const std::vector<std::string> lines = Lines(tree_.Read("pkg/journal"));
    ASSERT_EQ(lines.size(), 6u) << "each task installed once: " << testing::PrintToString(lines);
    // Whichever task goes first, the journal must consist of pairs such as "start 2", "end 2".
    // "start " is 6 characters long, so substr(6) is the id that the next line has to repeat.
    for (std::size_t i = 0; i < lines.size(); i += 2) {
        EXPECT_EQ(lines[i].substr(0, 6), "start ");
        EXPECT_EQ(lines[i + 1], "end " + lines[i].substr(6)) << "an installer ran while another one did";
    }
}

}  // namespace
}  // namespace orb
