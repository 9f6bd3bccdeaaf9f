// The orchestrator as the window drives it, against the vendor simulator and the real download
// engine: the preparation thread fetches the runtime description and builds the tasks, the
// download thread hands them to the engine by kind, and the install thread looks at the table
// once a second (installing itself is not part of this test). The window is a recorder.
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <mutex>
#include <set>
#include <thread>
#include <tuple>

#include "app/settings.h"
#include "app/sys_folders.h"
#include "app/sys_info.h"
#include "download/download_manager.h"
#include "install/orb_mgr.h"
#include "platform/files.h"
#include "platform/folders.h"
#include "telemetry/event_reporter.h"
#include "telemetry/track_report.h"
#include "tests/support/temp_tree.h"
#include "tests/support/vendor_sim.h"

namespace orb {
namespace {

// Port 0 lets the system pick a free port, so the addresses are known only once the simulator runs
// and are written with placeholders. The framework package is served without a digest in the
// runtime description, and the bind list names only dependent 501; the checks on verification and
// on the merged dependents rely on both.
constexpr const char* kSimConfig = R"({
  "listeners": [{"name": "a", "port": 0}],
  "packages": [{"path": "/packages/product", "size": 3145728, "seed": 11},
               {"path": "/packages/dep501", "size": 1048576, "seed": 12},
               {"path": "/packages/netfx", "size": 524288, "seed": 13}],
  "runtimes": [{"product_id": "1234",
    "runtime": {"name": "Kestrelvane Sample", "version": "2.5.0", "process_name": "kestrelvane-sample",
                "download_url": "${base}/packages/product", "download_url_x64": "${base}/packages/product",
                "md5": "${md5:/packages/product}", "md5_64": "${md5:/packages/product}",
                "filesize": "${size:/packages/product}",
                "netfx_minver": "4.8", "netfxlite_url": "${base}/packages/netfx",
                "banner_url": "${base}/web/banner.html", "languages": "English,Deutsch",
                "oiap_url": "${base}/legal/license.html"},
    "bind": [{"ProductID": "501", "ProductName": "Helper", "ForceInstall": "true",
              "Url_Down": "${base}/packages/dep501", "Url_Downx64": "${base}/packages/dep501",
              "md5": "${md5:/packages/dep501}", "md5_64": "${md5:/packages/dep501}"}]}],
  "api": {"track_ids": {"1234": "kvtrk-int"}}
})";

// The real engine reports while the test runs on other threads, so each list is written, and later
// read, under the mutex.
class RecordingWindow : public OrbNotifyHandler {
public:
    struct Finished {
        std::int32_t id, result;
        DownState status;
        std::int32_t code;
    };
    void OnFinished(const DownloadTask& t, std::int32_t result) override {
        std::lock_guard<std::mutex> lock(mutex);
        finished.push_back({t.TaskId, result, t.DownStatus, t.DownCode});
    }
    void OnProgress(std::int64_t total, std::int64_t done, std::int32_t count, std::int32_t active) override {
        std::lock_guard<std::mutex> lock(mutex);
        progress.emplace_back(total, done, count, active);
    }
    void OnInstall(const DownloadTask&, std::int32_t) override {}

    std::mutex mutex;
    std::vector<Finished> finished;
    std::vector<std::tuple<std::int64_t, std::int64_t, std::int32_t, std::int32_t>> progress;
};

// Returns the digest as lower-case hex, the form the simulator's digests are compared in. An
// unreadable file gives a word that can never equal a digest, so the comparison fails with a clear
// message.
std::string Md5OfFile(const std::string& path) {
    auto bytes = platform::ReadFile(path);
    if (!bytes) return "missing";
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned len = 0;
    EVP_Digest(bytes->data(), bytes->size(), md, &len, EVP_md5(), nullptr);
    static const char kHex[] = "0123456789abcdef";
    std::string out;
    for (unsigned i = 0; i < len; ++i) {
        // The high half of the byte comes first: 0xa7 gives 10 and 7, which become "a7".
        out += kHex[md[i] >> 4];
        out += kHex[md[i] & 15];
    }
    return out;
}

// Changes ASCII letters only, which is enough for hex digits. It is needed because the engine's
// remark carries the digest in upper case while the simulator's is in lower case.
std::string Upper(std::string text) {
    for (char& c : text)
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    return text;
}

