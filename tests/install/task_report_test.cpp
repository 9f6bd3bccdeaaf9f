// The task table's results in the install track report, and the tracking id answer.
#include "install/task_report.h"

#include <gtest/gtest.h>

#include "app/settings.h"
#include "telemetry/track_report.h"
#include "tests/support/temp_tree.h"
#include "tests/support/vendor_sim.h"

namespace orb {
namespace {

// Builds task tables by hand and checks what CollectTaskReport writes into the track report, then
// covers how a tracking id is read from an answer and fetched from a simulated web service. Task
// sets only id and kind, so the times, codes and versions a test does not set stay at their
// defaults. The current time is passed in as a number, which makes unfinished tasks measurable
// without a clock. The report is one shared object that SetUp clears, and Field reads it back as
// text.
DownloadTask Task(std::int32_t id, TaskKind kind) {
    DownloadTask t;
    t.TaskId = id;
    t.Kind = kind;
    return t;
}

class TaskReportTest : public ::testing::Test {
protected:
    void SetUp() override { TrackReport::Instance().ResetForTest(); }
    TrackReport& track() { return TrackReport::Instance(); }
    std::string Field(const std::string& key) { return track().GetTrackField(key); }
};

// A span runs from the earliest start to the latest end over all tasks, and the speed is the sum
// of bytes divided by the download span. In the second case that is 1020 - 1000 = 20 and 200 / 20
// = 10. Its installs start at 1025 at the earliest and end at 1040, giving 15: the open end of the
// second one is passed over because another end is known. Only when no end is known does now
// count, as in 5000 - 4990 = 10. A span of zero gives speed 0 instead of a division by zero.
TEST_F(TaskReportTest, Aggregates) {
    const std::int64_t now = 5000;
    struct Case {
        const char* what;
        std::vector<std::pair<std::int64_t, std::int64_t>> downloads;  // start, end
        std::vector<std::int64_t> bytes;
        std::vector<std::pair<std::int64_t, std::int64_t>> installs;
        std::string downtime, downspeed, installtime;
    } cases[] = {
        {"one download", {{1000, 1010}}, {5000000}, {{0, 0}}, "10", "500000", "0"},
        {"earliest start, latest end", {{1000, 1004}, {1002, 1020}}, {100, 100}, {{1030, 1040}, {1025, 0}},
         "20", "10", "15"},
        {"still running counts to now", {{4990, 0}}, {70}, {{4000, 0}}, "10", "7", "1000"},
        {"end not after start", {{1000, 1000}}, {70}, {{0, 0}}, "0", "0", "0"},
        {"never started", {{0, 0}}, {0}, {{0, 0}}, "0", "0", "0"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<DownloadTask> tasks;
        // The three lists run in parallel, so bytes and installs need an entry for each download.
        for (std::size_t i = 0; i < c.downloads.size(); ++i) {
            DownloadTask t = Task(static_cast<std::int32_t>(i + 1), KindProduct);
            t.DownStart = c.downloads[i].first;
            t.DownEnd = c.downloads[i].second;
            t.Downloaded = c.bytes[i];
            t.InstallStart = c.installs[i].first;
            t.InstallEnd = c.installs[i].second;
            tasks.push_back(t);
        }
        // The report is not cleared between cases, so a zero has to be written out as "0" or the
        // value of the case before would remain.
        EXPECT_TRUE(CollectTaskReport(tasks, false, now, track()));
        EXPECT_EQ(Field("downtime"), c.downtime);
        EXPECT_EQ(Field("downspeed"), c.downspeed);
        EXPECT_EQ(Field("installtime"), c.installtime);
    }
    EXPECT_FALSE(CollectTaskReport({}, false, now, track())) << "an empty table";
}

TEST_F(TaskReportTest, TaskFields) {
    DownloadTask dotnet = Task(DotNetTaskId, KindDotNet);
    dotnet.DownStatus = DownDone;
    dotnet.InstallStatus = InstallFailed;
    // The report prints install codes as unsigned 32-bit numbers: -2 becomes 2^32 - 2 =
    // 4294967294.
    dotnet.InstallCode = -2;
    DownloadTask product = Task(1234, KindProduct);
    // This is 5 * 2^30, too large for 32 bits, so a size cut short on its way to the report would
    // show.
    product.Size = 5368709120;
    product.DownStart = 100;
    product.DownEnd = 200;
    product.InstallStart = 210;
    product.InstallEnd = 260;
    product.DownStatus = DownFailed;
    product.DownCode = 7;
    product.InstallStatus = InstallNone;
    product.PackageVersion = "1.2.3.4";
    product.ServerVersion = "1.2.3";
    DownloadTask dep = Task(501, KindDependent);
    dep.DownStart = 110;
    dep.DownEnd = 150;
    dep.InstallStart = 300;
    dep.InstallEnd = 320;
    dep.PackageVersion = "dep-version";

    ASSERT_TRUE(CollectTaskReport({dotnet, product, dep}, false, 1000, track()));
    EXPECT_EQ(Field("packagesize"), "5368709120");
    EXPECT_EQ(Field("downstart"), "100");
    EXPECT_EQ(Field("downend"), "200");
    EXPECT_EQ(Field("installstart"), "210");
    EXPECT_EQ(Field("installend"), "260");
    EXPECT_EQ(Field("downstatus"), "2");
    EXPECT_EQ(Field("downcode"), "7");
    EXPECT_EQ(Field("installstatus"), "0");
    EXPECT_EQ(Field("installcode"), "0");
    EXPECT_EQ(Field("prodcutver"), "1.2.3.4");
    EXPECT_EQ(Field("xmlprodcutver"), "1.2.3");
    EXPECT_EQ(Field("dotnetdownstate"), "3");
    EXPECT_EQ(Field("dotnetinstallstate"), "2");
    EXPECT_EQ(Field("dotnetdowncode"), "0");
    EXPECT_EQ(Field("dotnetinstallcode"), "4294967294");
    auto records = track().Dependents();
    // The count comes first because operator[] on the map would add an empty record for a missing
    // id.
    ASSERT_EQ(records.count(501), 1u);
    EXPECT_EQ(records[501].download_start, 110);
    EXPECT_EQ(records[501].download_end, 150);
    EXPECT_EQ(records[501].install_start, 300);
    EXPECT_EQ(records[501].install_end, 320);
    // Downloads span 100 to 200 and installs 210 to 320, across product and dependent. The
    // framework task has no times, and its zeros do not count as the earliest start.
    EXPECT_EQ(Field("downtime"), "100");
    EXPECT_EQ(Field("installtime"), "110");

    // A fork instance reports its dependents as the main task (the last one wins), and keeps
    // no dependent times.
    track().ResetForTest();
    DownloadTask second = Task(502, KindDependent);
    second.PackageVersion = "second";
    // The second argument marks a fork instance. The table has no product, so "dep-version" is
    // written first and then replaced by "second".
    ASSERT_TRUE(CollectTaskReport({dep, second}, true, 1000, track()));
    EXPECT_EQ(Field("prodcutver"), "second");
    EXPECT_TRUE(track().Dependents().empty());

    // A .NET kind with another id does not fill the .NET fields.
    track().ResetForTest();
    CollectTaskReport({Task(77, KindDotNet)}, false, 1000, track());
    EXPECT_EQ(Field("dotnetdownstate"), "");
}

// An id is taken only from a complete answer with code 0 and a string as data; the order of the
// members does not matter. The answer cut off after "abc" yields nothing, although the id could
// already be read.
TEST_F(TaskReportTest, TrackIdAnswers) {
    struct Case {
        std::string answer, id;
    } cases[] = {
        {"{\"code\":0,\"data\":\"abc\"}", "abc"},
        {"{\"code\":1,\"data\":\"abc\"}", ""},
        {"{\"code\":0,\"data\":\"abc", ""},
        {"{\"code\":0,\"data\":17}", ""},
        {"{\"data\":\"x\",\"msg\":\"ok\",\"code\":0}", "x"},
        {"", ""},
    };
    for (const Case& c : cases) EXPECT_EQ(TrackIdFromAnswer(c.answer), c.id) << c.answer;
}

TEST_F(TaskReportTest, FetchFromTheProductWebService) {
    test::TempTree tree;
    test::VendorSim sim;
    // Port 0 lets the system choose a free port, so the address is known only after the start and
    // the settings are loaded after it.
    ASSERT_TRUE(sim.Start(R"({"listeners":[{"name":"a","port":0}],"api":{"track_ids":{"1234":"kvtrk-77"}}})"))
        << sim.error();
    Settings::LoadFromXml("<settings><product_web_url>" + sim.Url("") + "</product_web_url></settings>");
    EXPECT_EQ(FetchTrackId("1234"), "kvtrk-77");
    EXPECT_EQ(FetchTrackId("4321"), "") << "unknown product";
    auto asked = sim.Journal("trackid");
    // The request for the unknown product also reached the service, so its empty result comes from
    // the answer and not from a check made beforehand.
    ASSERT_EQ(asked.size(), 2u);
    EXPECT_EQ(asked[0].Param("pid"), "1234");
    EXPECT_EQ(asked[0].Param("os"), "Windows");
    sim.Stop();
    // The same product had an id a moment ago; an unreachable service gives the empty string, and
    // no earlier answer is reused.
    EXPECT_EQ(FetchTrackId("1234"), "") << "no service";
    // Settings are shared by the whole process and would otherwise keep pointing at the stopped
    // service.
    Settings::Reset();
}

}  // namespace
}  // namespace orb
