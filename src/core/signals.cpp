/*
 * Changes the core's shared state and tells those who depend on it: service wake-ups, activity and
 * save status, the sync flag, the alert destination and the reset after a credentials change.
 * Status changes follow one pattern: alter the value under its lock, release the lock, then call
 * the listeners. Wakers and wake-ups likewise fire after the state they announce is in place. The
 * two guard types undo a raised activity or a taken sync flag when they are ended or assigned
 * over.
 */
#include "core/signals.h"

#include "async/wait.h"
#include "core/settings_save.h"
#include "core/vorna.h"
#include "store/sync_state.h"

namespace vorna::core {

// --- wake-ups ----------------------------------------------------------------

void request_registration(Vorna& core) {
    core.registration_wakeup.raise();
}

void request_reregistration(Vorna& core) {
    // The flag is set before the wake-up, so a driver that wakes at once already sees that the
    // registration is forced.
    core.registration_forced.store(true, std::memory_order_seq_cst);
    core.registration_wakeup.raise();
}

void wake_all_services(Vorna& core) {
    core.sync_wakeup.raise();
    core.registration_wakeup.raise();
    core.settings_save_wakeup.raise();
}

async::Task<void> wait_credential_change(std::shared_ptr<Vorna> core, std::uint64_t snapshot) {
    // The raw pointer stays valid because the coroutine's own `core` parameter holds the object
    // until the wait ends.
    Vorna* const self = core.get();
    co_await async::wait_until([self, snapshot](const async::Waker& waker) {
        // Registering before the load closes a gap: a change between the two steps either shows in
        // the load or wakes the waker. With snapshot 4 and the generation already at 5, the wait
        // ends without sleeping.
        self->credential_change_waker.add(waker);
        return self->credential_generation.load(std::memory_order_seq_cst) != snapshot;
    });
}

// --- activity ------------------------------------------------------------------

namespace {

// Applies `change` under the activity lock; tells the listeners, with the
// lock released, when the value moved.
template <class Change>
void change_activity(Vorna& core, Change change) {
    bool changed = false;
    {
        auto activity = core.activity.lock();
        const ServiceActivity before = *activity;
        change(*activity);
        changed = before != *activity;
    }
    // Listeners run unlocked because one that calls activity_status would need the same lock.
    if (changed) base::notify_callbacks(core.activity_listeners);
}

}  // namespace

void raise_sync_activity(Vorna& core) {
    change_activity(core, [](ServiceActivity& a) { a.syncing = true; });
}

void lower_sync_activity(Vorna& core) {
    // Syncing is a flag and not a count, so one lowering ends it however often it was raised.
    change_activity(core, [](ServiceActivity& a) { a.syncing = false; });
}

void set_channel_state(Vorna& core, ChannelState state) {
    change_activity(core, [state](ServiceActivity& a) { a.channel = state; });
}

void lower_channel_activity(Vorna& core) {
    set_channel_state(core, ChannelState::Offline);
}

ActivityStatus activity_status(Vorna& core) {
    // One copy taken under the lock keeps channel and syncing consistent with each other. Syncing
    // shows only on a live channel: a sync running while the channel is connecting still reports
    // Connecting.
    const ServiceActivity activity = *core.activity.lock();
    switch (activity.channel) {
        case ChannelState::Offline:
            return ActivityStatus::Offline;
        case ChannelState::Connecting:
            return ActivityStatus::Connecting;
        case ChannelState::Live:
            return activity.syncing ? ActivityStatus::Syncing : ActivityStatus::Live;
    }
    return ActivityStatus::Offline;
}

SyncActivityGuard& SyncActivityGuard::operator=(SyncActivityGuard&& other) noexcept {
    // Without this test, assigning a guard to itself would end the activity it stands for.
    if (this != &other) {
        end_sync_activity();
        core_ = std::exchange(other.core_, {});
    }
    return *this;
}

void SyncActivityGuard::end_sync_activity() {
    // Emptying core_ first makes a second call do nothing. If the core is already gone, there is
    // no activity left to lower.
    if (auto core = std::exchange(core_, {}).lock()) lower_sync_activity(*core);
}

SyncActivityGuard begin_sync_activity(const std::shared_ptr<Vorna>& core) {
    raise_sync_activity(*core);
    return SyncActivityGuard(core);
}

// --- sync single flight --------------------------------------------------------

SyncFlagGuard& SyncFlagGuard::operator=(SyncFlagGuard&& other) noexcept {
    if (this != &other) {
        end_sync_flag();
        flag_ = std::exchange(other.flag_, nullptr);
    }
    return *this;
}

void SyncFlagGuard::end_sync_flag() noexcept {
    // The guard keeps only a pointer, so the flag must outlive it. After a move or an earlier end
    // the pointer is null and nothing is released twice.
    if (auto* flag = std::exchange(flag_, nullptr)) flag->store(false, std::memory_order_seq_cst);
}

std::optional<SyncFlagGuard> try_begin_sync(std::atomic<bool>& flag) {
    bool expected = false;
    // Test and set are one atomic step, so of two callers that find the flag down only one gets a
    // guard; the other gets nothing and must not sync.
    if (!flag.compare_exchange_strong(expected, true, std::memory_order_seq_cst)) return std::nullopt;
    return std::optional<SyncFlagGuard>(std::in_place, flag);
}

// --- alert destination ---------------------------------------------------------

void set_alert_destination(Vorna& core, std::int64_t id) {
    const std::int64_t held = core.alert_destination_id.load(std::memory_order_seq_cst);
    // Zero means no destination is held. An id already held returns early, which spares a store
    // write and a needless wake of the channel.
    if (held != 0 && held == id) return;
    // The store is written first: if that fails, the held id stays as it was and the channel is
    // not sent to a topic that was never saved.
    if (!core.store || !store::set_alert_destination_id(*core.store, id)) return;
    core.alert_destination_id.store(id, std::memory_order_seq_cst);
    core.alert_topic_waker.wake();
}

void forget_alert_destination(Vorna& core) {
    // The held id goes whatever the store answered: the channel must leave
    // the old topic now; a stale stored id is corrected at the next set.
    if (core.store) (void)store::clear_alert_destination_id(*core.store);
    core.alert_destination_id.store(0, std::memory_order_seq_cst);
    core.alert_topic_waker.wake();
}

// --- credentials ----------------------------------------------------------------

void reset_after_credentials_change(Vorna& core) {
    bool had_destination = false;
    {
        // Destination, revision and generation change under one lock, so code holding it never
        // sees the old destination beside the new generation.
        auto destination = core.registered_destination.lock();
        had_destination = destination->has_value();
        destination->reset();
        core.destination_revision.store(0, std::memory_order_seq_cst);
        // Must precede the drop below, which tells old work by comparing its generation with the
        // current one; before the step, the old work would still count as current.
        core.credential_generation.fetch_add(1, std::memory_order_seq_cst);
    }
    // Settings work of the earlier credentials is theirs alone; nothing of it
    // may reach the destination of whoever signs in next.
    drop_settings_work_of_earlier_credentials(core);

    // Fired after the generation moved, so a task in wait_credential_change that checks again
    // finds a value other than its snapshot.
    core.credential_change_waker.wake();

    core.sync_wakeup.raise();
    core.registration_wakeup.raise();
    core.settings_save_wakeup.raise();

    bool status_changed = false;
    {
        auto status = core.save_status.lock();
        // The whole status returns to its defaults, the failure count included; listeners hear of
        // it only if something differed.
        if (*status != SettingsSaveStatus{}) {
            *status = SettingsSaveStatus{};
            status_changed = true;
        }
    }
    if (status_changed) base::notify_callbacks(core.settings_save_listeners);

    {
        const std::lock_guard cache(core.cache_write_lock);
        // The cache belongs to the previous credentials; a failed wipe leaves
        // rows that the next sync pass replaces, and the store logs nothing
        // the user could act on.
        if (core.store) (void)store::reset_notification_cache(*core.store);
    }

    // Told last, when the reset is complete, and only if a destination was actually lost.
    if (had_destination) notify_destination_changed(core);
}

// --- settings-save status and destination revision -------------------------------

namespace {

// Applies `change` under the status lock; `always` tells the listeners even
// when nothing moved.
template <class Change>
void change_save_status(Vorna& core, bool always, Change change) {
    bool changed = false;
    {
        auto status = core.save_status.lock();
        const SettingsSaveStatus before = *status;
        change(*status);
        changed = before != *status;
    }
    if (changed || always) base::notify_callbacks(core.settings_save_listeners);
}

}  // namespace

void mark_save_submitted(Vorna& core) {
    // The failure count is kept, since observers compare it with the last value they saw.
    change_save_status(core, false, [](SettingsSaveStatus& s) {
        s.outcome = SaveOutcome::NoFailure;
        s.activity = SaveActivity::Saving;
    });
}

void mark_save_round(Vorna& core) {
    change_save_status(core, false, [](SettingsSaveStatus& s) {
        // Only an idle status moves to Saving; one that shows Retrying keeps showing it through
        // the next round.
        if (s.activity == SaveActivity::NothingPending) s.activity = SaveActivity::Saving;
    });
}

void mark_save_retrying(Vorna& core) {
    change_save_status(core, false, [](SettingsSaveStatus& s) { s.activity = SaveActivity::Retrying; });
}

void mark_save_failed(Vorna& core) {
    change_save_status(core, true, [](SettingsSaveStatus& s) {
        s.outcome = SaveOutcome::SaveFailed;
        s.activity = SaveActivity::Retrying;
        // Counting makes a repeated failure visible: outcome and activity may already hold these
        // values, but the count still goes from 2 to 3.
        ++s.failures;
    });
}

std::uint64_t destination_revision_value(const Vorna& core) {
    return core.destination_revision.load(std::memory_order_seq_cst);
}

bool destination_revision_is(const Vorna& core, std::uint64_t value) {
    return destination_revision_value(core) == value;
}

void notify_destination_changed(Vorna& core) {
    // Pending settings work can only go out once a destination is recorded, so the save service
    // has to look again whenever that changes.
    core.settings_save_wakeup.raise();
    base::notify_callbacks(core.destination_listeners);
}

}  // namespace vorna::core
