// The engine's bandwidth limit: one token bucket shared by every connection of every task, so
// that all downloads together stay at the configured rate. Off (rate 0) unless MaxSpeed= or
// the MaxSpeed setting names a rate.
//
// A connection calls ReceiveSize before each receive (small receives keep the rate even) and
// Consume after it with the bytes it got; Consume waits until the bucket has paid for them.
// Every member may be called from any thread.
#pragma once
#include <chrono>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>

namespace orb::platform {
class Event;
}

namespace ns_LUX {

class BandwidthLimit {
public:
    static BandwidthLimit& Instance();

    // Bytes per second; 0 switches the limit off.
    void SetRate(std::int64_t bytes_per_second);
    std::int64_t Rate() const;

    // The receive size to use instead of want: want itself without a limit, else at most a
    // fiftieth of a second's worth (at least 4 KiB).
    std::size_t ReceiveSize(std::size_t want) const;
    // Pays for bytes already received: waits (at most until stop is set) while the bucket is in
    // debt. The time waited, so that a caller measuring its host's speed can leave it out.
    std::chrono::milliseconds Consume(std::int64_t bytes, orb::platform::Event* stop = nullptr);

private:
    mutable std::mutex lock_;
    std::int64_t rate_ = 0;
    double tokens_ = 0;  // may go below zero: the debt the next bytes wait for
    std::chrono::steady_clock::time_point last_{};
};

// "BYTES", "BYTESK" or "BYTESM" (K = 1024, M = 1048576; either case): the rate in bytes per
// second. nullopt for anything else, for 0 and for more than 1 TiB per second.
std::optional<std::int64_t> ParseMaxSpeed(const std::string& text);

// Sets the limit from a MaxSpeed text and logs it with where it came from ("MaxSpeed=",
// "the MaxSpeed setting"). An empty text changes nothing and answers true; an unusable one
// changes nothing and answers false (logged).
bool ApplyMaxSpeed(const std::string& text, const char* source);

}  // namespace ns_LUX
