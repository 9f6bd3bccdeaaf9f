// The stall deadline of one task: a task that receives no byte of its package for the deadline,
// over all its connections and attempts together, is given up. A thread of its own watches, so
// that a connection blocked in a long wait (a silent host, a head that trickles) is cut at the
// deadline and not at the end of its own waits.
//
// Start and Stop belong to the task thread; Feed, Hold and Release may be called from any
// thread (range workers feed it with every byte they receive).
#pragma once
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>

#include "platform/thread.h"

namespace ns_LUX {

class StallWatch {
public:
    StallWatch() = default;
    ~StallWatch();
    StallWatch(const StallWatch&) = delete;
    StallWatch& operator=(const StallWatch&) = delete;

    // Counts from now; on_stall runs once, on the watch's thread, when deadline_ms pass without a
    // Feed (and not while held). deadline_ms <= 0 switches the watch off.
    bool Start(int deadline_ms, std::function<void()> on_stall);
    void Stop();
    // Bytes of the package arrived.
    void Feed();
    // Local work that receives nothing (a digest of the file): the time from Hold to Release
    // does not count; the quiet time before the hold does.
    void Hold();
    void Release();
    bool Stalled() const { return m_bStalled.load(); }
    // Milliseconds since the last byte (0 while held or not started).
    std::uint64_t QuietMs() const;

private:
    void Run(int deadline_ms);

    std::atomic<std::uint64_t> m_nLastFeed{0};
    std::atomic<int> m_nHolds{0};
    std::atomic<std::uint64_t> m_nHoldStart{0};
    std::atomic<bool> m_bStalled{false};
    std::function<void()> m_onStall;
    std::shared_ptr<orb::platform::Event> m_stop;
    std::unique_ptr<orb::platform::Thread> m_thread;
};

// Hold for the life of the object.
class StallHold {
public:
    explicit StallHold(StallWatch& watch) : watch_(watch) { watch_.Hold(); }
    ~StallHold() { watch_.Release(); }
    StallHold(const StallHold&) = delete;
    StallHold& operator=(const StallHold&) = delete;

private:
    StallWatch& watch_;
};

}  // namespace ns_LUX
