// The overlay of pending writes, its meaning for reads, and the store's
// change listeners.

#include <gtest/gtest.h>

#include "store/store_opening.h"
#include "store/sync_state.h"
#include "store_test_support.h"

namespace vorna::store {
namespace {

class PendingWritesTest : public ::testing::Test {
  protected:
    void SetUp() override {
        auto opened = open_memory_store();
        ASSERT_TRUE(opened.has_value()) << opened.error().message;
        store_ = std::move(*opened);
    }

    StoreHandle store_;
};

TEST_F(PendingWritesTest, TicketsComeFromOneCounterAndEveryOperationNotifies) {
    int told = 0;
    auto subscription = store_subscribe(*store_, [&] { ++told; });

    const auto mark = begin_pending_mark_read(*store_, 10);
    const auto clear = begin_pending_clear_all(*store_, 20);
    begin_pending_delete(*store_, 5);
    begin_pending_delete(*store_, 5);
    EXPECT_EQ(mark, 0u);
    EXPECT_EQ(clear, 1u);
    EXPECT_EQ(told, 4);
    {
        auto access = store_->read();
        using Tickets = std::unordered_map<PendingTicket, std::int64_t>;
        EXPECT_EQ(access.pending.pending_mark_read, (Tickets{{0, 10}}));
        EXPECT_EQ(access.pending.pending_clear_all, (Tickets{{1, 20}}));
        EXPECT_EQ(access.pending.pending_deletes, (std::unordered_set<std::int64_t>{5}));
    }

    // Ending what is not there changes nothing but still tells.
    end_pending_mark_read(*store_, clear);
    end_pending_clear_all(*store_, mark);
    end_pending_delete(*store_, 6);
    EXPECT_EQ(told, 7);
    {
        auto access = store_->read();
        EXPECT_EQ(access.pending.pending_mark_read.size(), 1u);
        EXPECT_EQ(access.pending.pending_clear_all.size(), 1u);
        EXPECT_EQ(access.pending.pending_deletes.size(), 1u);
    }

    end_pending_mark_read(*store_, mark);
    end_pending_clear_all(*store_, clear);
    end_pending_delete(*store_, 5);
    EXPECT_EQ(told, 10);
    {
        auto access = store_->read();
        EXPECT_TRUE(access.pending.pending_mark_read.empty());
        EXPECT_TRUE(access.pending.pending_clear_all.empty());
        EXPECT_TRUE(access.pending.pending_deletes.empty());
    }
    EXPECT_EQ(begin_pending_clear_all(*store_, 1), 2u);
}

TEST(EffectiveReadWatermark, StoredAndPendingBounds) {
    struct Case {
        const char* name;
        std::optional<std::int64_t> stored;
        std::vector<std::int64_t> pending_bounds;
        std::optional<std::int64_t> effective;
    };
    const Case cases[] = {
        {"pending above stored", 15, {10, 20}, 20},
        {"the ticket of 20 ended", 15, {10}, 15},
        {"stored above pending", 30, {20}, 30},
        {"stored equal to pending", 20, {20}, 20},
        {"pending only", std::nullopt, {20}, 20},
        {"negative bounds", std::nullopt, {-7, -3}, -3},
        {"stored only", 8, {}, 8},
        {"nothing read", std::nullopt, {}, std::nullopt},
    };
    for (const Case& c : cases) {
        PendingWrites pending;
        for (const auto bound : c.pending_bounds) pending.pending_mark_read[pending.next_ticket++] = bound;
        EXPECT_EQ(effective_read_watermark(c.stored, pending), c.effective) << c.name;
    }
}

TEST(HiddenByPendingWrites, DeletesAndClearAllBounds) {
    PendingWrites pending;
    pending.pending_clear_all[0] = 30;
    pending.pending_clear_all[1] = 50;
    pending.pending_deletes.insert(60);
    pending.pending_mark_read[2] = 100;  // reads as read, hides nothing
    struct Case {
        std::int64_t id;
        bool hidden;
    };
    for (const Case& c : {Case{1, true}, Case{50, true}, Case{51, false}, Case{59, false}, Case{60, true},
                          Case{61, false}, Case{100, false}}) {
        EXPECT_EQ(hidden_by_pending_writes(pending, c.id), c.hidden) << c.id;
    }
    EXPECT_FALSE(hidden_by_pending_writes(PendingWrites{}, 1));
}

// Listeners are told in the order they subscribed, with no store lock held:
// a listener may read and write the store from inside the call.
TEST_F(PendingWritesTest, ListenersAreToldInOrderWithNoLockHeld) {
    std::vector<std::string> calls;
    auto first = store_subscribe(*store_, [&] {
        calls.push_back("first");
        EXPECT_TRUE(read_max_notification_id(*store_).has_value());
        EXPECT_TRUE(set_alert_destination_id(*store_, 1).has_value());
        auto access = store_->read();
        calls.push_back("deletes " + std::to_string(access.pending.pending_deletes.size()));
    });
    auto second = store_subscribe(*store_, [&] { calls.push_back("second"); });
    begin_pending_delete(*store_, 3);
    EXPECT_EQ(calls, (std::vector<std::string>{"first", "deletes 1", "second"}));
}

// A callback that subscribes another is not followed by the newcomer in the
// same round; one that drops its own subscription does not deadlock and is
// not called again; one removed by an earlier callback of the same round is
// still called that once.
TEST_F(PendingWritesTest, ListenersChangingTheRegistryWhileBeingTold) {
    std::vector<std::string> calls;
    base::Subscription newcomer;
    base::Subscription self_dropping;
    base::Subscription removed_meanwhile;

    auto adder = store_subscribe(*store_, [&] {
        calls.push_back("adder");
        if (!newcomer) newcomer = store_subscribe(*store_, [&] { calls.push_back("newcomer"); });
    });
    self_dropping = store_subscribe(*store_, [&] {
        calls.push_back("self-dropping");
        self_dropping.reset();
        removed_meanwhile.reset();
    });
    removed_meanwhile = store_subscribe(*store_, [&] { calls.push_back("removed-meanwhile"); });

    notify_store_listeners(*store_);
    EXPECT_EQ(calls, (std::vector<std::string>{"adder", "self-dropping", "removed-meanwhile"}));
    calls.clear();
    notify_store_listeners(*store_);
    EXPECT_EQ(calls, (std::vector<std::string>{"adder", "newcomer"}));
}

TEST_F(PendingWritesTest, SubscriptionNeverKeepsTheStoreAlive) {
    int told = 0;
    auto subscription = store_subscribe(*store_, [&] { ++told; });
    auto copy = subscription;
    subscription.reset();
    notify_store_listeners(*store_);
    EXPECT_EQ(told, 1);  // a copy still holds it

    const std::weak_ptr<Store> weak = store_;
    store_.reset();
    EXPECT_TRUE(weak.expired());
    copy.reset();  // the store is gone: nothing to remove, nothing happens
    EXPECT_FALSE(copy);
}

}  // namespace
}  // namespace vorna::store
