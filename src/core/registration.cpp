/*
 * Keeps the service's idea of this install in step with the identity the application set.
 * set_registration_identity stores the identity and raises the wake-up; run_registration_service
 * then loops, asking registration_needed and, when a request is due, sending one through
 * register_once. The answer passes through apply_registration, which compares the credential
 * generation and destination revision read before the request with the current ones before it
 * replaces the recorded destination. destination_settings_view reads that record back for display
 * and fills missing quiet hours from the window remember_quiet_window stored.
 */
#include "core/registration.h"

#include <utility>

#include "async/wait.h"
#include "core/backoff.h"
#include "core/bearer.h"
#include "core/endpoints.h"
#include "core/fit_text.h"
#include "core/vorna.h"
#include "store/account_cache.h"

namespace vorna::core {

void set_registration_identity(Vorna& core, std::string device_id, std::uint8_t kind,
                               std::optional<std::string> device_name) {
    // The name is fitted before it is stored, so registration_needed compares fitted names:
    // setting the same overlong host name twice gives equal identities and no second request. The
    // device id is stored as given and checked in registration_body.
    RegistrationIdentity identity{
        .device_id = std::move(device_id),
        .device_name = fit_text(device_name ? std::optional<std::string_view>(*device_name) : std::nullopt,
                                kDeviceTextMaxCharacters),
        .kind = kind,
    };
    *core.registration_identity.lock() = std::move(identity);
    // Raised after the identity is stored, so the woken service finds the new one.
    core.registration_wakeup.raise();
}

// Without an identity even a forced registration is not due. The identity is copied out under its
// own lock, which is released before the destination's lock is taken, so the two are not held
// together here.
bool registration_needed(Vorna& core) {
    std::optional<RegistrationIdentity> identity = *core.registration_identity.lock();
    if (!identity) return false;
    if (core.registration_forced.load(std::memory_order_seq_cst)) return true;
    const auto recorded = core.registered_destination.lock();
    if (!recorded->has_value()) return true;
    return (*recorded)->identity != *identity;
}

// Both texts are checked before anything is sent. An absent name is left out, whereas a present
// but empty one fails the check. The identity's kind is not part of the body; a changed kind still
// counts as a different identity in registration_needed.
CoreResult<api::RegisterDestinationInput> registration_body(const RegistrationIdentity& identity) {
    auto device = api::parse_text_1_to_255(identity.device_id);
    if (!device) return std::unexpected(invalid_parameters_error(std::string(device.error())));
    std::optional<api::DeviceText> name;
    if (identity.device_name) {
        auto checked = api::parse_text_1_to_255(*identity.device_name);
        if (!checked) return std::unexpected(invalid_parameters_error(std::string(checked.error())));
        name = std::move(*checked);
    }
    return api::RegisterDestinationInput{
        .device = std::move(*device),
        .name = std::move(name),
        .type = api::DevicePlatform::Linux,
        .variant = std::nullopt,
    };
}

// The position is the priority: index 0 is very low, 2 is normal, 4 is emergency.
SoundSlots sounds_from_api(const api::SoundSet& sounds) {
    return SoundSlots{sounds.very_low, sounds.moderate, sounds.normal, sounds.high, sounds.emergency};
}

DestinationRecord destination_record_from_api(const api::Destination& destination) {
    const auto& quiet = destination.quiet_hours;
    DestinationRecord record;
    record.id = destination.id;
    record.type = destination.type;
    record.confirmed = destination.confirmed;
    record.dnd = destination.dnd;
    record.paused = destination.paused;
    record.min_priority = destination.min_priority;
    record.quiet_enabled = quiet.enabled;
    // Start and end are taken over separately, so a record can hold one without the other;
    // destination_settings_view deals with that case.
    if (quiet.start) record.quiet_start = quiet.start->text();
    if (quiet.end) record.quiet_end = quiet.end->text();
    record.utc_offset = quiet.utc_offset;
    record.allow_emergency = quiet.allow_emergency;
    record.sounds = sounds_from_api(destination.sounds);
    return record;
}

std::optional<DestinationSettingsView> destination_settings_view(Vorna& core) {
    std::optional<DestinationRecord> record;
    {
        // The record is copied inside this block so that the lock is free again before the store
        // is read below.
        const auto recorded = core.registered_destination.lock();
        if (!recorded->has_value()) return std::nullopt;
        record = (*recorded)->destination;
    }

    DestinationSettingsView view{
        .utc_offset = record->utc_offset,
        .start = {},
        .end = {},
        .quiet_enabled = record->quiet_enabled,
        .allow_emergency = record->allow_emergency,
        .dnd = record->dnd,
        .paused = record->paused,
        .min_priority = record->min_priority,
        .sounds = record->sounds,
    };
    // With start "23:00" and no end, this is skipped and "23:00" is not shown: a remembered window
    // of "21:30" to "06:00" is shown whole, or the defaults if there is none.
    if (record->quiet_start && record->quiet_end) {
        view.start = *record->quiet_start;
        view.end = *record->quiet_end;
        return view;
    }
    // One time alone is not a window: both come from the one remembered.
    view.start = kDefaultQuietStart;
    view.end = kDefaultQuietEnd;
    // A missing store, a failed read and an empty store all leave the defaults in place.
    if (core.store) {
        auto remembered = store::read_quiet_window(*core.store);
        if (remembered && remembered->has_value()) {
            view.start = (*remembered)->window_start;
            view.end = (*remembered)->window_end;
        }
    }
    return view;
}

// A record with one time missing leaves the stored window as it was, so the last complete pair
// survives.
void remember_quiet_window(Vorna& core, const DestinationRecord& record) {
    if (!core.store || !record.quiet_start || !record.quiet_end) return;
    (void)store::write_quiet_window(*core.store, *record.quiet_start, *record.quiet_end);
}

namespace {

// Decides between retrying after a back-off and waiting for a wake-up in run_registration_service.
bool is_transient(CoreErrorKind kind) noexcept {
    return kind == CoreErrorKind::ServerError || kind == CoreErrorKind::Throttled ||
           kind == CoreErrorKind::Transport;
}

// Records `returned` when no credentials change and no settings save came
// first, then points the live channel at it and tells whoever waits for a
// destination (unless the credentials changed, which makes it someone else's).
void apply_registration(Vorna& core, const api::Destination& returned, const RegistrationIdentity& identity,
                        std::uint64_t generation, std::uint64_t revision) {
    DestinationRecord record = destination_record_from_api(returned);
    bool same_credentials = false;
    bool recorded = false;
    {
        // Both checks and the assignment happen under this one lock, so no other holder of it can
        // replace the destination between them.
        auto destination = core.registered_destination.lock();
        same_credentials = core.credential_generation.load(std::memory_order_seq_cst) == generation;
        // The revision matters only when something is recorded. If a settings save moved it on
        // during the request, the saved record is newer than this answer and stays.
        if (same_credentials && (!destination->has_value() || destination_revision_is(core, revision))) {
            *destination = RegisteredDestination{.destination = record, .identity = identity};
            recorded = true;
        }
    }
    // Done after the lock is released, and skipped for an answer that was not recorded, so its
    // quiet hours cannot overwrite the remembered window.
    if (recorded) remember_quiet_window(core, record);
    if (same_credentials) {
        set_alert_destination(core, record.id);
        notify_destination_changed(core);
    }
}

// One registration request for `identity`.
async::Task<CoreResult<void>> register_once(std::shared_ptr<Vorna> core, RegistrationIdentity identity) {
    // Read before the bearer is fetched, so a credentials change during either wait makes
    // apply_registration drop the answer.
    const std::uint64_t generation = core->credential_generation.load(std::memory_order_seq_cst);
    auto bearer = co_await bearer_token(core);
    if (!bearer) co_return std::unexpected(std::move(bearer.error()));

    auto body = registration_body(identity);
    if (!body) co_return std::unexpected(std::move(body.error()));

    // Read right before the request, so a settings save that lands while it is in flight is
    // noticed, while one finished earlier does not block the answer.
    const std::uint64_t revision = destination_revision_value(*core);
    auto returned = co_await call_registration(core, *bearer, std::move(*body));
    if (!returned) {
        // Must come before the error is moved out on the next line. The bearer goes along so that
        // the refusal is tied to the token this request used.
        reject_refused_bearer(*core, returned.error(), *bearer);
        co_return std::unexpected(std::move(returned.error()));
    }
    apply_registration(*core, *returned, identity, generation, revision);
    co_return CoreResult<void>{};
}

}  // namespace

async::Task<CoreResult<void>> run_registration_service(std::shared_ptr<Vorna> core) {
    // Reads through the store without a check, so the core must have one before this task starts.
    auto made = backoff_for_install(*core->store);
    if (!made) co_return std::unexpected(std::move(made.error()));
    Backoff backoff = *made;
    Vorna* const self = core.get();

    for (;;) {
        // Taken before the check, so a raise that arrives during the check is left for the wait
        // below.
        self->registration_wakeup.take();
        if (!registration_needed(*self)) {
            // Register before checking, so a raise between the check and the
            // suspension still wakes this task.
            co_await async::wait_until([self](const async::Waker& waker) {
                // The poll must stay on the left: it registers the waker, and a true result from
                // the check would otherwise skip it.
                return self->registration_wakeup.poll(waker) || registration_needed(*self);
            });
            continue;
        }

        std::optional<RegistrationIdentity> identity = *self->registration_identity.lock();
        if (!identity) continue;
        // Cleared before the request, so a re-registration asked for while it is in flight sets
        // the flag again and is seen on the next pass.
        self->registration_forced.store(false, std::memory_order_seq_cst);

        auto outcome = co_await register_once(core, std::move(*identity));
        if (outcome) {
            backoff.reset();
            continue;
        }
        // A failed attempt is neither logged nor reported: registration
        // happens in the background and is tried again on its own.
        if (is_transient(outcome.error().kind)) {
            co_await backoff_wait(backoff, *self->sleeper, self->registration_wakeup);
        } else {
            // Repeating the same request would probably not help, for example with a device id
            // that is too long, so the task sleeps until something raises the wake-up.
            backoff.reset();
            co_await self->registration_wakeup.wait();
        }
    }
}

}  // namespace vorna::core
