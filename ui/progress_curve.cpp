/*
 * Computes the percentages and times of the download page. ProgressTicker::Advance adds the
 * install boost to the raw percent, bends the sum with ShownPercent and derives the bar, the
 * remaining time and the phase from it. Only boost_ and shown_max_ last between ticks.
 */
#include "ui/progress_curve.h"

#include <algorithm>
#include <cmath>

namespace orb::ui {

int RawDownloadPercent(std::int64_t total, std::int64_t done, std::int32_t task_count,
                       std::int32_t active_count) {
    if (total <= 0 || task_count <= 0) return -1;
    // With 1 of 2 tasks active and 100 of 200 bytes done: 0.5 × 100 × 100 × 0.7 ÷ 200 = 17.5, cut
    // to 17.
    const double share = static_cast<double>(active_count) / static_cast<double>(task_count);
    const double value = share * static_cast<double>(done) * 100.0 * 0.7 / static_cast<double>(total);
    return static_cast<int>(value);
}

int ShownPercent(int v) {
    const double c = 100.0 * std::erf(0.024 * v / std::sqrt(2.0));
    // The curve reaches only about 98.4 at v = 100, so v itself must be able to win. The floor of
    // 1 also covers a raw value of -1.
    return static_cast<int>(std::max({static_cast<double>(v), c, 1.0}));
}

int EstimateSeconds(std::int64_t package_size) {
    // 600 MiB gives 200 s; 90 MiB gives 30, raised to 60.
    const std::int64_t t = package_size / 3145728;
    return static_cast<int>(std::clamp<std::int64_t>(t, 60, 300));
}

int RemainingSeconds(std::int64_t package_size, int shown_percent) {
    // (1 - d / 100) × T in whole numbers: the floating form loses a second at some d (0.1 × 200
    // is 19.999…).
    return static_cast<int>(static_cast<std::int64_t>(100 - shown_percent) * EstimateSeconds(package_size) / 100);
}

ProgressTicker::Tick ProgressTicker::Advance(int raw_percent, int install_time_seconds,
                                             std::int64_t package_size, bool modal_open) {
    // A raw percent back under kBoostFrom clears the boost, while an open box only freezes it.
    // With 60 seconds each tick adds 0.5, so the cap is reached after 56 ticks.
    if (raw_percent < kBoostFrom) {
        boost_ = 0.0f;
    } else if (!modal_open) {
        const int seconds = install_time_seconds > 0 ? install_time_seconds : 1;
        boost_ = std::min(boost_ + 30.0f / static_cast<float>(seconds), kBoostCap);
    }
    Tick t;
    t.v = static_cast<int>(static_cast<float>(raw_percent) + boost_);
    t.shown = ShownPercent(t.v);
    // shown can drop when the raw percent does, so the bar follows the maximum while the remaining
    // time follows the current value.
    shown_max_ = std::max(shown_max_, t.shown);
    t.bar = shown_max_;
    t.remaining = RemainingSeconds(package_size, t.shown);
    t.install_phase = t.shown >= 90;
    return t;
}

}  // namespace orb::ui
