/*
 * Remembers when the byte count last changed and measures the standstill from there.
 */
#include "ui/data_wait.h"

namespace orb::ui {

void DataWait::Seen(std::int64_t done, std::uint64_t now_ms) {
    if (!started_ || done != done_) {
        started_ = true;
        done_ = done;
        since_ms_ = now_ms;
    }
}

bool DataWait::Waiting(std::uint64_t now_ms) const {
    // An earlier now_ms would wrap the unsigned subtraction, so it is ruled out first.
    return started_ && now_ms >= since_ms_ && now_ms - since_ms_ >= kWaitingAfterMs;
}

}  // namespace orb::ui
