// Whole silent installs: the installer process started with Silent=1 and no display, against the
// vendor simulator serving the signed sample package. What an administrator sees (exit code,
// progress and result lines, the boxes' texts) and what the machine and the service got (the
// product in the private tree, the package requests and the install track report).
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <regex>
#include <string>
#include <vector>

#include "platform/files.h"
#include "platform/folders.h"
#include "platform/instance_lock.h"
#include "platform/registry.h"
#include "platform/resources.h"
#include "resources/compiled_resources.h"
#include "tests/support/env_scope.h"
#include "tests/support/lines.h"
#include "tests/support/run_tool.h"
#include "tests/support/temp_tree.h"
#include "tests/support/vendor_sim.h"

namespace orb {
namespace {

using platform::Registry;
using platform::RegRoot;

constexpr const char* kPackage = "/packages/kestrelvane-sample-setup";

std::string Replace(std::string text, const std::string& from, const std::string& to) {
    for (std::size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
        text.replace(at, from.size(), to);
    return text;
}

// Package bodies the service sent (preparation asks for the size with HEAD; that is no download).
std::size_t PackageGets(const test::VendorSim& sim) {
    std::size_t n = 0;
    for (const test::JournalRecord& r : sim.Journal("package")) n += r.method == "GET" ? 1 : 0;
    return n;
}

using test::SplitLines;

// The simulator's configuration: the signed sample package, its runtime description naming
// the given digest ("${md5:...}" for the real one).
std::string SimConfig(const std::string& md5) {
    return std::string(R"({"listeners": [{"name": "a", "port": 0}],
      "packages": [{"path": ")") + kPackage + R"(", "file": ")" ORB_SAMPLE_PACKAGE_SIGNED R"("}],
      "runtimes": [{"product_id": "1234", "appid": "kvsample", "channel": "web",
        "runtime": {"name": "Kestrelvane Sample", "version": "2.4.1", "process_name": "kestrelvane-sample",
          "download_url": "${base})" + kPackage + R"(", "download_url_x64": "${base})" + kPackage + R"(",
          "md5": ")" + md5 + R"(", "md5_64": ")" + md5 + R"(", "filesize": "${size:)" + kPackage + R"(}"}}],
      "api": {"track_ids": {"1234": "kvtrk-silent"}}})";
}

class SilentInstallTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (geteuid() != 0) GTEST_SKIP() << "the installer installs machine-wide and runs as root";
        env_.Set("DISPLAY", std::nullopt).Set("WAYLAND_DISPLAY", std::nullopt);
        // The private tree has the machine's program folder, as every machine has.
        ASSERT_TRUE(platform::MakeFolders(platform::ProgramFilesFolder(), 0755));
    }

    // Starts the simulator and brands an installer whose services are the simulator's and whose
    // settings trust the sample key.
    void StartService(const std::string& md5, bool trust_sample_key = true) {
        ASSERT_TRUE(sim_.Start(SimConfig(md5))) << sim_.error();
        const std::string base = sim_.Url("");
        InstallCompiledResources();
        const std::string product =
            Replace(std::string(*platform::Resources::Find("XML", 106)), "http://127.0.0.1:18480", base);
        const std::string settings = "<settings><platform_api_base>" + base + "/</platform_api_base><license_url>" +
                                     base + "/legal/license.html</license_url><product_web_url>" + base +
                                     "</product_web_url><api_host_primary>" + base +
                                     "</api_host_primary><api_host_secondary>" + base +
                                     "</api_host_secondary><trusted_public_keys>" +
                                     (trust_sample_key ? ORB_SAMPLE_PUBLIC_KEY : "") +
                                     "</trusted_public_keys></settings>";
        auto zip = platform::BuildBundleZip({{"XML/106", product}, {"XML/200", settings}});
        ASSERT_TRUE(zip);
        installer_ = tree_.Path("kvorb-sample");
        ASSERT_TRUE(platform::WriteBundledExecutable(ORB_TOOL_KVORB, *zip, installer_));
    }

    test::ToolResult Run(const std::vector<std::string>& args) {
        std::vector<std::string> argv = {installer_};
        argv.insert(argv.end(), args.begin(), args.end());
        return test::RunTool(argv, tree_.Path(""));
    }

    std::string InstalledProgram() const {
        return platform::ProgramFilesFolder() + "Kestrelvane/Kestrelvane Sample/kestrelvane-sample";
    }

    test::TempTree tree_;
    test::EnvScope env_;
    test::VendorSim sim_;
    std::string installer_;
};

