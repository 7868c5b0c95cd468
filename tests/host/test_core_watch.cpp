// The bridge from change listeners to the main loop: one idle per change on
// the default main context, the slot's callback as bound when the idle runs,
// pending idles after a watch is dropped, and view callbacks whose target is
// gone or that run on the wrong thread.

#include <glib-object.h>
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "base/listener_registry.h"
#include "core/core_config.h"
#include "core/notification_detail.h"
#include "core/vorna.h"
#include "host/core_watch.h"
#include "store/inbox.h"
#include "store/store.h"
#include "store/store_opening.h"

namespace vorna::host {
namespace {

// Runs every source of the default main context that is ready; answers how
// many iterations dispatched something (0: nothing was posted).
int drain_default_context() {
    int dispatched = 0;
    while (g_main_context_iteration(nullptr, FALSE)) ++dispatched;
    return dispatched;
}

class CoreWatchTest : public ::testing::Test {
  protected:
    void SetUp() override {
        drain_default_context();
        auto opened = store::open_memory_store();
        ASSERT_TRUE(opened.has_value()) << opened.error().message;
        store_ = *opened;
    }
    void TearDown() override { drain_default_context(); }

    store::StoreHandle store_;
};

TEST_F(CoreWatchTest, TenChangesFromAnotherThreadRunTenIdlesOnTheMainThread) {
    CoreWatch watch = watch_store_changes(*store_);
    ASSERT_TRUE(watch.subscribed());
    std::vector<std::thread::id> runs;
    bind_callback(watch, [&runs] { runs.push_back(std::this_thread::get_id()); });

    std::thread notifier([store = store_] {
        for (int i = 0; i < 10; ++i) store::notify_store_listeners(*store);
    });
    notifier.join();
    // Posting never runs the callback where the change happened.
    EXPECT_TRUE(runs.empty());

    drain_default_context();
    ASSERT_EQ(runs.size(), 10u) << "one idle, one run, per change";
    for (const auto& thread : runs) EXPECT_EQ(thread, std::this_thread::get_id());
}

TEST_F(CoreWatchTest, AnIdleRunsTheCallbackBoundWhenItRuns) {
    CoreWatch watch = watch_store_changes(*store_);
    std::vector<std::string> runs;

    // A change before anything is bound: its idle runs and does nothing.
    store::notify_store_listeners(*store_);
    EXPECT_EQ(drain_default_context(), 1);

    bind_callback(watch, [&runs] { runs.push_back("first"); });
    EXPECT_TRUE(runs.empty()) << "binding must not run the callback";

    store::notify_store_listeners(*store_);
    store::notify_store_listeners(*store_);
    // Rebinding while both idles are pending: both run the new callback.
    bind_callback(watch, [&runs] { runs.push_back("second"); });
    drain_default_context();
    EXPECT_EQ(runs, (std::vector<std::string>{"second", "second"}));

    // A callback may rebind its own slot from inside its call.
    bind_callback(watch, [&runs, slot = std::weak_ptr<UiSlot>(watch.slot())] {
        runs.push_back("rebinding");
        if (auto strong = slot.lock()) strong->bind([&runs] { runs.push_back("rebound"); });
    });
    store::notify_store_listeners(*store_);
    store::notify_store_listeners(*store_);
    drain_default_context();
    EXPECT_EQ(runs, (std::vector<std::string>{"second", "second", "rebinding", "rebound"}));
}

TEST_F(CoreWatchTest, ADroppedWatchStillRunsItsPendingIdleOnceAndPostsNothingMore) {
    int runs = 0;
    {
        CoreWatch watch = watch_store_changes(*store_);
        bind_callback(watch, [&runs] { ++runs; });
        store::notify_store_listeners(*store_);
    }
    EXPECT_EQ(runs, 0);
    EXPECT_EQ(drain_default_context(), 1);
    EXPECT_EQ(runs, 1);

    store::notify_store_listeners(*store_);
    EXPECT_EQ(drain_default_context(), 0);
    EXPECT_EQ(runs, 1);
}

TEST_F(CoreWatchTest, AnObjectHopDoesNothingOnceItsTargetIsGone) {
    CoreWatch watch = watch_store_changes(*store_);
    GObject* target = G_OBJECT(g_object_new(G_TYPE_OBJECT, nullptr));
    std::vector<GObject*> updated;
    bind_callback(watch, make_object_hop<GObject>(target, [&updated](GObject* alive) {
                      // The hop holds its own reference while the update runs.
                      EXPECT_GE(alive->ref_count, 2u);
                      updated.push_back(alive);
                  }));

    store::notify_store_listeners(*store_);
    drain_default_context();
    ASSERT_EQ(updated.size(), 1u);
    EXPECT_EQ(updated[0], target);
    EXPECT_EQ(target->ref_count, 1u) << "the hop must not keep the target";

    // The window closes between the change and its idle.
    store::notify_store_listeners(*store_);
    g_object_unref(target);
    drain_default_context();
    EXPECT_EQ(updated.size(), 1u);
}

TEST_F(CoreWatchTest, AWeakHopDoesNothingOnceItsTargetIsGone) {
    CoreWatch watch = watch_store_changes(*store_);
    auto target = std::make_shared<int>(0);
    bind_callback(watch, make_weak_hop<int>(target, [](int& count) { ++count; }));

    store::notify_store_listeners(*store_);
    drain_default_context();
    EXPECT_EQ(*target, 1);

    store::notify_store_listeners(*store_);
    std::weak_ptr<int> watcher = target;
    target.reset();
    EXPECT_EQ(drain_default_context(), 1);
    EXPECT_TRUE(watcher.expired());
}

TEST(CoreWatchDeathTest, AViewCallbackRunOnAnotherThreadAborts) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    GObject* target = G_OBJECT(g_object_new(G_TYPE_OBJECT, nullptr));
    UiCallback hop = make_object_hop<GObject>(target, [](GObject*) {});
    EXPECT_DEATH(
        {
            std::thread other(hop);
            other.join();
        },
        "");
    g_object_unref(target);
}

TEST_F(CoreWatchTest, AnInboxWatchFollowsTheInboxModel) {
    auto inbox = store::inbox_new(store_);
    CoreWatch watch = watch_inbox_changes(*inbox);
    int runs = 0;
    bind_callback(watch, [&runs] { ++runs; });

    store::inbox_set_folder(*inbox, store::InboxFolder::Unread);
    drain_default_context();
    EXPECT_EQ(runs, 1);
    // Setting the same folder again is no change: no idle.
    store::inbox_set_folder(*inbox, store::InboxFolder::Unread);
    EXPECT_EQ(drain_default_context(), 0);
    EXPECT_EQ(runs, 1);
}

TEST_F(CoreWatchTest, ADetailWatchFollowsItsDetailModelOnly) {
    core::VornaHandle core =
        core::new_vorna(core::core_config_default(), nullptr, nullptr, store_, nullptr, nullptr);
    auto shown = core::detail_new(core, store_, 7);
    auto other = core::detail_new(core, store_, 8);
    int runs = 0;
    {
        CoreWatch watch = watch_detail(shown);
        ASSERT_TRUE(watch.subscribed());
        bind_callback(watch, [&runs] { ++runs; });
        core::notify_detail_listeners(*shown);
        core::notify_detail_listeners(*other);
        core::notify_detail_listeners(*shown);
        drain_default_context();
        EXPECT_EQ(runs, 2) << "one run per change of its own detail, none for another's";
    }
    // Dropped: the model has no listener left.
    core::notify_detail_listeners(*shown);
    EXPECT_EQ(drain_default_context(), 0);
    EXPECT_EQ(runs, 2);
}

TEST_F(CoreWatchTest, EachCoreWatchListensToItsOwnRegistry) {
    // The core as the program builds it, over the memory store; nothing is
    // started, so no transport or credential store is ever reached.
    core::VornaHandle core =
        core::new_vorna(core::core_config_default(), nullptr, nullptr, store_, nullptr, nullptr);
    using Registry = base::CallbackRegistry core::Vorna::*;
    struct Case {
        const char* name;
        CoreWatch (*make)(core::Vorna&);
        Registry registry;
    };
    const Case cases[] = {
        {"destination", &watch_destination_changes, &core::Vorna::destination_listeners},
        {"settings feed", &watch_settings_feed, &core::Vorna::account_listeners},
        {"save status", &watch_settings_save_status, &core::Vorna::settings_save_listeners},
        {"activity", &watch_activity, &core::Vorna::activity_listeners},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        int runs = 0;
        {
            CoreWatch watch = c.make(*core);
            bind_callback(watch, [&runs] { ++runs; });
            for (const Case& other : cases) base::notify_callbacks((*core).*(other.registry));
            drain_default_context();
            EXPECT_EQ(runs, 1) << "only its own registry may reach the watch";
        }
        // Dropped: the listener is gone from the registry.
        base::notify_callbacks((*core).*(c.registry));
        EXPECT_EQ(drain_default_context(), 0);
        EXPECT_EQ(runs, 1);
    }
}

}  // namespace
}  // namespace vorna::host
