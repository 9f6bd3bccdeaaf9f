/*
 * Checks Event, WaitAny, Thread and TickCountMs using real threads and, in one test, a forked
 * process. Waits that should fail use a zero or short limit, while waits that should succeed often
 * have none, so a lost wake-up shows up as a hang. Thread bodies mostly capture the test's locals
 * by reference, so the test must join the thread, or wait for its signal, before those locals go
 * away.
 */
#include "platform/thread.h"

#include <gtest/gtest.h>
#include <pthread.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <thread>
#include <vector>

namespace orb::platform {
namespace {
using std::chrono::milliseconds;

constexpr milliseconds kNoWait{0};
// Spent in full each time a wait is expected to time out, so it is kept small.
constexpr milliseconds kShortWait{30};

TEST(EventTest, ManualResetStaysSetUntilReset) {
    // The first flag selects manual reset, the second the initial state.
    Event e(true, false);
    EXPECT_FALSE(e.IsSet());
    EXPECT_FALSE(e.Wait(kShortWait));
    e.Set();
    EXPECT_TRUE(e.Wait(kNoWait));
    EXPECT_TRUE(e.Wait(kNoWait));
    EXPECT_TRUE(e.IsSet());
    e.Reset();
    EXPECT_FALSE(e.Wait(kNoWait));
    EXPECT_TRUE(Event(true, true).Wait(kNoWait));
}

TEST(EventTest, AutoResetIsConsumedByOneWait) {
    Event e(false, true);
    EXPECT_TRUE(e.Wait(kNoWait));
    EXPECT_FALSE(e.Wait(kNoWait));
    e.Set();
    e.Set();  // setting twice does not count twice
    // IsSet only looks. It does not consume the set, so the Wait after it still succeeds.
    EXPECT_TRUE(e.IsSet());
    EXPECT_TRUE(e.Wait());
    EXPECT_FALSE(e.IsSet());
    EXPECT_FALSE(e.Wait(kShortWait));
}

TEST(EventTest, SetFromAnotherThreadWakesAWaiter) {
    for (bool manual : {true, false}) {
        Event e(manual, false);
        std::thread setter([&] {
            // Gives the main thread time to block in Wait first. If it is late, the event is
            // already set and the test still passes.
            std::this_thread::sleep_for(milliseconds(10));
            e.Set();
        });
        EXPECT_TRUE(e.Wait()) << manual;
        setter.join();
        // A manual event stays set after the wait, while an automatic one was consumed by it.
        EXPECT_EQ(e.IsSet(), manual);
    }
}

TEST(EventTest, AutoResetReleasesOneWaiterPerSet) {
    Event e(false, false);
    std::atomic<int> woke{0};
    std::vector<std::thread> waiters;
    for (int i = 0; i < 4; ++i)
        waiters.emplace_back([&] {
            // Each waiter leaves after one wake, so four sets release all four and the joins below
            // can return.
            if (e.Wait()) ++woke;
        });
    for (int round = 1; round <= 4; ++round) {
        // The next Set must wait until this one is consumed, because two sets in a row would merge
        // into one and leave a waiter blocked.
        e.Set();
        while (woke.load() < round) std::this_thread::yield();
        std::this_thread::sleep_for(milliseconds(5));  // room for a wrongly woken second waiter
        EXPECT_EQ(woke.load(), round);
    }
    for (auto& t : waiters) t.join();
    EXPECT_FALSE(e.IsSet());
}

TEST(WaitAnyTest, ReportsTheFirstSetEvent) {
    struct Case {
        std::vector<int> set;  // indexes set before the wait
        // The lowest index in the list wins, whatever the order of setting: {2, 0} gives 0. -1
        // means the wait timed out.
        int expected;
    };
    const std::vector<Case> cases = {
        {{}, -1}, {{0}, 0}, {{2}, 2}, {{1, 2}, 1}, {{2, 0}, 0},
    };
    for (const auto& c : cases) {
        Event a, b, c3;
        std::vector<Event*> events = {&a, &b, &c3};
        for (int i : c.set) events[static_cast<std::size_t>(i)]->Set();
        EXPECT_EQ(WaitAny(events, kShortWait), c.expected) << testing::PrintToString(c.set);
    }
    EXPECT_EQ(WaitAny({}, kShortWait), -1);
    EXPECT_EQ(WaitAny({}, std::nullopt), -1);  // nothing to wait for: no hang
    Event only(true, true);
    // A null entry is skipped but keeps its place, so the second event is still reported as 1.
    EXPECT_EQ(WaitAny({nullptr, &only}, kNoWait), 1);
}

TEST(WaitAnyTest, ResetsOnlyAutoResetEvents) {
    Event manual(true, true);
    Event automatic(false, true);
    EXPECT_EQ(WaitAny({&automatic, &manual}, kNoWait), 0);
    // The first call reported the automatic event and reset it, so the same list now yields the
    // manual one at index 1.
    EXPECT_EQ(WaitAny({&automatic, &manual}, kNoWait), 1);
    EXPECT_FALSE(automatic.IsSet());
    EXPECT_TRUE(manual.IsSet());
    EXPECT_EQ(WaitAny({&automatic}, kShortWait), -1);
}

TEST(WaitAnyTest, WakesOnASetFromAnotherThread) {
    Event a(false, false), b(false, false);
    std::thread setter([&] {
        std::this_thread::sleep_for(milliseconds(10));
        b.Set();
    });
    EXPECT_EQ(WaitAny({&a, &b}, std::nullopt), 1);
    setter.join();
    EXPECT_FALSE(b.IsSet());
}

TEST(WaitAnyTest, NeverMissesASet) {
    // Ping-pong many rounds: a lost wake-up leaves the waiter hanging (the test then times out).
    Event ev[3] = {Event(false, false), Event(false, false), Event(false, false)};
    // Keeps both sides in step. Without it the producer could set several events before the
    // consumer looks, and the expected order 0, 1, 2, 0 would no longer hold.
    Event ack(false, false);
    constexpr int kRounds = 3000;
    std::thread producer([&] {
        for (int i = 0; i < kRounds; ++i) {
            ev[i % 3].Set();
            ack.Wait();
        }
    });
    int counts[3] = {0, 0, 0};
    for (int i = 0; i < kRounds; ++i) {
        const int got = WaitAny({&ev[0], &ev[1], &ev[2]}, std::nullopt);
        ASSERT_EQ(got, i % 3);
        ++counts[got];
        ack.Set();
    }
    producer.join();
    EXPECT_EQ(counts[0] + counts[1] + counts[2], kRounds);
}

TEST(ThreadTest, RunsTheBodyAndSignalsDone) {
    Thread t;
    EXPECT_FALSE(t.Running());
    EXPECT_TRUE(t.Join());  // nothing started
    std::atomic<bool> ran{false};
    ASSERT_TRUE(t.Start([&] { ran = true; }, 0));
    EXPECT_TRUE(t.Join());
    EXPECT_TRUE(ran.load());
    EXPECT_FALSE(t.Running());
    // Done stays set after Join, so it can still be checked or waited on later.
    EXPECT_TRUE(t.Done().IsSet());
    EXPECT_FALSE(t.Start([] {}, 0));  // one thread per object
}

TEST(ThreadTest, JoinTimesOutWhileTheBodyRuns) {
    Event release;
    Thread t;
    ASSERT_TRUE(t.Start([&] { release.Wait(); }, 1 << 20));
    EXPECT_FALSE(t.Join(kShortWait));
    EXPECT_TRUE(t.Running());
    EXPECT_FALSE(t.Done().IsSet());
    EXPECT_EQ(WaitAny({&t.Done()}, kNoWait), -1);
    release.Set();
    EXPECT_EQ(WaitAny({&t.Done()}, std::nullopt), 0);
    EXPECT_TRUE(t.Join());
    EXPECT_FALSE(t.Running());
}

TEST(ThreadTest, StackSizeIsApplied) {
    // The C library may hand out a cached, larger stack, so only "at least" holds; sizes above the
    // default 8 MB show that the request was applied at all.
    for (std::size_t requested : {std::size_t{10} << 20, std::size_t{5} << 20, std::size_t{16} << 20}) {
        // Stays 0 if the attributes cannot be read, which then fails the size check.
        std::size_t got = 0;
        Thread t;
        ASSERT_TRUE(t.Start(
            [&] {
                pthread_attr_t attr;
                // Reads the attributes of the running thread, not the defaults. On success it
                // fills attr, which must then be destroyed.
                if (pthread_getattr_np(pthread_self(), &attr) == 0) {
                    pthread_attr_getstacksize(&attr, &got);
                    pthread_attr_destroy(&attr);
                }
            },
            requested));
        // Must come before the check, since the thread writes got through a reference.
        ASSERT_TRUE(t.Join());
        EXPECT_GE(got, requested);
    }
    // Below the system minimum it is raised, not refused.
    Thread tiny;
    std::atomic<bool> ran{false};
    ASSERT_TRUE(tiny.Start([&] { ran = true; }, 1));
    EXPECT_TRUE(tiny.Join());
    EXPECT_TRUE(ran.load());
}

TEST(ThreadTest, DetachedThreadOutlivesItsObject) {
    Event release;
    // Shared, because the test may return from Wait while the thread is still inside Set. The copy
    // held by the body keeps the event alive until then.
    auto finished = std::make_shared<Event>();
    {
        Thread t;
        ASSERT_TRUE(t.Start(
            [&release, finished] {
                release.Wait();
                finished->Set();
            },
            0));
        // Without this, the destructor at the end of the block would join a thread that waits for
        // release, which is set only after the block.
        t.Detach();
        EXPECT_TRUE(t.Running());
    }
    release.Set();
    EXPECT_TRUE(finished->Wait());
}

TEST(ThreadTest, DetachedJoinWaitsForTheEnd) {
    Event release;
    Thread t;
    ASSERT_TRUE(t.Start([&] { release.Wait(); }, 0));
    t.Detach();
    // Detach lifts the join in the destructor, but an explicit Join still waits for the body to
    // end.
    EXPECT_FALSE(t.Join(kShortWait));
    release.Set();
    EXPECT_TRUE(t.Join());
}

TEST(ThreadTest, DestructorJoins) {
    std::atomic<bool> ended{false};
    {
        Thread t;
        ASSERT_TRUE(t.Start(
            [&] {
                // Makes it likely that the block ends while the body is still running, so ended is
                // true only if the destructor waited.
                std::this_thread::sleep_for(milliseconds(20));
                ended = true;
            },
            0));
    }
    EXPECT_TRUE(ended.load());
}

// A thread still waiting in WaitAny (as the engine's idle command thread may) while the process
// runs its exit handlers: the process ends, nothing it waits on is torn down under it.
TEST(WaitAnyTest, AProcessExitsWhileAThreadWaits) {
    Event warm;  // the shared condition exists before the fork, as in a long run
    WaitAny({&warm}, kNoWait);
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // Allocated and never freed, so the events and the thread object stay valid while the exit
        // handlers run.
        auto* quit = new Event;
        auto* waiting = new Event;
        auto* t = new Thread;
        t->Start(
            [quit, waiting] {
                waiting->Set();
                WaitAny({quit}, std::nullopt);
            },
            0);
        t->Detach();
        // The thread signals just before it enters WaitAny, so exit starts with it waiting or
        // about to wait.
        waiting->Wait();
        std::exit(0);
    }
    // Bounded only so that a hang fails the test instead of stalling the suite.
    int status = 0;
    pid_t got = 0;
    // At most 200 polls of 50 ms, about 10 seconds.
    for (int i = 0; i < 200 && got == 0; ++i) {
        got = waitpid(child, &status, WNOHANG);
        if (got == 0) std::this_thread::sleep_for(milliseconds(50));
    }
    if (got == 0) {
        kill(child, SIGKILL);
        // Collects the killed child so that it does not remain as a zombie.
        waitpid(child, &status, 0);
        FAIL() << "the process did not end while a thread waited";
    }
    // WIFEXITED also rules out an end by signal, such as a crash during the exit handlers.
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}

TEST(ThreadTest, EmptyBodyIsRefused) {
    Thread t;
    EXPECT_FALSE(t.Start(nullptr, 0));
    EXPECT_FALSE(t.Running());
}

TEST(TickCount, IsTheSteadyClockInMilliseconds) {
    const auto now_ms = [] {
        return static_cast<std::uint64_t>(std::chrono::duration_cast<milliseconds>(
                                              std::chrono::steady_clock::now().time_since_epoch())
                                              .count());
    };
    // Bracketing the call between two readings proves that TickCountMs has the same epoch and
    // rounds down the same way.
    const std::uint64_t before = now_ms();
    const std::uint64_t tick = TickCountMs();
    const std::uint64_t after = now_ms();
    EXPECT_LE(before, tick);
    EXPECT_LE(tick, after);
    std::this_thread::sleep_for(milliseconds(15));
    // Rounding down cannot lose the 15: from 100.9 to 115.9 ms the ticks are 100 and 115.
    EXPECT_GE(TickCountMs() - tick, 15u);
}

}  // namespace
}  // namespace orb::platform
