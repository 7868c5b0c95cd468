// The shared runtime: its slot, its loop thread, timers and socket watches.

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <future>
#include <limits>
#include <set>
#include <thread>

#include "transport/runtime.h"

namespace vorna::transport {
namespace {

using namespace std::chrono_literals;

// Drives the runtime from the test thread, which posts jobs to the loop thread and learns of their
// results through promises. Data the jobs write without a lock is read only after the matching
// future is ready, which also makes those writes visible. Only the first test touches the shared
// runtime. The others create their own, so counts of live timers and watches cover nothing but the
// test's own work.
RuntimeOptions one_worker() {
    RuntimeOptions options;
    options.worker_count = 1;
    return options;
}

RuntimeOptions two_workers() {
    RuntimeOptions options;
    options.worker_count = 2;
    return options;
}

TEST(Runtime, SharedRuntimeIsOneRuntime) {
    auto first = shared_runtime();
    auto second = shared_runtime();
    ASSERT_TRUE(first.has_value()) << first.error().message;
    ASSERT_TRUE(second.has_value());
    EXPECT_EQ(first->get(), second->get());
}

TEST(Runtime, ConcurrentFirstCallsCreateOneRuntime) {
    RuntimeSlot slot;
    std::atomic<int> created{0};
    auto factory = [&]() -> std::expected<std::shared_ptr<Runtime>, RuntimeError> {
        created.fetch_add(1);
        // The pause keeps the first creation open long enough for the other threads to reach the
        // slot while it is still empty.
        std::this_thread::sleep_for(20ms);
        return Runtime::create(one_worker());
    };
    std::vector<std::thread> threads;
    // Sized before the threads start, and each thread writes only its own element, so no lock is
    // needed.
    std::vector<Runtime*> seen(8, nullptr);
    for (std::size_t i = 0; i < seen.size(); ++i) {
        threads.emplace_back([&, i] {
            auto runtime = slot.get_or_create(factory);
            if (runtime) seen[i] = runtime->get();
        });
    }
    for (auto& thread : threads) thread.join();
    EXPECT_EQ(created.load(), 1);
    // One distinct pointer is not enough by itself, since eight failed calls would leave eight
    // nulls and also a set of size 1. The null check on the next line rules that out.
    EXPECT_EQ(std::set<Runtime*>(seen.begin(), seen.end()).size(), 1u);
    EXPECT_NE(seen[0], nullptr);
}

TEST(Runtime, FailedCreationLeavesSlotEmptyAndLaterCallRetries) {
    RuntimeSlot slot;
    std::atomic<int> starts{0};
    // The first runtime's loop thread refuses to start; later ones work.
    RuntimeOptions options;
    options.worker_count = 1;
    options.start_thread = [&](std::function<void()> body) -> std::expected<std::thread, RuntimeError> {
        // fetch_add returns the value before the increment, so only the very first start sees 0
        // and fails.
        if (starts.fetch_add(1) == 0)
            return std::unexpected(RuntimeError{"Resource temporarily unavailable"});
        return std::thread(std::move(body));
    };
    auto factory = [&] { return Runtime::create(options); };

    auto failed = slot.get_or_create(factory);
    ASSERT_FALSE(failed.has_value());
    EXPECT_EQ(failed.error().message, "Resource temporarily unavailable");

    auto retried = slot.get_or_create(factory);
    ASSERT_TRUE(retried.has_value()) << retried.error().message;
    // A third call must find the runtime the retry stored. If the slot had stayed empty, the
    // factory would run again and give a different pointer.
    auto again = slot.get_or_create(factory);
    ASSERT_TRUE(again.has_value());
    EXPECT_EQ(retried->get(), again->get());
}

TEST(Runtime, WorkerThatFailsToStartFailsCreation) {
    std::atomic<int> starts{0};
    RuntimeOptions options;
    options.worker_count = 2;
    options.start_thread = [&](std::function<void()> body) -> std::expected<std::thread, RuntimeError> {
        // The value 2 marks the third start. With one loop thread and two workers, two threads are
        // already running when creation has to give up and return the error.
        if (starts.fetch_add(1) == 2) return std::unexpected(RuntimeError{"no more threads"});
        return std::thread(std::move(body));
    };
    auto runtime = Runtime::create(options);
    ASSERT_FALSE(runtime.has_value());
    EXPECT_EQ(runtime.error().message, "no more threads");
}

TEST(Runtime, PostedJobsRunInOrderOnTheLoopThread) {
    auto runtime = Runtime::create(one_worker());
    ASSERT_TRUE(runtime.has_value());
    // order and on_loop carry no lock. The loop thread alone writes them until job 99 sets the
    // promise, and the test thread reads order only after that.
    std::vector<int> order;
    std::promise<bool> all_on_loop;
    bool on_loop = true;
    for (int i = 0; i < 100; ++i) {
        (*runtime)->post([&, i, rt = runtime->get()] {
            // Folds the answers of all the jobs into one flag, so a single job run on another
            // thread leaves it false for good.
            on_loop = on_loop && rt->on_loop_thread();
            order.push_back(i);
            if (i == 99) all_on_loop.set_value(on_loop);
        });
    }
    auto done = all_on_loop.get_future();
    ASSERT_EQ(done.wait_for(5s), std::future_status::ready);
    EXPECT_TRUE(done.get());
    EXPECT_FALSE((*runtime)->on_loop_thread());
    std::vector<int> expected(100);
    for (int i = 0; i < 100; ++i) expected[static_cast<std::size_t>(i)] = i;
    EXPECT_EQ(order, expected);
}

TEST(Runtime, BlockingJobsRunOnWorkers) {
    auto runtime = Runtime::create(two_workers());
    ASSERT_TRUE(runtime.has_value());
    EXPECT_EQ((*runtime)->worker_count(), 2u);
    // The job sends the negated on_loop_thread(), so true means it ran away from the loop thread.
    std::promise<bool> ran;
    (*runtime)->spawn_blocking([&, rt = runtime->get()] { ran.set_value(!rt->on_loop_thread()); });
    auto future = ran.get_future();
    ASSERT_EQ(future.wait_for(5s), std::future_status::ready);
    EXPECT_TRUE(future.get());
}

TEST(Runtime, TimersFireInDeadlineOrderAndCancelledOnesNever) {
    auto runtime = Runtime::create(one_worker());
    ASSERT_TRUE(runtime.has_value());
    Runtime& rt = **runtime;
    std::vector<int> fired;
    std::promise<void> finished;
    // Adding and cancelling happen within one job, which holds the loop thread until it returns.
    // The 10 ms timer is therefore cancelled before the loop can get round to it, however slow the
    // machine.
    rt.post([&] {
        // Deadlines from one base instant, so a slow (sanitized, loaded)
        // machine cannot reorder them between the calls.
        const auto base = Runtime::Clock::now();
        // The timers are added in the order 30, 10, 0, 20 ms, so the expected 1, 2, 3 can come
        // only from sorting by deadline, not from the order of insertion. A cancelled timer that
        // still fired would show up as 99.
        rt.add_timer(base + 30ms, [&] { fired.push_back(3); });
        const auto cancelled = rt.add_timer(base + 10ms, [&] { fired.push_back(99); });
        // This deadline has already been reached when the timer is added, and it must still fire.
        rt.add_timer(base, [&] { fired.push_back(1); });
        rt.add_timer(base + 20ms, [&] { fired.push_back(2); });
        rt.add_timer(base + 50ms, [&] { finished.set_value(); });
        rt.cancel_timer(cancelled);
        rt.cancel_timer(cancelled);  // twice: no effect
    });
    ASSERT_EQ(finished.get_future().wait_for(5s), std::future_status::ready);
    EXPECT_EQ(fired, (std::vector<int>{1, 2, 3}));
    // The timer that set the promise counts too, so zero relies on a timer leaving the count
    // before its callback runs.
    EXPECT_EQ(rt.live_timers(), 0u);
}

TEST(Runtime, HugeDelaySaturatesInsteadOfFiringAtOnce) {
    const auto now = Runtime::Clock::now();
    EXPECT_EQ(deadline_after(std::numeric_limits<std::uint64_t>::max()), Runtime::Clock::time_point::max());
    // Half the range is about 9.2e18 ms, while a 64-bit nanosecond clock ends at about 9.2e18 ns.
    // A plain conversion would overflow here as well, not just at the maximum.
    EXPECT_GT(deadline_after(std::numeric_limits<std::uint64_t>::max() / 2),
              now + std::chrono::hours(24 * 365));
    EXPECT_GE(deadline_after(0), now);

    auto runtime = Runtime::create(one_worker());
    ASSERT_TRUE(runtime.has_value());
    Runtime& rt = **runtime;
    std::atomic<bool> huge_fired{false};
    std::promise<void> probe;
    rt.post([&] {
        rt.add_timer_after(std::numeric_limits<std::uint64_t>::max(), [&] { huge_fired = true; });
        // Had the huge delay wrapped into the past, its timer would be due before this 50 ms one.
        // Once the probe has fired, an unset flag is real evidence.
        rt.add_timer_after(50, [&] { probe.set_value(); });
    });
    ASSERT_EQ(probe.get_future().wait_for(5s), std::future_status::ready);
    EXPECT_FALSE(huge_fired.load());
    // The one timer left is the huge one, still waiting. The probe has gone.
    EXPECT_EQ(rt.live_timers(), 1u);
}

TEST(Runtime, WatchedSocketReportsReadiness) {
    auto runtime = Runtime::create(one_worker());
    ASSERT_TRUE(runtime.has_value());
    Runtime& rt = **runtime;
    int pair[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, pair), 0);
    std::promise<short> readable;
    rt.post([&] {
        // The callback needs the id that watch_socket returns only after taking the callback. A
        // shared cell solves this: the lambda holds the cell, and the id is filled in on return.
        auto id = std::make_shared<Runtime::WatchId>();
        *id = rt.watch_socket(pair[0], CURL_WAIT_POLLIN, [&, id](short revents) {
            rt.unwatch_socket(*id);  // level-triggered: stop after the first report
            readable.set_value(revents);
        });
    });
    // The byte may arrive before or after the watch is set up. Both orders work because the watch
    // reports the current state, not a change.
    ASSERT_EQ(write(pair[1], "x", 1), 1);
    auto future = readable.get_future();
    ASSERT_EQ(future.wait_for(5s), std::future_status::ready);
    EXPECT_TRUE(future.get() & CURL_WAIT_POLLIN);
    std::promise<std::size_t> watches;
    // The callback unwatches before it sets its promise, so the watch is already gone by the time
    // this job is posted.
    rt.post([&] { watches.set_value(rt.live_watches()); });
    EXPECT_EQ(watches.get_future().get(), 0u);
    // Closed only after the watch is removed, so the loop never polls a descriptor that is closed
    // or reused.
    close(pair[0]);
    close(pair[1]);
}

TEST(Runtime, ReleasedWithPendingWorkStopsCleanly) {
    auto runtime = Runtime::create(one_worker());
    ASSERT_TRUE(runtime.has_value());
    auto flag = std::make_shared<int>(0);
    std::weak_ptr<int> watch = flag;
    std::promise<void> added;
    (*runtime)->post([&, rt = runtime->get(), flag] {
        // The callback's copy of the pointer keeps the int alive. At 60 s the timer cannot fire
        // during the test, so the weak pointer can expire only if the runtime destroys the
        // callback.
        rt->add_timer_after(60'000, [flag] { ++*flag; });
        added.set_value();
    });
    flag.reset();
    // Without this wait the runtime could be released before the timer exists, and the test would
    // not cover a pending one.
    added.get_future().wait();
    // Drops the only owner, because the job captured a raw pointer and not a shared one.
    runtime->reset();
    // The timer's callback (and what it held) is gone with the runtime.
    EXPECT_TRUE(watch.expired());
}

}  // namespace
}  // namespace vorna::transport
