#pragma once

// This desktop as a delivery destination of the service.
//
// The application hands the install's identity to the core once at start-up.
// The registration service (the "registration" driver's task) sends POST
// "/destinations/register" whenever no destination is recorded, the recorded
// one was registered under another identity, or a forced re-registration was
// asked for; it records the destination the service returns, remembers its
// quiet window, points the live channel at the destination's alert topic and
// wakes the settings save and the destination listeners.
//
// Races: an answer is recorded only while the credential generation read
// before the request still holds (no sign-out or refused bearer came first)
// and, when a destination is already recorded, while the destination revision
// is unchanged (no settings save replaced it meanwhile). An answer from before
// a credentials change is dropped entirely.
//
// Also here: request_registration and request_reregistration (signals.h)
// raise the service's wake-up; subscribe_destination_changes (registries.h)
// watches the recorded destination.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "api/destination_records.h"
#include "async/task.h"
#include "core/core_error.h"
#include "core/registration_types.h"
#include "core/registries.h"
#include "core/signals.h"

namespace vorna::core {

struct Vorna;

// Quiet-hour times shown and compared when neither the destination nor the
// store knows any.
inline constexpr std::string_view kDefaultQuietStart = "22:00";
inline constexpr std::string_view kDefaultQuietEnd = "07:00";

// Takes {device id, device name fitted to 255 characters, kind} as the
// install's identity in place of any earlier one, then wakes the service.
void set_registration_identity(Vorna& core, std::string device_id, std::uint8_t kind,
                               std::optional<std::string> device_name);

// Whether a registration request is due: an identity is set and either a
// forced registration was asked for, no destination is recorded, or the
// recorded one was registered under a different identity.
bool registration_needed(Vorna& core);

// The body of POST "/destinations/register" for `identity`: its device id
// and name (left out when absent), type "linux" and no variant. A device id
// or name outside 1 to 255 characters is InvalidParameters with the check's text.
CoreResult<api::RegisterDestinationInput> registration_body(const RegistrationIdentity& identity);

// The service's five sounds in priority order (very low … emergency); an
// absent sound stays unset. sounds_to_api (settings_save.h) is its inverse.
SoundSlots sounds_from_api(const api::SoundSet& sounds);

// Every field of `destination` by name; validates nothing.
DestinationRecord destination_record_from_api(const api::Destination& destination);

// The recorded destination's settings; none when nothing is recorded. When
// either quiet-hour time is missing on the destination, both come from the
// quiet window remembered in the store, or "22:00" and "07:00" without one.
std::optional<DestinationSettingsView> destination_settings_view(Vorna& core);

// Stores the record's quiet start and end as the store's quiet window when
// both are present; a store failure is dropped (the window only fills in
// times the destination itself did not send).
void remember_quiet_window(Vorna& core, const DestinationRecord& record);

// The "registration" driver's body. Runs until the install's jitter seed
// cannot be read, then ends with that Storage error. Transient failures
// (server error, throttling, transport) are retried after the back-off; any
// other failure waits for the next wake-up. The task holds the core.
async::Task<CoreResult<void>> run_registration_service(std::shared_ptr<Vorna> core);

}  // namespace vorna::core