TEST_F(SilentInstallTest, InstallsTheProductWithProgressAndPostsTheTrackReport) {
    StartService(std::string("${md5:") + kPackage + "}");
    const test::ToolResult r = Run({"Silent=1", "AcceptTerms=1", "Lang=deu"});
    ASSERT_EQ(r.code, 0) << r.out << r.err;

    EXPECT_TRUE(platform::PathExists(InstalledProgram())) << r.out;
    EXPECT_EQ(Registry::GetString(RegRoot::LocalMachine, "Software\\Kestrelvane\\Kestrelvane Sample", "Version")
                  .value_or(""),
              ORB_SAMPLE_VERSION);

    const std::vector<std::string> lines = SplitLines(r.out);
    ASSERT_FALSE(lines.empty());
    const std::regex progress(
        R"( *\d{1,3}%  [0-9.]+ (B|KiB|MiB) / ([0-9.]+ (B|KiB|MiB)|\?)  ([0-9.]+ (B|KiB|MiB)/s|-- B/s)  \d+:\d{2} left)");
    int progress_lines = 0;
    for (std::size_t i = 0; i + 1 < lines.size(); ++i) {
        EXPECT_TRUE(std::regex_match(lines[i], progress)) << lines[i];
        ++progress_lines;
    }
    EXPECT_GE(progress_lines, 1) << r.out;
    EXPECT_EQ(lines.back(), "result: installed Kestrelvane Sample in " + platform::ProgramFilesFolder() +
                                "Kestrelvane/Kestrelvane Sample/");
    EXPECT_NE(r.err.find("agreed to the privacy policy"), std::string::npos) << r.err;

    // The package came from the service, the track report went to it, with the run's choices.
    EXPECT_GT(PackageGets(sim_), 0u);
    auto track = sim_.WaitJournal("track", 1);
    ASSERT_EQ(track.size(), 1u);
    EXPECT_EQ(track[0].Field("json.closetype"), "4") << track[0].decoded;
    EXPECT_EQ(track[0].Field("json.selectlang"), "DEU") << track[0].decoded;
}

// The digest never matches; the window's restarts fetch the package without a digest, and then
// only its signature could let it run, which no trusted key gives. Nothing is installed, the
// run ends with the failing step's code.
TEST_F(SilentInstallTest, APackageFailingItsDigestAndUntrustedEndsFailedWithNothingInstalled) {
    StartService("0123456789abcdef0123456789abcdef", false);
    const test::ToolResult r = Run({"Silent=1", "AcceptTerms=1"});
    const std::vector<std::string> lines = SplitLines(r.out);
    ASSERT_FALSE(lines.empty()) << r.err;
    EXPECT_EQ(lines.back(), "result: failed: Kestrelvane Sample (task 1234), install code -1, exit -1") << r.out;
    EXPECT_EQ(r.code, 255);
    EXPECT_FALSE(platform::PathExists(InstalledProgram()));
    EXPECT_FALSE(Registry::KeyExists(RegRoot::LocalMachine, "Software\\Kestrelvane\\Kestrelvane Sample"));
    EXPECT_GT(PackageGets(sim_), 9u) << "every restart fetched it again";
    std::string log;
    for (const auto& e : std::filesystem::directory_iterator(tree_.Path("tmp/Kestrelvane/ORB")))
        log += platform::ReadFile(e.path().string()).value_or("");
    EXPECT_NE(log.find("check file md5 failed!"), std::string::npos);
    EXPECT_NE(log.find("OrbWnd OnFinished, result=[11]."), std::string::npos);
    EXPECT_NE(log.find("OrbWnd OnInstall, last retry failed!"), std::string::npos);
    EXPECT_EQ(sim_.WaitJournal("track", 1).size(), 1u) << "the failed run still reports";
}

TEST_F(SilentInstallTest, AnotherRunningInstallationIsToldOnStderr) {
    StartService(std::string("${md5:") + kPackage + "}");
    platform::InstanceLock running;
    ASSERT_EQ(running.Acquire("Kestrelvane Sample_orb"), platform::InstanceLock::Result::Acquired);
    const test::ToolResult r = Run({"Silent=1", "AcceptTerms=1"});
    EXPECT_EQ(r.code, 255);
    EXPECT_NE(r.err.find("another installation of Kestrelvane Sample is running"), std::string::npos) << r.err;
    EXPECT_TRUE(sim_.Journal("package").empty());
    EXPECT_FALSE(platform::PathExists(InstalledProgram()));
}

TEST_F(SilentInstallTest, WithoutAcceptTermsNothingIsFetched) {
    StartService(std::string("${md5:") + kPackage + "}");
    const test::ToolResult r = Run({"Silent=1"});
    EXPECT_EQ(r.code, 2);
    EXPECT_NE(r.err.find("AcceptTerms=1"), std::string::npos) << r.err;
    EXPECT_TRUE(sim_.Journal("package").empty());
    EXPECT_TRUE(sim_.Journal("runtime_static").empty());
    EXPECT_FALSE(platform::PathExists(InstalledProgram()));
}

