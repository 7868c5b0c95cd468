#include "core/settings_save.h"

#include <utility>

#include "async/wait.h"
#include "core/bearer.h"
#include "core/endpoints.h"
#include "core/registration.h"
#include "core/signals.h"
#include "core/vorna.h"

namespace vorna::core {

namespace {

// The service's first sound: what an unset slot means to it.
constexpr api::Sound kDefaultSound = api::Sound::Elysium;

std::uint64_t current_generation(const Vorna& core) {
    return core.credential_generation.load(std::memory_order_seq_cst);
}

// Marks the status as saving and wakes the service, after a submission.
void submitted(Vorna& core) {
    mark_save_submitted(core);
    core.settings_save_wakeup.raise();
}

// Stores `value` as the pending work of the current credentials. The
// generation is read under the same lock that the credentials-change reset
// drops earlier work under, so a submission that races a sign-out is either
// dropped by it or carries the new generation.
template <class T>
void submit(async::Guarded<std::optional<PendingWork<T>>>& pending, const Vorna& core, T value) {
    auto held = pending.lock();
    *held = PendingWork<T>{std::move(value), current_generation(core)};
}

// Clears the pending work when it still is what a cycle read (a newer
// submission stays); answers whether work is left.
template <class T>
bool clear_if_unchanged(async::Guarded<std::optional<PendingWork<T>>>& pending,
                        const std::optional<PendingWork<T>>& read) {
    auto held = pending.lock();
    if (read && *held == read) held->reset();
    return held->has_value();
}

// Clears the pending work when it was submitted under other credentials than
// those of `generation`.
template <class T>
void drop_unless_of(async::Guarded<std::optional<PendingWork<T>>>& pending, std::uint64_t generation) {
    auto held = pending.lock();
    if (held->has_value() && (*held)->generation != generation) held->reset();
}

template <class T>
bool of_other_credentials(const std::optional<PendingWork<T>>& read, std::uint64_t generation) {
    return read && read->generation != generation;
}

}  // namespace

void queue_destination_settings(Vorna& core, SettingsEdit edit) {
    submit(core.pending_settings, core, std::move(edit));
    submitted(core);
}

void set_pause_request(Vorna& core, bool paused) {
    submit(core.pause_request, core, paused);
    submitted(core);
}

SettingsSaveStatus settings_save_status(Vorna& core) {
    return *core.save_status.lock();
}

bool settings_save_has_work(Vorna& core) {
    const bool edit_pending = core.pending_settings.lock()->has_value();
    const bool pause_pending = core.pause_request.lock()->has_value();
    if (!edit_pending && !pause_pending) return false;
    return core.registered_destination.lock()->has_value();
}

bool sounds_equal(const SoundSlots& a, const SoundSlots& b) {
    for (std::size_t i = 0; i < a.size(); ++i) {
        if (a[i].value_or(kDefaultSound) != b[i].value_or(kDefaultSound)) return false;
    }
    return true;
}

bool edit_matches_destination(const SettingsEdit& edit, const DestinationSettingsView& view) {
    if (edit.dnd != view.dnd || edit.min_priority != view.min_priority) return false;
    if (!sounds_equal(edit.sounds, view.sounds)) return false;
    if (edit.quiet_enabled != view.quiet_enabled) return false;
    if (!edit.quiet_enabled) return true;
    return edit.allow_emergency == view.allow_emergency && edit.start == view.start && edit.end == view.end &&
           view.utc_offset == edit.utc_offset;
}

SettingsUpdate update_from_edit(const SettingsEdit& edit) {
    SettingsUpdate update;
    update.dnd = edit.dnd;
    update.min_priority = edit.min_priority;
    update.quiet_hours.enabled = edit.quiet_enabled;
    if (edit.quiet_enabled) {
        update.quiet_hours.start = edit.start;
        update.quiet_hours.end = edit.end;
    }
    update.quiet_hours.utc_offset = edit.utc_offset;
    update.quiet_hours.allow_emergency = edit.allow_emergency;
    for (std::size_t i = 0; i < edit.sounds.size(); ++i)
        update.sounds[i] = edit.sounds[i].value_or(kDefaultSound);
    return update;
}

std::expected<api::QuietHours, std::string> quiet_hours_for_update(const QuietHoursUpdate& quiet) {
    if (quiet.enabled && (!quiet.start || !quiet.end)) {
        return std::unexpected(std::string("enabled quiet hours require both start and end"));
    }
    api::QuietHours hours;
    hours.enabled = quiet.enabled;
    hours.allow_emergency = quiet.allow_emergency;
    hours.utc_offset = quiet.utc_offset;
    if (quiet.start) {
        auto start = api::parse_quiet_hours_start(*quiet.start);
        if (!start) return std::unexpected(std::string(start.error()));
        hours.start = std::move(*start);
    }
    if (quiet.end) {
        auto end = api::parse_quiet_hours_end(*quiet.end);
        if (!end) return std::unexpected(std::string(end.error()));
        hours.end = std::move(*end);
    }
    return hours;
}

api::SoundSet sounds_to_api(const SoundSlots& sounds) {
    return api::SoundSet{
        .emergency = sounds[4],
        .high = sounds[3],
        .moderate = sounds[1],
        .normal = sounds[2],
        .very_low = sounds[0],
    };
}

std::expected<api::DestinationSettingsUpdate, std::string> build_destination_update(
    const SettingsUpdate& update, std::string_view device) {
    auto device_text = api::parse_text_1_to_255(device);
    if (!device_text) return std::unexpected(std::string(device_text.error()));
    auto quiet_hours = quiet_hours_for_update(update.quiet_hours);
    if (!quiet_hours) return std::unexpected(std::move(quiet_hours.error()));
    return api::DestinationSettingsUpdate{
        .device = std::move(*device_text),
        .dnd = update.dnd,
        .min_priority = update.min_priority,
        .quiet_hours = std::move(*quiet_hours),
        .sounds = sounds_to_api(update.sounds),
    };
}

void drop_settings_work_of_earlier_credentials(Vorna& core) {
    const std::uint64_t generation = current_generation(core);
    drop_unless_of(core.pending_settings, generation);
    drop_unless_of(core.pause_request, generation);
}

bool finish_settings_save(Vorna& core, const std::optional<PendingEdit>& edit_read,
                          const std::optional<PendingPause>& pause_read, SaveOutcome outcome,
                          FailureCount count) {
    const bool edit_left = clear_if_unchanged(core.pending_settings, edit_read);
    const bool pause_left = clear_if_unchanged(core.pause_request, pause_read);
    const bool nothing_left = !edit_left && !pause_left;

    bool tell = false;
    {
        auto status = core.save_status.lock();
        const SettingsSaveStatus before = *status;
        if (nothing_left) status->activity = SaveActivity::NothingPending;
        status->outcome = outcome;
        if (outcome != SaveOutcome::NoFailure && count == FailureCount::New) {
            ++status->failures;
            tell = true;
        } else {
            tell = *status != before;
        }
    }
    if (tell) base::notify_callbacks(core.settings_save_listeners);
    return nothing_left;
}

async::Task<RetryDecision> settings_save_retry_step(std::shared_ptr<Vorna> core, Backoff* backoff,
                                                    CoreError error) {
    switch (error.kind) {
        case CoreErrorKind::AccessDenied:
        case CoreErrorKind::ExpiredToken:
        case CoreErrorKind::InvalidToken:
        case CoreErrorKind::NoBearerToken:
            // The bearer is gone; the next sign-in and registration wake us.
            backoff->reset();
            co_await core->settings_save_wakeup.wait();
            co_return RetryDecision::Retry;
        case CoreErrorKind::ServerError:
        case CoreErrorKind::Throttled:
        case CoreErrorKind::Transport:
            mark_save_retrying(*core);
            co_await backoff_wait(*backoff, *core->sleeper, core->settings_save_wakeup);
            co_return RetryDecision::Retry;
        case CoreErrorKind::NoDestination:
            co_return RetryDecision::NoDestination;
        default:
            co_return RetryDecision::GiveUp;
    }
}

namespace {

// Replaces the recorded destination by the one the service returned, unless
// the credentials changed since `generation` was read or the destination was
// dropped meanwhile. The destination listeners hear of it through the
// status notice that ends the cycle.
void apply_returned_destination(Vorna& core, const api::Destination& returned, std::uint64_t generation) {
    DestinationRecord record = destination_record_from_api(returned);
    bool replaced = false;
    {
        auto destination = core.registered_destination.lock();
        if (core.credential_generation.load(std::memory_order_seq_cst) == generation &&
            destination->has_value()) {
            (*destination)->destination = record;
            core.destination_revision.fetch_add(1, std::memory_order_seq_cst);
            replaced = true;
        }
    }
    if (replaced) remember_quiet_window(core, record);
}

// The credentials moved on since the work of `generation` was read: the
// destination it was meant for is gone, whatever is registered now.
bool credentials_changed_since(const Vorna& core, std::uint64_t generation) {
    return current_generation(core) != generation;
}

// PUT "/destinations/current" with `edit`, the work of the credentials of
// `generation`.
async::Task<CoreResult<void>> send_settings(std::shared_ptr<Vorna> core, SettingsEdit edit,
                                            std::uint64_t generation) {
    auto bearer = co_await bearer_token(core);
    if (!bearer) co_return std::unexpected(std::move(bearer.error()));

    std::string device;
    {
        // The generation moves under this lock, so a destination found here
        // with the generation unchanged is the one the work was meant for.
        const auto destination = core->registered_destination.lock();
        if (!destination->has_value() || credentials_changed_since(*core, generation))
            co_return std::unexpected(CoreError::of(CoreErrorKind::NoDestination));
        device = (*destination)->identity.device_id;
    }

    auto body = build_destination_update(update_from_edit(edit), device);
    if (!body) co_return std::unexpected(invalid_parameters_error(std::move(body.error())));

    auto returned = co_await call_destination_settings(core, *bearer, std::move(*body));
    if (!returned) {
        reject_refused_bearer(*core, returned.error(), *bearer);
        co_return std::unexpected(std::move(returned.error()));
    }
    apply_returned_destination(*core, *returned, generation);
    co_return CoreResult<void>{};
}

// PUT "/destinations/{id}/pause" with `paused`, the work of the credentials
// of `generation`.
async::Task<CoreResult<void>> send_pause(std::shared_ptr<Vorna> core, bool paused, std::uint64_t generation) {
    auto bearer = co_await bearer_token(core);
    if (!bearer) co_return std::unexpected(std::move(bearer.error()));

    std::int64_t id = 0;
    {
        const auto destination = core->registered_destination.lock();
        if (!destination->has_value() || credentials_changed_since(*core, generation))
            co_return std::unexpected(CoreError::of(CoreErrorKind::NoDestination));
        id = (*destination)->destination.id;
    }

    auto returned = co_await call_pause(core, *bearer, id, api::PauseUpdate{paused});
    if (!returned) {
        reject_refused_bearer(*core, returned.error(), *bearer);
        co_return std::unexpected(std::move(returned.error()));
    }
    apply_returned_destination(*core, *returned, generation);
    co_return CoreResult<void>{};
}

SaveOutcome pause_outcome(CoreErrorKind kind) {
    switch (kind) {
        case CoreErrorKind::PauseNotClearable:
            return SaveOutcome::PauseRefused;
        case CoreErrorKind::DestinationLimitReached:
            return SaveOutcome::DestinationLimit;
        default:
            return SaveOutcome::SaveFailed;
    }
}

}  // namespace

async::Task<CoreResult<void>> run_settings_save_service(std::shared_ptr<Vorna> core) {
    auto made = backoff_for_install(*core->store);
    if (!made) co_return std::unexpected(std::move(made.error()));
    Backoff backoff = *made;
    Vorna* const self = core.get();

    for (;;) {
        self->settings_save_wakeup.take();
        if (!settings_save_has_work(*self)) {
            co_await async::wait_until([self](const async::Waker& waker) {
                return self->settings_save_wakeup.poll(waker) || settings_save_has_work(*self);
            });
            continue;
        }

        // Not cut short by further submissions: they are read below, so a
        // burst of edits costs one request.
        co_await self->sleeper->sleep(kSettingsSaveDebounceMs);

        // The view and the work are read under one generation, or not used.
        const std::uint64_t generation = current_generation(*self);
        const auto view = destination_settings_view(*self);
        if (!view) continue;
        const std::optional<PendingEdit> edit = *self->pending_settings.lock();
        const std::optional<PendingPause> pause = *self->pause_request.lock();
        if (credentials_changed_since(*self, generation) || of_other_credentials(edit, generation) ||
            of_other_credentials(pause, generation)) {
            // Another account's work, left by a sign-out this cycle raced.
            drop_settings_work_of_earlier_credentials(*self);
            continue;
        }

        const bool settings_differ = edit && !edit_matches_destination(edit->value, *view);
        const std::optional<bool> pause_to_send =
            pause && pause->value != view->paused ? std::optional<bool>(pause->value) : std::nullopt;
        if (!settings_differ && !pause_to_send) {
            // What was submitted is already in effect: drop it unsent.
            finish_settings_save(*self, edit, pause, SaveOutcome::NoFailure);
            continue;
        }
        mark_save_round(*self);

        // A sign-out while a request was out makes the rest of the cycle
        // another account's business: nothing more is sent, counted or
        // reported for it.
        auto credentials_moved_on = [self, generation, &backoff] {
            if (!credentials_changed_since(*self, generation)) return false;
            drop_settings_work_of_earlier_credentials(*self);
            backoff.reset();
            return true;
        };

        SaveOutcome outcome = SaveOutcome::NoFailure;
        FailureCount count = FailureCount::New;
        if (settings_differ) {
            auto sent = co_await send_settings(core, edit->value, generation);
            if (!sent) {
                if (credentials_moved_on()) continue;
                const auto decision =
                    co_await settings_save_retry_step(core, &backoff, std::move(sent.error()));
                if (decision != RetryDecision::GiveUp) continue;
                // Refused for good: sending it again could only fail again.
                // The edit is done with like a saved one and the failure
                // counted once; the pause behind it still goes out.
                outcome = SaveOutcome::SaveFailed;
                if (pause_to_send) {
                    // Counted now, as the pause step may yet leave the cycle
                    // early to retry.
                    finish_settings_save(*self, edit, std::nullopt, outcome);
                    count = FailureCount::AlreadyCounted;
                }
            }
        }

        if (pause_to_send) {
            auto sent = co_await send_pause(core, *pause_to_send, generation);
            if (!sent) {
                if (credentials_moved_on()) continue;
                const CoreErrorKind kind = sent.error().kind;
                const auto decision =
                    co_await settings_save_retry_step(core, &backoff, std::move(sent.error()));
                if (decision != RetryDecision::GiveUp) continue;
                outcome = pause_outcome(kind);
                count = FailureCount::New;
            }
        }

        if (credentials_moved_on()) continue;
        backoff.reset();
        finish_settings_save(*self, edit, pause, outcome, count);
    }
}

}  // namespace vorna::core
