// Whole install runs against the vendor simulator with the real download engine and the signed
// sample package: preparation, command lines, downloads, the install thread's polling with the
// window's retry rule, the signature gate, the framework's third-run rule, the fork instance
// and the follow-up pages. A window channel server stands in for the installer window; the
// browser opener is a recording script placed first on PATH.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <map>
#include <mutex>
#include <regex>
#include <set>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "app/command_line.h"
#include "app/log.h"
#include "app/settings.h"
#include "app/sys_folders.h"
#include "app/text_util.h"
#include "download/download_manager.h"
#include "install/fork_install.h"
#include "install/orb_mgr.h"
#include "install/prerequisites.h"
#include "platform/files.h"
#include "platform/folders.h"
#include "platform/held_program.h"
#include "platform/process.h"
#include "platform/registry.h"
#include "platform/signature.h"
#include "platform/window_channel.h"
#include "telemetry/event_reporter.h"
#include "telemetry/track_report.h"
#include "tests/support/env_scope.h"
#include "tests/support/lines.h"
#include "tests/support/temp_tree.h"
#include "tests/support/test_keys.h"
#include "tests/support/vendor_sim.h"

namespace orb {
namespace {

namespace fs = std::filesystem;
using platform::Registry;
using platform::RegRoot;

constexpr auto Lines = test::SplitLines;

bool Contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

// Re-reads the file until it holds the text (a process started on its own writes it).
std::string WaitForText(const std::string& path, const std::string& part) {
    // Waits up to 1000 times 20 ms, 20 seconds. When the time is up it returns what was last read,
    // so the caller's expectation fails on the real text. A file that doesn't exist yet counts as
    // empty.
    std::string text;
    for (int i = 0; i < 1000; ++i) {
        text = platform::ReadFile(path).value_or("");
        if (Contains(text, part)) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return text;
}

// The installer window as far as these runs need it: it listens on its channel for the event
// records of the package installers (and hands them to the track report, as the window does),
// and applies the retry rule to failed downloads and installs: up to eight restarts per run.
class StandInWindow : public OrbNotifyHandler {
public:
    // The channel is started in the constructor's body, when the members below exist, because its
    // callback uses mutex_ and records_. The caller must check ok() before it uses the id.
    explicit StandInWindow(bool retry) : retry_(retry) {
        ok_ = channel_.StartWithFreeId([this](platform::WindowRecord kind, const std::string& text) {
            if (kind != platform::WindowRecord::Text) return;
            TrackReport::Instance().AddTrackEvent(text);
            std::lock_guard<std::mutex> lock(mutex_);
            records_.push_back(text);
        });
    }
    // Call this before the command lines are built: the channel's id set here is what the
    // installers get as /ORBWIN. It must also come before RunInstallThread and before a callback
    // can ask for a retry, since both go through mgr_.
    void Attach(OrbMgr* mgr) {
        mgr_ = mgr;
        mgr->SetNotifyHandler(this);
        mgr->Startup().MainHwnd = channel_.id();
    }
    // A download that succeeded needs nothing here, as the polling in RunInstallThread picks it
    // up.
    void OnFinished(const DownloadTask& t, std::int32_t result) override {
        if (result != 0) Retry(t.TaskId, false);
    }
    void OnProgress(std::int64_t, std::int64_t, std::int32_t, std::int32_t) override {}
    void OnInstall(const DownloadTask& t, std::int32_t code) override {
        {
            // The lock has a scope of its own because Retry takes the same mutex, which isn't
            // recursive. Holding it over that call would deadlock.
            std::lock_guard<std::mutex> lock(mutex_);
            installs_.emplace_back(t.TaskId, code);
            // Looked up at the moment of the notice, because a retry downloads the package again
            // and would hide that it had been deleted.
            package_left_[t.TaskId].push_back(platform::PathExists(t.PackagePath));
        }
        if (code != 0) Retry(t.TaskId, true);
    }
    // The install thread: polls once a second until every kind is complete.
    bool RunInstallThread(std::chrono::seconds limit) {
        const auto deadline = std::chrono::steady_clock::now() + limit;
        while (std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(std::chrono::seconds(1));
            // The order of the kinds rests on the short circuit: dependents aren't tried until the
            // framework is complete, and the product comes last. A kind that isn't complete ends
            // the round, and the next one asks again from the start.
            if (mgr_->InstallTask(KindDotNet) && mgr_->InstallTask(KindDependent) && mgr_->InstallTask(KindProduct))
                return true;
            std::vector<std::int32_t> retry;
            {
                std::lock_guard<std::mutex> lock(mutex_);
                // The list is emptied under the lock and worked through after it, so callbacks
                // that need the mutex aren't held up while downloads are restarted. Ids added in
                // the meantime wait for the next round.
                retry.swap(retry_ids_);
            }
            for (std::int32_t id : retry) mgr_->RetryDownTask(id);
        }
        // The limit is checked between rounds, so an installer that is running when the time is up
        // is still waited for.
        return false;
    }
    std::vector<std::pair<std::int32_t, std::int32_t>> Installs() {
        // Returns a copy, since callbacks may still add to the list while the caller looks at it.
        std::lock_guard<std::mutex> lock(mutex_);
        return installs_;
    }
    // Per install of the task: whether its package was still there when the window heard of it.
    std::vector<bool> PackageLeftAfterInstall(std::int32_t id) {
        std::lock_guard<std::mutex> lock(mutex_);
        // A task that was never installed gives an empty list.
        return package_left_[id];
    }
    std::vector<std::string> Records() {
        std::lock_guard<std::mutex> lock(mutex_);
        return records_;
    }
    unsigned id() const { return channel_.id(); }
    bool ok() const { return ok_; }
    // After this the id no longer answers as an installer window, which is what the fork test uses
    // to play the host's end.
    void Close() { channel_.Stop(); }

private:
    // Puts the task on the list for the next polling round; the download isn't restarted here,
    // inside the callback. The attempt counters are raised at once. A failed install counts as a
    // new download and a new install, because the package is fetched again before it runs.
    void Retry(std::int32_t id, bool install) {
        if (!retry_) return;
        std::lock_guard<std::mutex> lock(mutex_);
        // The eight restarts are one budget for the whole run, shared by the tasks and by both
        // sorts of failure. Once it is spent, a failed task stays failed and RunInstallThread runs
        // into its limit.
        if (retries_ >= 8) return;
        ++retries_;
        retry_ids_.push_back(id);
        mgr_->CountDownAttempt(id);
        if (install) mgr_->CountInstallAttempt(id);
    }

    // False makes failures final, for runs that look at the result of a single attempt.
    bool retry_;
    bool ok_ = false;
    platform::WindowChannelServer channel_;
    OrbMgr* mgr_ = nullptr;
    // Guards the counter and the lists below, which the callbacks and the test's own thread both
    // use.
    std::mutex mutex_;
    int retries_ = 0;
    // Filled by Retry and emptied by RunInstallThread.
    std::vector<std::int32_t> retry_ids_;
    std::vector<std::pair<std::int32_t, std::int32_t>> installs_;
    std::vector<std::string> records_;
    std::map<std::int32_t, std::vector<bool>> package_left_;
};

// Events the simulator's analytics intake received: (event, type property, state property).
std::multiset<std::tuple<std::string, std::string, std::string>> Events(const test::VendorSim& sim) {
    // A multiset keeps repeated events, so a test can also count how often one was sent.
    return test::AnalyticsEvents(sim, "type", "state");
}

// The tests share the process's singletons and default tuning, so the fixture sets these up and
// puts the tuning and settings back. The usual order in a test is: start the simulator,
// LoadSettings, Instance, attach a window, PrepareAndStart, then install.
class InstallE2eTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (geteuid() != 0) GTEST_SKIP() << "installs write the machine store and run as root";
        ns_LUX::CDownloadManager::Tuning tuning = saved_tuning_;
        // Fewer attempts and a short pause let a failing download end soon; the other values stay
        // as they were.
        tuning.attempts = 2;
        tuning.retry_pause_ms = 50;
        ns_LUX::CDownloadManager::Tuning::SetDefault(tuning);
        // The track report is one object for the whole process, and the tests read remarks and
        // fields from it. Without the reset they could find those of an earlier test.
        TrackReport::Instance().ResetForTest();
        temp_ = GetTempFolder();
        opt_ = platform::ProgramFilesFolder();
        keys_ = test::MakeTestKeyPair(tree_.Path(""), "netfx-signer");
        OpenLog("install-e2e.log");
    }
    void TearDown() override {
        CloseLog();
        // This default is process-wide too. After a skipped setup the call just sets the values
        // that are already in place.
        ns_LUX::CDownloadManager::Tuning::SetDefault(saved_tuning_);
        Settings::Reset();
    }
    // Needs a started simulator, because the address contains its port. Two public keys are
    // trusted, separated by a comma: the sample package's and the one that NetfxInstaller signs
    // with. A failed assertion here leaves this helper but not the calling test.
    void LoadSettings(const test::VendorSim& sim) {
        ASSERT_TRUE(Settings::LoadFromXml("<settings><product_web_url>" + sim.Url("") +
                                          "</product_web_url><trusted_public_keys>" ORB_SAMPLE_PUBLIC_KEY "," +
                                          keys_.public_pem + "</trusted_public_keys></settings>"));
    }
    // The orchestrator of one instance, set up as startup leaves it.
    std::unique_ptr<OrbMgr> Instance(const test::VendorSim& sim, int fork_program_fd = -1) {
        auto mgr = std::make_unique<OrbMgr>(std::unique_ptr<ns_LUX::IDownloaderManager>(ns_LUX::CreateDownloaderManager()));
        ProductConfig& p = mgr->Product();
        // The same id as in the simulators' runtimes, which is how the service's answer is found
        // for this product.
        p.ProductID = "1234";
        p.ProductName = "Kestrelvane Sample";
        p.ProductBrand = "Kestrelvane";
        p.ProductExe = "kestrelvane-sample";
        p.ServerHost = sim.Url("/");
        p.ConfigFolder = platform::SharedDataFolder() + "Kestrelvane/";
        // An expectation and not an assertion, because gtest's fatal assertions can't be used in a
        // function that returns a value.
        EXPECT_TRUE(EnsureFolder(p.ConfigFolder));
        // None of the simulators lists this path as a package, so a product that downloads shows
        // that the address from the service's answer replaced this one.
        p.Downurl.Url_Down = p.Downurl_x64.Url_Down = sim.Url("/packages/none");
        p.Url_License = sim.Url("/legal/license.html");
        p.Installurl.OnlyUseLocalUrl = "0";
        mgr->Run().InstallPath = opt_;
        // With the default of -1 there is no descriptor of a program to start as the fork
        // instance; the fork test passes that of kvorb.
        mgr->SetPrerequisiteSteps(StandardPrerequisiteSteps(fork_program_fd));
        return mgr;
    }
    // Preparation, command lines and download start, as the window's threads run them.
    void PrepareAndStart(OrbMgr& mgr, const std::string& language) {
        // Each thread is joined before the next step, so the command lines are built from the
        // finished preparation while the work still happens off the test's thread. The second join
        // waits for the downloads to be started, not for their end.
        std::thread prepare([&] { mgr.PrepareDown(); });
        prepare.join();
        std::thread download([&] {
            mgr.BuildInstallPara(language);
            mgr.StartDownTask(KindDotNet);
            mgr.StartDownTask(KindDependent);
            mgr.StartDownTask(KindProduct);
        });
        download.join();
    }
    // A log that was never written reads as empty, so a failed search in it can also mean that the
    // package didn't run.
    std::string SampleLog(const std::string& name) const {
        return platform::ReadFile(temp_ + "ORB-" + name + ".log").value_or("");
    }
    // A missing value reads as an empty string and can't be told from one that is stored empty.
    std::string Installed(const std::string& product, const std::string& value) const {
        return Registry::GetString(RegRoot::LocalMachine, "Software\\Kestrelvane\\" + product, value).value_or("");
    }
    // The framework installer: a signed script that fails every run and counts its runs.
    std::string NetfxInstaller() {
        const std::string path = tree_.Path("netfx-setup");
        // Each run adds one line with its arguments to netfx.runs, so the file shows both how
        // often the installer ran and with what. The exit code 1 makes every run a failure.
        tree_.Write("netfx-setup", "#!/bin/sh\necho \"$*\" >> '" + tree_.Path("netfx.runs") + "'\nexit 1\n");
        std::string error;
        // Signed after the script is written, since a later change to the content would no longer
        // match the signature.
        EXPECT_TRUE(platform::SignFile(path, keys_.private_pem, std::nullopt, &error)) << error;
        return path;
    }

