// Collects the tray icon's events from its reader thread for a test to take one by one.
#pragma once
#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <optional>

#include "platform/tray_icon.h"

namespace orb::test {

class TrayEventLog {
public:
    platform::TrayIcon::Handler Handler() {
        return [this](const platform::TrayEvent& e) {
            std::lock_guard<std::mutex> lock(mu_);
            events_.push_back(e);
            cv_.notify_all();
        };
    }
    // The next event, or nothing when none came within wait.
    std::optional<platform::TrayEvent> Next(std::chrono::milliseconds wait = std::chrono::seconds(10)) {
        std::unique_lock<std::mutex> lock(mu_);
        if (!cv_.wait_for(lock, wait, [&] { return !events_.empty(); })) return std::nullopt;
        platform::TrayEvent e = events_.front();
        events_.pop_front();
        return e;
    }

private:
    std::mutex mu_;
    std::condition_variable cv_;
    std::deque<platform::TrayEvent> events_;
};

}  // namespace orb::test
