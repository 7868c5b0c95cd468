/*
 * Checks the one-value channel through which a plain thread hands a result to a waiting task. The
 * worker holds a copy of the sender, the task awaits the completion, and the task resumes on the
 * thread that runs its loop. When the awaiting side is destroyed first, the sender reports it as
 * cancelled, complete returns false, and the cancel callback runs. A callback that was not needed
 * has to be released, because it may own the very job that owns the sender.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "async/block_on.h"
#include "async/completion.h"
#include "async/spawn.h"
#include "async/wait.h"

using namespace std::chrono_literals;
using namespace vorna::async;

namespace {

Task<std::string> await_worker(std::thread::id* resumed_on, int delay_ms) {
    auto [sender, completion] = make_completion<std::string>();
    // The thread is detached, so it takes copies of the sender and the delay and touches nothing
    // in this frame.
    std::thread([sender, delay_ms] {
        std::this_thread::sleep_for(std::chrono::milliseconds(delay_ms));
        sender.complete("from worker");
    }).detach();
    std::string value = co_await std::move(completion);
    *resumed_on = std::this_thread::get_id();
    co_return value;
}

TEST(Completion, AWorkerResultResumesTheTaskOnItsOwnThread) {
    // With no delay the value may arrive before the task suspends; with 5 ms the task is normally
    // waiting already. Both orders must resume on the loop's thread.
    for (int delay : {0, 5}) {
        std::thread::id resumed_on;
        auto result = block_on(await_worker(&resumed_on, delay), 2s);
        ASSERT_TRUE(result.has_value());
        EXPECT_EQ(*result, "from worker");
        EXPECT_EQ(resumed_on, std::this_thread::get_id());
    }
}

// The task is cancelled while the worker still runs; the worker completes
// afterwards. Nothing is delivered, the cancel callback ran, and ASan sees no
// touch of the destroyed frame.
TEST(Completion, CancelledWhileAWorkerRunsDeliversNothing) {
    // Shared ownership keeps this state alive for the worker and the cancel callback after the
    // task's frame is gone.
    struct Shared {
        std::atomic<bool> release{false};
        std::atomic<int> cancel_calls{0};
        std::atomic<int> complete_answer{-1};
        std::atomic<bool> saw_cancelled{false};
        bool resumed = false;
    };
    auto shared = std::make_shared<Shared>();
    std::thread worker;
    auto body = [](std::shared_ptr<Shared> s, std::thread* w) -> Task<void> {
        auto [sender, completion] = make_completion<std::vector<int>>();
        sender.on_cancel([s] { ++s->cancel_calls; });
        *w = std::thread([sender, s] {
            while (!s->release) std::this_thread::yield();
            s->saw_cancelled = sender.cancelled();
            s->complete_answer = sender.complete(std::vector<int>(1000, 7)) ? 1 : 0;
        });
        co_await std::move(completion);
        s->resumed = true;
    };
    auto scenario = [](Task<void> inner, std::shared_ptr<Shared> s) -> Task<void> {
        auto handle = spawn_local(std::move(inner));
        // The body must have started its thread and be waiting on the completion before the abort.
        co_await yield_now();
        co_await yield_now();
        // Aborting before the release fixes the order: the worker can complete only after the
        // cancellation.
        handle.abort();
        s->release = true;
        co_await sleep_for(20ms);
    };
    ASSERT_TRUE(block_on(scenario(body(shared, &worker), shared), 2s).has_value());
    // The worker may still be storing its answers when the scenario ends, so they are read only
    // after the join.
    worker.join();
    EXPECT_FALSE(shared->resumed);
    EXPECT_EQ(shared->cancel_calls, 1);
    EXPECT_TRUE(shared->saw_cancelled);
    EXPECT_EQ(shared->complete_answer, 0);
}

TEST(Completion, ACompletionFilledBeforeTheAwaitIsReadyAtOnceAndTakesOneValue) {
    auto scenario = []() -> Task<int> {
        auto [sender, completion] = make_completion<int>();
        EXPECT_TRUE(sender.complete(1));
        // The first value stays; the second is refused and the await below gives 1.
        EXPECT_FALSE(sender.complete(2));
        co_return co_await std::move(completion);
    };
    EXPECT_EQ(block_on(scenario(), 1s).value_or(0), 1);
}

TEST(Completion, OnCancelInstalledAfterTheAwaiterIsGoneRunsAtOnce) {
    auto [sender, completion] = make_completion<int>();
    {
        // Drops the receiving side without ever awaiting it.
        auto gone = std::move(completion);
    }
    int calls = 0;
    sender.on_cancel([&] { ++calls; });
    EXPECT_EQ(calls, 1);
    EXPECT_TRUE(sender.cancelled());
    EXPECT_FALSE(sender.complete(3));
}

}  // namespace

// The usual shape: the cancel callback owns the job and the job owns a sender.
// Once the awaiter has its result, the callback must let go of the job, or the
// job, its sender and the completion keep each other alive for ever.
TEST(Completion, ACompletedAwaiterReleasesItsCancelCallback) {
    struct Job {
        CompletionSender<int> sender;
    };
    // Watches the job without keeping it alive.
    std::weak_ptr<Job> watch;
    auto scenario = [](std::weak_ptr<Job>* w) -> Task<int> {
        auto [sender, completion] = make_completion<int>();
        auto job = std::make_shared<Job>(Job{sender});
        *w = job;
        // This closes the ring: the completion's state holds the callback, the callback holds the
        // job, and the job holds a sender.
        sender.on_cancel([job] { job->sender.complete(-1); });
        std::thread([job] { job->sender.complete(4); }).join();
        co_return co_await std::move(completion);
    };
    EXPECT_EQ(block_on(scenario(&watch), 1s).value_or(0), 4);
    // The frame and the thread have dropped their references by now, so only an unreleased
    // callback could still hold the job.
    EXPECT_TRUE(watch.expired());
}
