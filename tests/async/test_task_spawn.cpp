/*
 * Pins down the life of a task: it does nothing until awaited or spawned, runs on the loop of its
 * context, and loses its frame, with any child it is awaiting, at its end or when aborted. Tests
 * watch this through guards and flags that tasks write into frames or stacks that outlive them.
 * Yields hand the loop to other tasks, so their number and place decide what has already run when
 * a check is made. Aborting destroys a suspended task at once, but is deferred when the task is
 * running or another thread asks.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "async/block_on.h"
#include "async/combinators.h"
#include "async/spawn.h"
#include "async/task.h"
#include "async/wait.h"

using namespace std::chrono_literals;
using namespace vorna::async;

namespace {

// Records that a scope was left, whichever way.
struct Guard {
    bool* flag;
    ~Guard() { *flag = true; }
};

Task<int> answer(int value) {
    co_return value;
}

Task<int> add_children(int a, int b) {
    const int x = co_await answer(a);
    const int y = co_await answer(b);
    co_return x + y;
}

// The condition is never true, so this task ends only by being destroyed. The guard's flag is then
// the sole sign of it.
Task<void> park_forever(bool* guard_ran) {
    Guard guard{guard_ran};
    co_await wait_until([](const Waker&) { return false; });
}

TEST(Task, IsLazyAndHandsItsValueToTheParent) {
    bool started = false;
    auto body = [](bool* s) -> Task<int> {  // no captures: parameters by value
        *s = true;
        co_return 7;
    };
    Task<int> task = body(&started);
    EXPECT_FALSE(started);
    auto result = block_on(std::move(task), 1s);
    ASSERT_TRUE(result.has_value());
    EXPECT_EQ(*result, 7);
    EXPECT_TRUE(started);
    // Two awaited children give 2 + 3; a timeout would give -1.
    EXPECT_EQ(block_on(add_children(2, 3), 1s).value_or(-1), 5);
}

Task<void> guarded_parent(bool* outer, bool* inner) {
    // Built before the child is awaited, so both this guard and the child's are live when the
    // parent is destroyed.
    Guard guard{outer};
    co_await park_forever(inner);
}

Task<bool> spawn_then_abort(bool* outer, bool* inner) {
    auto handle = spawn_local(guarded_parent(outer, inner));
    // Parent and child must have started and built their guards before the abort, or there would
    // be nothing to observe.
    co_await yield_now();
    co_await yield_now();
    // Read before the abort to prove that the task was still alive when it was cancelled.
    const bool was_running = handle.running();
    handle.abort();
    co_return was_running;
}

TEST(Task, DestroyingAnUnfinishedTaskRunsItsGuardsAndTheChildrens) {
    bool outer = false;
    bool inner = false;
    auto result = block_on(spawn_then_abort(&outer, &inner), 1s);
    ASSERT_TRUE(result.has_value());
    EXPECT_TRUE(*result);
    EXPECT_TRUE(outer);
    EXPECT_TRUE(inner);
    // The same for a plain Task that was never spawned, dropped while
    // suspended: the loser of a race.
    outer = inner = false;
    auto drop_loser = [](bool* o, bool* i) -> Task<std::size_t> {
        auto quick = []() -> Task<void> { co_await yield_now(); };
        // The guarded task comes first so that it is started and suspended before the quick one
        // wins; a loser that never started would have no guards to run.
        auto won = co_await race(guarded_parent(o, i), quick());
        co_return won.index();
    };
    // The fallback is 0, the loser's index, so a timeout fails the check.
    EXPECT_EQ(block_on(drop_loser(&outer, &inner), 1s).value_or(0), 1u);
    EXPECT_TRUE(outer);
    EXPECT_TRUE(inner);
}

// 100,000 steps that all complete without suspending: symmetric transfer keeps
// the stack flat. Run on a thread with a small stack so that growth would crash.
Task<long> chain(int depth) {
    // Each level adds 1 as the results return, so chain(2) is 1 + (1 + 0) = 2 and the result
    // equals the depth. All levels are open at once when the bottom is reached.
    if (depth == 0) co_return 0;
    co_return 1 + co_await chain(depth - 1);
}

Task<long> loop_of_steps(int steps) {
    long total = 0;
    // Unlike the chain, only one child is open at a time; here the stack would grow if each return
    // to the loop were nested inside the last.
    for (int i = 0; i < steps; ++i) total += co_await answer(1);
    co_return total;
}

TEST(Task, LongSynchronousChainsDoNotGrowTheStack) {
    // -1 means the thread never stored a result, -2 that the run timed out.
    long nested = -1;
    long looped = -1;
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    // 512 KiB is 524,288 bytes, about 5 for each of the 100,000 levels, so even one small native
    // call frame per level would overflow it. The pthread interface is used because std::thread
    // cannot set a stack size.
    pthread_attr_setstacksize(&attr, 512 * 1024);
    struct Out {
        long* nested;
        long* looped;
    } out{&nested, &looped};
    pthread_t thread;
    ASSERT_EQ(0, pthread_create(
                     &thread, &attr,
                     [](void* p) -> void* {
                         auto* o = static_cast<Out*>(p);
                         *o->nested = block_on(chain(100'000), 20s).value_or(-2);
                         *o->looped = block_on(loop_of_steps(100'000), 20s).value_or(-2);
                         return nullptr;
                     },
                     &out));
    // The thread writes through pointers into this stack frame, so it must end before the results
    // are read.
    pthread_join(thread, nullptr);
    pthread_attr_destroy(&attr);
    EXPECT_EQ(nested, 100'000);
    EXPECT_EQ(looped, 100'000);
}

TEST(Spawn, DefersTheFirstStepAndReportsFinishedExactlyAtTheEnd) {
    auto scenario = []() -> Task<std::vector<std::string>> {
        std::vector<std::string> log;
        auto body = [](std::vector<std::string>* l) -> Task<int> {
            l->push_back("body start");
            co_await yield_now();
            l->push_back("body end");
            co_return 3;
        };
        // Only queues the body: its first step waits for the loop, so the next entry comes before
        // "body start".
        auto handle = spawn_local(body(&log));
        log.push_back(std::string("after spawn, finished=") + (handle.finished() ? "1" : "0"));
        // The two tasks take turns. The first pass logs finished=0 and yields, and the body logs
        // its start. The second pass logs finished=0 and yields, and the body logs its end, which
        // stops the loop.
        while (log.back() != "body end") {
            log.push_back(std::string("finished=") + (handle.finished() ? "1" : "0"));
            co_await yield_now();
        }
        log.push_back(std::string("finished=") + (handle.finished() ? "1" : "0"));
        // Joining a task that has already finished still hands over its value.
        auto value = co_await handle;
        log.push_back("joined " + std::to_string(value.value_or(-1)));
        co_return log;
    };
    auto log = block_on(scenario(), 1s);
    ASSERT_TRUE(log.has_value());
    const std::vector<std::string> expected = {
        "after spawn, finished=0",
        "finished=0",
        "body start",
        "finished=0",
        "body end",
        "finished=1",
        "joined 3",
    };
    EXPECT_EQ(*log, expected);
}

TEST(Spawn, ADroppedHandleDetachesAndTheTaskRunsToItsEnd) {
    auto scenario = []() -> Task<bool> {
        bool done = false;
        auto body = [](bool* d) -> Task<void> {
            co_await sleep_for(5ms);
            *d = true;
        };
        {
            // The handle dies at the end of this block without an abort, so the task must carry on
            // by itself.
            auto dropped = spawn_local(body(&done));
        }
        // The flag lives in this frame, so the scenario waits for the task to set it. The waits
        // add up to about 200 x 5 ms = 1 s, within the 2 s limit.
        for (int i = 0; i < 200 && !done; ++i) co_await sleep_for(5ms);
        co_return done;
    };
    EXPECT_EQ(block_on(scenario(), 2s).value_or(false), true);
}

TEST(Spawn, AbortedTaskIsNotFinishedAndItsJoinerGetsAborted) {
    auto scenario = []() -> Task<bool> {
        bool guard = false;
        auto handle = spawn_local(park_forever(&guard));
        co_await yield_now();
        auto joiner = [](JoinHandle<void>* h) -> Task<bool> {
            auto r = co_await *h;
            co_return !r.has_value();
        };
        auto join = spawn_local(joiner(&handle));
        // The joiner must be waiting before the abort, so that the abort has to wake it.
        co_await yield_now();
        handle.abort();
        auto got_aborted = co_await join;
        // Aborted and finished are separate outcomes: a task that was cut off never counts as
        // finished.
        co_return guard&& handle.aborted() && !handle.finished() && got_aborted.value_or(false);
    };
    EXPECT_EQ(block_on(scenario(), 1s).value_or(false), true);
}

TEST(Spawn, ATaskThatAbortsItselfStopsAtItsNextSuspension) {
    auto scenario = []() -> Task<int> {
        int steps = 0;
        // Created empty so that the body can be given its address. The body starts on a later
        // turn, after the assignment below has filled it in.
        JoinHandle<void> handle;
        auto body = [](JoinHandle<void>* self, int* s) -> Task<void> {
            ++*s;
            self->abort();  // deferred: this frame is running
            ++*s;
            co_await yield_now();
            ++*s;  // never reached
        };
        handle = spawn_local(body(&handle, &steps));
        // Joined rather than slept on: a loaded machine may run a timer
        // before the deferred abort.
        auto joined = co_await handle;
        // The two steps around the abort both run and the one after the yield does not, hence 2.
        // Any other ending gives -1.
        co_return handle.aborted() && !joined.has_value() ? steps : -1;
    };
    EXPECT_EQ(block_on(scenario(), 1s).value_or(0), 2);
}

// Another thread aborts while this thread runs the context: the frame is
// destroyed later, from the context, and never resumed in between.
TEST(Spawn, AnAbortFromAnotherThreadIsCarriedOutOnTheOwningContext) {
    auto scenario = []() -> Task<bool> {
        bool guard = false;
        auto handle = spawn_local(park_forever(&guard));
        co_await yield_now();
        // The join guarantees that the abort has been requested before the guard is read on the
        // next line.
        std::thread([&handle] { handle.abort(); }).join();
        const bool destroyed_at_once = guard;  // this thread owns the context right now
        // Suspending here hands the loop its turn, in which the deferred abort is carried out and
        // this joiner is woken.
        auto joined = co_await handle;
        co_return !destroyed_at_once && guard && !joined.has_value() && handle.aborted();
    };
    EXPECT_EQ(block_on(scenario(), 1s).value_or(false), true);
}

// A task runs a nested loop, in which another task aborts it: its frame is on
// the stack, so it is destroyed only after it returned to the loop. The nested
// loop ends at once, or only after the deferred abort already had its turn in
// it (that turn must not use the abort up).
TEST(Spawn, AnAbortFromANestedLoopWaitsUntilTheTaskIsOffTheStack) {
    struct Shared {
        JoinHandle<void> victim;
        // With 0 the nested loop ends in the same turn as the abort; with 3 it turns a few more
        // times, during which the deferred abort comes up while the victim is still on the stack.
        int steps_before_release = 0;
        bool nested_done = false;
        bool after_nested = false;
        bool guard = false;
    };
    auto aborter = [](Shared* s) -> Task<void> {
        s->victim.abort();
        for (int i = 0; i < s->steps_before_release; ++i) co_await yield_now();
        // Ends the victim's nested loop. The aborter has to run to this point even though its
        // target is already marked for destruction.
        s->nested_done = true;
    };
    auto victim = [](Shared* s, Task<void> other) -> Task<void> {
        struct G {
            bool* g;
            ~G() { *g = true; }
        } guard{&s->guard};
        // Spawned from inside the victim, so that the aborter gets its turns from the nested loop
        // below.
        auto handle = spawn_local(std::move(other));
        // The nested loop must turn the context on which the aborter was spawned; turning another
        // one would never set nested_done.
        GMainContext* context = g_main_context_get_thread_default();
        while (!s->nested_done) g_main_context_iteration(context, TRUE);  // a nested loop
        s->after_nested = !s->guard;                                      // still alive here
        // The first suspension after the nested loop: the frame is off the stack from here on and
        // can be destroyed.
        co_await yield_now();
        s->after_nested = false;  // never reached: aborted
    };
    auto scenario = [](Shared* s, Task<void> v) -> Task<bool> {
        // The handle is stored before the victim takes its first step, so the aborter finds it
        // filled in.
        s->victim = spawn_local(std::move(v));
        auto joined = co_await s->victim;
        co_return !joined.has_value();
    };
    for (int steps : {0, 3}) {
        SCOPED_TRACE(steps);
        Shared shared;
        shared.steps_before_release = steps;
        auto result = block_on(scenario(&shared, victim(&shared, aborter(&shared))), 2s);
        EXPECT_EQ(result.value_or(false), true);
        // True only if the victim ran on after its nested loop with its guard not yet run, and was
        // then never resumed past its yield.
        EXPECT_TRUE(shared.after_nested);
        EXPECT_TRUE(shared.guard);
    }
}

TEST(Spawn, ATaskSpawnedFromAnotherThreadRunsOnTheTargetContext) {
    auto scenario = []() -> Task<bool> {
        // Takes a reference of its own, which is released below once the task has been joined.
        GMainContext* here = g_main_context_ref_thread_default();
        std::thread::id ran_on;
        auto body = [](std::thread::id* id) -> Task<void> {
            *id = std::this_thread::get_id();
            co_return;
        };
        JoinHandle<void> handle;
        // The join ensures that the handle has been assigned before this thread awaits it.
        std::thread([&] { handle = spawn_local(body(&ran_on), here); }).join();
        auto r = co_await handle;
        g_main_context_unref(here);
        co_return r.has_value() && ran_on == std::this_thread::get_id();
    };
    EXPECT_EQ(block_on(scenario(), 1s).value_or(false), true);
}

// Started work that needs several turns of the loop (here five yields) before
// it settles: one yield of the caller is not enough, run_ready is.
Task<void> turns_then_park(int turns, bool* parked) {
    // Each yield costs one turn of the loop, so the flag is set only after five of them.
    for (int turn = 0; turn < turns; ++turn) co_await yield_now();
    *parked = true;
    co_await wait_until([](const Waker&) { return false; });
}

Task<std::pair<bool, bool>> parked_after(int yields_or_turns_mode) {
    bool parked = false;
    auto handle = spawn_local(turns_then_park(5, &parked));
    if (yields_or_turns_mode == 0) {
        co_await yield_now();
    } else {
        // The allowance of 32 is well above the five yields that the started task needs.
        co_await run_ready(32);
    }
    // Copied before the abort, so the result shows how far the task had come by itself.
    const bool seen = parked;
    handle.abort();
    co_await yield_now();
    co_return std::pair{seen, handle.aborted()};
}

TEST(Wait, RunReadyLetsStartedWorkSettle) {
    auto one_yield = block_on(parked_after(0), 2s);
    ASSERT_TRUE(one_yield.has_value());
    EXPECT_FALSE(one_yield->first) << "the started work needs more than one turn";
    auto ready = block_on(parked_after(1), 2s);
    ASSERT_TRUE(ready.has_value());
    EXPECT_TRUE(ready->first);
}

TEST(BlockOn, TimesOutAndCancelsTheTask) {
    bool guard = false;
    auto result = block_on(park_forever(&guard), 50ms);
    EXPECT_EQ(result, std::unexpected(BlockOnError::TimedOut));
    // The guard has run by the time block_on returns, so the timed-out task no longer points at
    // this stack.
    EXPECT_TRUE(guard);
}

TEST(BlockOn, AbortsDetachedTasksLeftOnItsContext) {
    bool guard = false;
    auto scenario = [](bool* g) -> Task<void> {
        // With the handle detached, nothing in the scenario can end this task, yet its flag
        // belongs to the test's stack. The clean-up of block_on has to destroy it before
        // returning.
        spawn_local(park_forever(g)).detach();
        co_await yield_now();
    };
    ASSERT_TRUE(block_on(scenario(&guard), 1s).has_value());
    EXPECT_TRUE(guard);
}

}  // namespace
