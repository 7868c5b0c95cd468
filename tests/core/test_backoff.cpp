#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <limits>
#include <optional>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "async/block_on.h"
#include "async/manual_clock.h"
#include "async/spawn.h"
#include "async/wait.h"
#include "async/wakeup.h"
#include "core/backoff.h"
#include "store/store_opening.h"
#include "store/sync_state.h"

using namespace std::chrono_literals;
using vorna::async::block_on;
using vorna::async::JoinHandle;
using vorna::async::ManualClock;
using vorna::async::ServiceWakeup;
using vorna::async::spawn_local;
using vorna::async::Task;
using vorna::async::yield_now;
using vorna::core::Backoff;
using vorna::core::backoff_wait;

namespace {

// Lets the spawned wait reach its sleep (or end); bounded so a wait that never
// arms a timer fails the test instead of hanging it.
Task<bool> until_timer_armed(ManualClock* clock) {
    for (int i = 0; i < 50; ++i) {
        if (clock->pending_timers() > 0) co_return true;
        co_await yield_now();
    }
    co_return false;
}

Task<void> settle() {
    for (int i = 0; i < 5; ++i) co_await yield_now();
}

// Runs one back-off wait to its end in virtual time and answers how long it
// lasted; checks on the way that it did not end one millisecond early and that
// it left no timer behind.
Task<std::optional<std::uint64_t>> full_wait(ManualClock* clock, Backoff* backoff, ServiceWakeup* wakeup) {
    const std::uint64_t start = clock->now_ms();
    auto handle = spawn_local(backoff_wait(*backoff, *clock, *wakeup));
    if (!co_await until_timer_armed(clock)) co_return std::nullopt;
    const std::uint64_t deadline = clock->next_deadline().value_or(start);
    if (deadline > start) {
        clock->advance_to(deadline - 1);
        co_await settle();
        EXPECT_FALSE(handle.finished()) << "ended before its deadline " << deadline;
    }
    clock->advance_to(deadline);
    auto ended = co_await handle;
    EXPECT_TRUE(ended.has_value());
    EXPECT_EQ(clock->pending_timers(), 0u);
    co_return deadline - start;
}

struct SeedCase {
    std::string name;
    std::int64_t seed;
    std::uint64_t jitter;
    // The waits of consecutive full waits, from a fresh back-off.
    std::vector<std::uint64_t> waits;
};

void PrintTo(const SeedCase& c, std::ostream* os) {
    *os << c.name;
}

class BackoffSeeds : public ::testing::TestWithParam<SeedCase> {};

Task<std::vector<std::uint64_t>> run_full_waits(SeedCase c) {
    ManualClock clock;
    ServiceWakeup wakeup;
    Backoff backoff = Backoff::from_seed(c.seed);
    std::vector<std::uint64_t> waits;
    for (std::size_t i = 0; i < c.waits.size(); ++i) {
        auto wait = co_await full_wait(&clock, &backoff, &wakeup);
        if (!wait) break;
        waits.push_back(*wait);
        EXPECT_LE(backoff.base_ms(), vorna::core::kBackoffMaxMs);
    }
    EXPECT_EQ(backoff.base_ms(), vorna::core::kBackoffMaxMs);
    co_return waits;
}

TEST_P(BackoffSeeds, FullWaitsFollowTheInstallsFractionOfADoublingCappedStep) {
    const SeedCase& c = GetParam();
    EXPECT_EQ(vorna::core::backoff_jitter_from_seed(c.seed), c.jitter);
    EXPECT_EQ(Backoff::from_seed(c.seed).jitter(), c.jitter);
    auto waits = block_on(run_full_waits(c), 5s);
    ASSERT_TRUE(waits.has_value());
    EXPECT_EQ(*waits, c.waits);
}

INSTANTIATE_TEST_SUITE_P(
    Table, BackoffSeeds,
    ::testing::Values(
        SeedCase{"seed_zero", 0, 0, {250, 500, 1000, 2000, 4000, 8000, 15000, 15000, 15000}},
        SeedCase{"seed_one_million",
                 1'000'000,
                 1'000'000,
                 {750, 1500, 3000, 6000, 12000, 24000, 45000, 45000, 45000}},
        // The largest seed the store can hold.
        SeedCase{"seed_max",
                 std::numeric_limits<std::int64_t>::max(),
                 962'316,
                 {731, 1462, 2924, 5849, 11698, 23397, 43869, 43869, 43869}},
        // Negative seeds are read bit for bit as unsigned before the modulo.
        SeedCase{"seed_minus_one", -1, 924'632, {712, 1424, 2849, 5698, 11397, 22794, 42738, 42738, 42738}},
        SeedCase{"seed_min",
                 std::numeric_limits<std::int64_t>::min(),
                 962'317,
                 {731, 1462, 2924, 5849, 11698, 23397, 43869, 43869, 43869}},
        // One past the range wraps to jitter 0.
        SeedCase{
            "seed_one_million_one", 1'000'001, 0, {250, 500, 1000, 2000, 4000, 8000, 15000, 15000, 15000}}),
    [](const ::testing::TestParamInfo<SeedCase>& info) { return info.param.name; });

// Who raises the wake-up in the middle of a wait.
enum class Raiser { SameThread, WorkerThread };

class BackoffWake : public ::testing::TestWithParam<Raiser> {};

Task<bool> wake_mid_wait(Raiser raiser) {
    ManualClock clock;
    ServiceWakeup wakeup;
    Backoff backoff(0);
    // Three failures in: the step is 4,000.
    for (int i = 0; i < 3; ++i) {
        if (!co_await full_wait(&clock, &backoff, &wakeup)) co_return false;
    }
    EXPECT_EQ(backoff.base_ms(), 4000u);

    auto handle = spawn_local(backoff_wait(backoff, clock, wakeup));
    if (!co_await until_timer_armed(&clock)) co_return false;
    const std::uint64_t started = clock.now_ms();
    clock.advance(700);
    co_await settle();
    EXPECT_FALSE(handle.finished());
    if (raiser == Raiser::SameThread) {
        wakeup.raise();
    } else {
        std::thread worker([&wakeup] { wakeup.raise(); });
        worker.join();
    }
    // No more virtual time passes: the wake alone ends the wait.
    auto ended = co_await handle;
    EXPECT_TRUE(ended.has_value());
    EXPECT_EQ(clock.now_ms(), started + 700);
    EXPECT_EQ(clock.pending_timers(), 0u) << "the dropped sleep left its timer";
    EXPECT_EQ(backoff.base_ms(), vorna::core::kBackoffInitialMs);

    // The next wait starts again from the shortest step.
    auto next = co_await full_wait(&clock, &backoff, &wakeup);
    EXPECT_EQ(next, std::optional<std::uint64_t>(250));
    co_return true;
}

TEST_P(BackoffWake, AWakeUpEndsTheWaitAtOnceAndResetsTheStep) {
    EXPECT_EQ(block_on(wake_mid_wait(GetParam()), 5s).value_or(false), true);
}

INSTANTIATE_TEST_SUITE_P(Raisers, BackoffWake, ::testing::Values(Raiser::SameThread, Raiser::WorkerThread),
                         [](const ::testing::TestParamInfo<Raiser>& info) {
                             return info.param == Raiser::SameThread ? "same_thread" : "worker_thread";
                         });

// A raise left over from before the wait belongs to the failure being backed
// off from; honouring it would retry at once, in a loop.
TEST(Backoff, AWakeUpRaisedBeforeTheWaitDoesNotShortenIt) {
    auto scenario = []() -> Task<bool> {
        ManualClock clock;
        ServiceWakeup wakeup;
        Backoff backoff(1'000'000);
        wakeup.raise();
        auto wait = co_await full_wait(&clock, &backoff, &wakeup);
        EXPECT_EQ(wait, std::optional<std::uint64_t>(750));
        EXPECT_EQ(backoff.base_ms(), 1000u);
        EXPECT_FALSE(wakeup.pending());
        co_return true;
    };
    EXPECT_EQ(block_on(scenario(), 5s).value_or(false), true);
}

// The owning service's task may be dropped mid-wait (a restart, a sign-out):
// the sleep goes with it and the step is left as it was.
TEST(Backoff, DroppingTheWaitLeavesNoTimerAndKeepsTheStep) {
    auto scenario = []() -> Task<bool> {
        ManualClock clock;
        ServiceWakeup wakeup;
        Backoff backoff(0);
        if (!co_await full_wait(&clock, &backoff, &wakeup)) co_return false;
        auto handle = spawn_local(backoff_wait(backoff, clock, wakeup));
        if (!co_await until_timer_armed(&clock)) co_return false;
        handle.abort();
        co_await settle();
        EXPECT_EQ(clock.pending_timers(), 0u);
        EXPECT_EQ(backoff.base_ms(), 1000u);
        // A raise after the drop reaches nobody and resumes nothing.
        wakeup.raise();
        co_await settle();
        EXPECT_EQ(backoff.base_ms(), 1000u);
        co_return true;
    };
    EXPECT_EQ(block_on(scenario(), 5s).value_or(false), true);
}

// An owner may return to the shortest step on its own (the live channel once
// its sync topic is joined).
TEST(Backoff, AnOwnersResetReturnsToTheShortestStep) {
    auto scenario = []() -> Task<bool> {
        ManualClock clock;
        ServiceWakeup wakeup;
        Backoff backoff(0);
        for (int i = 0; i < 8; ++i) {
            if (!co_await full_wait(&clock, &backoff, &wakeup)) co_return false;
        }
        EXPECT_EQ(backoff.base_ms(), 30'000u);
        backoff.reset();
        auto wait = co_await full_wait(&clock, &backoff, &wakeup);
        EXPECT_EQ(wait, std::optional<std::uint64_t>(250));
        co_return true;
    };
    EXPECT_EQ(block_on(scenario(), 5s).value_or(false), true);
}

// Each service takes its jitter from the seed the store minted for this
// install, so a restarted task waits the same fraction as before.
TEST(Backoff, TakesTheInstallsJitterFromTheStore) {
    auto store = vorna::store::open_memory_store();
    ASSERT_TRUE(store.has_value());
    auto seed = vorna::store::read_jitter_seed(**store);
    ASSERT_TRUE(seed.has_value());
    auto backoff = vorna::core::backoff_for_install(**store);
    ASSERT_TRUE(backoff.has_value());
    EXPECT_EQ(backoff->jitter(), vorna::core::backoff_jitter_from_seed(*seed));
    EXPECT_EQ(backoff->base_ms(), vorna::core::kBackoffInitialMs);
    auto again = vorna::core::backoff_for_install(**store);
    ASSERT_TRUE(again.has_value());
    EXPECT_EQ(again->jitter(), backoff->jitter());
}

}  // namespace
