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

// Marks the status as saving and wakes the service, after a submission.
void submitted(Vorna& core) {
    mark_save_submitted(core);
    core.settings_save_wakeup.raise();
}

}  // namespace

void queue_destination_settings(Vorna& core, SettingsEdit edit) {
    *core.pending_settings.lock() = std::move(edit);
    submitted(core);
}

void set_pause_request(Vorna& core, bool paused) {
    *core.pause_request.lock() = paused;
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

bool finish_settings_save(Vorna& core, const std::optional<SettingsEdit>& edit_read,
                          std::optional<bool> pause_read, SaveOutcome outcome) {
    bool edit_left = false;
    {
        auto pending = core.pending_settings.lock();
        if (edit_read && *pending == edit_read) pending->reset();
        edit_left = pending->has_value();
    }
    bool pause_left = false;
    {
        auto pause = core.pause_request.lock();
        if (pause_read && *pause == pause_read) pause->reset();
        pause_left = pause->has_value();
    }
    const bool nothing_left = !edit_left && !pause_left;

    bool tell = false;
    {
        auto status = core.save_status.lock();
        const SettingsSaveStatus before = *status;
        if (nothing_left) status->activity = SaveActivity::NothingPending;
        if (outcome == SaveOutcome::NoFailure) {
            status->outcome = SaveOutcome::NoFailure;
            tell = *status != before;
        } else {
            status->outcome = outcome;
            ++status->failures;
            tell = true;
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

// PUT "/destinations/current" with `edit`.
async::Task<CoreResult<void>> send_settings(std::shared_ptr<Vorna> core, SettingsEdit edit) {
    const std::uint64_t generation = core->credential_generation.load(std::memory_order_seq_cst);
    auto bearer = co_await bearer_token(core);
    if (!bearer) co_return std::unexpected(std::move(bearer.error()));

    std::string device;
    {
        const auto destination = core->registered_destination.lock();
        if (!destination->has_value()) co_return std::unexpected(CoreError::of(CoreErrorKind::NoDestination));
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

// PUT "/destinations/{id}/pause" with `paused`.
async::Task<CoreResult<void>> send_pause(std::shared_ptr<Vorna> core, bool paused) {
    const std::uint64_t generation = core->credential_generation.load(std::memory_order_seq_cst);
    auto bearer = co_await bearer_token(core);
    if (!bearer) co_return std::unexpected(std::move(bearer.error()));

    std::int64_t id = 0;
    {
        const auto destination = core->registered_destination.lock();
        if (!destination->has_value()) co_return std::unexpected(CoreError::of(CoreErrorKind::NoDestination));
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

        const auto view = destination_settings_view(*self);
        if (!view) continue;
        const std::optional<SettingsEdit> edit = *self->pending_settings.lock();
        const std::optional<bool> pause = *self->pause_request.lock();

        const bool settings_differ = edit && !edit_matches_destination(*edit, *view);
        const std::optional<bool> pause_to_send =
            pause && *pause != view->paused ? pause : std::optional<bool>{};
        if (!settings_differ && !pause_to_send) {
            // What was submitted is already in effect: drop it unsent.
            finish_settings_save(*self, edit, pause, SaveOutcome::NoFailure);
            continue;
        }
        mark_save_round(*self);

        if (settings_differ) {
            auto sent = co_await send_settings(core, *edit);
            if (!sent) {
                const auto decision =
                    co_await settings_save_retry_step(core, &backoff, std::move(sent.error()));
                if (decision != RetryDecision::GiveUp) continue;
                // The edit stays pending and is tried again after the next
                // wake-up; the pause waits for it, as settings go first.
                mark_save_failed(*self);
                backoff.reset();
                co_await self->settings_save_wakeup.wait();
                continue;
            }
        }

        SaveOutcome outcome = SaveOutcome::NoFailure;
        if (pause_to_send) {
            auto sent = co_await send_pause(core, *pause_to_send);
            if (!sent) {
                const CoreErrorKind kind = sent.error().kind;
                const auto decision =
                    co_await settings_save_retry_step(core, &backoff, std::move(sent.error()));
                if (decision != RetryDecision::GiveUp) continue;
                outcome = pause_outcome(kind);
            }
        }

        backoff.reset();
        finish_settings_save(*self, edit, pause, outcome);
    }
}

}  // namespace vorna::core
