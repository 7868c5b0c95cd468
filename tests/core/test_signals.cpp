// The core handle's construction, its listener registries and service
// signals: subscriptions, activity, the sync flag, the alert destination, the
// settings-save status moves, the credential-change reset and the waits.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <format>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "async/block_on.h"
#include "async/combinators.h"
#include "async/spawn.h"
#include "async/wait.h"
#include "core/registries.h"
#include "core/settings_save.h"
#include "core/signals.h"
#include "core/vorna.h"
#include "core_rig.h"
#include "store/sync_state.h"

namespace {

using namespace std::chrono_literals;
using vorna::async::Task;
using vorna::core::ActivityStatus;
using vorna::core::ChannelState;
using vorna::core::SaveActivity;
using vorna::core::SaveOutcome;
using vorna::core::SettingsSaveStatus;
using vorna::core::Vorna;
using vorna::core::test::CoreRig;

// Dropping the table makes later reads and writes of the alert destination id fail while the store
// object itself stays usable. The write access is local, so it is gone before the code under test
// turns to the store. ASSERT_TRUE leaves only this helper: if the drop fails, the test is marked
// failed but its remaining lines still run.
void break_store(vorna::store::Store& store) {
    auto access = store.write();
    ASSERT_TRUE(access.writer.execute_batch("DROP TABLE sync_meta").has_value());
}

// --- construction ----------------------------------------------------------------

TEST(NewVorna, ReadsTheStoredAlertDestinationAndStartsNothing) {
    // The rig brings a core of its own, built before the id was written. The test borrows the
    // rig's parts and builds a second core on the same store, so 1001 can only have come from the
    // read during construction.
    CoreRig probe;
    ASSERT_TRUE(vorna::store::set_alert_destination_id(*probe.store, 1001).has_value());
    auto core = vorna::core::new_vorna(vorna::core::test::test_config(), probe.http, probe.credentials,
                                       probe.store, probe.clock, nullptr);
    EXPECT_EQ(core->alert_destination_id.load(), 1001);
    EXPECT_EQ(core->strong_self(), core);
    // The counters of the fakes show what construction leaves undone: no request sent, no
    // credential loaded, no timer begun. The checks further down show that neither wakeup was
    // raised.
    EXPECT_EQ(probe.http->request_count(), 0u);
    EXPECT_EQ(probe.credentials->load_calls(), 0u);
    EXPECT_EQ(probe.clock->pending_timers(), 0u);
    EXPECT_EQ(vorna::core::activity_status(*core), ActivityStatus::Offline);
    EXPECT_EQ(*core->save_status.lock(), SettingsSaveStatus{});
    EXPECT_FALSE(core->sync_wakeup.pending());
    EXPECT_FALSE(core->registration_wakeup.pending());
    // Nothing keeps the core alive but its holders.
    std::weak_ptr<Vorna> weak = core;
    // The temporary handle from strong_self() above ended with its statement, so this is the last
    // owner of the second core. A strong reference held by the core to itself would keep the weak
    // pointer from expiring.
    core.reset();
    probe.core.reset();
    EXPECT_TRUE(weak.expired());
}

// The id 7 is written before the table goes, so the 0 below comes from the failed read and not
// from an empty store. The failure does not stop construction; the core starts with 0, the same
// value that forgetting the destination leaves.
TEST(NewVorna, AStoreThatCannotAnswerGivesNoAlertDestination) {
    CoreRig probe;
    ASSERT_TRUE(vorna::store::set_alert_destination_id(*probe.store, 7).has_value());
    break_store(*probe.store);
    auto core = vorna::core::new_vorna(vorna::core::test::test_config(), probe.http, probe.credentials,
                                       probe.store, probe.clock, nullptr);
    EXPECT_EQ(core->alert_destination_id.load(), 0);
}

// --- registries ----------------------------------------------------------------------

TEST(Registries, IdsAreNeverReusedAndDroppingOneKeepsTheOthers) {
    // Ids count up from 0 in the order of subscribing. After the holder of id 0 is dropped the
    // next one gets 2, not the freed 0, so an old id cannot come to mean a newer listener.
    CoreRig rig;
    int first = 0, second = 0;
    auto a = vorna::core::subscribe_activity(*rig.core, [&] { ++first; });
    auto b = vorna::core::subscribe_activity(*rig.core, [&] { ++second; });
    EXPECT_EQ(a.id(), 0u);
    EXPECT_EQ(b.id(), 1u);
    a.reset();
    // The sync flag goes from down to up here, which is one change and so one round: the dropped
    // listener stays at 0 and the remaining one reaches 1.
    vorna::core::raise_sync_activity(*rig.core);
    EXPECT_EQ(first, 0);
    EXPECT_EQ(second, 1);
    auto c = vorna::core::subscribe_activity(*rig.core, [] {});
    EXPECT_EQ(c.id(), 2u);
}

TEST(Registries, ListenersMayChangeTheRegistryWhileTheyAreTold) {
    CoreRig rig;
    std::vector<std::string> calls;
    // The handles are declared before the listeners because the first closure captures them by
    // reference. It resets removed_later, which gets its value only after that closure has been
    // registered.
    vorna::base::Subscription self_dropping, removed_later, added_during;
    self_dropping = vorna::core::subscribe_account_changes(*rig.core, [&] {
        calls.push_back("self");
        // The closure goes on using its captures after giving up its own registration, so the
        // round has to keep the callback alive until it returns, whatever the registry holds by
        // then.
        self_dropping.reset();  // drops its own subscription mid-round
        removed_later.reset();  // removes a listener already in the snapshot
        added_during = vorna::core::subscribe_account_changes(*rig.core, [&] { calls.push_back("added"); });
    });
    removed_later = vorna::core::subscribe_account_changes(*rig.core, [&] { calls.push_back("removed"); });

    vorna::base::notify_callbacks(rig.core->account_listeners);
    // The one removed after the snapshot is still told that once; the one
    // added during the round waits for the next.
    EXPECT_EQ(calls, (std::vector<std::string>{"self", "removed"}));
    calls.clear();
    // By the second round both original listeners are out of the registry, and the one added
    // during the first round is told for the first time.
    vorna::base::notify_callbacks(rig.core->account_listeners);
    EXPECT_EQ(calls, (std::vector<std::string>{"added"}));
}

TEST(Registries, SubscriptionsDoNotKeepTheCoreAliveAndOutliveItHarmlessly) {
    auto rig = std::make_unique<CoreRig>();
    // Both handles are still held when the rig goes away, so the expired weak pointer proves that
    // neither owns the core. Resetting them afterwards takes the path where there is no registry
    // left to remove from.
    auto subscription = vorna::core::subscribe_destination_changes(*rig->core, [] {});
    auto history = vorna::core::subscribe_history(*rig->core, nullptr);
    std::weak_ptr<Vorna> weak = rig->core;
    rig.reset();
    EXPECT_TRUE(weak.expired());
    subscription.reset();  // the core is gone: nothing happens
    history.reset();
    SUCCEED();
}

TEST(Registries, AlertsWakeTheTopicWatcherAndEveryListenerGetsItsOwnCopy) {
    CoreRig rig;
    auto scenario = [](CoreRig* r) -> Task<std::vector<vorna::core::AlertPayload>> {
        bool woken = false;
        // The task gets the core and the flag as parameters, which are copied into its coroutine
        // frame. Captures would live in the closure, a temporary that is gone by the end of this
        // statement, before the task has finished.
        auto watcher = vorna::async::spawn_local([](Vorna* core, bool* flag) -> Task<void> {
            bool first = true;
            co_await vorna::async::wait_until([core, &first](const vorna::async::Waker& waker) {
                // The first call leaves the waker with the core and reports not ready; a later
                // call reports ready. The task therefore finishes only if something wakes it after
                // it has registered.
                if (!first) return true;
                first = false;
                core->alert_topic_waker.add(waker);
                return false;
            });
            *flag = true;
        }(r->core.get(), &woken));
        // Lets the watcher run up to its wait. Without this its waker would not be in place yet
        // when the subscriptions below are made.
        co_await vorna::async::yield_now();
        std::vector<vorna::core::AlertPayload> seen;
        auto first = vorna::core::subscribe_alerts(
            *r->core, [&seen](const vorna::core::AlertPayload& p) { seen.push_back(p); });
        auto second = vorna::core::subscribe_alerts(
            *r->core, [&seen](const vorna::core::AlertPayload& p) { seen.push_back(p); });
        // No alert has been delivered yet, so it is the subscribing that wakes the watcher. If it
        // did not, this await would hang until the time limit of block_on and the scenario would
        // yield no value.
        co_await watcher;
        EXPECT_TRUE(woken);
        // One delivery has to fill two entries of the list, one for each subscriber, both equal to
        // the payload given here.
        vorna::core::deliver_alert(*r->core,
                                   vorna::core::AlertPayload{5, "t", "h", "b", vorna::api::Priority::High});
        co_return seen;
    };
    auto seen = vorna::async::block_on(scenario(&rig), 1s);
    ASSERT_TRUE(seen.has_value());
    ASSERT_EQ(seen->size(), 2u);
    EXPECT_EQ((*seen)[0], (vorna::core::AlertPayload{5, "t", "h", "b", vorna::api::Priority::High}));
    EXPECT_EQ((*seen)[0], (*seen)[1]);
}

// Turns each call into a line of text, so that order, id and flag are checked in one comparison.
// std::format writes a bool as a word, hence "note 42 true".
struct RecordingHistory final : vorna::core::HistoryListener {
    std::vector<std::string> events;
    void notification_pending(std::int64_t id, bool pending) override {
        events.push_back(std::format("note {} {}", id, pending));
    }
    void clear_all_pending(bool pending) override { events.push_back(std::format("all {}", pending)); }
};

TEST(Registries, HistoryListenersHearPendingDeletions) {
    CoreRig rig;
    auto listener = std::make_shared<RecordingHistory>();
    auto subscription = vorna::core::subscribe_history(*rig.core, listener);
    vorna::core::notify_notification_pending(*rig.core, 42, true);
    vorna::core::notify_clear_all_pending(*rig.core, false);
    // Id 43 is announced after this and must be missing from the list, although the test still
    // holds the listener itself.
    subscription.reset();
    vorna::core::notify_notification_pending(*rig.core, 43, true);
    EXPECT_EQ(listener->events, (std::vector<std::string>{"note 42 true", "all false"}));
}

// --- activity --------------------------------------------------------------------------

TEST(Activity, ListenersHearOnlyChangesAndTheStatusFollowsTheChannel) {
    CoreRig rig;
    int told = 0;
    auto subscription = vorna::core::subscribe_activity(*rig.core, [&] { ++told; });
    // The flag is already down on a new core, so lowering it is no change and nobody is told. Of
    // the two raises that follow, only the first moves the flag, which leaves the count at 1.
    vorna::core::lower_sync_activity(*rig.core);
    EXPECT_EQ(told, 0);
    vorna::core::raise_sync_activity(*rig.core);
    vorna::core::raise_sync_activity(*rig.core);
    EXPECT_EQ(told, 1);

    struct Case {
        ChannelState channel;
        bool syncing;
        ActivityStatus status;
    };
    // The cases share one core, so each starts from the state the one before it left. The channel
    // decides first and the sync flag matters only when it is live: connecting with the flag up
    // still reads Connecting, while live with the flag up reads Syncing.
    const std::vector<Case> cases = {
        {ChannelState::Offline, false, ActivityStatus::Offline},
        {ChannelState::Offline, true, ActivityStatus::Offline},
        {ChannelState::Connecting, true, ActivityStatus::Connecting},
        {ChannelState::Connecting, false, ActivityStatus::Connecting},
        {ChannelState::Live, false, ActivityStatus::Live},
        {ChannelState::Live, true, ActivityStatus::Syncing},
    };
    for (const auto& c : cases) {
        vorna::core::set_channel_state(*rig.core, c.channel);
        if (c.syncing) {
            vorna::core::raise_sync_activity(*rig.core);
        } else {
            vorna::core::lower_sync_activity(*rig.core);
        }
        EXPECT_EQ(vorna::core::activity_status(*rig.core), c.status);
    }

    // The last case left the channel live, so setting Live again is silent. Of the two calls that
    // lower the channel, only the first changes anything.
    told = 0;
    vorna::core::set_channel_state(*rig.core, ChannelState::Live);
    EXPECT_EQ(told, 0);
    vorna::core::lower_channel_activity(*rig.core);
    vorna::core::lower_channel_activity(*rig.core);
    EXPECT_EQ(told, 1);

    // The last case also left the sync flag up. It is lowered before the counter is cleared, so
    // that the guard below makes a real change when it raises the flag.
    vorna::core::lower_sync_activity(*rig.core);
    told = 0;
    {
        auto guard = vorna::core::begin_sync_activity(rig.core);
        EXPECT_TRUE(rig.core->activity.lock()->syncing);
        guard.end_sync_activity();
        guard.end_sync_activity();
        EXPECT_FALSE(rig.core->activity.lock()->syncing);
    }
    // Checked after the guard's scope has closed: one call for the raise and one for the first
    // end. The second end and the guard's destruction add nothing.
    EXPECT_EQ(told, 2);
}

TEST(SyncFlag, SingleFlightAndReleasingTwiceClearsOnce) {
    std::atomic<bool> flag{false};
    auto first = vorna::core::try_begin_sync(flag);
    ASSERT_TRUE(first.has_value());
    // The refused attempt must also leave the flag as it was: it is still up on the next line,
    // held by the first guard.
    EXPECT_FALSE(vorna::core::try_begin_sync(flag).has_value());
    EXPECT_TRUE(flag.load());
    first->end_sync_flag();
    EXPECT_FALSE(flag.load());
    auto second = vorna::core::try_begin_sync(flag);
    ASSERT_TRUE(second.has_value());
    first->end_sync_flag();  // the old guard cannot clear the new pass's flag
    EXPECT_TRUE(flag.load());
    // Destroying a guard that was not ended by hand releases the flag as well, so a pass that
    // returns early does not block the next one.
    second.reset();
    EXPECT_FALSE(flag.load());
}

// --- alert destination -------------------------------------------------------------------

TEST(AlertDestination, SetStoresAndWakesForgetAlwaysClears) {
    CoreRig rig;
    vorna::core::set_alert_destination(*rig.core, 1001);
    EXPECT_EQ(rig.core->alert_destination_id.load(), 1001);
    EXPECT_EQ(vorna::store::read_alert_destination_id(*rig.store).value(), 1001);

    // The same id does not touch the store.
    ASSERT_TRUE(vorna::store::set_alert_destination_id(*rig.store, 5).has_value());
    // The store was set to 5 behind the core's back while the core still holds 1001. Reading 5
    // afterwards proves that the call wrote nothing; a write would have brought 1001 back.
    vorna::core::set_alert_destination(*rig.core, 1001);
    EXPECT_EQ(vorna::store::read_alert_destination_id(*rig.store).value(), 5);

    vorna::core::forget_alert_destination(*rig.core);
    EXPECT_EQ(rig.core->alert_destination_id.load(), 0);
    EXPECT_EQ(vorna::store::read_alert_destination_id(*rig.store).value(), std::nullopt);

    // Stored while the store still works, so that the core holds a nonzero id when the failures
    // begin. A failed set keeps that 9, whereas a failed forget still brings it to 0.
    vorna::core::set_alert_destination(*rig.core, 9);
    break_store(*rig.store);
    vorna::core::set_alert_destination(*rig.core, 10);  // the store fails: the old id stays
    EXPECT_EQ(rig.core->alert_destination_id.load(), 9);
    vorna::core::forget_alert_destination(*rig.core);  // fails too, yet the id goes
    EXPECT_EQ(rig.core->alert_destination_id.load(), 0);
}

// --- settings-save status ------------------------------------------------------------------

TEST(SaveStatus, MovesAndWhoIsTold) {
    // One move of the status: the function to call, the whole status expected after it, and
    // whether listeners hear of it.
    struct Step {
        void (*mark)(Vorna&);
        SettingsSaveStatus after;
        bool told;
    };
    // The steps run in order on one core, and listeners are told exactly when the status differs
    // from the one before. A new round does not turn Retrying back into Saving, but a submission
    // does, and it clears the failed outcome too. The count grows with each failure, so the second
    // one is told because 1 became 2, and the submission after it keeps the 2.
    const std::vector<Step> steps = {
        {&vorna::core::mark_save_round, {0, SaveOutcome::NoFailure, SaveActivity::Saving}, true},
        {&vorna::core::mark_save_round, {0, SaveOutcome::NoFailure, SaveActivity::Saving}, false},
        {&vorna::core::mark_save_submitted, {0, SaveOutcome::NoFailure, SaveActivity::Saving}, false},
        {&vorna::core::mark_save_retrying, {0, SaveOutcome::NoFailure, SaveActivity::Retrying}, true},
        {&vorna::core::mark_save_retrying, {0, SaveOutcome::NoFailure, SaveActivity::Retrying}, false},
        {&vorna::core::mark_save_round, {0, SaveOutcome::NoFailure, SaveActivity::Retrying}, false},
        {&vorna::core::mark_save_failed, {1, SaveOutcome::SaveFailed, SaveActivity::Retrying}, true},
        {&vorna::core::mark_save_failed, {2, SaveOutcome::SaveFailed, SaveActivity::Retrying}, true},
        {&vorna::core::mark_save_submitted, {2, SaveOutcome::NoFailure, SaveActivity::Saving}, true},
    };
    CoreRig rig;
    int told = 0;
    auto subscription = vorna::core::subscribe_settings_save_status(*rig.core, [&] { ++told; });
    for (std::size_t i = 0; i < steps.size(); ++i) {
        // The counter runs on through all the steps, so each step is judged by the difference it
        // makes, 0 or 1.
        const int before = told;
        steps[i].mark(*rig.core);
        EXPECT_EQ(*rig.core->save_status.lock(), steps[i].after) << i;
        EXPECT_EQ(told - before, steps[i].told ? 1 : 0) << i;
    }
}

TEST(DestinationRevision, ValueAndNotification) {
    CoreRig rig;
    rig.core->destination_revision.store(3);
    EXPECT_EQ(vorna::core::destination_revision_value(*rig.core), 3u);
    EXPECT_TRUE(vorna::core::destination_revision_is(*rig.core, 3));
    EXPECT_FALSE(vorna::core::destination_revision_is(*rig.core, 4));
    int told = 0;
    auto subscription = vorna::core::subscribe_destination_changes(*rig.core, [&] {
        EXPECT_TRUE(rig.core->settings_save_wakeup.pending());  // raised before the listeners hear
        ++told;
    });
    vorna::core::notify_destination_changed(*rig.core);
    // The count also proves that the listener ran; without it, the check inside the callback could
    // be skipped unnoticed.
    EXPECT_EQ(told, 1);
}

TEST(Wakeups, RequestsRaiseTheirServices) {
    CoreRig rig;
    vorna::core::request_registration(*rig.core);
    // Taking consumes the wakeup, so the take after the forced request can succeed only through a
    // new raise. The flag tells the two requests apart: a plain one leaves it down, a
    // re-registration puts it up.
    EXPECT_TRUE(rig.core->registration_wakeup.take());
    EXPECT_FALSE(rig.core->registration_forced.load());
    vorna::core::request_reregistration(*rig.core);
    EXPECT_TRUE(rig.core->registration_forced.load());
    EXPECT_TRUE(rig.core->registration_wakeup.take());
    vorna::core::wake_all_services(*rig.core);
    EXPECT_TRUE(rig.core->sync_wakeup.take());
    EXPECT_TRUE(rig.core->registration_wakeup.take());
    EXPECT_TRUE(rig.core->settings_save_wakeup.take());
}

// --- the credential-change reset -----------------------------------------------------------

vorna::core::RegisteredDestination some_destination() {
    vorna::core::RegisteredDestination registered;
    registered.destination.id = 1001;
    registered.identity.device_id = "dev-1";
    return registered;
}

TEST(ResetAfterCredentialsChange, StepsInOrderAndWakersRunAfterwards) {
    // The state is first moved away from its defaults: a registered destination, revision 4 and
    // one failed save. Without that the reset would find nothing to change and the save-status and
    // destination listeners would stay silent.
    CoreRig rig;
    ASSERT_TRUE(vorna::store::set_alert_destination_id(*rig.store, 77).has_value());
    *rig.core->registered_destination.lock() = some_destination();
    rig.core->destination_revision.store(4);
    vorna::core::mark_save_failed(*rig.core);

    auto scenario = [](CoreRig* r) -> Task<std::vector<std::string>> {
        // Declared before the subscriptions, because their callbacks write into it by reference.
        // Locals are destroyed in reverse order, so the log outlives them.
        std::vector<std::string> log;
        Vorna* core = r->core.get();
        auto save = vorna::core::subscribe_settings_save_status(*core, [&log, core] {
            // Step 4: the generation already moved and every service was woken.
            EXPECT_EQ(core->credential_generation.load(), 1u);
            EXPECT_TRUE(core->sync_wakeup.pending());
            EXPECT_TRUE(core->registration_wakeup.pending());
            EXPECT_TRUE(core->settings_save_wakeup.pending());
            log.push_back("save-status");
        });
        auto store = vorna::store::store_subscribe(*r->store, [&log] { log.push_back("cache-wiped"); });
        auto destination = vorna::core::subscribe_destination_changes(*core, [&log, core] {
            // The slot is already empty when this listener is told, so one that reads it sees the
            // new state and not the old destination.
            EXPECT_FALSE(core->registered_destination.lock()->has_value());
            log.push_back("destination");
        });
        auto waiter = vorna::async::spawn_local(
            [](std::shared_ptr<Vorna> c, std::vector<std::string>* out) -> Task<void> {
                // The wait is given generation 0, the one in force when it begins, and ends once
                // the reset has moved it to 1. The task's own shared pointer keeps the core alive
                // while it is suspended.
                co_await vorna::core::wait_credential_change(c, 0);
                out->push_back("waiter");
            }(r->core, &log));
        co_await vorna::async::yield_now();  // the waiter registers
        // The reset is a plain call that does not suspend this task. The waiter can therefore
        // resume only at the await below, which is why its entry comes after "reset-returned" even
        // though the generation moved before the first listener was told.
        vorna::core::reset_after_credentials_change(*core);
        log.push_back("reset-returned");
        co_await waiter;
        co_return log;
    };
    auto log = vorna::async::block_on(scenario(&rig), 1s);
    ASSERT_TRUE(log.has_value());
    EXPECT_EQ(*log, (std::vector<std::string>{"save-status", "cache-wiped", "destination", "reset-returned",
                                              "waiter"}));
    // The revision goes from 4 back to 0, and the failed save with its count of 1 gives way to the
    // default status.
    EXPECT_EQ(rig.core->destination_revision.load(), 0u);
    EXPECT_EQ(*rig.core->save_status.lock(), SettingsSaveStatus{});
    // Left alone: the alert destination.
    EXPECT_EQ(vorna::store::read_alert_destination_id(*rig.store).value(), 77);
}

TEST(ResetAfterCredentialsChange, TellsNobodyWhenNothingChanged) {
    CoreRig rig;
    int save_told = 0, destination_told = 0;
    auto a = vorna::core::subscribe_settings_save_status(*rig.core, [&] { ++save_told; });
    auto b = vorna::core::subscribe_destination_changes(*rig.core, [&] { ++destination_told; });
    // A new core has no failed save and no registered destination to clear, so both resets are
    // silent. The generation still moves each time, from 0 to 2, because waiting tasks rely on it
    // and not on the listeners.
    vorna::core::reset_after_credentials_change(*rig.core);
    vorna::core::reset_after_credentials_change(*rig.core);
    EXPECT_EQ(save_told, 0);
    EXPECT_EQ(destination_told, 0);
    EXPECT_EQ(rig.core->credential_generation.load(), 2u);
}

TEST(ResetAfterCredentialsChange, DropsTheSettingsWorkOfTheEarlierCredentials) {
    CoreRig rig;
    Vorna& core = *rig.core;
    vorna::core::SettingsEdit edit;
    edit.dnd = true;
    vorna::core::queue_destination_settings(core, edit);
    vorna::core::set_pause_request(core, true);
    // Queued work carries the generation it was made under, here 0. That stamp is how work of
    // earlier credentials is told from current work.
    EXPECT_EQ(core.pending_settings.lock()->value().generation, 0u);

    vorna::core::reset_after_credentials_change(core);
    EXPECT_FALSE(core.pending_settings.lock()->has_value());
    EXPECT_FALSE(core.pause_request.lock()->has_value());
    EXPECT_EQ(*core.save_status.lock(), SettingsSaveStatus{});

    // What the next account submits is its own, and the next reset drops it too.
    vorna::core::set_pause_request(core, false);
    // The first reset moved the generation to 1, and the new request is stamped with it. Dropping
    // earlier work on its own then leaves the request in place, since 1 is still current; the next
    // reset moves on to 2 and the request goes.
    EXPECT_EQ(*core.pause_request.lock(), (vorna::core::PendingPause{false, 1}));
    vorna::core::drop_settings_work_of_earlier_credentials(core);
    EXPECT_TRUE(core.pause_request.lock()->has_value()) << "current work stays";
    vorna::core::reset_after_credentials_change(core);
    EXPECT_FALSE(core.pause_request.lock()->has_value());
}

// --- waits -------------------------------------------------------------------------------

TEST(Waits, ADayOfVirtualTimePassesInMilliseconds) {
    CoreRig rig;
    const auto started = std::chrono::steady_clock::now();
    auto scenario = [](CoreRig* r) -> Task<bool> {
        constexpr std::uint64_t day = 24ull * 60 * 60 * 1000;
        // The generation stays at 0 throughout, so only the sleep can end the race. It is the
        // first entrant, which is why index 0 is expected at the end.
        auto wait = vorna::async::spawn_local(vorna::async::race(
            r->core->sleeper->sleep(day), vorna::core::wait_credential_change(r->core, 0)));
        // The race has to be waiting before time is moved on.
        co_await vorna::async::yield_now();
        // One millisecond short of the day, 86,399,999 of 86,400,000.
        r->clock->advance(day - 1);
        // Gives a race that ended too early the chance to run to its end. Without these turns the
        // check below could pass merely because the task had not been resumed yet.
        co_await vorna::async::yield_now();
        co_await vorna::async::yield_now();
        EXPECT_FALSE(wait.finished());
        r->clock->advance(1);
        auto won = co_await wait;
        co_return won.has_value() && won->index() == 0;
    };
    auto slept = vorna::async::block_on(scenario(&rig), 2s);
    ASSERT_TRUE(slept.has_value());
    EXPECT_TRUE(*slept);
    // Measured on the real clock, so a wait that used real time anywhere would show up here.
    EXPECT_LT(std::chrono::steady_clock::now() - started, 1s);
    EXPECT_EQ(rig.clock->pending_timers(), 0u);
}

TEST(Waits, AWakeRaisedOnAWorkerThreadResumesOnTheMainContext) {
    CoreRig rig;
    auto scenario = [](CoreRig* r) -> Task<bool> {
        // Taken inside the task, on the thread that runs it, to be compared with the thread it
        // resumes on.
        const auto main_thread = std::this_thread::get_id();
        // The worker borrows a raw pointer to the core. That holds because the thread is joined
        // inside this task, while the rig is still alive.
        std::thread worker([core = r->core.get()] {
            // Raise only once the main task waits, so the wake crosses threads.
            while (core->sync_wakeup.slot().empty()) std::this_thread::yield();
            core->sync_wakeup.raise();
        });
        co_await r->core->sync_wakeup.wait();
        const bool on_main = std::this_thread::get_id() == main_thread;
        // A std::thread that is destroyed while still joinable ends the program, so the join has
        // to come before the task returns.
        worker.join();
        co_return on_main;
    };
    auto on_main = vorna::async::block_on(scenario(&rig), 2s);
    ASSERT_TRUE(on_main.has_value());
    EXPECT_TRUE(*on_main);
}

}  // namespace
