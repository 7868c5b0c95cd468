// The store's two locks count for the toolkit's debug check: a task that
// suspends while holding one would deadlock the next task to take it, so a
// debug build aborts at the suspension instead.

#include <gtest/gtest.h>

#include <chrono>

#include "async/block_on.h"
#include "async/task.h"
#include "async/wait.h"
#include "store/store_opening.h"

namespace vorna::store {
namespace {

using namespace std::chrono_literals;

enum class Lock { Read, Write, Both };

async::Task<void> suspend_holding(Store* store, Lock lock) {
    if (lock == Lock::Read) {
        auto access = store->read();
        co_await async::yield_now();  // the mistake the check is there for
    } else if (lock == Lock::Write) {
        auto access = store->write();
        co_await async::yield_now();
    } else {
        auto write = store->write();
        auto read = store->read();
        co_await async::yield_now();
    }
}

async::Task<int> suspend_after_releasing(Store* store) {
    int reads = 0;
    {
        auto write = store->write();
        auto read = store->read();
        ++reads;
    }
    co_await async::yield_now();
    {
        auto read = store->read();
        ++reads;
    }
    co_await async::yield_now();
    co_return reads;
}

TEST(StoreLocksDeathTest, ALockHeldAcrossASuspensionAbortsInDebugBuilds) {
#ifdef NDEBUG
    GTEST_SKIP() << "the check exists only in debug builds";
#else
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    auto opened = open_memory_store();
    ASSERT_TRUE(opened.has_value()) << opened.error().message;
    Store* store = opened->get();

    // Locks let go before the suspension are fine.
    auto released = async::block_on(suspend_after_releasing(store), 1s);
    ASSERT_TRUE(released.has_value());
    EXPECT_EQ(*released, 2);

    const struct {
        const char* name;
        Lock lock;
    } cases[] = {{"read lock", Lock::Read}, {"write lock", Lock::Write}, {"both locks", Lock::Both}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_DEATH((void)async::block_on(suspend_holding(store, c.lock), 1s),
                     "lock is held across a suspension");
    }
#endif
}

}  // namespace
}  // namespace vorna::store
