// ListenerRegistry and Subscription, independent of the store: ids, order,
// snapshots, listeners of an interface type, and subscriptions that outlive
// what they observe.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/listener_registry.h"

namespace vorna::base {
namespace {

// Something observed, as the core and the read models are: it owns its
// registries and is shared.
struct Observed {
    CallbackRegistry changes;

    static CallbackRegistry& changes_of(Observed& observed) { return observed.changes; }
};

Subscription subscribe(const std::shared_ptr<Observed>& observed, Callback callback) {
    return Subscription::add(std::weak_ptr<Observed>(observed), Observed::changes_of,
                             std::make_shared<const Callback>(std::move(callback)));
}

TEST(ListenerRegistry, IdsCountFromZeroAndAreNeverReused) {
    auto observed = std::make_shared<Observed>();
    std::vector<int> calls;
    auto first = subscribe(observed, [&] { calls.push_back(0); });
    auto second = subscribe(observed, [&] { calls.push_back(1); });
    EXPECT_EQ(first.id(), 0u);
    EXPECT_EQ(second.id(), 1u);
    first.reset();
    notify_callbacks(observed->changes);
    EXPECT_EQ(calls, std::vector<int>{1});
    auto third = subscribe(observed, [&] { calls.push_back(2); });
    EXPECT_EQ(third.id(), 2u);
    notify_callbacks(observed->changes);
    EXPECT_EQ(calls, (std::vector<int>{1, 1, 2}));
}

TEST(ListenerRegistry, RemovingKeepsTheOrderOfTheOthers) {
    ListenerRegistry<const Callback> registry;
    std::string calls;
    std::vector<ListenerId> ids;
    for (const char name : std::string("abcd")) {
        auto callback = std::make_shared<const Callback>([&calls, name] { calls += name; });
        ids.push_back(registry_add(registry, std::move(callback)));
    }
    registry_remove(registry, ids[1]);
    registry_remove(registry, 99);  // unknown: nothing changes
    notify_callbacks(registry);
    EXPECT_EQ(calls, "acd");
    EXPECT_EQ(registry_snapshot(registry).size(), 3u);
}

// Registries are generic over the listener: here an interface with two
// events, as the history listeners are.
class HistoryEvents {
  public:
    virtual ~HistoryEvents() = default;
    virtual void notification_pending(std::int64_t id, bool pending) = 0;
    virtual void clear_all_pending(bool pending) = 0;
};

class Recorder final : public HistoryEvents {
  public:
    void notification_pending(std::int64_t id, bool pending) override {
        events.push_back(std::to_string(id) + (pending ? "+" : "-"));
    }
    void clear_all_pending(bool pending) override { events.push_back(pending ? "all+" : "all-"); }
    std::vector<std::string> events;
};

TEST(ListenerRegistry, InterfaceListenersReceivePayloads) {
    ListenerRegistry<HistoryEvents> registry;
    auto recorder = std::make_shared<Recorder>();
    registry_add<HistoryEvents>(registry, recorder);
    registry_tell(registry, [](HistoryEvents& listener) { listener.notification_pending(7, true); });
    registry_tell(registry, [](HistoryEvents& listener) { listener.clear_all_pending(false); });
    EXPECT_EQ(recorder->events, (std::vector<std::string>{"7+", "all-"}));
}

// A listener whose destructor drops a subscription to the same registry: the
// registry lets go of removed listeners only after unlocking, so this does
// not deadlock.
TEST(ListenerRegistry, ListenerDestructorMayUnsubscribe) {
    auto observed = std::make_shared<Observed>();
    int other_calls = 0;
    auto other = std::make_shared<Subscription>(subscribe(observed, [&] { ++other_calls; }));
    // The callback owns the only reference to the other subscription.
    auto owner = subscribe(observed, [other] { (void)other; });
    other.reset();
    owner.reset();  // destroys the callback, which drops `other`
    notify_callbacks(observed->changes);
    EXPECT_EQ(other_calls, 0);
    EXPECT_TRUE(registry_snapshot(observed->changes).empty());
}

TEST(Subscription, OutlivingTheObservedObjectIsInert) {
    auto observed = std::make_shared<Observed>();
    int calls = 0;
    auto subscription = subscribe(observed, [&] { ++calls; });
    const std::weak_ptr<Observed> weak = observed;
    observed.reset();
    EXPECT_TRUE(weak.expired());
    subscription.reset();
    EXPECT_EQ(calls, 0);

    // Subscribing to something already gone registers nothing.
    auto late = Subscription::add(weak, Observed::changes_of, std::make_shared<const Callback>([] {}));
    EXPECT_FALSE(late);
}

}  // namespace
}  // namespace vorna::base
