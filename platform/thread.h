// Threads with explicit stack sizes, and events as the rest of the program waits on them.
#pragma once
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

namespace orb::platform {

class Event;

// A joinable POSIX thread with the given stack size; its Done() event is set when it ends.
// One object runs one thread: Start succeeds once. Join, Detach and Start belong to the owner's
// thread; Done() and Running() may be used from any thread.
class Thread {
public:
    Thread();
    ~Thread();  // joins if still joinable
    Thread(const Thread&) = delete;
    Thread& operator=(const Thread&) = delete;

    // stack_bytes 0 keeps the default size; smaller than the system minimum is raised to it.
    bool Start(std::function<void()> body, std::size_t stack_bytes);
    // Waits up to the timeout for the thread to end; true when it ended (and was joined), and
    // true at once when no thread was started. A detached thread is waited for but not joined.
    bool Join(std::optional<std::chrono::milliseconds> timeout = std::nullopt);
    // Lets the thread run on its own; it frees itself when it ends.
    void Detach();
    bool Running() const;
    // Manual-reset event set when the body has returned; usable with WaitAny.
    Event& Done() const;

private:
    struct State;
    static void* Entry(void* state);
    std::shared_ptr<State> state_;
    bool joinable_ = false;
    unsigned long handle_ = 0;
};

// Manual- or auto-reset event.
class Event {
public:
    explicit Event(bool manual_reset = true, bool initially_set = false);
    void Set();
    void Reset();
    bool IsSet() const;
    // True when the event was set within the timeout (an auto-reset event is then reset).
    bool Wait(std::optional<std::chrono::milliseconds> timeout = std::nullopt);

private:
    friend int WaitAny(const std::vector<Event*>& events, std::optional<std::chrono::milliseconds> timeout);
    mutable std::mutex mutex_;
    std::condition_variable cv_;
    bool manual_;
    bool set_;
};

// Index of the first event set within the timeout, -1 on timeout (at once for an empty list).
// An auto-reset event that is reported is reset; null entries are never set.
int WaitAny(const std::vector<Event*>& events, std::optional<std::chrono::milliseconds> timeout);

// Milliseconds of a steady clock (the tick count).
std::uint64_t TickCountMs();

}  // namespace orb::platform
