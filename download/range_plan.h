// How a file is cut into ranges for the workers, and how an idle worker takes over part of a
// busy or failed worker's range.
#pragma once
#include <cstdint>
#include <optional>
#include <vector>

#include "download/resume_file.h"

namespace ns_LUX {

// Ranges of a file of `size` bytes for `count` workers: each size / count bytes long, the first
// also takes the remainder, each starting where the previous ends. Without a size (size <= 0)
// a single open-ended range (start 0, length -1).
std::vector<RangeRecord> ComputeRanges(std::int64_t size, int count);

// A running worker's range is only split while at least this many bytes remain.
constexpr std::int64_t kMinSplitBytes = 102400;

// What the split decision needs to know of one worker.
struct WorkerView {
    bool running = false;
    bool succeeded = false;
    std::int64_t range_length = 0;
    std::int64_t remaining = 0;  // range length − written − buffered, never below 0
};

struct SplitPlan {
    int donor = -1;
    std::int64_t take = 0;       // bytes asked of the donor's tail
    bool donor_running = false;
};

// The donor and the share for the idle worker, or nothing:
// - nothing with one worker, or when the idle worker's range is open-ended;
// - the first worker that stopped without success gives its whole remainder;
// - else the worker with the most remaining bytes (the first of equals, never 0) gives half,
//   but only while at least kMinSplitBytes remain;
// - never the idle worker itself.
std::optional<SplitPlan> PlanSplit(const std::vector<WorkerView>& workers, int idle);

}  // namespace ns_LUX
