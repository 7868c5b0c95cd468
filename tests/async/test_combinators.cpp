/*
 * Exercises racing and joining of child tasks and the timers they sleep on, mostly under a clock
 * that moves only when a test advances it. A scenario coroutine owns the clock and the flags, and
 * in several tests a ticker on the same loop moves time forward between yields while the scenario
 * awaits its children. Guards inside the children write to flags in the scenario's frame, which
 * shows that a child's frame is gone. The scenarios run under block_on with a real time limit, so
 * a lost wake-up fails a test instead of hanging it.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <thread>
#include <variant>

#include "async/block_on.h"
#include "async/combinators.h"
#include "async/completion.h"
#include "async/manual_clock.h"
#include "async/spawn.h"
#include "async/wait.h"

using namespace std::chrono_literals;
using namespace vorna::async;

namespace {

// The flag is set on normal return and also when a suspended frame is destroyed. It therefore
// proves that the locals were destroyed, not that the task finished.
struct Guard {
    bool* flag;
    ~Guard() { *flag = true; }
};

// The clock and the flag are borrowed, so both must outlive this task. A task destroyed before its
// first step never builds the guard and leaves the flag false.
Task<int> sleep_then(ManualClock* clock, std::uint64_t ms, int value, bool* guard_ran) {
    Guard guard{guard_ran};
    co_await clock->sleep(ms);
    co_return value;
}

Task<void> advance_in_steps(ManualClock* clock, std::uint64_t step, int steps) {
    for (int i = 0; i < steps; ++i) {
        // The yield gives sleepers a turn between steps. Without it 20 steps of 100 would run in
        // one turn and time would jump to 2000, past both deadlines of the race below.
        co_await yield_now();
        clock->advance(step);
    }
}

// The faster side wins; the loser is destroyed at once: its guard ran and its
// timer is gone.
TEST(Race, TheLoserIsCancelledWithItsGuardAndTimer) {
    auto scenario = []() -> Task<bool> {
        ManualClock clock;
        bool fast_guard = false;
        bool slow_guard = false;
        auto ticker = spawn_local(advance_in_steps(&clock, 100, 20));
        auto winner =
            co_await race(sleep_then(&clock, 1000, 1, &slow_guard), sleep_then(&clock, 300, 2, &fast_guard));
        // The index is the argument's position: 1 is the second sleeper, due at 300.
        EXPECT_EQ(winner.index(), 1u);
        EXPECT_EQ(std::get<1>(winner), 2);
        EXPECT_TRUE(slow_guard);
        EXPECT_TRUE(fast_guard);
        EXPECT_EQ(clock.pending_timers(), 0u);
        // The bound is loose because the ticker may take a few more steps between the deadline at
        // 300 and the moment the race resumes.
        EXPECT_LT(clock.now_ms(), 1000u);
        ticker.abort();  // it uses the clock, which ends with this frame
        co_return true;
    };
    EXPECT_EQ(block_on(scenario(), 2s).value_or(false), true);
}

// A loser waiting on a worker: the worker's late result is dropped and the
// loser's task never resumes.
TEST(Race, ALosersLateWorkerResultIsDropped) {
    struct Worker {
        std::atomic<bool> release{false};
        // -1 means complete was not called yet, 0 that the value was refused, 1 that it was
        // accepted.
        std::atomic<int> answer{-1};
        std::thread thread;
    };
    auto loser = [](Worker* w, bool* resumed) -> Task<int> {
        auto [sender, completion] = make_completion<int>();
        w->thread = std::thread([sender, w] {
            while (!w->release) std::this_thread::yield();
            w->answer = sender.complete(5) ? 1 : 0;
        });
        // The race destroys the frame while it is suspended here, and the completion goes with it.
        int v = co_await std::move(completion);
        *resumed = true;
        co_return v;
    };
    auto quick = []() -> Task<void> { co_await yield_now(); };
    auto scenario = [](Task<int> slow, Task<void> fast, Worker* w) -> Task<std::size_t> {
        auto result = co_await race(std::move(slow), std::move(fast));
        // The worker is let go only after the race is decided, so its complete call is certain to
        // come late. Joining here blocks the loop, which is harmless because the worker needs
        // nothing from it.
        w->release = true;
        w->thread.join();
        // Keeps the loop turning for a while, so that a resumption queued by mistake would run and
        // set the flag.
        co_await sleep_for(5ms);
        co_return result.index();
    };
    Worker worker;
    bool resumed = false;
    auto index = block_on(scenario(loser(&worker, &resumed), quick(), &worker), 2s);
    ASSERT_TRUE(index.has_value());
    EXPECT_EQ(*index, 1u);
    EXPECT_EQ(worker.answer, 0);
    EXPECT_FALSE(resumed);
}

// When both end before the race resumes, the one that ended first wins (here
// the first argument ends during its first step, so the second never starts).
TEST(Race, AChildThatEndsAtOnceWinsAndTheRestNeedNotStart) {
    auto scenario = []() -> Task<std::size_t> {
        bool second_started = false;
        auto immediate = []() -> Task<int> { co_return 1; };
        auto marks = [](bool* started) -> Task<int> {
            *started = true;
            co_return 2;
        };
        auto r = co_await race(immediate(), marks(&second_started));
        EXPECT_FALSE(second_started);
        co_return r.index();
    };
    // 9 is no valid index, so a timeout cannot pass for a win by argument 0.
    EXPECT_EQ(block_on(scenario(), 1s).value_or(9), 0u);
}

TEST(WhenAll, WaitsForTheSlowerSideAndKeepsArgumentOrder) {
    auto scenario = []() -> Task<bool> {
        ManualClock clock;
        bool g1 = false;
        bool g2 = false;
        // 30 steps of 100 reach 3000, enough for the slower sleep at 2000.
        auto ticker = spawn_local(advance_in_steps(&clock, 100, 30));
        auto [a, b] = co_await when_all(sleep_then(&clock, 2000, 1, &g1), sleep_then(&clock, 500, 2, &g2));
        EXPECT_EQ(a, 1);
        EXPECT_EQ(b, 2);
        EXPECT_GE(clock.now_ms(), 2000u);
        ticker.abort();
        co_return true;
    };
    EXPECT_EQ(block_on(scenario(), 2s).value_or(false), true);
}

TEST(WhenAll, DroppingItCancelsBothSides) {
    auto scenario = []() -> Task<bool> {
        ManualClock clock;
        bool g1 = false;
        bool g2 = false;
        auto both = [](ManualClock* c, bool* x, bool* y) -> Task<void> {
            co_await when_all(sleep_then(c, 1000, 1, x), sleep_then(c, 2000, 2, y));
        };
        auto handle = spawn_local(both(&clock, &g1, &g2));
        // The children register their timers only once the spawned task has had a turn; aborting
        // earlier would test nothing.
        co_await yield_now();
        co_await yield_now();
        EXPECT_EQ(clock.pending_timers(), 2u);
        handle.abort();
        // There is no yield after the abort, so this holds only if the abort destroyed the waiting
        // task and both children on the spot.
        co_return g1&& g2&& clock.pending_timers() == 0;
    };
    EXPECT_EQ(block_on(scenario(), 1s).value_or(false), true);
}

TEST(WhenAll, HandlesVoidChildren) {
    auto scenario = []() -> Task<bool> {
        auto nothing = []() -> Task<void> { co_await yield_now(); };
        auto [x, y] = co_await when_all(nothing(), nothing());
        // A void child still fills its place in the result, with a Unit.
        co_return x == Unit{} && y == Unit{};
    };
    EXPECT_EQ(block_on(scenario(), 1s).value_or(false), true);
}

TEST(ManualClock, SleepsEndInDeadlineOrderAndOnlyWhenTimeReachesThem) {
    auto scenario = []() -> Task<std::vector<int>> {
        ManualClock clock;
        std::vector<int> order;
        auto sleeper = [](ManualClock* c, std::uint64_t ms, std::vector<int>* o, int id) -> Task<void> {
            co_await c->sleep(ms);
            o->push_back(id);
        };
        // The spawn order differs from the deadline order, so the expected result cannot come from
        // spawn order alone.
        auto a = spawn_local(sleeper(&clock, 300, &order, 3));
        auto b = spawn_local(sleeper(&clock, 100, &order, 1));
        auto c = spawn_local(sleeper(&clock, 0, &order, 0));
        auto d = spawn_local(sleeper(&clock, 200, &order, 2));
        co_await yield_now();
        co_await yield_now();
        // The sleep of 0 has ended without any advance, so the earliest timer left is the one at
        // 100.
        EXPECT_EQ(clock.next_deadline(), std::optional<std::uint64_t>(100));
        clock.advance(99);
        co_await yield_now();
        // These are absolute times, one deadline per pass. The two yields let the woken sleeper
        // record its id before the next deadline is reached.
        for (std::uint64_t t : {100u, 200u, 300u}) {
            clock.advance_to(t);
            co_await yield_now();
            co_await yield_now();
        }
        EXPECT_EQ(clock.pending_timers(), 0u);
        co_return order;
    };
    EXPECT_EQ(block_on(scenario(), 1s).value_or(std::vector<int>{}), (std::vector<int>{0, 1, 2, 3}));
}

TEST(SleepFor, RealTimerSleepsAtLeastItsDuration) {
    auto scenario = []() -> Task<gint64> {
        const gint64 start = g_get_monotonic_time();
        co_await sleep_for(20ms);
        co_return g_get_monotonic_time() - start;
    };
    // The monotonic clock counts microseconds, so 20 ms is 20,000. There is no upper bound because
    // a busy machine may wake the task much later.
    EXPECT_GE(block_on(scenario(), 10s).value_or(0), 20'000);
}

}  // namespace
