// The shared bandwidth limit: its rate text, the receive size it asks for, and a whole task at a
// rate so low that each connection alone is slower than the slow-connection rule allows.
#include "download/bandwidth_limit.h"

#include <gtest/gtest.h>

#include "download/download_manager.h"
#include "download/md5.h"
#include "tests/download/engine_fixture.h"
#include "tests/download/http_fixture.h"
#include "tests/download/range_server.h"
#include "tests/support/temp_tree.h"

namespace {

TEST(MaxSpeed, RateTexts) {
    struct Case {
        const char* text;
        std::int64_t rate;  // 0: refused
    };
    const Case cases[] = {{"1000", 1000},       {"512K", 512 * 1024}, {"512k", 512 * 1024}, {"2M", 2 << 20},
                          {"0", 0},             {"", 0},              {"K", 0},             {"1.5M", 0},
                          {"10 K", 0},          {"-5", 0},            {"5G", 0},            {"1099511627776", 1LL << 40},
                          {"1099511627777", 0}, {"1048577M", 0},      {"99999999999999999", 0}};
    for (const Case& c : cases) EXPECT_EQ(ns_LUX::ParseMaxSpeed(c.text).value_or(0), c.rate) << c.text;
}

TEST(MaxSpeed, SmallReceivesOnlyWhileALimitIsSet) {
    ns_LUX::BandwidthLimit& limit = ns_LUX::BandwidthLimit::Instance();
    limit.SetRate(0);
    EXPECT_EQ(limit.ReceiveSize(512 * 1024), 512u * 1024u);
    EXPECT_EQ(limit.Consume(1 << 30).count(), 0);
    limit.SetRate(10 << 20);
    EXPECT_EQ(limit.ReceiveSize(512 * 1024), static_cast<std::size_t>((10 << 20) / 50));
    limit.SetRate(1000);
    EXPECT_EQ(limit.ReceiveSize(512 * 1024), 4096u);
    limit.SetRate(0);
}

// 2 connections sharing 6 KiB/s get about 3 KiB/s each, below the slow-connection floor:
// the time they wait for the limit is not held against the host, and the file arrives whole.
TEST(MaxSpeed, ThrottledConnectionsAreNotDroppedAsSlow) {
    orb::test::TempTree tree;
    tree.Write("dl/.keep", "");
    orb::test::UseShortEnginePauses();
    ns_LUX::CDownloadManager::Tuning t = ns_LUX::CDownloadManager::Tuning::Default();
    t.thread_count = 2;
    ns_LUX::CDownloadManager::Tuning::SetDefault(t);
    ns_LUX::WorkerTuning w = ns_LUX::WorkerTuning::Default();
    w.slow_window_ms = 1000;
    w.min_speed = 4096;
    ns_LUX::WorkerTuning::SetDefault(w);
    ns_LUX::BandwidthLimit::Instance().SetRate(6 * 1024);
    orb::test::LogCapture log;
    const std::string body = orb::test::PatternBytes(60000, 9);
    orb::test::RangeServer server(body);
    orb::test::RecordingObserver observer;
    auto m = ns_LUX::CDownloadManager::Create();
    m->SetObserver(&observer);
    m->SetMd5Check(true);
    std::string md5 = ns_LUX::MD5::Of(body.data(), body.size());
    for (char& c : md5) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    m->SetMd5List(md5);
    m->SetTaskId(3);
    m->StartTask(server.Url(), tree.Path("dl/"), "", 3, true);
    EXPECT_EQ(observer.WaitFinished(60000, 0), ns_LUX::kTaskOk);
    m->StopDownload();
    ns_LUX::BandwidthLimit::Instance().SetRate(0);
    orb::test::UseProductEnginePauses();
    EXPECT_EQ(log.Text().find("download band=["), std::string::npos) << "a throttled connection was dropped as slow";
    EXPECT_EQ(orb::test::Md5OfFile(tree.Path("dl/package.bin")), ns_LUX::MD5::Of(body.data(), body.size()));
}

}  // namespace