// Other request methods are left out. The number is compared before and after the retry, not with
// a fixed value, because one download may take more than one GET.
std::size_t PackageGets(const test::VendorSim& sim, const std::string& path) {
    std::size_t n = 0;
    for (const test::JournalRecord& r : sim.Journal("package"))
        if (r.path == path && r.method == "GET") ++n;
    return n;
}

// Events the simulator's analytics intake received: (event, type property, state property).
std::multiset<std::tuple<std::string, std::string, std::string>> Events(const test::VendorSim& sim) {
    // A multiset keeps equal events apart, which matters for the two dependents: their begin
    // events are identical.
    return test::AnalyticsEvents(sim, "type", "state");
}

class OrchestrationTest : public ::testing::Test {
protected:
    // Two attempts with a 50 ms pause let the dependent with no package behind it fail quickly.
    // The default belongs to the whole process and is set here, before the test body creates the
    // engine.
    void SetUp() override {
        ns_LUX::CDownloadManager::Tuning tuning = saved_tuning_;
        tuning.attempts = 2;
        tuning.retry_pause_ms = 50;
        ns_LUX::CDownloadManager::Tuning::SetDefault(tuning);
        TrackReport::Instance().ResetForTest();
    }
    void TearDown() override {
        ns_LUX::CDownloadManager::Tuning::SetDefault(saved_tuning_);
        Settings::Reset();
    }
    // Read when the fixture is built, before SetUp changes the default, so TearDown puts the
    // former values back.
    ns_LUX::CDownloadManager::Tuning saved_tuning_ = ns_LUX::CDownloadManager::Tuning::Default();
    test::TempTree tree_;
};

