/*
 * Checks that callers who ask for a value at the same time share a single load. The first caller
 * of an idle slot runs the loader while later ones wait for its result; after delivery the slot is
 * idle again and the next call loads afresh. If the leading caller is cancelled, the waiting one
 * runs the loader itself. The fake store counts its loads and puts the count into the token, so a
 * token shows how many loads had begun when it was made.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "async/block_on.h"
#include "async/shared_load.h"
#include "async/spawn.h"
#include "async/wait.h"
#include "async/wakeup.h"

using namespace std::chrono_literals;
using namespace vorna::async;

namespace {

// A load that counts its calls and waits until the test lets it finish.
struct FakeStore {
    int loads = 0;
    ServiceWakeup release;
};

Task<std::string> slow_load(FakeStore* store) {
    // Counted before the wait, so a test can see that a load has begun while it is still held
    // back.
    ++store->loads;
    co_await store->release.wait();
    co_return "token-" + std::to_string(store->loads);
}

Task<std::string> get_token(SharedLoadSlot<std::string>* slot, FakeStore* store) {
    // The loader is only handed over here; the slot decides whether this caller runs it.
    return slot->get([store] { return slow_load(store); });
}

TEST(SharedLoad, ThreeConcurrentCallersShareOneLoad) {
    auto scenario = []() -> Task<bool> {
        FakeStore store;
        SharedLoadSlot<std::string> slot;
        auto a = spawn_local(get_token(&slot, &store));
        auto b = spawn_local(get_token(&slot, &store));
        auto c = spawn_local(get_token(&slot, &store));
        // Spawned tasks start on a later turn, so all three must get theirs before the load is
        // released.
        co_await yield_now();
        EXPECT_TRUE(slot.in_flight());
        store.release.raise();
        auto ra = co_await a;
        auto rb = co_await b;
        auto rc = co_await c;
        EXPECT_EQ(store.loads, 1);
        EXPECT_EQ(ra.value_or(""), "token-1");
        EXPECT_EQ(rb.value_or(""), "token-1");
        EXPECT_EQ(rc.value_or(""), "token-1");
        EXPECT_FALSE(slot.in_flight());
        co_return true;
    };
    EXPECT_EQ(block_on(scenario(), 1s).value_or(false), true);
}

TEST(SharedLoad, ACancelledLeaderLeavesTheFollowerToLoadOnItsOwn) {
    auto scenario = []() -> Task<bool> {
        FakeStore store;
        SharedLoadSlot<std::string> slot;
        auto leader = spawn_local(get_token(&slot, &store));
        // This turn makes the first task the leader before the second one asks.
        co_await yield_now();
        auto follower = spawn_local(get_token(&slot, &store));
        co_await yield_now();
        EXPECT_EQ(store.loads, 1);
        leader.abort();
        // The follower needs turns to learn that its leader is gone and to start its own load.
        co_await yield_now();
        co_await yield_now();
        EXPECT_EQ(store.loads, 2);  // the follower loads by itself
        store.release.raise();
        auto r = co_await follower;
        // Two loads had begun by the time the token was built, hence token-2.
        EXPECT_EQ(r.value_or(""), "token-2");
        co_return leader.aborted();
    };
    EXPECT_EQ(block_on(scenario(), 1s).value_or(false), true);
}

TEST(SharedLoad, AFollowerArrivingAfterDeliveryStartsAFreshLoad) {
    auto scenario = []() -> Task<bool> {
        FakeStore store;
        SharedLoadSlot<std::string> slot;
        // A raise made before anyone waits is kept for the next wait. That wait uses it up, so the
        // second load needs a raise of its own.
        store.release.raise();
        auto first = co_await get_token(&slot, &store);
        store.release.raise();
        auto second = co_await get_token(&slot, &store);
        co_return first == "token-1" && second == "token-2";
    };
    EXPECT_EQ(block_on(scenario(), 1s).value_or(false), true);
}

TEST(SharedLoad, LeaderAndFollowersDirectly) {
    auto scenario = []() -> Task<bool> {
        auto load = SharedLoad<int>::make();
        // Held by pointer so that a leader can be destroyed at a chosen moment, as is done with
        // the second one below.
        auto leader = std::make_unique<LoadLeader<int>>(load->lead());
        auto f1 = spawn_local(load->wait());
        auto f2 = spawn_local(load->wait());
        co_await yield_now();
        EXPECT_FALSE(load->delivered());
        leader->deliver(42);
        auto r1 = co_await f1;
        auto r2 = co_await f2;
        EXPECT_TRUE(load->delivered());
        // The outer value says that the waiting task was not aborted, the inner one that the
        // leader delivered.
        EXPECT_EQ(r1.value().value(), 42);
        EXPECT_EQ(r2.value().value(), 42);
        auto dropped = SharedLoad<int>::make();
        auto lost = std::make_unique<LoadLeader<int>>(dropped->lead());
        auto f3 = spawn_local(dropped->wait());
        co_await yield_now();
        // The leader goes without delivering, which must wake the waiter empty-handed.
        lost.reset();
        auto r3 = co_await f3;
        co_return r3.has_value() && !r3->has_value() && !dropped->delivered();
    };
    EXPECT_EQ(block_on(scenario(), 1s).value_or(false), true);
}

}  // namespace
