#include "ui/progress_curve.h"

#include <gtest/gtest.h>

namespace orb::ui {
namespace {

TEST(ProgressCurve, ShownPercentTable) {
    const std::pair<int, int> table[] = {{0, 1},   {10, 18}, {30, 52}, {50, 76},   {69, 90},
                                         {70, 90}, {90, 96}, {98, 98}, {100, 100}, {-5, 1}};
    for (auto [v, d] : table) EXPECT_EQ(ShownPercent(v), d) << "v=" << v;
}

TEST(ProgressCurve, RawDownloadPercent) {
    EXPECT_EQ(RawDownloadPercent(1000, 1000, 1, 1), 70);
    EXPECT_EQ(RawDownloadPercent(1000, 500, 2, 1), 17);  // 0.5 × 500 × 70 / 1000 = 17.5
    EXPECT_EQ(RawDownloadPercent(1000, 999, 1, 1), 69);
    EXPECT_EQ(RawDownloadPercent(0, 10, 1, 1), -1);
    EXPECT_EQ(RawDownloadPercent(10, 10, 0, 0), -1);
    // Byte counts beyond 32 bits.
    EXPECT_EQ(RawDownloadPercent(8'000'000'000LL, 4'000'000'000LL, 1, 1), 35);
}

TEST(ProgressCurve, RemainingTime) {
    EXPECT_EQ(EstimateSeconds(943'718'400), 300);  // 900 MB
    EXPECT_EQ(EstimateSeconds(100LL * 1048576), 60);  // 100 MiB is 33 s, raised to the minimum
    EXPECT_EQ(EstimateSeconds(10LL * 1024 * 1048576), 300);
    EXPECT_EQ(EstimateSeconds(600LL * 1048576), 200);
    EXPECT_EQ(EstimateSeconds(0), 60);
    EXPECT_EQ(RemainingSeconds(600LL * 1048576, 1), 198);
    EXPECT_EQ(RemainingSeconds(600LL * 1048576, 50), 100);
    EXPECT_EQ(RemainingSeconds(600LL * 1048576, 100), 0);
    EXPECT_EQ(RemainingSeconds(600LL * 1048576, 90), 20);  // not 19 from 0.1 × 200 in floating point
    EXPECT_EQ(RemainingSeconds(0, 98), 1);
}

TEST(ProgressTicker, BoostReachesItsCapAndTheBarNeverMovesBack) {
    ProgressTicker ticker;
    const std::int64_t size = 600LL * 1048576;
    auto t = ticker.Advance(50, 240, size, false);
    EXPECT_EQ(t.shown, 76);
    EXPECT_EQ(t.bar, 76);
    EXPECT_FALSE(t.install_phase);
    EXPECT_EQ(ticker.boost(), 0.0f);

    // The download phase ends at raw 70; with an install time of 240 s the boost grows by 0.125
    // per tick and reaches 28 after 224 ticks.
    for (int i = 0; i < 223; ++i) t = ticker.Advance(70, 240, size, false);
    EXPECT_FLOAT_EQ(ticker.boost(), 27.875f);
    EXPECT_EQ(t.v, 97);
    t = ticker.Advance(70, 240, size, false);
    EXPECT_FLOAT_EQ(ticker.boost(), 28.0f);
    EXPECT_EQ(t.v, 98);
    EXPECT_EQ(t.shown, 98);
    EXPECT_TRUE(t.install_phase);
    for (int i = 0; i < 50; ++i) t = ticker.Advance(70, 240, size, false);
    EXPECT_EQ(t.shown, 98);

    // A restart drops the raw value: the boost resets and the tick shows less, the bar does not.
    t = ticker.Advance(10, 240, size, false);
    EXPECT_EQ(ticker.boost(), 0.0f);
    EXPECT_EQ(t.shown, 18);
    EXPECT_EQ(t.bar, 98);
}

TEST(ProgressTicker, BoostPausesWhileAMessageBoxIsOpen) {
    ProgressTicker ticker;
    ticker.Advance(69, 30, 0, false);
    EXPECT_FLOAT_EQ(ticker.boost(), 1.0f);
    ticker.Advance(69, 30, 0, true);
    EXPECT_FLOAT_EQ(ticker.boost(), 1.0f);
    ticker.Advance(69, 30, 0, false);
    EXPECT_FLOAT_EQ(ticker.boost(), 2.0f);
    // An install time of 0 does not divide by zero: the boost goes straight to its cap.
    ProgressTicker zero;
    zero.Advance(70, 0, 0, false);
    EXPECT_FLOAT_EQ(zero.boost(), 28.0f);
}

}  // namespace
}  // namespace orb::ui
