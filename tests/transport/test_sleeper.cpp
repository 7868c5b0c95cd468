// Sleeper: timed waits on the runtime's timers, awaited from a main loop.

#include <gtest/gtest.h>

#include <chrono>
#include <limits>
#include <thread>
#include <vector>

#include "async/block_on.h"
#include "async/spawn.h"
#include "async/wait.h"
#include "transport/sleeper.h"

namespace vorna::transport {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

std::shared_ptr<Runtime> private_runtime() {
    RuntimeOptions options;
    options.worker_count = 1;
    auto runtime = Runtime::create(options);
    return runtime ? *runtime : nullptr;
}

// Waits on the main loop until `runtime` holds `count` timers (or 5 s pass).
async::Task<bool> timers_become(std::shared_ptr<Runtime> runtime, std::size_t count) {
    for (int i = 0; i < 500; ++i) {
        if (runtime->live_timers() == count) co_return true;
        co_await async::sleep_for(10ms);
    }
    co_return false;
}

TEST(Sleeper, ZeroIsPromptAndShortWaitsLastAtLeastTheirTime) {
    auto runtime = shared_runtime();
    ASSERT_TRUE(runtime.has_value());
    RuntimeSleeper sleeper(*runtime);
    for (const std::uint64_t ms : {0, 1, 40}) {
        const auto started = Clock::now();
        auto done = async::block_on(sleeper.sleep(ms), 5s);
        const auto took = Clock::now() - started;
        ASSERT_TRUE(done.has_value()) << ms;
        EXPECT_GE(took, std::chrono::milliseconds(ms)) << ms;
        // Generous: a loaded machine may hold the threads up, but a sleep that
        // never fired would still show here (and in block_on's 5 s).
        EXPECT_LT(took, std::chrono::milliseconds(ms) + 2s) << ms;
    }
}

async::Task<std::vector<int>> sleeps_wake_in_order(RuntimeSleeper sleeper) {
    std::vector<int> order;
    auto record = [](RuntimeSleeper s, std::uint64_t ms, std::vector<int>* into,
                     int tag) -> async::Task<void> {
        co_await s.sleep(ms);
        into->push_back(tag);
    };
    // Deadlines far apart, so that a thread held up between the three starts
    // cannot reorder them.
    auto third = async::spawn_local(record(sleeper, 600, &order, 3));
    auto first = async::spawn_local(record(sleeper, 20, &order, 1));
    auto second = async::spawn_local(record(sleeper, 300, &order, 2));
    co_await third;
    co_await first;
    co_await second;
    co_return order;
}

TEST(Sleeper, ConcurrentSleepsWakeInDeadlineOrder) {
    auto runtime = private_runtime();
    ASSERT_NE(runtime, nullptr);
    auto order = async::block_on(sleeps_wake_in_order(RuntimeSleeper(runtime)), 5s);
    ASSERT_TRUE(order.has_value());
    EXPECT_EQ(*order, (std::vector<int>{1, 2, 3}));
    EXPECT_EQ(runtime->live_timers(), 0u);
}

struct DropReport {
    bool timer_armed = false;
    bool still_waiting = false;
    bool timer_gone = false;
};

// Starts a sleep of `ms`, checks that it is still waiting a little later,
// drops it, and reports whether its timer left the runtime.
async::Task<DropReport> drop_a_sleep(std::shared_ptr<Runtime> runtime, std::uint64_t ms) {
    RuntimeSleeper sleeper(runtime);
    DropReport report;
    auto handle = async::spawn_local(sleeper.sleep(ms));
    report.timer_armed = co_await timers_become(runtime, 1);
    co_await async::sleep_for(100ms);
    report.still_waiting = handle.running();
    handle.abort();
    report.timer_gone = co_await timers_become(runtime, 0);
    co_return report;
}

TEST(Sleeper, DroppedSleepLeavesNoTimer) {
    struct Case {
        const char* what;
        std::uint64_t ms;
    };
    // The largest value must not overflow into a deadline in the past.
    const Case cases[] = {{"a minute", 60'000},
                          {"UINT64_MAX", std::numeric_limits<std::uint64_t>::max()},
                          {"2^63", std::uint64_t{1} << 63}};
    for (const auto& c : cases) {
        auto runtime = private_runtime();
        ASSERT_NE(runtime, nullptr);
        auto report = async::block_on(drop_a_sleep(runtime, c.ms), 10s);
        ASSERT_TRUE(report.has_value()) << c.what;
        EXPECT_TRUE(report->timer_armed) << c.what;
        EXPECT_TRUE(report->still_waiting) << c.what;
        EXPECT_TRUE(report->timer_gone) << c.what;
    }
}

TEST(Sleeper, NothingIsScheduledUntilAwaited) {
    auto runtime = private_runtime();
    ASSERT_NE(runtime, nullptr);
    RuntimeSleeper sleeper(runtime);
    {
        auto unawaited = sleeper.sleep(60'000);
        std::this_thread::sleep_for(50ms);
        EXPECT_EQ(runtime->live_timers(), 0u);
    }
    EXPECT_EQ(runtime->live_timers(), 0u);
}

}  // namespace
}  // namespace vorna::transport
