/*
 * Checks that a retry budget grants eight restarts and then refuses, from one thread as well as
 * from sixteen at once. Request returns the number of the grant, or 0 once the budget is spent.
 * TakeAll hands over the ids of the granted requests in order and empties that list, without
 * giving any restart back.
 */
#include "ui/retry_budget.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

namespace orb::ui {
namespace {

TEST(RetryBudget, EightRestartsThenFinal) {
    RetryBudget budget;
    for (int i = 1; i <= 8; ++i) EXPECT_EQ(budget.Request(i % 2 ? 7 : 9), i);
    EXPECT_EQ(budget.Request(7), 0);  // the ninth failure is final
    EXPECT_EQ(budget.Request(9), 0);
    EXPECT_EQ(budget.count(), 8);
    EXPECT_EQ(budget.TakeAll(), (std::vector<std::int32_t>{7, 9, 7, 9, 7, 9, 7, 9}));
    EXPECT_TRUE(budget.TakeAll().empty());
    EXPECT_EQ(budget.Request(7), 0);  // taking the list does not refill the budget
}

TEST(RetryBudget, ConcurrentFailuresNeverGrantMoreThanTheLimit) {
    RetryBudget budget;
    std::vector<std::thread> threads;
    std::vector<int> granted(16, 0);
    for (int t = 0; t < 16; ++t)
        threads.emplace_back([&, t] {
            // 160 requests compete for 8 grants. Each thread counts in its own slot of granted, so
            // the counters need no lock, and they are summed after the joins.
            for (int i = 0; i < 10; ++i)
                if (budget.Request(t) > 0) ++granted[t];
        });
    for (auto& th : threads) th.join();
    int sum = 0;
    for (int g : granted) sum += g;
    EXPECT_EQ(sum, 8);
    EXPECT_EQ(budget.TakeAll().size(), 8u);
}

}  // namespace
}  // namespace orb::ui
