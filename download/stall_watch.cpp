/*
 * Runs a thread that gives a task up once the whole deadline has gone by without a feed. Feed
 * moves an atomic timestamp, Hold and Release take local work out of the count, and Run sleeps in
 * slices until the time from QuietMs reaches the deadline, then sets the stalled flag and calls
 * the callback.
 */
#include "download/stall_watch.h"

#include <algorithm>
#include <chrono>

#include "app/log.h"

namespace ns_LUX {

namespace {
constexpr std::size_t kWatchStack = 256 * 1024;
constexpr int kLongestSleepMs = 1000;
}  // namespace

StallWatch::~StallWatch() { Stop(); }

bool StallWatch::Start(int deadline_ms, std::function<void()> on_stall) {
    Stop();
    m_bStalled = false;
    m_nHolds = 0;
    Feed();
    if (deadline_ms <= 0) return true;
    m_onStall = std::move(on_stall);
    m_stop = std::make_shared<orb::platform::Event>();
    m_thread = std::make_unique<orb::platform::Thread>();
    return m_thread->Start([this, deadline_ms] { Run(deadline_ms); }, kWatchStack);
}

void StallWatch::Stop() {
    if (m_stop) m_stop->Set();
    if (m_thread) m_thread->Join();
    m_thread.reset();
    m_stop.reset();
}

void StallWatch::Feed() { m_nLastFeed = orb::platform::TickCountMs(); }

void StallWatch::Hold() {
    // Holds nest: the one that raises the count from 0 records the start, so overlapping holds
    // count as one span.
    if (m_nHolds.fetch_add(1) == 0) m_nHoldStart = orb::platform::TickCountMs();
}

void StallWatch::Release() {
    int holds = m_nHolds.load();
    // The count is not taken below 0, so a Release without a Hold changes nothing.
    while (holds > 0 && !m_nHolds.compare_exchange_weak(holds, holds - 1)) {
    }
    // The held time is taken out of the quiet time: what came before the hold still counts.
    if (holds == 1) m_nLastFeed += orb::platform::TickCountMs() - m_nHoldStart.load();
}

std::uint64_t StallWatch::QuietMs() const {
    if (m_nHolds.load() > 0) return 0;
    const std::uint64_t now = orb::platform::TickCountMs();
    const std::uint64_t last = m_nLastFeed.load();
    // A feed on another thread can land after now was read; the difference is then 0 instead of
    // wrapping around.
    return now > last ? now - last : 0;
}

void StallWatch::Run(int deadline_ms) {
    const auto deadline = static_cast<std::uint64_t>(deadline_ms);
    for (;;) {
        const std::uint64_t quiet = QuietMs();
        if (m_nHolds.load() == 0 && quiet >= deadline) break;
        const std::uint64_t left = quiet >= deadline ? deadline : deadline - quiet;
        // With a deadline of 5000 ms and 4500 ms quiet, the sleep is 500 ms; with 1000 ms quiet it
        // is cut from 4000 to 1000.
        const int sleep_ms = static_cast<int>(std::min<std::uint64_t>(left, kLongestSleepMs));
        if (m_stop->Wait(std::chrono::milliseconds(std::max(sleep_ms, 1)))) return;
    }
    ORB_LOG_ERROR("download stalled, no data for [%d] ms, giving up.", deadline_ms);
    m_bStalled = true;
    if (m_onStall) m_onStall();
}

}  // namespace ns_LUX
