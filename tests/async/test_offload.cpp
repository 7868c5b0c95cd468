/*
 * Checks that offloaded work runs on another thread, that its result returns to the awaiting
 * task's own thread, and that cancelling the task does not stop work already begun. In the
 * cancellation test a shared counter shows progress: 0 at first, 100 while the job runs, 1 once it
 * has ended, and 2 after a second job.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>

#include "async/block_on.h"
#include "async/offload.h"
#include "async/spawn.h"
#include "async/wait.h"

using namespace std::chrono_literals;
using namespace vorna::async;

namespace {

struct Threads {
    std::thread::id worked_on;
    std::thread::id resumed_on;
};

Task<std::string> offloaded(std::shared_ptr<Threads> threads) {
    auto text = co_await offload([threads] {
        threads->worked_on = std::this_thread::get_id();
        return std::string(100'000, 'x');
    });
    threads->resumed_on = std::this_thread::get_id();
    co_return text;
}

TEST(Offload, WorkRunsOnAnotherThreadAndTheTaskResumesOnItsOwn) {
    auto threads = std::make_shared<Threads>();
    auto result = block_on(offloaded(threads), 5s);
    ASSERT_TRUE(result.has_value());
    EXPECT_EQ(result->size(), 100'000u);
    EXPECT_NE(threads->worked_on, std::this_thread::get_id());
    EXPECT_EQ(threads->resumed_on, std::this_thread::get_id());
}

Task<int> offload_after_gate(std::shared_ptr<std::atomic<bool>> gate,
                             std::shared_ptr<std::atomic<int>> runs) {
    // The job owns its gate and counter through shared pointers, because it can outlive the task
    // that started it.
    co_return co_await offload([gate, runs] {
        runs->fetch_add(100);
        while (!gate->load()) std::this_thread::sleep_for(1ms);
        // fetch_sub returns the old value: from 100 the counter drops to 1, and the job returns
        // 100 - 99 = 1.
        return runs->fetch_sub(99) - 99;
    });
}

Task<int> offload_counted(std::shared_ptr<std::atomic<int>> runs) {
    co_return co_await offload([runs] { return runs->fetch_add(1) + 1; });
}

Task<bool> cancel_while_working(std::shared_ptr<std::atomic<bool>> gate,
                                std::shared_ptr<std::atomic<int>> runs) {
    auto handle = spawn_local(offload_after_gate(gate, runs));
    // Polled: nothing signals that a worker has picked the job up.
    while (runs->load() != 100) co_await sleep_for(1ms);
    // The gate is still closed, so the job is certainly unfinished when its task is aborted.
    handle.abort();
    gate->store(true);
    // The work started before the cancel still finishes on the pool; its
    // result has nowhere to go and must be dropped quietly.
    // Nothing can be awaited for unobserved work: poll for it.
    while (runs->load() != 1) co_await sleep_for(1ms);
    // Gives 2 only if the first job left the counter at 1, and shows that offloading still works
    // after a dropped result.
    auto after = co_await offload_counted(runs);
    co_return handle.aborted() && after == 2;
}

TEST(Offload, ACancelledTaskLetsTheStartedWorkFinishAndDropsItsResult) {
    auto gate = std::make_shared<std::atomic<bool>>(false);
    auto runs = std::make_shared<std::atomic<int>>(0);
    auto result = block_on(cancel_while_working(gate, runs), 5s);
    ASSERT_TRUE(result.has_value());
    EXPECT_TRUE(*result);
}

}  // namespace
