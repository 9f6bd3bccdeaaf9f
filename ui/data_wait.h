// Whether the download has been waiting for its host: no new byte for ten seconds or more. The
// window then says so instead of a remaining time, which would only grow.
//
// Fed by the window's progress tick (one thread); pure logic, the caller owns the clock.
#pragma once
#include <cstdint>

namespace orb::ui {

class DataWait {
public:
    static constexpr std::uint64_t kWaitingAfterMs = 10000;

    // The bytes received so far at now_ms. The first call starts the count; more bytes restart
    // it; fewer (a new download) start it afresh.
    void Seen(std::int64_t done, std::uint64_t now_ms);
    // No new byte for kWaitingAfterMs.
    bool Waiting(std::uint64_t now_ms) const;

private:
    bool started_ = false;
    std::int64_t done_ = 0;
    std::uint64_t since_ms_ = 0;
};

}  // namespace orb::ui
