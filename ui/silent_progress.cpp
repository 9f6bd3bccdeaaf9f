/*
 * Formats byte counts, durations and the progress line of a silent run. ProgressLines::Line keeps
 * a short history of samples, takes the speed from the oldest and newest of them and derives the
 * remaining time from that speed. Samples have to arrive in time order, since old ones are dropped
 * from the front only.
 */
#include "ui/silent_progress.h"

#include <cstdio>

namespace orb::ui {
namespace {
constexpr std::int64_t kSpeedWindowMs = 5000;
}

std::string FormatBytes(std::int64_t bytes) {
    if (bytes < 0) bytes = 0;
    static const char* const kUnits[] = {"B", "KiB", "MiB", "GiB", "TiB"};
    double value = static_cast<double>(bytes);
    int unit = 0;
    // 1536 becomes 1.5 KiB. The limit of 4 keeps unit inside kUnits, so larger sizes stay in TiB.
    while (value >= 1024.0 && unit < 4) {
        value /= 1024.0;
        ++unit;
    }
    char text[32];
    if (unit == 0)
        std::snprintf(text, sizeof text, "%lld B", static_cast<long long>(bytes));
    else
        std::snprintf(text, sizeof text, "%.1f %s", value, kUnits[unit]);
    return text;
}

std::string FormatDuration(std::int64_t seconds) {
    if (seconds < 0) seconds = 0;
    char text[32];
    const long long h = seconds / 3600, m = seconds / 60 % 60, s = seconds % 60;
    if (h > 0)
        std::snprintf(text, sizeof text, "%lld:%02lld:%02lld", h, m, s);
    else
        std::snprintf(text, sizeof text, "%lld:%02lld", m, s);
    return text;
}

std::string ProgressLines::Line(const ProgressSample& sample) {
    // A restarted task can count its bytes again from zero: the speed window starts over.
    if (!recent_.empty() && sample.done < recent_.back().second) recent_.clear();
    // The newest sample is kept whatever its age, so after a gap of more than five seconds it
    // stands alone and the speed is unknown for one line.
    recent_.emplace_back(sample.now_ms, sample.done);
    while (recent_.size() > 1 && sample.now_ms - recent_.front().first > kSpeedWindowMs) recent_.pop_front();

    std::int64_t speed = -1;  // unknown
    if (recent_.size() > 1) {
        const std::int64_t ms = recent_.back().first - recent_.front().first;
        // Samples 5000 ms and 10485760 bytes apart give 2097152, shown as 2.0 MiB/s. Two samples
        // with the same time would divide by zero, hence the check on ms.
        if (ms > 0) speed = (recent_.back().second - recent_.front().second) * 1000 / ms;
    }
    std::int64_t remaining = sample.window_remaining_s;
    const std::int64_t left = sample.total - sample.done;
    // Rounds up: 10 bytes left at 4 per second give (10 + 3) ÷ 4 = 3 s. A speed of 0 or -1 keeps
    // the window's estimate.
    if (sample.total > 0 && left > 0 && speed > 0) remaining = (left + speed - 1) / speed;

    std::string line;
    char percent[8];
    std::snprintf(percent, sizeof percent, "%3d%%", sample.percent);
    line += percent;
    line += "  " + FormatBytes(sample.done) + " / " + (sample.total > 0 ? FormatBytes(sample.total) : std::string("?"));
    line += "  " + (speed >= 0 ? FormatBytes(speed) + "/s" : std::string("-- B/s"));
    line += sample.waiting_for_host ? "  waiting for the download host" : "  " + FormatDuration(remaining) + " left";
    return line;
}

}  // namespace orb::ui
