/*
 * Holds receivers to a configured rate by charging them for bytes after they have arrived. One
 * mutex guards the rate, the token balance and the time of the last charge. ReceiveSize keeps the
 * portions small, Consume charges for each and waits off any debt, and ApplyMaxSpeed turns a text
 * into a rate for the shared instance.
 */
#include "download/bandwidth_limit.h"

#include <algorithm>
#include <cctype>
#include <thread>

#include "app/log.h"
#include "platform/thread.h"

namespace ns_LUX {
namespace {

using Clock = std::chrono::steady_clock;

constexpr std::size_t kMinReceive = 4096;
// The bucket holds a fifth of a second's worth: a burst after a pause stays well inside 5 %
// of any ten seconds.
constexpr double kBucketSeconds = 0.2;

}  // namespace

BandwidthLimit& BandwidthLimit::Instance() {
    static BandwidthLimit limit;
    return limit;
}

void BandwidthLimit::SetRate(std::int64_t bytes_per_second) {
    std::lock_guard<std::mutex> lock(lock_);
    rate_ = bytes_per_second > 0 ? bytes_per_second : 0;
    // Credit or debt from the old rate is dropped, and time before this call earns nothing.
    tokens_ = 0;
    last_ = Clock::now();
}

std::int64_t BandwidthLimit::Rate() const {
    std::lock_guard<std::mutex> lock(lock_);
    return rate_;
}

std::size_t BandwidthLimit::ReceiveSize(std::size_t want) const {
    const std::int64_t rate = Rate();
    if (rate <= 0) return want;
    // At 1048576 bytes per second a slice is 20971 bytes; at 102400 the fiftieth would be 2048, so
    // the 4096 minimum applies.
    const auto slice = std::max<std::size_t>(kMinReceive, static_cast<std::size_t>(rate / 50));
    return std::min(want, slice);
}

std::chrono::milliseconds BandwidthLimit::Consume(std::int64_t bytes, orb::platform::Event* stop) {
    std::chrono::milliseconds wait{0};
    {
        std::lock_guard<std::mutex> lock(lock_);
        if (rate_ <= 0 || bytes <= 0) return wait;
        const Clock::time_point now = Clock::now();
        const double elapsed = std::chrono::duration<double>(now - last_).count();
        last_ = now;
        const double rate = static_cast<double>(rate_);
        tokens_ = std::min(tokens_ + elapsed * rate, rate * kBucketSeconds);
        tokens_ -= static_cast<double>(bytes);
        // At 100000 bytes per second a debt of 5000 bytes gives 50 + 1 = 51 ms. The extra one
        // makes up for the truncation and keeps the wait above zero, which the test below takes to
        // mean no debt.
        if (tokens_ < 0) wait = std::chrono::milliseconds(static_cast<std::int64_t>(-tokens_ * 1000.0 / rate) + 1);
    }
    if (wait.count() == 0) return wait;
    // The lock is released by now, so other connections can charge the bucket meanwhile. The time
    // is measured because stop can end the wait early.
    const Clock::time_point start = Clock::now();
    if (stop)
        stop->Wait(wait);
    else
        std::this_thread::sleep_for(wait);
    return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start);
}

std::optional<std::int64_t> ParseMaxSpeed(const std::string& text) {
    // The length cap also keeps stoll in range: 16 digits fit in 64 bits.
    if (text.empty() || text.size() > 16) return std::nullopt;
    std::size_t digits = 0;
    while (digits < text.size() && std::isdigit(static_cast<unsigned char>(text[digits]))) ++digits;
    if (digits == 0) return std::nullopt;
    std::int64_t unit = 1;
    const std::string rest = text.substr(digits);
    if (rest == "K" || rest == "k") unit = 1024;
    else if (rest == "M" || rest == "m") unit = 1024 * 1024;
    else if (!rest.empty()) return std::nullopt;
    const std::int64_t value = std::stoll(text.substr(0, digits));
    constexpr std::int64_t kMax = std::int64_t{1} << 40;
    // Dividing the maximum avoids overflow in the product: for "M" the bound is 1048576, so
    // "1048576M" passes and "1048577M" does not.
    if (value <= 0 || value > kMax / unit) return std::nullopt;
    return value * unit;
}

}  // namespace ns_LUX

namespace ns_LUX {

bool ApplyMaxSpeed(const std::string& text, const char* source) {
    if (text.empty()) return true;
    const std::optional<std::int64_t> rate = ParseMaxSpeed(text);
    if (!rate) {
        ORB_LOG_WARN("bandwidth limit, %s [%s] is no rate, ignored.", source, text.c_str());
        return false;
    }
    BandwidthLimit::Instance().SetRate(*rate);
    ORB_LOG_INFO("bandwidth limit, [%lld] bytes per second (%s).", static_cast<long long>(*rate), source);
    return true;
}

}  // namespace ns_LUX
