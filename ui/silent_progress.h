// The silent mode's terminal output: one progress line per second (percent, bytes, speed,
// remaining time) and the final result line, built from what the window shows.
//
// Pure text; the caller owns the clock and the output stream. Not thread-safe.
#pragma once
#include <cstdint>
#include <deque>
#include <string>
#include <utility>

namespace orb::ui {

// "512 B", "1.5 KiB", "12.3 MiB", "2.0 GiB".
std::string FormatBytes(std::int64_t bytes);
// "0:07", "4:05", "1:02:03"; negative counts as 0.
std::string FormatDuration(std::int64_t seconds);

struct ProgressSample {
    std::int64_t now_ms = 0;      // steady clock
    std::int64_t done = 0;        // bytes received, all tasks
    std::int64_t total = 0;       // bytes to receive, all tasks; 0 while unknown
    int percent = 0;              // what the window's bar shows
    int window_remaining_s = 0;   // the window's own estimate (from the package size)
    bool waiting_for_host = false;  // no byte for ten seconds: said instead of a remaining time
};

class ProgressLines {
public:
    // The line for this sample, such as
    //   " 42%  12.3 MiB / 29.1 MiB  4.1 MiB/s  0:04 left"
    // Speed is the average over the last five seconds of samples. While bytes are still to
    // come and the speed is known, the remaining time is what is left at that speed; otherwise
    // (install phase, no data yet) it is the window's estimate.
    std::string Line(const ProgressSample& sample);

private:
    std::deque<std::pair<std::int64_t, std::int64_t>> recent_;  // (ms, done)
};

}  // namespace orb::ui
