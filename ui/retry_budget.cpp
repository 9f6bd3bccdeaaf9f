/*
 * Counts granted restarts and queues their task ids under one mutex.
 */
#include "ui/retry_budget.h"

namespace orb::ui {

int RetryBudget::Request(std::int32_t task_id) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (count_ >= kLimit) return 0;
    tasks_.push_back(task_id);
    return ++count_;
}

std::vector<std::int32_t> RetryBudget::TakeAll() {
    std::vector<std::int32_t> out;
    std::lock_guard<std::mutex> lock(mutex_);
    // The swap empties the queue but leaves count_ alone, so taking the ids gives no budget back.
    out.swap(tasks_);
    return out;
}

int RetryBudget::count() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return count_;
}

}  // namespace orb::ui
