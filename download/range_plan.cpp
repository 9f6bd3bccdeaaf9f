/*
 * Does the arithmetic of dividing a download: ComputeRanges makes the first partition, and
 * PlanSplit later picks a donor from a snapshot of the workers. Neither touches a worker or a
 * file; the caller has to carry out the plan.
 */
#include "download/range_plan.h"

namespace ns_LUX {

std::vector<RangeRecord> ComputeRanges(std::int64_t size, int count) {
    if (size <= 0 || count <= 1) {
        if (size <= 0) return {RangeRecord{0, -1, 0}};
        return {RangeRecord{0, size, 0}};
    }
    std::vector<RangeRecord> ranges(static_cast<std::size_t>(count));
    // 10 bytes for 3 workers give lengths 4, 3, 3 at starts 0, 4, 7. With fewer bytes than
    // workers, each is 0 and the first range takes everything.
    const std::int64_t each = size / count;
    std::int64_t start = 0;
    for (int i = 0; i < count; ++i) {
        const std::int64_t length = i == 0 ? each + size % count : each;
        ranges[static_cast<std::size_t>(i)] = RangeRecord{start, length, 0};
        start += length;
    }
    return ranges;
}

std::optional<SplitPlan> PlanSplit(const std::vector<WorkerView>& workers, int idle) {
    if (workers.size() <= 1 || idle < 0 || idle >= static_cast<int>(workers.size())) return std::nullopt;
    if (workers[static_cast<std::size_t>(idle)].range_length == -1) return std::nullopt;

    int donor = -1;
    for (std::size_t i = 0; i < workers.size() && donor < 0; ++i)
        if (!workers[i].running && !workers[i].succeeded) donor = static_cast<int>(i);
    if (donor < 0) {
        std::int64_t most = 0;
        for (std::size_t i = 0; i < workers.size(); ++i) {
            if (workers[i].remaining > most) {
                most = workers[i].remaining;
                donor = static_cast<int>(i);
            }
        }
    }
    if (donor < 0 || donor == idle) return std::nullopt;

    const WorkerView& d = workers[static_cast<std::size_t>(donor)];
    // The minimum binds running donors only. At 102401 remaining bytes the idle worker takes 51200
    // and the donor keeps the odd one.
    if (d.running && d.remaining < kMinSplitBytes) return std::nullopt;
    SplitPlan plan;
    plan.donor = donor;
    plan.donor_running = d.running;
    plan.take = d.running ? d.remaining / 2 : d.remaining;
    return plan;
}

}  // namespace ns_LUX
