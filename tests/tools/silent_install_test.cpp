// Whole silent installs: the installer process started with Silent=1 and no display, against the
// vendor simulator serving the signed sample package. What an administrator sees (exit code,
// progress and result lines, the boxes' texts) and what the machine and the service got (the
// product in the private tree, the package requests and the install track report).
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <chrono>
#include <filesystem>
#include <thread>
#include <regex>
#include <string>
#include <vector>

#include "platform/files.h"
#include "platform/folders.h"
#include "platform/instance_lock.h"
#include "platform/process.h"
#include "platform/registry.h"
#include "platform/resources.h"
#include "platform/signature.h"
#include "resources/compiled_resources.h"
#include "tests/support/env_scope.h"
#include "tests/support/lines.h"
#include "download/resume_file.h"
#include "tests/support/loopback_server.h"
#include "tests/support/proxy_server.h"
#include "tests/support/run_tool.h"
#include "tests/support/temp_tree.h"
#include "tests/support/test_ca.h"
#include "tests/support/test_keys.h"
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

// The simulator's configuration: the package file (the signed sample unless told), its runtime
// description naming the given digest ("${md5:...}" for the real one), and listeners after "a".
std::string SimConfig(const std::string& md5, const std::string& file = ORB_SAMPLE_PACKAGE_SIGNED,
                      const std::string& faults = "", const std::string& more_listeners = "") {
    return std::string(R"({"listeners": [{"name": "a", "port": 0})") + more_listeners + R"(],
      "packages": [{"path": ")" + kPackage + R"(", "file": ")" + file + R"(")" +
           (faults.empty() ? "" : R"(, "faults": )" + faults) + R"(}],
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
    // more_listeners: listeners after "a"; "${port:s}" in extra_settings_ becomes the port of
    // a listener named "s".
    void StartService(const std::string& md5, bool trust_sample_key = true,
                      const std::string& file = ORB_SAMPLE_PACKAGE_SIGNED, const std::string& faults = "",
                      const std::string& more_listeners = "") {
        ASSERT_TRUE(sim_.Start(SimConfig(md5, file, faults, more_listeners))) << sim_.error();
        const std::string base = sim_.Url("");
        InstallCompiledResources();
        std::string product =
            Replace(std::string(*platform::Resources::Find("XML", 106)), "http://127.0.0.1:18480", base);
        if (!product_languages_.empty())
            product = Replace(product, "<Languages>English,Deutsch,Français,Español</Languages>",
                              "<Languages>" + product_languages_ + "</Languages>");
        const std::string settings = "<settings><platform_api_base>" + base + "/</platform_api_base><license_url>" +
                                     base + "/legal/license.html</license_url><product_web_url>" + base +
                                     "</product_web_url><api_host_primary>" + base +
                                     "</api_host_primary><api_host_secondary>" + base +
                                     "</api_host_secondary><trusted_public_keys>" +
                                     (trust_sample_key ? ORB_SAMPLE_PUBLIC_KEY : "") +
                                     "</trusted_public_keys>" +
                                     (more_listeners.empty() ? extra_settings_
                                                             : Replace(extra_settings_, "${port:s}",
                                                                       std::to_string(sim_.Listener("s").port))) +
                                     "</settings>";
        auto zip = platform::BuildBundleZip({{"XML/106", product}, {"XML/200", settings}});
        ASSERT_TRUE(zip);
        installer_ = tree_.Path("kvorb-sample");
        ASSERT_TRUE(platform::WriteBundledExecutable(ORB_TOOL_KVORB, *zip, installer_));
    }

    test::ToolResult Run(const std::vector<std::string>& args, test::LineWatch* watch = nullptr) {
        std::vector<std::string> argv = {installer_};
        argv.insert(argv.end(), args.begin(), args.end());
        return test::RunTool(argv, tree_.Path(""), watch);
    }

    // Every log file of the runs so far.
    std::string Logs() const {
        std::string log;
        for (const auto& e : std::filesystem::directory_iterator(tree_.Path("tmp/Kestrelvane/ORB")))
            log += platform::ReadFile(e.path().string()).value_or("");
        return log;
    }

    std::string InstalledProgram() const {
        return platform::ProgramFilesFolder() + "Kestrelvane/Kestrelvane Sample/kestrelvane-sample";
    }

    test::TempTree tree_;
    test::EnvScope env_;
    test::VendorSim sim_;
    std::string installer_;
    std::string extra_settings_;  // more settings elements for the branded installer
    std::string product_languages_;  // the product's language list in place of the sample's (empty: its own)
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

// Lang= by the table's code: the package gets that language when the product offers it; when the
// product does not, stderr says so and names the language the package gets instead.
TEST_F(SilentInstallTest, LangByCodeReachesThePackageOrIsSaidToBeMissing) {
    const std::string latin_russian = "P\u0443\u0441\u0441\u043a\u0438\u0439";
    const std::string cyrillic_russian = "\u0420\u0443\u0441\u0441\u043a\u0438\u0439";
    struct Case {
        const char* name;
        std::string languages;  // the product's list ("" = the sample's own, without Russian)
        std::string lang;
        const char* selectlang;
        std::vector<std::string> said;  // parts of stderr
        bool missing_said;
    };
    const Case cases[] = {
        {"the product offers it", "English," + latin_russian, "Lang=RUS", "RUS", {}, false},
        {"typed with a Cyrillic first letter", "English," + latin_russian, "Lang=" + cyrillic_russian, "RUS",
         {"Lang=" + cyrillic_russian + " is taken as " + latin_russian + " (RUS)"}, false},
        {"the product lacks it", "", "Lang=RUS", "ENG",
         {"Lang=RUS: the product does not offer " + latin_russian + "; the package is installed in English (ENG)"}, true},
        {"the product spells it with look-alike letters", "English," + cyrillic_russian, "Lang=RUS", "ENG",
         {"the product lists \"" + cyrillic_russian + "\", which only looks like " + latin_russian}, true},
    };
    std::size_t reports = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        sim_.Stop();
        product_languages_ = c.languages;
        StartService(std::string("${md5:") + kPackage + "}");
        const test::ToolResult r = Run({"Silent=1", "AcceptTerms=1", "Reinstall=1", c.lang});
        ASSERT_EQ(r.code, 0) << r.out << r.err;
        for (const std::string& part : c.said) EXPECT_NE(r.err.find(part), std::string::npos) << r.err;
        EXPECT_EQ(r.err.find("does not offer") != std::string::npos, c.missing_said) << r.err;
        // The simulator's journal lives on across its restarts: this run's report is the last.
        auto track = sim_.WaitJournal("track", ++reports);
        ASSERT_EQ(track.size(), reports);
        EXPECT_EQ(track.back().Field("json.selectlang"), c.selectlang) << track.back().decoded;
    }
}

// The digest never matches; the window's restarts fetch the package without a digest, and then
// only its signature could let it run, which no trusted key gives. Nothing is installed, the
// run ends with the failing step's code.
TEST_F(SilentInstallTest, APackageFailingItsDigestAndUntrustedEndsFailedWithNothingInstalled) {
    StartService("0123456789abcdef0123456789abcdef", false);
    const test::ToolResult r = Run({"Silent=1", "AcceptTerms=1"});
    const std::vector<std::string> lines = SplitLines(r.out);
    ASSERT_FALSE(lines.empty()) << r.err;
    EXPECT_EQ(lines.back(), "result: failed: Kestrelvane Sample (task 1234), install code -1 (the package was not run: it could not be "
                            "opened or started, or its signature did not verify), exit -1") << r.out;
    EXPECT_EQ(r.code, 255);
    EXPECT_FALSE(platform::PathExists(InstalledProgram()));
    EXPECT_FALSE(Registry::KeyExists(RegRoot::LocalMachine, "Software\\Kestrelvane\\Kestrelvane Sample"));
    EXPECT_GT(PackageGets(sim_), 9u) << "every restart fetched it again";
    const std::string log = Logs();
    EXPECT_NE(log.find("check file md5 failed!"), std::string::npos);
    EXPECT_NE(log.find("OrbWnd OnFinished, result=[11]."), std::string::npos);
    // The failing steps in words.
    EXPECT_NE(log.find("failing step: task_id=[1234], the download failed: the file matched none of the digests (code 11)."),
              std::string::npos);
    EXPECT_NE(log.find("failing step: task_id=[1234], the install failed: the package was not started"), std::string::npos);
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

// Whoever answers for the service chooses both the package and the digest the runtime
// description names. A package the trusted key did not sign never starts, whatever digest it
// matches: nothing is installed and the log says why.
TEST_F(SilentInstallTest, APackageMatchingItsDigestButNotSignedByTheTrustedKeyNeverStarts) {
    const test::TestKeyPair other = test::MakeTestKeyPair(tree_.Path(""), "other");
    const std::string signed_bytes = *platform::ReadFile(ORB_SAMPLE_PACKAGE_SIGNED);
    tree_.Write("subst/other-key", signed_bytes);
    ASSERT_TRUE(platform::SignFile(tree_.Path("subst/other-key"), other.private_pem));
    std::string changed = signed_bytes;
    changed[changed.size() / 2] = static_cast<char>(changed[changed.size() / 2] ^ 0x01);
    tree_.Write("subst/changed", changed);
    struct Case {
        const char* what;
        std::string file;
        const char* reason;
    } cases[] = {
        {"unsigned", ORB_TOOL_SAMPLE_PACKAGE, "not trusted (no footer)"},
        {"signed with another key", tree_.Path("subst/other-key"), "not trusted (signature does not verify"},
        {"trusted-signed, one byte changed", tree_.Path("subst/changed"), "not trusted (signature does not verify"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::filesystem::remove_all(tree_.Path("tmp/Kestrelvane/ORB"));
        StartService(std::string("${md5:") + kPackage + "}", true, c.file);
        const test::ToolResult r = Run({"Silent=1", "AcceptTerms=1"});
        EXPECT_NE(r.code, 0) << r.out;
        EXPECT_FALSE(platform::PathExists(InstalledProgram()));
        EXPECT_FALSE(Registry::KeyExists(RegRoot::LocalMachine, "Software\\Kestrelvane\\Kestrelvane Sample"));
        const std::string log = Logs();
        EXPECT_NE(log.find("handle download finished, check md5"), std::string::npos) << "the digest matched";
        EXPECT_EQ(log.find("check file md5 failed!"), std::string::npos);
        EXPECT_NE(log.find(std::string("] ") + c.reason), std::string::npos) << log;
        EXPECT_EQ(log.find("RunExe: "), std::string::npos) << "nothing was started";
    }
}

// The process ends right after its last log line, also when the analytics intake accepts the
// connection and never answers: no thread of ours is left inside the network libraries, and
// the events stay stored for the next run.
TEST_F(SilentInstallTest, TheProcessEndsRightAfterExitEvenWithAHangingAnalyticsIntake) {
    int hanging_port = 0;
    const int hanging = test::ListenWithoutAccepting(&hanging_port);
    ASSERT_GE(hanging, 0);

    for (const bool hang : {false, true}) {
        SCOPED_TRACE(hang ? "hanging intake" : "no intake");
        std::filesystem::remove_all(tree_.Path("tmp/Kestrelvane"));
        std::filesystem::remove_all(platform::ProgramFilesFolder() + "Kestrelvane");
        extra_settings_ = hang ? "<analytics_host_primary>127.0.0.1</analytics_host_primary><analytics_port>" +
                                     std::to_string(hanging_port) + "</analytics_port>"
                               : "";
        StartService(std::string("${md5:") + kPackage + "}");
        test::LineWatch exit_line{tree_.Path("tmp/Kestrelvane/ORB/kvORB.log"), "exit!"};
        const test::ToolResult r = Run({"Silent=1", "AcceptTerms=1", "Reinstall=1"}, &exit_line);
        ASSERT_EQ(r.code, 0) << r.out << r.err;
        ASSERT_GE(exit_line.seconds_to_end, 0) << "the log says exit!";
        // The bound is far above a normal end (milliseconds) and far below the hang it guards against.
        EXPECT_LT(exit_line.seconds_to_end, 2.0);
        std::printf("exit! to the process's end: %.3f s\n", exit_line.seconds_to_end);
        if (hang) {
            EXPECT_NE(Logs().find("sensors, exit thread."), std::string::npos);
            const std::string stored = platform::ReadFile(tree_.Path("tmp/orb_sensors")).value_or("");
            EXPECT_NE(stored.find("downloader_install"), std::string::npos) << "the events wait for the next run";
        }
    }
    ::close(hanging);
}

// Killed (SIGKILL) at about half of the download and started again: the new run goes on from
// what the resume file holds, so the service sends little of the package twice.
TEST_F(SilentInstallTest, AKilledRunStartedAgainFetchesOnlyWhatTheResumeFileLacks) {
    // 16 MiB at 400 kB/s a connection: a few seconds of download, each range saved many times
    // before its end.
    std::string bytes = *platform::ReadFile(ORB_TOOL_SAMPLE_PACKAGE);
    bytes.resize(16u << 20, '\0');
    tree_.Write("big-setup", bytes);
    std::string key = ORB_SAMPLE_PUBLIC_KEY;
    key = key.substr(0, key.size() - std::string(".pub.pem").size()) + ".pem";
    ASSERT_TRUE(platform::SignFile(tree_.Path("big-setup"), key));
    const std::int64_t size = static_cast<std::int64_t>(std::filesystem::file_size(tree_.Path("big-setup")));
    StartService(std::string("${md5:") + kPackage + "}", true, tree_.Path("big-setup"), R"({"rate_limit": 400000})");

    platform::SpawnOptions first;
    first.argv = {installer_, "Silent=1", "AcceptTerms=1"};
    first.working_dir = tree_.Path("");
    const int pid = platform::Spawn(first);
    ASSERT_GT(pid, 0);
    // Wait for the saved trailer to claim half of the package, then cut the run off.
    const std::string resume = platform::SharedDataFolder() + "Kestrelvane/kestrelvane-sample-setup.~P2S";
    std::int64_t claimed = 0;
    for (int i = 0; i < 3000 && claimed < size / 2; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        int count = 0;
        std::vector<ns_LUX::RangeRecord> records;
        if (!ns_LUX::ReadTrailer(resume, count, records)) continue;
        claimed = 0;
        for (const auto& r : records) claimed += r.downloaded;
    }
    ::kill(pid, SIGKILL);
    platform::WaitFor(pid, std::nullopt);
    ASSERT_GE(claimed, size / 2) << "no saved trailer claimed half of the package at " << resume;
    ASSERT_FALSE(platform::PathExists(InstalledProgram())) << "the run ended before it could be cut";
    const std::size_t first_requests = sim_.Journal("package").size();

    const test::ToolResult second = Run({"Silent=1", "AcceptTerms=1"});
    ASSERT_EQ(second.code, 0) << second.out << second.err;
    EXPECT_TRUE(platform::PathExists(InstalledProgram()));

    // What the service sent over both runs: the bodies of the closed ranges it answered (the
    // probe's open range is cut off after its head).
    auto sent = [&](std::size_t from, std::size_t to) {
        std::int64_t n = 0;
        const auto journal = sim_.Journal("package");
        for (std::size_t i = from; i < to && i < journal.size(); ++i)
            if (journal[i].method == "GET" && !journal[i].Field("length").empty() && journal[i].Field("range").back() != '-')
                n += std::stoll(journal[i].Field("length"));
        return n;
    };
    const std::int64_t second_run = sent(first_requests, sim_.Journal("package").size());
    EXPECT_LE(second_run, size - claimed + size / 20)
        << "the second run asked " << second_run << " bytes although the resume file held " << claimed << " of " << size;
}

// A package the service never hands out (503 to every request): the run fails, and its log
// names the failing step in words.
TEST_F(SilentInstallTest, APackageNeverHandedOutEndsFailedWithTheStepInTheLog) {
    StartService(std::string("${md5:") + kPackage + "}", true, ORB_SAMPLE_PACKAGE_SIGNED, R"({"fail_first": 1000000})");
    const test::ToolResult r = Run({"Silent=1", "AcceptTerms=1"});
    EXPECT_NE(r.code, 0) << r.out;
    EXPECT_FALSE(platform::PathExists(InstalledProgram()));
    const std::string log = Logs();
    EXPECT_NE(log.find("failing step: task_id=[1234], the download failed: "), std::string::npos) << log;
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
        {{"Silent=1", "AcceptTerms=1", "MaxSpeed=fast"}, "MaxSpeed= takes bytes per second"},
        {{"Silent=1", "AcceptTerms=1", "Proxy=ftp://gate"}, "Proxy= takes"},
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

// Through each kind of proxy the whole install runs: the runtime description, the package and
// the track report go through it (the HTTP proxy names itself in a Via line).
TEST_F(SilentInstallTest, InstallsThroughAnHttpProxyAndThroughASocksProxy) {
    StartService(std::string("${md5:") + kPackage + "}");
    struct Case {
        test::ProxyServer::Kind kind;
        const char* user;
    };
    for (const Case& c : {Case{test::ProxyServer::Kind::kHttp, "alice"}, Case{test::ProxyServer::Kind::kSocks5, "bob"}}) {
        test::ProxyServer proxy;
        if (!proxy.Start(c.kind, tree_.Path("proxy"), c.user, "s3cret")) GTEST_SKIP() << proxy.error();
        SCOPED_TRACE(proxy.Url(false));
        const std::size_t before = PackageGets(sim_);
        const test::ToolResult r = Run({"Silent=1", "AcceptTerms=1", "Reinstall=1", "Proxy=" + proxy.Url()});
        ASSERT_EQ(r.code, 0) << r.out << r.err;
        EXPECT_TRUE(platform::PathExists(InstalledProgram()));
        EXPECT_GT(PackageGets(sim_), before);
        if (c.kind == test::ProxyServer::Kind::kHttp) {
            for (const test::JournalRecord& rec : sim_.Journal("package")) EXPECT_NE(rec.Header("Via"), "") << rec.path;
            for (const test::JournalRecord& rec : sim_.Journal("runtime_static")) EXPECT_NE(rec.Header("Via"), "");
        }
    }
}

// A proxy that wants credentials and gets none: the run fails at once and says why; with
// no_proxy naming the host, the proxy of the environment is passed by.
TEST_F(SilentInstallTest, ProxyAuthenticationFailureIsNamedAndNoProxyPassesTheProxyBy) {
    StartService(std::string("${md5:") + kPackage + "}");
    test::ProxyServer proxy;
    if (!proxy.Start(test::ProxyServer::Kind::kHttp, tree_.Path("proxy"), "alice", "s3cret")) GTEST_SKIP() << proxy.error();
    const test::ToolResult refused = Run({"Silent=1", "AcceptTerms=1", "Proxy=" + proxy.Url(false)});
    EXPECT_NE(refused.code, 0);
    const std::vector<std::string> lines = SplitLines(refused.out);
    ASSERT_FALSE(lines.empty()) << refused.err;
    EXPECT_NE(lines.back().find("download code 22 (proxy authentication failed)"), std::string::npos) << refused.out;
    EXPECT_FALSE(platform::PathExists(InstalledProgram()));
    EXPECT_EQ(PackageGets(sim_), 0u);

    env_.Set("http_proxy", proxy.Url(false)).Set("no_proxy", "127.0.0.1");
    const test::ToolResult passed = Run({"Silent=1", "AcceptTerms=1"});
    env_.Set("http_proxy", std::nullopt).Set("no_proxy", std::nullopt);
    EXPECT_EQ(passed.code, 0) << passed.out << passed.err;
    for (const test::JournalRecord& rec : sim_.Journal("package")) EXPECT_EQ(rec.Header("Via"), "");
}

// Analytics events and the track report reach the service unless the machine's policy says no:
// DO_NOT_TRACK=1, silent mode's Telemetry=0 or the policy file. Then nothing is sent and
// nothing is kept for a later run.
TEST_F(SilentInstallTest, TelemetryPolicySendsAndKeepsNothing) {
    const test::TestCertificates certs = test::MakeTestCertificates(tree_.Path("simcerts"), {"127.0.0.1"});
    extra_settings_ = "<analytics_host_primary>127.0.0.1</analytics_host_primary><analytics_host_secondary>"
                      "</analytics_host_secondary><analytics_port>${port:s}</analytics_port><extra_ca_file>" +
                      certs.ca_cert_path + "</extra_ca_file>";
    StartService(std::string("${md5:") + kPackage + "}", true, ORB_SAMPLE_PACKAGE_SIGNED, "",
                 R"(, {"name": "s", "address": "127.0.0.1", "port": 0, "tls": {"cert": ")" + certs.server_cert_path +
                     R"(", "key": ")" + certs.server_key_path + R"("}})");
    const std::string policy_file = platform::SharedDataFolder() + "Kestrelvane/telemetry-policy.conf";
    struct Case {
        const char* name;
        std::vector<std::string> args;
        const char* do_not_track;
        const char* policy;
    };
    const Case cases[] = {
        {"DO_NOT_TRACK=1", {}, "1", nullptr},
        {"Telemetry=0", {"Telemetry=0"}, nullptr, nullptr},
        {"policy file", {}, nullptr, "# machine policy\nAnalytics=0\nTrackReport = 0\n"},
    };
    auto kept_files = [&] {
        std::size_t n = 0;
        for (const auto& e : std::filesystem::recursive_directory_iterator(tree_.Path("tmp"))) {
            const std::string name = e.path().filename().string();
            n += name == "orb_sensors" || (name.rfind("ORB_", 0) == 0 && e.path().extension() == ".json") ? 1 : 0;
        }
        return n;
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        env_.Set("DO_NOT_TRACK", c.do_not_track ? std::optional<std::string>(c.do_not_track) : std::nullopt);
        if (c.policy) tree_.Write(policy_file.substr(tree_.root().size() + 1), c.policy);
        std::vector<std::string> args = {"Silent=1", "AcceptTerms=1", "Reinstall=1"};
        args.insert(args.end(), c.args.begin(), c.args.end());
        const test::ToolResult r = Run(args);
        ASSERT_EQ(r.code, 0) << r.out << r.err;
        // The process has ended: whatever it would have sent has been sent.
        EXPECT_TRUE(sim_.Journal("analytics").empty());
        EXPECT_TRUE(sim_.Journal("track").empty());
        EXPECT_EQ(kept_files(), 0u) << "something was kept for a later run";
        if (c.policy) platform::RemoveFile(policy_file);
    }
    env_.Set("DO_NOT_TRACK", std::nullopt);
    std::string log;
    for (const auto& e : std::filesystem::directory_iterator(tree_.Path("tmp/Kestrelvane/ORB")))
        log += platform::ReadFile(e.path().string()).value_or("");
    EXPECT_NE(log.find("telemetry policy (DO_NOT_TRACK=1): analytics=[off]"), std::string::npos);

    // The same run without a policy reports, so the empty journal above means something.
    const test::ToolResult r = Run({"Silent=1", "AcceptTerms=1", "Reinstall=1"});
    ASSERT_EQ(r.code, 0) << r.out << r.err;
    EXPECT_EQ(sim_.WaitJournal("track", 1).size(), 1u);
    EXPECT_FALSE(sim_.WaitJournal("analytics", 1).empty());
    EXPECT_GT(kept_files(), 0u) << "the saved report the policy runs did not keep";
}

// An offline copy made from the service, then installs from it in a network namespace with no
// usable interface: the good copy installs; a changed or a missing package fails clearly.
TEST_F(SilentInstallTest, LayoutThenInstallFromItWithoutAnyNetwork) {
    const std::string unshare = platform::FindOnPath("unshare");
    if (unshare.empty() || test::RunTool({unshare, "-n", "true"}, tree_.Path("")).code != 0)
        GTEST_SKIP() << "unshare -n does not work here (needs root and network namespaces)";
    StartService(std::string("${md5:") + kPackage + "}");
    const std::string layout = tree_.Path("offline");
    const test::ToolResult made = Run({"Silent=1", "AcceptTerms=1", "Layout=" + layout});
    ASSERT_EQ(made.code, 0) << made.out << made.err;
    EXPECT_EQ(SplitLines(made.out).back(),
              "result: offline copy of Kestrelvane Sample in " + layout + "/, 1 package(s), nothing installed");
    EXPECT_FALSE(platform::PathExists(InstalledProgram())) << "a layout installs nothing";
    const std::string manifest = platform::ReadFile(layout + "/orb-layout.json").value_or("");
    std::string md5 = sim_.Package(kPackage).md5;
    for (char& c : md5) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    EXPECT_NE(manifest.find("\"md5\":\t\"" + md5 + "\""), std::string::npos) << manifest;
    EXPECT_NE(manifest.find("\"runtime\":"), std::string::npos);
    std::string file;
    for (const auto& e : std::filesystem::directory_iterator(layout))
        if (e.path().filename() != "orb-layout.json") file = e.path().filename().string();
    ASSERT_FALSE(file.empty());

    auto offline = [&](const std::string& folder) {
        std::vector<std::string> argv = {unshare, "-n", installer_, "Silent=1", "AcceptTerms=1", "Source=" + folder};
        return test::RunTool(argv, tree_.Path(""));
    };
    // A changed byte, and a missing file.
    std::filesystem::copy(layout, tree_.Path("changed"));
    std::string bytes = platform::ReadFile(tree_.Path("changed/" + file)).value_or("");
    ASSERT_GT(bytes.size(), 100u);
    bytes[bytes.size() / 2] = static_cast<char>(bytes[bytes.size() / 2] ^ 0x5a);
    ASSERT_TRUE(platform::WriteFileReplace(tree_.Path("changed/" + file), bytes));
    std::filesystem::copy(layout, tree_.Path("missing"));
    platform::RemoveFile(tree_.Path("missing/" + file));
    for (const char* broken : {"changed", "missing"}) {
        SCOPED_TRACE(broken);
        const test::ToolResult r = offline(tree_.Path(broken));
        EXPECT_NE(r.code, 0);
        const std::vector<std::string> lines = SplitLines(r.out);
        ASSERT_FALSE(lines.empty()) << r.err;
        EXPECT_NE(lines.back().find("download code 24 (a file of the offline folder is missing or changed)"),
                  std::string::npos)
            << r.out;
        EXPECT_FALSE(platform::PathExists(InstalledProgram()));
    }
    const test::ToolResult none = offline(tree_.Path("nowhere"));
    EXPECT_EQ(none.code, 2);
    EXPECT_NE(none.err.find("has no orb-layout.json"), std::string::npos) << none.err;

    const std::size_t gets = PackageGets(sim_);
    const test::ToolResult installed = offline(layout);
    ASSERT_EQ(installed.code, 0) << installed.out << installed.err;
    EXPECT_TRUE(platform::PathExists(InstalledProgram()));
    EXPECT_EQ(PackageGets(sim_), gets) << "the offline install reached the service";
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

// As an ordinary user without a display: --help and --version answer without root, and a run
// that cannot become root says on stderr what to do.
TEST_F(SilentInstallTest, WithoutRootItAnswersHelpAndSaysWhatToDo) {
    constexpr unsigned kNobody = 65534;
    for (const char* d : {"user-bin", "user-tmp", "user-home", "out"}) {
        ASSERT_TRUE(platform::MakeFolders(tree_.Path(d), 0755));
        ASSERT_EQ(chown(tree_.Path(d).c_str(), kNobody, kNobody), 0);
    }
    ASSERT_EQ(chmod(tree_.root().c_str(), 0755), 0);
    installer_ = tree_.Path("kvorb-sample");
    std::filesystem::copy_file(ORB_TOOL_KVORB, installer_);
    ASSERT_EQ(chmod(installer_.c_str(), 0755), 0);
    struct Case {
        std::vector<std::string> args;
        const char* pkexec;  // script put on PATH as pkexec; nullptr: none
        int code;
        const char* out;  // part of stdout
        const char* err;  // part of stderr
    } cases[] = {
        {{"--help"}, nullptr, 0, "Silent=1 AcceptTerms=1 [InstallPath=FOLDER]", ""},
        {{"Silent=1", "--help"}, nullptr, 0, "Exit status:", ""},
        {{"--version"}, nullptr, 0, "kvorb-sample 1.0.0.1, the installer of Kestrelvane Sample", ""},
        {{"Silent=1", "AcceptTerms=1"}, nullptr, 255, "", "or install pkexec (Debian: pkexec)"},
        {{"Silent=1", "AcceptTerms=1"}, "#!/bin/sh\nexit 126\n", 255, "", "pkexec refused or could not ask"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.args));
        std::filesystem::remove(tree_.Path("user-bin/pkexec"));
        if (c.pkexec) {
            tree_.Write("user-bin/pkexec", c.pkexec);
            ASSERT_EQ(chmod(tree_.Path("user-bin/pkexec").c_str(), 0755), 0);
        }
        const std::string out = tree_.Path("out/stdout"), err = tree_.Path("out/stderr");
        const pid_t pid = fork();
        if (pid == 0) {
            setenv("HOME", tree_.Path("user-home").c_str(), 1);
            setenv("TMPDIR", tree_.Path("user-tmp").c_str(), 1);
            setenv("PATH", tree_.Path("user-bin").c_str(), 1);
            if (setgid(kNobody) != 0 || setuid(kNobody) != 0) _exit(99);
            if (!freopen(out.c_str(), "w", stdout) || !freopen(err.c_str(), "w", stderr)) _exit(97);
            std::vector<char*> argv{installer_.data()};
            for (const std::string& a : c.args) argv.push_back(const_cast<char*>(a.c_str()));
            argv.push_back(nullptr);
            execv(installer_.c_str(), argv.data());
            _exit(98);
        }
        int status = 0;
        ASSERT_EQ(waitpid(pid, &status, 0), pid);
        ASSERT_TRUE(WIFEXITED(status));
        EXPECT_EQ(WEXITSTATUS(status), c.code);
        const std::string got_out = platform::ReadFile(out).value_or(""), got_err = platform::ReadFile(err).value_or("");
        EXPECT_NE(got_out.find(c.out), std::string::npos) << got_out;
        EXPECT_NE(got_err.find(c.err), std::string::npos) << got_err;
    }
}

}  // namespace
}  // namespace orb
