#include "platform/thread.h"

#include <atomic>
#include <climits>
#include <pthread.h>
#include <type_traits>
#include <unistd.h>

#include "platform/crash_signals.h"

namespace orb::platform {
namespace {

static_assert(std::is_same_v<pthread_t, unsigned long>, "the thread handle is kept as unsigned long");

// Every Set wakes the waiters of WaitAny through this one condition variable: a waiter checks
// its events while holding the mutex, and Set takes the mutex before notifying, so a Set that
// lands between the check and the wait is never missed. Both are never destroyed: a thread may
// still wait in WaitAny while the process runs its exit handlers, and destroying a condition
// variable that has a waiter blocks the exiting thread for good.
std::mutex& AnyMutex() {
    static auto* const m = new std::mutex;
    return *m;
}
std::condition_variable& AnyCondition() {
    static auto* const cv = new std::condition_variable;
    return *cv;
}

using Clock = std::chrono::steady_clock;

std::optional<Clock::time_point> DeadlineFor(std::optional<std::chrono::milliseconds> timeout) {
    if (!timeout) return std::nullopt;
    return Clock::now() + (*timeout < std::chrono::milliseconds(0) ? std::chrono::milliseconds(0) : *timeout);
}

}  // namespace

// ---- Event ----

Event::Event(bool manual_reset, bool initially_set) : manual_(manual_reset), set_(initially_set) {}

void Event::Set() {
    {
        // Notified under the lock: a waiter that wakes may destroy the event at once, so nothing
        // of it is touched after the lock is released.
        std::lock_guard<std::mutex> lock(mutex_);
        set_ = true;
        cv_.notify_all();
    }
    {
        std::lock_guard<std::mutex> lock(AnyMutex());
        AnyCondition().notify_all();
    }
}

void Event::Reset() {
    std::lock_guard<std::mutex> lock(mutex_);
    set_ = false;
}

bool Event::IsSet() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return set_;
}

bool Event::Wait(std::optional<std::chrono::milliseconds> timeout) {
    const auto deadline = DeadlineFor(timeout);
    std::unique_lock<std::mutex> lock(mutex_);
    if (deadline) {
        if (!cv_.wait_until(lock, *deadline, [this] { return set_; })) return false;
    } else {
        cv_.wait(lock, [this] { return set_; });
    }
    if (!manual_) set_ = false;
    return true;
}

int WaitAny(const std::vector<Event*>& events, std::optional<std::chrono::milliseconds> timeout) {
    if (events.empty()) return -1;
    const auto deadline = DeadlineFor(timeout);
    std::unique_lock<std::mutex> any(AnyMutex());
    for (;;) {
        for (std::size_t i = 0; i < events.size(); ++i) {
            Event* e = events[i];
            if (!e) continue;
            std::lock_guard<std::mutex> lock(e->mutex_);
            if (e->set_) {
                if (!e->manual_) e->set_ = false;
                return static_cast<int>(i);
            }
        }
        if (!deadline) {
            AnyCondition().wait(any);
        } else if (Clock::now() >= *deadline) {
            return -1;
        } else {
            AnyCondition().wait_until(any, *deadline);
        }
    }
}

std::uint64_t TickCountMs() {
    return static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now().time_since_epoch()).count());
}

// ---- Thread ----

struct Thread::State {
    Event done{true, false};
    std::function<void()> body;
    std::atomic<bool> started{false};
};

void* Thread::Entry(void* arg) {
    // A fault on this thread is handled on a stack of its own, also when it overflowed its stack.
    ScopedSignalStack signal_stack;
    auto* holder = static_cast<std::shared_ptr<State>*>(arg);
    std::shared_ptr<State> state = std::move(*holder);
    delete holder;
    state->body();
    state->body = nullptr;  // let go of what the body captured before telling anyone we ended
    state->done.Set();
    return nullptr;
}

Thread::Thread() : state_(std::make_shared<State>()) {}

Thread::~Thread() {
    if (!joinable_) return;
    if (pthread_equal(pthread_self(), handle_))
        pthread_detach(handle_);  // destroyed by its own body: it cannot wait for itself
    else
        Join();
}

bool Thread::Start(std::function<void()> body, std::size_t stack_bytes) {
    if (state_->started || !body) return false;
    pthread_attr_t attr;
    if (pthread_attr_init(&attr) != 0) return false;
    if (stack_bytes > 0) {
        std::size_t size = stack_bytes < static_cast<std::size_t>(PTHREAD_STACK_MIN)
                               ? static_cast<std::size_t>(PTHREAD_STACK_MIN)
                               : stack_bytes;
        const long page = sysconf(_SC_PAGESIZE);
        if (page > 0) {
            const auto p = static_cast<std::size_t>(page);
            size = (size + p - 1) / p * p;
        }
        if (pthread_attr_setstacksize(&attr, size) != 0) {
            pthread_attr_destroy(&attr);
            return false;
        }
    }
    state_->body = std::move(body);
    state_->started = true;
    auto* holder = new std::shared_ptr<State>(state_);
    pthread_t handle{};
    const int rc = pthread_create(&handle, &attr, &Thread::Entry, holder);
    pthread_attr_destroy(&attr);
    if (rc != 0) {
        delete holder;
        state_->body = nullptr;
        state_->started = false;
        return false;
    }
    handle_ = handle;
    joinable_ = true;
    return true;
}

bool Thread::Join(std::optional<std::chrono::milliseconds> timeout) {
    if (!state_->started) return true;
    if (!joinable_) return state_->done.Wait(timeout);
    if (pthread_equal(pthread_self(), handle_)) return false;  // a thread cannot wait for itself
    if (!state_->done.Wait(timeout)) return false;
    pthread_join(handle_, nullptr);
    joinable_ = false;
    return true;
}

void Thread::Detach() {
    if (!joinable_) return;
    pthread_detach(handle_);
    joinable_ = false;
}

bool Thread::Running() const { return state_->started && !state_->done.IsSet(); }

Event& Thread::Done() const { return state_->done; }

}  // namespace orb::platform