TEST_F(OrchestrationTest, PrepareDownloadAndPoll) {
    test::VendorSim sim;
    ASSERT_TRUE(sim.Start(kSimConfig)) << sim.error();
    Settings::LoadFromXml("<settings><product_web_url>" + sim.Url("") + "</product_web_url></settings>");

    // The analytics kit sends to the simulator's intake.
    TelemetrySetup setup;
    setup.data_file = tree_.Path("orb_sensors");
    setup.servers = {sim.Url("/sa?project=orb-test")};
    setup.distinct_id = "{orchestration-test-sign}";
    setup.tid = "UA-Orb-Web";
    // The reporter has to be configured before the run starts, since the events wanted at the end
    // include those of the preparation.
    ASSERT_TRUE(EventReporter::Instance().Configure(setup));

    OrbMgr mgr(std::unique_ptr<ns_LUX::IDownloaderManager>(ns_LUX::CreateDownloaderManager()));
    RecordingWindow window;
    mgr.SetNotifyHandler(&window);

    ProductConfig& p = mgr.Product();
    p.ProductID = "1234";
    p.ProductName = "Sample";
    p.ProductBrand = "Kestrelvane";
    p.ServerHost = sim.Url("/");
    p.ConfigFolder = platform::SharedDataFolder() + "Kestrelvane/";
    ASSERT_TRUE(EnsureFolder(p.ConfigFolder));
    // The simulator has no package at this path. The product can only arrive if the address from
    // the runtime description replaces the local one.
    p.Downurl.Url_Down = sim.Url("/packages/local-copy");
    p.Downurl_x64.Url_Down = sim.Url("/packages/local-copy");
    p.Url_License = "http://local/license";
    p.InstallTime = "90";
    // Has the same id as the item in the server's bind list but an old address, which shows that
    // the server's item takes its place.
    DependentItem embedded;
    embedded.ProductID = "501";
    embedded.Url_Down = embedded.Url_Downx64 = sim.Url("/packages/old-dep");
    // This id is unknown to the server and its address leads to no package. Being optional, it
    // must fail without the window being told of a failure.
    DependentItem optional;
    optional.ProductID = "502";
    optional.ForceInstall = "false";
    optional.Url_Down = optional.Url_Downx64 = sim.Url("/packages/missing");
    p.dependents = {embedded, optional};

    // The .NET Framework step as the prerequisite code performs it when the framework is missing.
    int fork_calls = 0;
    // Runs as part of PrepareDown, after the runtime description has supplied the effective
    // address. It sets no digest list, which is why the framework is never marked as verified, and
    // its task comes first in the table.
    mgr.SetPrerequisiteSteps({[](OrbMgr& m) {
                                  DownloadTask t;
                                  t.TaskId = DotNetTaskId;
                                  t.Kind = KindDotNet;
                                  t.Url = m.Product().EffectiveDotnetUrl;
                                  t.SaveFolder = m.Product().ConfigFolder;
                                  t.Name = ".NET Framework";
                                  if (!t.Url.empty()) m.AppendTask(t);
                              },
                              [&](OrbMgr&) { return ++fork_calls, false; }});

    // ---- preparation thread ----
    std::thread prepare([&] { mgr.PrepareDown(); });
    // Each phase is joined before the next one begins, so the checks can read the product
    // configuration without a lock.
    prepare.join();

    auto asked = sim.Journal("runtime");
    ASSERT_EQ(asked.size(), 1u);
    EXPECT_EQ(asked[0].Param("product_id"), "1234");
    EXPECT_EQ(asked[0].Param("platform"), IsWow64() ? "linux_x64" : "linux_x86");
    EXPECT_EQ(TrackReport::Instance().GetTrackId(), "kvtrk-int");
    ASSERT_EQ(p.dependents.size(), 2u);
    EXPECT_EQ(p.dependents[0].ProductID, "502");
    EXPECT_EQ(p.dependents[1].ProductID, "501") << "the server's item replaces the embedded one at the end";
    EXPECT_EQ(p.dependents[1].Url_Down, sim.Url("/packages/dep501"));
    // rfind with position 0 is a prefix test; the text after the parameter name changes from run
    // to run and is left out.
    EXPECT_EQ(p.EffectiveBannerUrl.rfind(sim.Url("/web/banner.html?_t="), 0), 0u) << p.EffectiveBannerUrl;
    EXPECT_EQ(p.EffectiveLicenseUrl, sim.Url("/legal/license.html"));
    EXPECT_EQ(p.EffectiveLanguages, "English,Deutsch");
    EXPECT_EQ(p.EffectiveInstallTime, 240);
    EXPECT_EQ(p.EffectiveDotnetMinVer, "4.8");

    const test::SimPackage product_pkg = sim.Package("/packages/product");
    const test::SimPackage dep_pkg = sim.Package("/packages/dep501");
    const test::SimPackage netfx_pkg = sim.Package("/packages/netfx");
    EXPECT_EQ(mgr.PackageSize(), static_cast<std::int64_t>(product_pkg.size));
    std::vector<DownloadTask> tasks = mgr.Tasks();
    ASSERT_EQ(tasks.size(), 4u);
    // The framework's task is first, then the product, then the dependents in the order of the
    // merged list, which puts 502 before 501.
    EXPECT_EQ(tasks[0].TaskId, DotNetTaskId);
    EXPECT_EQ(tasks[1].TaskId, 1234);
    EXPECT_EQ(tasks[2].TaskId, 502);
    EXPECT_EQ(tasks[3].TaskId, 501);
    EXPECT_EQ(tasks[1].Url, sim.Url("/packages/product"));
    // The product's list ends with a comma and the dependent's does not. The comparison is exact,
    // so the comma belongs to the expected value.
    EXPECT_EQ(tasks[1].Md5List, product_pkg.md5 + ",");
    EXPECT_EQ(tasks[1].ServerVersion, "2.5.0");
    EXPECT_TRUE(tasks[1].IsStartup);
    EXPECT_EQ(tasks[3].Md5List, dep_pkg.md5);
    EXPECT_FALSE(tasks[2].Force);

    // ---- download thread ----
    std::thread download([&] {
        mgr.StartDownTask(KindDotNet);
        mgr.StartDownTask(KindDependent);
        mgr.StartDownTask(KindProduct);
    });
    download.join();
    EXPECT_EQ(mgr.Run().Status, "1");

    // ---- install thread: looks at the table once a second ----
    std::map<std::int32_t, bool> verified_when_done;
    std::size_t gets_before_retry = 0;
    bool retried = false;
    bool settled = false;
    // The flags, the map and the count are written by this thread and read by the test only after
    // the join, so they need no lock. If the 120 seconds run out, settled stays false and the test
    // stops with a message.
    std::thread install([&] {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
        while (std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(std::chrono::seconds(1));
            bool all_ended = true;
            for (const DownloadTask& t : mgr.Tasks()) {
                // The verified mark is taken the first time a task is seen as done, before the
                // retry below could change it.
                if (t.DownStatus == DownDone && !verified_when_done.count(t.TaskId))
                    verified_when_done[t.TaskId] = mgr.IsMd5Verified(t.TaskId);
                // A failed download counts as ended too; without that the loop would wait for 502
                // until the deadline.
                if (t.DownStatus != DownDone && t.DownStatus != DownFailed) all_ended = false;
            }
            if (!all_ended) continue;
            if (!retried) {
                // The product's installer "failed": the window asks for a retry.
                mgr.UpdateTask(1234, [](DownloadTask& t) { t.InstallStatus = InstallFailed; });
                // Counted when every download has ended and before the retry, so any further GET
                // could only come from the retry.
                gets_before_retry = PackageGets(sim, "/packages/product");
                mgr.RetryDownTask(1234);
                retried = true;
                continue;  // one more pass: nothing may have started again
            }
            settled = true;
            return;
        }
    });
    install.join();
    ASSERT_TRUE(settled) << "downloads did not end";

    tasks = mgr.Tasks();
    // Lists the three tasks whose packages exist. 502 is absent and the loop skips it, so the
    // total is 524288 + 3145728 + 1048576 = 4718592 bytes.
    const std::map<std::int32_t, std::pair<std::string, test::SimPackage>> served = {
        {DotNetTaskId, {"/packages/netfx", netfx_pkg}},
        {1234, {"/packages/product", product_pkg}},
        {501, {"/packages/dep501", dep_pkg}},
    };
    std::int64_t total = 0;
    for (const DownloadTask& t : tasks) {
        SCOPED_TRACE(t.TaskId);
        auto it = served.find(t.TaskId);
        if (it == served.end()) continue;
        EXPECT_EQ(t.DownStatus, DownDone);
        EXPECT_EQ(t.Size, static_cast<std::int64_t>(it->second.second.size));
        EXPECT_EQ(t.PackagePath, p.ConfigFolder + t.FileName);
        EXPECT_EQ(Md5OfFile(t.PackagePath), it->second.second.md5);
        EXPECT_GT(t.DownStart, 0);
        EXPECT_GE(t.DownEnd, t.DownStart);
        total += t.Size;
    }
    // Packages with a served digest were matched by the engine; the framework has no digest list.
    EXPECT_TRUE(verified_when_done[1234]);
    EXPECT_TRUE(verified_when_done[501]);
    EXPECT_FALSE(mgr.IsMd5Verified(DotNetTaskId));

    // The optional dependent failed, and the window was told it went well.
    const DownloadTask optional_task = *mgr.FindTask(502);
    EXPECT_EQ(optional_task.DownStatus, DownFailed);
    EXPECT_NE(optional_task.DownCode, 0);
    {
        // The engine still exists and could call the window from its own threads, so the lists are
        // read under the lock.
        std::lock_guard<std::mutex> lock(window.mutex);
        // Keeps the last result for each id, so repeated notifications of one task collapse into
        // one entry. An id outside the table would make the comparison fail.
        std::map<std::int32_t, int> results;
        for (const auto& f : window.finished) {
            results[f.id] = f.result;
            if (f.id == 502) {
                EXPECT_EQ(f.status, DownFailed);
            }
        }
        EXPECT_EQ(results, (std::map<std::int32_t, int>{{DotNetTaskId, 0}, {1234, 0}, {501, 0}, {502, 0}}));
        bool complete_seen = false;
        for (const auto& [sum, done, count, active] : window.progress) {
            // All four tasks are in the table before the first download starts, so every progress
            // call must count 4.
            EXPECT_EQ(count, 4);
            EXPECT_LE(done, sum);
            // Looks for one call in which both sums equal the size of the three served packages.
            // The failed 502 still counts among the 4 tasks but adds no bytes and is not among the
            // 3 active ones.
            if (sum == total && done == total && active == 3) complete_seen = true;
        }
        EXPECT_TRUE(complete_seen) << "the window saw the sums over all tasks once everything was in";
    }
    // The step returns false here, and the check leaves room for it to be called again.
    EXPECT_GE(fork_calls, 1);

    // The retried product was verified and is still there: no new download, installed again.
    EXPECT_EQ(PackageGets(sim, "/packages/product"), gets_before_retry);
    const DownloadTask product_task = *mgr.FindTask(1234);
    EXPECT_EQ(product_task.DownStatus, DownDone);
    EXPECT_EQ(product_task.InstallStatus, InstallNone);
    EXPECT_EQ(product_task.Md5List, product_pkg.md5 + ",");

    // ---- the track report right after CollectTaskReport ----
    TrackReport& track = TrackReport::Instance();
    // Fills the track fields from the table; the fields and records below are read only after it.
    ASSERT_TRUE(mgr.CollectTaskReport());
    EXPECT_EQ(track.GetTrackField("packagesize"), std::to_string(product_pkg.size));
    // The state is written as its number: the product is DownDone and the field reads 3, as does
    // the framework's.
    EXPECT_EQ(track.GetTrackField("downstatus"), "3");
    EXPECT_EQ(track.GetTrackField("downcode"), "0");
    EXPECT_EQ(track.GetTrackField("installstatus"), "0");
    EXPECT_EQ(track.GetTrackField("downstart"), std::to_string(product_task.DownStart));
    EXPECT_EQ(track.GetTrackField("downend"), std::to_string(product_task.DownEnd));
    EXPECT_EQ(track.GetTrackField("xmlprodcutver"), "2.5.0");
    EXPECT_EQ(track.GetTrackField("prodcutver"), "");
    EXPECT_EQ(track.GetTrackField("dotnetdownstate"), "3");
    // The server sent a digest for each of the two architectures. Both point to the same package,
    // so the same value appears twice.
    EXPECT_EQ(track.GetTrackField("serverxmlmd5"), product_pkg.md5 + "," + product_pkg.md5);
    // Works out the expected time and speed from the table: the earliest start that is set, the
    // latest end and all bytes. With starts 100, 0 and 102 and ends 104, 0 and 105, the span is 5,
    // and 4718592 bytes give 943718 after integer division. A task that never started has 0 and
    // must not pull the start down.
    std::int64_t first = 0, last = 0, bytes = 0;
    for (const DownloadTask& t : tasks) {
        if (t.DownStart > 0 && (first == 0 || t.DownStart < first)) first = t.DownStart;
        last = std::max(last, t.DownEnd);
        bytes += t.Downloaded;
    }
    const std::int64_t span = last > first ? last - first : 0;
    EXPECT_EQ(track.GetTrackField("downtime"), std::to_string(span));
    // Fast local downloads may begin and end at the same clock value. The span is then 0, and the
    // speed is 0 instead of a division by zero.
    EXPECT_EQ(track.GetTrackField("downspeed"), std::to_string(span > 0 ? bytes / span : 0));
    auto records = track.Dependents();
    ASSERT_EQ(records.count(501), 1u);
    EXPECT_TRUE(records[501].force);
    EXPECT_EQ(records[501].download_start, mgr.FindTask(501)->DownStart);
    EXPECT_EQ(records[501].digests, dep_pkg.md5 + "," + dep_pkg.md5);
    ASSERT_EQ(records.count(502), 1u);
    EXPECT_EQ(records[502].download_code, optional_task.DownCode);
    // Only the presence of two remarks is checked, since the order in which parallel downloads
    // report is not fixed.
    const std::vector<std::string> remarks = track.Remarks();
    EXPECT_NE(std::find(remarks.begin(), remarks.end(), "{\"matchmd5_1234\":1}"), remarks.end());
    EXPECT_NE(std::find(remarks.begin(), remarks.end(), "{\"filemd5_501\":\"" + Upper(dep_pkg.md5) + "\"}"), remarks.end())
        << testing::PrintToString(remarks);
    EXPECT_EQ(track.CdnUrls().count(sim.Url("/packages/product")), 1u);

    // ---- the events that reached the analytics intake ----
    using Event = std::tuple<std::string, std::string, std::string>;
    // One begin event per task handed to the engine, so the dependents' event is listed twice, for
    // 501 and 502.
    const std::multiset<Event> wanted = {
        {"downloader_config", "", ""},           {"downloader_download", "donet", "begin"},
        {"downloader_download", "product", "begin"}, {"downloader_download", "depend", "begin"},
        {"downloader_download", "depend", "begin"},
    };
    std::multiset<Event> got;
    for (int i = 0; i < 100; ++i) {
        got = Events(sim);
        // includes needs sorted ranges, which multisets are, and it respects repeats: both
        // dependent events must have arrived. Further events do no harm. Delivery takes its own
        // time, so the loop asks up to 100 times at 100 ms, about 10 seconds.
        if (std::includes(got.begin(), got.end(), wanted.begin(), wanted.end())) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    EXPECT_TRUE(std::includes(got.begin(), got.end(), wanted.begin(), wanted.end()));
    // The reporter outlives this test while the simulator and the folder with its data file do
    // not, so it is stopped before they go.
    EventReporter::Instance().Stop();
}

}  // namespace
}  // namespace orb
