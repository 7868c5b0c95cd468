#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <set>

#include "async/block_on.h"
#include "async/manual_clock.h"
#include "async/oneshot.h"
#include "async/select.h"
#include "async/spawn.h"
#include "async/task_set.h"
#include "async/wait.h"
#include "async/wakeup.h"

using namespace std::chrono_literals;
using namespace vorna::async;

namespace {

Task<int> receive(OneshotReceiver<int> rx) {
    auto v = co_await std::move(rx);
    co_return v.value_or(-1);
}

Task<int> wait_then(ServiceWakeup* gate, int value) {
    co_await gate->wait();
    co_return value;
}

// Three different sources become ready together: a pending operation, a
// wake-up polled directly and a task-set child. Each wait hands out exactly one;
// the other ready ones stay pending and are seen by the next waits; none is
// lost or seen twice. Repeated 10,000 times with a fresh random order per wait.
TEST(Select, LosesNoReadyBranchWhenThreeFireTogether) {
    constexpr int kIterations = 10'000;
    auto scenario = []() -> Task<std::map<std::size_t, int>> {
        Select select(20261217);
        std::map<std::size_t, int> first_choice;
        ServiceWakeup direct;
        ServiceWakeup child_gate;
        Pending<int> event;
        TaskSet<int> tasks;
        auto wakeup_branch = poll_branch([&direct](const Waker& w) { return direct.poll(w); });
        std::vector<Branch*> branches = {&event, &wakeup_branch, &tasks};
        for (int i = 0; i < kIterations; ++i) {
            auto [tx, rx] = oneshot<int>();
            event.start(receive(std::move(rx)));
            tasks.spawn(wait_then(&child_gate, i));
            // Let both operations reach their suspension, then fire all three at once.
            co_await yield_now();
            tx.send(i);
            direct.raise();
            child_gate.raise();
            // The wakes travel through the context: let them land so that all
            // three are ready before the first wait.
            co_await yield_now();
            co_await yield_now();
            std::set<std::size_t> seen;
            for (int k = 0; k < 3; ++k) {
                const std::size_t chosen = co_await select.wait(branches);
                if (k == 0) ++first_choice[chosen];
                EXPECT_TRUE(seen.insert(chosen).second) << "branch " << chosen << " seen twice";
                switch (chosen) {
                    case 0:
                        EXPECT_EQ(event.take(), i);
                        break;
                    case 1:
                        break;  // the poll consumed the raise
                    case 2:
                        EXPECT_EQ(tasks.take(), i);
                        break;
                }
            }
            // Nothing is left ready.
            EXPECT_FALSE(select.poll_once(branches, Waker()).has_value());
            if (::testing::Test::HasFailure()) break;
        }
        co_return first_choice;
    };
    auto first = block_on(scenario(), 60s);
    ASSERT_TRUE(first.has_value());
    // The order is random: every branch is chosen first a fair share of the time.
    for (std::size_t b = 0; b < 3; ++b) EXPECT_GT((*first)[b], kIterations / 5) << "branch " << b;
}

TEST(Select, TheSameSeedGivesTheSameOrder) {
    auto run = [](std::uint64_t seed) {
        Select select(seed);
        struct Always : Branch {
            bool poll(const Waker&) override { return true; }
        } a, b, c, d;
        std::vector<std::size_t> picks;
        for (int i = 0; i < 50; ++i) picks.push_back(*select.poll_once({&a, &b, &c, &d}, Waker()));
        return picks;
    };
    EXPECT_EQ(run(7), run(7));
    EXPECT_NE(run(7), run(8));
}

// A re-armed timer replaces the old one: the first deadline never fires.
TEST(Pending, StartReplacesARunningOperation) {
    auto scenario = []() -> Task<std::uint64_t> {
        ManualClock clock;
        Pending<void> silence;
        Pending<void> never;
        silence.start(clock.sleep(1000));
        co_await yield_now();
        clock.advance(600);
        silence.start(clock.sleep(1000));  // re-armed at 600: due at 1600
        co_await yield_now();
        EXPECT_EQ(clock.pending_timers(), 1u);
        Select select(1);
        auto ticker = [](ManualClock* c) -> Task<void> {
            for (;;) {
                co_await yield_now();
                c->advance(100);
            }
        };
        auto handle = spawn_local(ticker(&clock));
        const std::size_t chosen = co_await select.wait({&never, &silence});
        const std::uint64_t fired_at = clock.now_ms();
        handle.abort();
        EXPECT_EQ(chosen, 1u);
        silence.take();
        EXPECT_FALSE(silence.armed());
        co_return fired_at;
    };
    auto fired_at = block_on(scenario(), 1s);
    ASSERT_TRUE(fired_at.has_value());
    EXPECT_GE(*fired_at, 1600u);
    EXPECT_LT(*fired_at, 1800u);
}

TEST(TaskSet, YieldsResultsInFinishingOrderAndCancelsTheRestWhenDropped) {
    auto scenario = []() -> Task<std::vector<int>> {
        ManualClock clock;
        std::vector<int> got;
        bool guard_ran = false;
        auto sleeper = [](ManualClock* c, std::uint64_t ms, int v) -> Task<int> {
            co_await c->sleep(ms);
            co_return v;
        };
        auto forever = [](bool* g) -> Task<int> {
            struct Guard {
                bool* g;
                ~Guard() { *g = true; }
            } guard{g};
            co_await wait_until([](const Waker&) { return false; });
            co_return 0;
        };
        {
            TaskSet<int> set;
            set.spawn(sleeper(&clock, 300, 3));
            set.spawn(sleeper(&clock, 100, 1));
            set.spawn(forever(&guard_ran));
            set.spawn(sleeper(&clock, 200, 2));
            co_await yield_now();
            for (std::uint64_t t : {100u, 200u, 300u}) {
                clock.advance_to(t);
                auto v = co_await set.next();
                got.push_back(v.value_or(-1));
            }
            EXPECT_EQ(set.size(), 1u);
        }
        EXPECT_TRUE(guard_ran);
        TaskSet<int> empty;
        EXPECT_FALSE((co_await empty.next()).has_value());
        co_return got;
    };
    EXPECT_EQ(block_on(scenario(), 1s).value_or(std::vector<int>{}), (std::vector<int>{1, 2, 3}));
}

}  // namespace