TEST_F(SilentInstallTest, UnusableOptionsAreRefusedBeforeAnything) {
    StartService(std::string("${md5:") + kPackage + "}");
    struct Case {
        std::vector<std::string> args;
        const char* message;
    } cases[] = {
        {{"Silent=1", "AcceptTerms=1", "Lang=Klingon"}, "Lang=Klingon names no language"},
        {{"Silent=1", "AcceptTerms=1", "InstallPath=relative/dir"}, "not an absolute folder"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.message);
        const test::ToolResult r = Run(c.args);
        EXPECT_EQ(r.code, 2);
        EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
    }
    EXPECT_TRUE(sim_.Journal("runtime_static").empty());
    EXPECT_TRUE(sim_.Journal("package").empty());
}

// An installed product of the same version: the cover question is answered no, unless
// Reinstall=1 says yes; the custom folder is where the product goes.
TEST_F(SilentInstallTest, CoverQuestionNeedsReinstallAndInstallPathIsUsed) {
    StartService(std::string("${md5:") + kPackage + "}");
    const std::string folder = tree_.Path("srv/apps/");
    const test::ToolResult first = Run({"Silent=1", "AcceptTerms=1", "InstallPath=" + folder});
    ASSERT_EQ(first.code, 0) << first.out << first.err;
    const std::string program = folder + "Kestrelvane/Kestrelvane Sample/kestrelvane-sample";
    ASSERT_TRUE(platform::PathExists(program)) << first.out;
    const std::size_t downloads = PackageGets(sim_);

    test::ToolResult again = Run({"Silent=1", "AcceptTerms=1", "InstallPath=" + folder});
    EXPECT_EQ(again.code, 1) << again.out;
    EXPECT_NE(again.err.find("-> no (Reinstall=1 installs again)"), std::string::npos) << again.err;
    EXPECT_EQ(SplitLines(again.out).back().rfind("result: not installed: the install did not start", 0), 0u) << again.out;
    EXPECT_EQ(PackageGets(sim_), downloads) << "nothing downloaded after the refusal";

    again = Run({"Silent=1", "AcceptTerms=1", "InstallPath=" + folder, "Reinstall=1"});
    EXPECT_EQ(again.code, 0) << again.out << again.err;
    EXPECT_NE(again.err.find("-> yes (Reinstall=1)"), std::string::npos) << again.err;
}

// Started by an ordinary user without a display, the silent run asks for root through pkexec
// like the window does (pkexec then asks on the terminal), handing on its arguments, and ends
// with the elevated run's code.
TEST_F(SilentInstallTest, AnOrdinaryUserIsElevatedThroughPkexecWithoutADisplay) {
    constexpr unsigned kNobody = 65534;
    const std::string bin = tree_.Path("user-bin"), argv_file = tree_.Path("user-tmp/pkexec-argv");
    for (const std::string& d : {bin, tree_.Path("user-tmp"), tree_.Path("user-home")}) {
        ASSERT_TRUE(platform::MakeFolders(d, 0755));
        ASSERT_EQ(chown(d.c_str(), kNobody, kNobody), 0);
    }
    ASSERT_EQ(chmod(tree_.root().c_str(), 0755), 0);
    tree_.Write("user-bin/pkexec", "#!/bin/sh\nfor a in \"$@\"; do printf '%s\\n' \"$a\"; done > " + argv_file + "\nexit 7\n");
    ASSERT_EQ(chmod((bin + "/pkexec").c_str(), 0755), 0);
    installer_ = tree_.Path("kvorb-sample");
    std::filesystem::copy_file(ORB_TOOL_KVORB, installer_);
    ASSERT_EQ(chmod(installer_.c_str(), 0755), 0);

    const pid_t pid = fork();
    if (pid == 0) {
        setenv("HOME", tree_.Path("user-home").c_str(), 1);
        setenv("TMPDIR", tree_.Path("user-tmp").c_str(), 1);
        setenv("PATH", bin.c_str(), 1);
        if (setgid(kNobody) != 0 || setuid(kNobody) != 0) _exit(99);
        execl(installer_.c_str(), installer_.c_str(), "Silent=1", "AcceptTerms=1", "Lang=deu", nullptr);
        _exit(98);
    }
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 7);
    const std::vector<std::string> argv = SplitLines(platform::ReadFile(argv_file).value_or(""));
    ASSERT_GE(argv.size(), 4u);
    EXPECT_EQ(argv.front(), installer_);
    EXPECT_EQ(std::vector<std::string>(argv.end() - 3, argv.end()),
              (std::vector<std::string>{"Silent=1", "AcceptTerms=1", "Lang=deu"}));
}

}  // namespace
}  // namespace orb
