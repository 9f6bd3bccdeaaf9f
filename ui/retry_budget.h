// The window's restart budget shared by every download and install failure of the run: up to 8
// restarts are granted, the ninth failure is final. Granted task ids wait in a list until the
// install thread takes them and asks the orchestrator to restart them.
//
// Thread-safe: failures arrive on the orchestrator's threads, the install thread takes the list.
// The lock is held only for the append or the swap.
#pragma once
#include <cstdint>
#include <mutex>
#include <vector>

namespace orb::ui {

class RetryBudget {
  public:
    static constexpr int kLimit = 8;

    // Grants a restart of the task when fewer than kLimit were granted: the id is queued and
    // the new count (1..8) returned. 0 when the budget is used up: the failure is final.
    int Request(std::int32_t task_id);
    // Every queued id, in the order granted; the queue is empty afterwards.
    std::vector<std::int32_t> TakeAll();
    int count() const;

  private:
    mutable std::mutex mutex_;
    int count_ = 0;                    // m_nRetryCount: only grows
    std::vector<std::int32_t> tasks_;  // m_vecRetryTasks
};

}  // namespace orb::ui