    // Taken when the fixture is constructed, which is before SetUp changes the default.
    ns_LUX::CDownloadManager::Tuning saved_tuning_ = ns_LUX::CDownloadManager::Tuning::Default();
    test::TempTree tree_;
    std::string temp_;
    std::string opt_;
    test::TestKeyPair keys_;
};

// Three tasks go through one run: a framework installer that fails every time, a dependent without
// a digest and a product with one. The finish page and the analytics events are then checked on
// the same instance.
TEST_F(InstallE2eTest, SignedSamplePackageInstallsEndToEnd) {
    test::VendorSim sim;
    const std::string netfx = NetfxInstaller();
    // The framework and the helper have no md5 here, so their signatures decide whether they may
    // run; the product has one. Both the helper and the product are the same signed file, told
    // apart by the arguments they get.
    ASSERT_TRUE(sim.Start(R"({
      "listeners": [{"name": "a", "port": 0}],
      "packages": [{"path": "/packages/sample-setup", "file": ")" ORB_SAMPLE_PACKAGE_SIGNED R"("},
                   {"path": "/packages/helper-setup", "file": ")" ORB_SAMPLE_PACKAGE_SIGNED R"("},
                   {"path": "/packages/netfx", "file": ")" + netfx + R"("}],
      "runtimes": [{"product_id": "1234",
        "runtime": {"name": "Kestrelvane Sample", "version": "2.4.0", "process_name": "kestrelvane-sample",
                    "download_url": "${base}/packages/sample-setup", "download_url_x64": "${base}/packages/sample-setup",
                    "md5": "${md5:/packages/sample-setup}", "md5_64": "${md5:/packages/sample-setup}",
                    "netfx_minver": "4.8", "netfxlite_url": "${base}/packages/netfx",
                    "install_url": "${base}/web/thanks.html", "Url_Jump": "${base}/web/jump1 ; ${base}/web/jump2?from=orb"},
        "bind": [{"ProductID": "501", "ProductName": "Kestrelvane Helper", "ProductExe": "kestrelvane-sample",
                  "ForceInstall": "true", "ProductInstallArg": "kv /PRODUCT=\"Kestrelvane Helper\"",
                  "Url_Down": "${base}/packages/helper-setup", "Url_Downx64": "${base}/packages/helper-setup"}]}],
      "api": {"track_ids": {"1234": "kvtrk-e2e"}}
    })")) << sim.error();
    LoadSettings(sim);
    TelemetrySetup setup;
    setup.data_file = tree_.Path("orb_sensors");
    setup.servers = {sim.Url("/sa?project=orb-e2e")};
    setup.distinct_id = "{install-e2e-sign}";
    setup.tid = "UA-Orb-Web";
    // The reporter is a singleton that sends to this test's simulator, so it is configured after
    // the start and stopped at the end of the test.
    ASSERT_TRUE(EventReporter::Instance().Configure(setup));

    auto mgr = Instance(sim);
    // Retries are on because the framework needs three runs. Its two restarts fit well within the
    // window's eight.
    StandInWindow window(true);
    ASSERT_TRUE(window.ok());
    window.Attach(mgr.get());
    PrepareAndStart(*mgr, "ENG");

    const std::string dir = opt_ + "Kestrelvane/Kestrelvane Sample/";
    const std::string log = temp_ + "ORB-Kestrelvane Sample.log";
    // A copy of the task as it is before the install; it has to be fetched again later to see the
    // result.
    DownloadTask product = *mgr->FindTask(1234);
    EXPECT_EQ(product.InstallParams, "/VERYSILENT /NOPAGE /LANG=ENG /LOG=\"" + log + "\" /installpath: \"" + dir +
                                         "\" /DIR=\"" + dir + "\" /ORBWIN=" + ToHex(window.id()) +
                                         " /PID=1234");
    EXPECT_EQ(mgr->Tasks().front().TaskId, DotNetTaskId) << "the framework task comes first";

    // The limit is generous because the framework is downloaded three times and the polls are a
    // second apart.
    ASSERT_TRUE(window.RunInstallThread(std::chrono::seconds(150))) << "the install did not finish";

    // The framework installer failed twice and counted as done on its third run; its package was
    // deleted after every failure (it has no digest), so each run came from a new download.
    EXPECT_EQ(Lines(platform::ReadFile(tree_.Path("netfx.runs")).value_or("")),
              (std::vector<std::string>{"/VERYSILENT /NOPAGE", "/VERYSILENT /NOPAGE", "/VERYSILENT /NOPAGE"}));
    EXPECT_EQ(window.PackageLeftAfterInstall(DotNetTaskId), (std::vector<bool>{false, false, false}));
    const DownloadTask dotnet = *mgr->FindTask(DotNetTaskId);
    EXPECT_EQ(dotnet.InstallStatus, InstallDone);
    // The third run exits with 1 as well, and the task keeps that code although its status is
    // done. The window was told 0 for it, as the next list shows.
    EXPECT_EQ(dotnet.InstallCode, 1);
    // Installs in kind order: the framework (three runs), the dependent, the product.
    EXPECT_EQ(window.Installs(), (std::vector<std::pair<std::int32_t, std::int32_t>>{
                                     {DotNetTaskId, 1}, {DotNetTaskId, 1}, {DotNetTaskId, 0}, {501, 0}, {1234, 0}}));

    // The product: verified by digest, installed where its command line said, registered, logged.
    product = *mgr->FindTask(1234);
    EXPECT_TRUE(mgr->IsMd5Verified(1234));
    EXPECT_EQ(product.InstallStatus, InstallDone);
    EXPECT_EQ(product.PackageVersion, ORB_SAMPLE_VERSION);
    // The install folder plus ProductExe from the product's settings, the same path that the
    // package stores as InstallName.
    EXPECT_EQ(product.ExePath, dir + "kestrelvane-sample");
    EXPECT_TRUE(platform::PathExists(product.ExePath));
    EXPECT_EQ(Installed("Kestrelvane Sample", "Version"), ORB_SAMPLE_VERSION);
    EXPECT_EQ(Installed("Kestrelvane Sample", "InstallPath"), dir);
    EXPECT_EQ(Installed("Kestrelvane Sample", "InstallName"), dir + "kestrelvane-sample");
    // Checked for being there and no more, as its value depends on the day of the run.
    EXPECT_FALSE(Installed("Kestrelvane Sample", "InstallDate").empty());
    EXPECT_EQ(Registry::GetDword(RegRoot::LocalMachine, "Software\\Kestrelvane\\Kestrelvane Sample", "PID"), 1234u);
    const std::string product_log = SampleLog("Kestrelvane Sample");
    EXPECT_TRUE(Contains(product_log, "lang=[ENG]")) << product_log;
    EXPECT_TRUE(Contains(product_log, "Setup finished")) << product_log;
    // The helper wrote a log too, but the report must name the product's.
    EXPECT_EQ(TrackReport::Instance().GetInstallerLogPath(), log);

    // The dependent had no digest: it ran because its signature verified. Its argument text
    // reached it as arguments of its own.
    EXPECT_FALSE(mgr->IsMd5Verified(501));
    EXPECT_EQ(mgr->FindTask(501)->InstallStatus, InstallDone);
    // The /PRODUCT part of the argument text made the same package install under the helper's
    // name. Had the text arrived as one argument, this key wouldn't exist.
    EXPECT_EQ(Registry::GetDword(RegRoot::LocalMachine, "Software\\Kestrelvane\\Kestrelvane Helper", "PID"), 501u);
    EXPECT_EQ(Installed("Kestrelvane Helper", "InstallPath"), opt_ + "Kestrelvane/Kestrelvane Helper/");
    EXPECT_TRUE(Contains(SampleLog("Kestrelvane Helper"), "install argument: kv")) << SampleLog("Kestrelvane Helper");
    EXPECT_EQ(TrackReport::Instance().GetTrackField("token"), "kv /PRODUCT=\"Kestrelvane Helper\"");

    // The event records the installers sent to the window.
    std::set<std::string> records;
    for (const std::string& r : window.Records()) {
        auto rec = TrackReport::EventRecordFromMessage(r);
        // Cuts the record at its first comma, which comes after the event's name and inside the
        // quoted value. That is why the texts looked for below have no closing quote.
        if (rec) records.insert(rec->substr(0, rec->find(',')));
    }
    EXPECT_TRUE(records.count("{\"1234\":\"install_start")) << testing::PrintToString(window.Records());
    EXPECT_TRUE(records.count("{\"1234\":\"install_finish")) << testing::PrintToString(window.Records());
    EXPECT_TRUE(records.count("{\"501\":\"install_finish")) << testing::PrintToString(window.Records());
    const auto remarks = TrackReport::Instance().Remarks();
    // The remark holds the framework installer's exit code, the one install that failed in this
    // run.
    EXPECT_NE(std::find(remarks.begin(), remarks.end(), "{\"install_err_9876\":1}"), remarks.end());

    // ---- the finish page: start the product and open the follow-up pages as the desktop user ----
    ASSERT_EQ(chmod(tree_.root().c_str(), 0755), 0);
    // The opener and the product run as user 65534, who must be able to enter the tree and write
    // in this folder. The mode given at creation is subject to the umask, so chmod sets it once
    // more.
    ASSERT_TRUE(platform::MakeFolders(tree_.Path("rec"), 0777));
    ASSERT_EQ(chmod(tree_.Path("rec").c_str(), 0777), 0);
    ASSERT_TRUE(platform::MakeFolders(tree_.Path("bin"), 0755));
    const std::string opened = tree_.Path("rec/opened");
    // Writes one line per call: the user id, a blank and the arguments. id is called by its full
    // path because PATH is set below to this bin folder alone.
    tree_.Write("bin/xdg-open", "#!/bin/sh\nprintf '%s %s\\n' \"$(/usr/bin/id -u)\" \"$*\" >> '" + opened + "'\n");
    ASSERT_EQ(chmod(tree_.Path("bin/xdg-open").c_str(), 0755), 0);
    const std::string mark = tree_.Path("rec/product-started");
    test::EnvScope env;
    // The desktop user is taken from the SUDO variables here, so 65534 is the id expected from the
    // started product and from the opener.
    env.Set("PATH", tree_.Path("bin")).Set("ORB_SAMPLE_MARK", mark).Set("SUDO_UID", "65534").Set("SUDO_GID", "65534");

    EXPECT_TRUE(mgr->LaunchProduct());
    // Waiting for the line end makes sure that the product has written its whole line before it is
    // compared.
    EXPECT_TRUE(Contains(WaitForText(mark, "\n"), "kestrelvane-sample started uid=65534 args=[]"));
    EXPECT_EQ(TrackReport::Instance().GetTrackField("prodstartcode"), "42");

    EXPECT_EQ(mgr->GetProductVersion(), ORB_SAMPLE_VERSION);
    EXPECT_TRUE(mgr->OpenFollowUpPages());
    std::vector<std::string> lines;
    // The openers run on their own after OpenFollowUpPages returns, so their lines are waited for,
    // up to 500 times 20 ms or 10 seconds.
    for (int i = 0; i < 500 && lines.size() < 3; ++i) {
        lines = Lines(platform::ReadFile(opened).value_or(""));
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    ASSERT_EQ(lines.size(), 3u);
    std::set<std::string> urls;
    for (const std::string& l : lines) {
        // The id and the blank take six characters; the address is what follows them.
        EXPECT_EQ(l.substr(0, 6), "65534 ") << "opened as the desktop user";
        urls.insert(l.substr(6));
    }
    // The order the pages were opened in, from the installer's log.
    std::vector<std::string> order;
    const std::regex open_line("browser open url=\\[([^\\]]*)\\], ret=\\[42\\]");
    for (const std::string& l : Lines(platform::ReadFile(LogFilePath()).value_or(""))) {
        std::smatch m;
        if (std::regex_search(l, m, open_line)) order.push_back(m[1]);
    }
    ASSERT_EQ(order.size(), 3u);
    // The openers may write their lines in a different order than they were started, so the
    // recorded addresses are compared as a set and the order is taken from the log.
    EXPECT_EQ(std::set<std::string>(order.begin(), order.end()), urls);
    // The two parts of Url_Jump come first, without the blanks around the semicolon, and
    // install_url last. The second address already has a query, so the installer's own parameters
    // are joined to it with an ampersand instead of a question mark.
    const char* bases[] = {"/web/jump1?", "/web/jump2?from=orb&", "/web/thanks.html?"};
    for (std::size_t i = 0; i < 3; ++i) {
        SCOPED_TRACE(order[i]);
        EXPECT_EQ(order[i].rfind(sim.Url(bases[i]) + "client_sign=", 0), 0u);
        // The dots of the version are escaped, since a plain dot in the pattern would match other
        // characters too. The end anchor makes the version the last parameter.
        EXPECT_TRUE(std::regex_search(order[i], std::regex("&m_nProductID=1234&installtime=[0-9]+&product_version=" +
                                                           std::regex_replace(std::string(ORB_SAMPLE_VERSION),
                                                                              std::regex("[.]"), "\\.") +
                                                           "$")));
    }

    // The analytics events of the install.
    using Event = std::tuple<std::string, std::string, std::string>;
    // The texts must be spelled as the intake receives them, donet included. Further events are
    // allowed: the check below asks whether these are contained in what arrived. It works on
    // multisets because their elements are sorted, as std::includes requires.
    const std::multiset<Event> wanted = {
        {"downloader_download", "donet", "finish"}, {"downloader_install", "donet", "begin"},
        {"downloader_install", "donet", "finish"},  {"downloader_download", "depend", "finish"},
        {"downloader_install", "depend", "begin"},  {"downloader_install", "depend", "finish"},
        {"downloader_download", "product", "finish"}, {"downloader_install", "product", "begin"},
        {"downloader_install", "product", "finish"}, {"start_product", "", ""},
        {"downloader_web", "", ""},
    };
    std::multiset<Event> got;
    // Events are sent in the background, so they are waited for, up to 150 times 100 ms or 15
    // seconds.
    for (int i = 0; i < 150; ++i) {
        got = Events(sim);
        if (std::includes(got.begin(), got.end(), wanted.begin(), wanted.end())) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    EXPECT_TRUE(std::includes(got.begin(), got.end(), wanted.begin(), wanted.end())) << testing::PrintToString(got);
    // The framework installer ran three times, but the begin event belongs to the first run.
    EXPECT_EQ(got.count({"downloader_install", "donet", "begin"}), 1u) << "a re-install sends no new begin";
    EventReporter::Instance().Stop();
}

TEST_F(InstallE2eTest, TamperedPackageNeverRunsAndNonZeroCodesFail) {
    // One byte of the signed product changed; the service knows no digest for it.
    std::string tampered = *platform::ReadFile(ORB_SAMPLE_PACKAGE_SIGNED);
    // XOR with a value other than zero always changes the byte, so the package can't come out the
    // same as the signed one.
    tampered[tampered.size() / 2] = static_cast<char>(tampered[tampered.size() / 2] ^ 0x5A);
    tree_.Write("tampered-setup", tampered);
    test::VendorSim sim;
    // The tampered product has no md5, which leaves the signature as the check that must stop it.
    // The helper has one and is verified by it, so its failure comes from its own exit code.
    ASSERT_TRUE(sim.Start(R"({
      "listeners": [{"name": "a", "port": 0}],
      "packages": [{"path": "/packages/tampered", "file": ")" + tree_.Path("tampered-setup") + R"("},
                   {"path": "/packages/helper-setup", "file": ")" ORB_SAMPLE_PACKAGE_SIGNED R"("}],
      "runtimes": [{"product_id": "1234",
        "runtime": {"version": "2.4.0", "download_url": "${base}/packages/tampered",
                    "download_url_x64": "${base}/packages/tampered"},
        "bind": [{"ProductID": "501", "ProductName": "Kestrelvane Helper", "ForceInstall": "true",
                  "ProductInstallArg": "kv /PRODUCT=\"Kestrelvane Helper\" /SIMFAIL=3010",
                  "Url_Down": "${base}/packages/helper-setup", "Url_Downx64": "${base}/packages/helper-setup",
                  "md5": "${md5:/packages/helper-setup}", "md5_64": "${md5:/packages/helper-setup}"}]}]
    })")) << sim.error();
    LoadSettings(sim);
    auto mgr = Instance(sim);
    // Without retries each install is tried once, and the task states checked below are those of
    // that single attempt.
    StandInWindow window(false);
    ASSERT_TRUE(window.ok());
    window.Attach(mgr.get());
    PrepareAndStart(*mgr, "ENG");
    bool downloaded = false;
    for (int i = 0; i < 600 && !downloaded; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        downloaded = true;
        // One task that isn't done turns the flag back to false for this round. The list is
        // already filled when the loop starts, as PrepareAndStart has waited for the preparation.
        // The downloads get up to 600 times 100 ms, one minute.
        for (const DownloadTask& t : mgr->Tasks()) downloaded = downloaded && t.DownStatus == DownDone;
    }
    ASSERT_TRUE(downloaded);
    // Both paths are noted before the installs, so that afterwards the files can be looked for
    // where they were.
    const std::string tampered_path = mgr->FindTask(1234)->PackagePath;
    const std::string helper_path = mgr->FindTask(501)->PackagePath;

    // The kinds are called directly here. RunInstallThread would stop at the failed dependent and
    // never reach the product.
    EXPECT_FALSE(mgr->InstallTask(KindDependent));
    EXPECT_FALSE(mgr->InstallTask(KindProduct));

    // 3010 (all an exit status can carry of it is its low byte) is a failure like any non-zero code.
    const DownloadTask helper = *mgr->FindTask(501);
    EXPECT_EQ(helper.InstallStatus, InstallFailed);
    // 3010 is 11 times 256 plus 194, so 194 is what arrives. The remark and the window's list
    // below show the same number.
    EXPECT_EQ(helper.InstallCode, 3010 & 0xFF);
    EXPECT_TRUE(Contains(SampleLog("Kestrelvane Helper"), "asked to fail with code 3010")) << SampleLog("Kestrelvane Helper");
    EXPECT_TRUE(platform::PathExists(helper_path)) << "a verified package is kept for a re-install";
    // The failed helper must not be registered; a missing value reads as empty.
    EXPECT_EQ(Installed("Kestrelvane Helper", "InstallName"), "");

    // The tampered product: -1, deleted, never started.
    const DownloadTask product = *mgr->FindTask(1234);
    EXPECT_FALSE(mgr->IsMd5Verified(1234));
    EXPECT_EQ(product.InstallStatus, InstallFailed);
    // The package was refused before it ran, so there is no exit status and the code is -1.
    EXPECT_EQ(product.InstallCode, -1);
    EXPECT_FALSE(platform::PathExists(tampered_path));
    // The sample package writes this log when it runs, as the first test shows, so its absence
    // tells that it was never started. The registry key and the window's records are checked for
    // the same reason.
    EXPECT_FALSE(platform::PathExists(temp_ + "ORB-Kestrelvane Sample.log")) << "the package never ran";
    EXPECT_FALSE(Registry::KeyExists(RegRoot::LocalMachine, "Software\\Kestrelvane\\Kestrelvane Sample"));
    for (const std::string& r : window.Records()) EXPECT_FALSE(Contains(r, "\"pid\":\"1234\"")) << r;
    EXPECT_EQ(window.Installs(), (std::vector<std::pair<std::int32_t, std::int32_t>>{{501, 194}, {1234, -1}}));
    const auto remarks = TrackReport::Instance().Remarks();
    EXPECT_NE(std::find(remarks.begin(), remarks.end(), "{\"install_err_1234\":-1}"), remarks.end());
    EXPECT_NE(std::find(remarks.begin(), remarks.end(), "{\"install_err_501\":194}"), remarks.end());
}

// The host starts kvorb itself as the fork instance once its downloads are in; the fork
// instance installs only the fork dependents, handing the companion's installer the host
// information file, and starts the companion when the host window is gone.
TEST_F(InstallE2eTest, ForkInstanceInstallsTheCompanion) {
    test::VendorSim sim;
    // ForkInstall decides who installs a dependent: 10819 has it and goes to the fork instance,
    // 501 doesn't and stays with the host. Both instances get this same answer from the service.
    ASSERT_TRUE(sim.Start(R"({
      "listeners": [{"name": "a", "port": 0}],
      "packages": [{"path": "/packages/sample-setup", "file": ")" ORB_SAMPLE_PACKAGE_SIGNED R"("},
                   {"path": "/packages/helper-setup", "file": ")" ORB_SAMPLE_PACKAGE_SIGNED R"("},
                   {"path": "/packages/tev-setup", "file": ")" ORB_SAMPLE_PACKAGE_SIGNED R"("}],
      "runtimes": [{"product_id": "1234",
        "runtime": {"version": "2.4.0", "download_url": "${base}/packages/sample-setup",
                    "download_url_x64": "${base}/packages/sample-setup",
                    "md5": "${md5:/packages/sample-setup}", "md5_64": "${md5:/packages/sample-setup}"},
        "bind": [{"ProductID": "10819", "ProductName": "Kestrelvane Tevnook", "ProductExe": "kestrelvane-sample",
                  "ForkInstall": "1", "ProductInstallArg": "tev /PRODUCT=\"Kestrelvane Tevnook\"",
                  "Url_Down": "${base}/packages/tev-setup", "Url_Downx64": "${base}/packages/tev-setup",
                  "md5": "${md5:/packages/tev-setup}", "md5_64": "${md5:/packages/tev-setup}"},
                 {"ProductID": "501", "ProductName": "Kestrelvane Helper",
                  "Url_Down": "${base}/packages/helper-setup", "Url_Downx64": "${base}/packages/helper-setup"}]}]
    })")) << sim.error();
    LoadSettings(sim);
    test::EnvScope env;
    // Taken out before kvorb is started, so that its environment doesn't point it at a display of
    // the machine that runs the tests.
    env.Set("DISPLAY", std::nullopt).Set("WAYLAND_DISPLAY", std::nullopt);

    // ---- host instance: the fork instance is the installer itself ----
    platform::HeldProgram kvorb;
    // Opened before the host is created and declared ahead of it, so the descriptor stays valid
    // for as long as the host may start the program from it.
    ASSERT_EQ(kvorb.Open(ORB_TOOL_KVORB), 0);
    auto host = Instance(sim, kvorb.fd());
    // A name with a blank shows whether the value gets through the fork's command line in one
    // piece.
    host->Run().SelectLang = "Bahasa Indonesia";
    StandInWindow host_window(false);
    ASSERT_TRUE(host_window.ok());
    host_window.Attach(host.get());
    PrepareAndStart(*host, "IND");
    std::vector<std::int32_t> host_ids;
    for (const DownloadTask& t : host->Tasks()) host_ids.push_back(t.TaskId);
    EXPECT_EQ(host_ids, (std::vector<std::int32_t>{1234, 501})) << "the fork dependent is not the host's";
    EXPECT_TRUE(host->HasExtInstall());

    // kvorb starts in fork mode and reads the host values whole, the language with its blank.
    const std::string fork_logs = temp_ + "Kestrelvane/ORB/";
    std::string fork_log;
    // The log is read again from the start in each round until its line about the host window is
    // there, for up to 1500 times 20 ms or 30 seconds.
    for (int i = 0; i < 1500 && !Contains(fork_log, "set host hwnd="); ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        fork_log.clear();
        // The folder may not exist until kvorb has created it. With an error code the iterator is
        // then simply empty and the loop tries again.
        std::error_code ec;
        for (const auto& e : fs::directory_iterator(fork_logs, ec))
            if (e.path().filename().string().rfind("kvForkORB.log", 0) == 0)
                fork_log += platform::ReadFile(e.path().string()).value_or("");
    }
    EXPECT_TRUE(Contains(fork_log, "start, fork=[1].")) << fork_log;
    EXPECT_TRUE(Contains(fork_log, "set select lang=[Bahasa Indonesia].")) << fork_log;
    char hwnd_hex[16];
    // The log writes the id as bare lower-case hex digits. Eight of them and the terminator fit
    // the buffer.
    std::snprintf(hwnd_hex, sizeof hwnd_hex, "%x", host_window.id());
    EXPECT_TRUE(Contains(fork_log, std::string("set host hwnd=[") + hwnd_hex + "].")) << fork_log;
    const std::string host_version = HostVersionOf(*host);
    EXPECT_EQ(host_version, ORB_SAMPLE_VERSION);

    // ---- fork instance: what its startup makes of the same command line ----
    std::vector<std::string> argv = platform::SplitCommandLine(
        BuildForkCommandLine(ORB_TOOL_KVORB, "Bahasa Indonesia", host_version, host_window.id()));
    // The first element is the program itself, which isn't an argument and is left out before
    // parsing.
    const CommandLineArgs args = ParseCommandLineTokens(std::vector<std::string>(argv.begin() + 1, argv.end()));
    // A second orchestrator in this process plays the fork instance, so the test can drive its
    // install and look at its tasks, which it can't do with the kvorb started above.
    auto fork = Instance(sim);
    fork->Startup().ForkMode = ArgValue(args, "OnlyForkInstallDependent") == "1";
    fork->Run().SelectLang = ArgValue(args, "HostLang");
    fork->Startup().HostVersion = ArgValue(args, "HostVersion");
    // The id is read as a signed number and then turned back into an unsigned one, so a text of -2
    // gives 4294967294.
    fork->Startup().HostHwnd = static_cast<unsigned>(static_cast<int>(std::stol(ArgValue(args, "HostHwnd"))));
    ASSERT_TRUE(fork->Startup().ForkMode);
    StandInWindow fork_window(false);
    ASSERT_TRUE(fork_window.ok());
    fork_window.Attach(fork.get());
    PrepareAndStart(*fork, "IND");
    // Neither the product nor the helper is in the fork's list, although the service's answer
    // names both.
    ASSERT_EQ(fork->Tasks().size(), 1u);
    const DownloadTask companion = *fork->FindTask(CompanionProductId);
    // The rest of the file name varies, so the text is checked up to its fixed part.
    EXPECT_NE(companion.InstallParams.find(" /NOTRUN /HOSTINFOPATH=\"" + temp_ + "orb_fork_tev_"), std::string::npos)
        << companion.InstallParams;
    // The fork has a single dependent and no framework or product task, so true here also means
    // that kinds without tasks count as complete.
    ASSERT_TRUE(fork_window.RunInstallThread(std::chrono::seconds(60)));

    // The companion's installer found the host information file when it ran.
    const std::string tev_log = SampleLog("Kestrelvane Tevnook");
    EXPECT_TRUE(Contains(tev_log, "notrun=1")) << tev_log;
    // The key names must be compared exactly as the file spells them, prodcutver included.
    EXPECT_TRUE(Contains(tev_log, "host info: {\"product_id\":\"1234\",\"prodcutver\":\"" + host_version +
                                      "\",\"orbversion\":\"")) << tev_log;
    EXPECT_TRUE(Contains(tev_log, "\"selectlang\":\"Bahasa Indonesia\"}")) << tev_log;
    EXPECT_FALSE(Registry::KeyExists(RegRoot::LocalMachine, "Software\\Kestrelvane\\Kestrelvane Helper"))
        << "the host's own dependent is not the fork instance's business";

    // End of the fork install: the host window has closed, so the companion is started.
    EXPECT_EQ(platform::QueryWindowClass(fork->Startup().HostHwnd), "ORB");
    host_window.Close();
    // The companion is started when the host's window is gone, so the query has to tell a closed
    // window from an open one.
    EXPECT_NE(platform::QueryWindowClass(fork->Startup().HostHwnd), "ORB");
    ASSERT_TRUE(fork->HasCompanionForkDependent());
    const std::string mark = tree_.Path("companion-started");
    // The started program leaves its line in this file, which is how the test sees it run and with
    // what argument.
    env.Set("ORB_SAMPLE_MARK", mark);
    fork->StartCompanion();
    EXPECT_TRUE(Contains(WaitForText(mark, "\n"), "args=[-startmodel:floatmode]"));
    EXPECT_EQ(TrackReport::Instance().GetTrackField("prodstartcode"), "42");
}

}  // namespace
}  // namespace orb
