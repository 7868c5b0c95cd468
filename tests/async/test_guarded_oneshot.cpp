/*
 * Covers a value that is reachable only while its lock is held, and a one-shot channel that
 * delivers either one value or the news that its sender is gone. Access to the value goes through
 * a callback or a scoped accessor, and debug builds abort when a task suspends while holding an
 * accessor. The channel tests send or drop from a thread that is joined at once, which fixes the
 * order of events.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <shared_mutex>
#include <thread>

#include "async/block_on.h"
#include "async/guarded.h"
#include "async/oneshot.h"
#include "async/spawn.h"
#include "async/wait.h"

using namespace std::chrono_literals;
using namespace vorna::async;

namespace {

TEST(Guarded, ReachesTheValueOnlyThroughTheAccessor) {
    // The arguments go to the vector's constructor: three elements of 1. The two pushes below
    // bring the size to 5.
    Guarded<std::vector<int>> values(3, 1);
    values.with([](std::vector<int>& v) { v.push_back(2); });
    {
        auto access = values.lock();
        access->push_back(3);
        EXPECT_EQ(access->size(), 5u);
    }
    Guarded<int, std::shared_mutex> shared(7);
    EXPECT_EQ(shared.with_read([](const int& v) { return v; }), 7);
    {
        auto a = shared.read(), b = shared.read();
        EXPECT_EQ(*a + *b, 14);
    }
    // This takes the lock for writing, so the read accessors above must already be out of scope.
    shared.with([](int& v) { v = 8; });
    EXPECT_EQ(*shared.read(), 8);
}

Task<void> hold_lock_across_suspension(Guarded<int>* value) {
    // The accessor lives in the coroutine frame, so the lock stays held through the suspension.
    auto access = value->lock();
    co_await yield_now();  // the mistake the debug check is there for
    *access = 1;
}

Task<void> lock_then_release_then_suspend(Guarded<int>* value) {
    // The lock is released when the callback returns, so the suspension that follows is allowed.
    value->with([](int& v) { v = 2; });
    co_await yield_now();
}

TEST(GuardedDeathTest, ALockHeldAcrossASuspensionAbortsInDebugBuilds) {
#ifdef NDEBUG
    GTEST_SKIP() << "the check exists only in debug builds";
#else
    // This style starts the test program afresh for the death check instead of continuing from a
    // fork, which matters once threads exist.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    Guarded<int> value(0);
    EXPECT_TRUE(block_on(lock_then_release_then_suspend(&value), 1s).has_value());
    EXPECT_DEATH((void)block_on(hold_lock_across_suspension(&value), 1s),
                 "Guarded lock is held across a suspension");
#endif
}

TEST(Oneshot, DeliversAValueFromAnotherThread) {
    auto scenario = []() -> Task<int> {
        auto [tx, rx] = oneshot<int>();
        // The join puts the value in place before the receiver is awaited.
        std::thread([tx = std::move(tx)]() mutable { tx.send(11); }).join();
        auto v = co_await std::move(rx);
        co_return v.value_or(-1);
    };
    EXPECT_EQ(block_on(scenario(), 1s).value_or(0), 11);
}

TEST(Oneshot, ADroppedSenderGivesClosed) {
    auto scenario = []() -> Task<bool> {
        auto [tx, rx] = oneshot<int>();
        auto waiter = [](OneshotReceiver<int> r) -> Task<bool> {
            auto v = co_await std::move(r);
            co_return v == std::unexpected(Closed{});
        };
        auto handle = spawn_local(waiter(std::move(rx)));
        // Lets the waiter suspend first, so that dropping the sender has to wake it.
        co_await yield_now();
        std::thread([tx = std::move(tx)]() mutable { auto dropped = std::move(tx); }).join();
        auto r = co_await handle;
        co_return r.value_or(false);
    };
    EXPECT_EQ(block_on(scenario(), 1s).value_or(false), true);
}

TEST(Oneshot, SendToADroppedReceiverIsANoOp) {
    auto [tx, rx] = oneshot<std::string>();
    {
        auto gone = std::move(rx);
    }
    EXPECT_TRUE(tx.receiver_gone());
    // Starts as true so that only a refused send can make the check pass.
    bool sent = true;
    std::thread([&sent, tx = std::move(tx)]() mutable { sent = tx.send("late"); }).join();
    EXPECT_FALSE(sent);
}

}  // namespace
