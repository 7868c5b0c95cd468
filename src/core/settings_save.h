#pragma once

// The settings save: the settings dialog submits delivery settings and
// pause requests; the "settings-save" driver's task uploads them.
//
// Submissions replace what is pending and wake the service. After each
// wake-up the service sleeps 500 ms (a burst of edits costs one request),
// compares what is pending with the destination the service last confirmed,
// and sends only what differs: the settings first, then the pause state.
// Transient failures (server error, throttling, transport) are retried after
// the back-off; a refused bearer is rejected, which signs the session out.
// Other refusals are reported through the status record, once: a refused edit
// is done with like a saved one, and the pause request behind it still goes
// out. Sending the same refused edit again at every wake-up would only count
// the same failure again and hold the pause back for ever.
//
// Pending work belongs to the credentials it was submitted under. A
// credentials change drops it, and a cycle never sends work of earlier
// credentials: otherwise one account's settings and pause would go to the
// destination of whoever signs in next.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "api/destination_records.h"
#include "async/task.h"
#include "core/backoff.h"
#include "core/core_error.h"
#include "core/registration_types.h"
#include "core/registries.h"
#include "core/settings_save_types.h"

namespace vorna::core {

struct Vorna;

// How long the service lets submissions gather before it looks at them.
inline constexpr std::uint64_t kSettingsSaveDebounceMs = 500;

// Replaces the pending edit, marks the status as saving and wakes the service.
void queue_destination_settings(Vorna& core, SettingsEdit edit);
// Replaces the pending pause request (true pauses, false resumes), marks the
// status as saving and wakes the service.
void set_pause_request(Vorna& core, bool paused);
SettingsSaveStatus settings_save_status(Vorna& core);

// Something is pending and a destination is recorded to send it to.
bool settings_save_has_work(Vorna& core);

// The five sounds equal slot by slot, an unset slot on either side counting
// as the service's first sound ("elysium").
bool sounds_equal(const SoundSlots& a, const SoundSlots& b);

// Whether sending `edit` would change nothing on the destination. The quiet
// hours' times, offset and emergency bypass count only when quiet hours are
// on; then a destination without an offset never matches.
bool edit_matches_destination(const SettingsEdit& edit, const DestinationSettingsView& view);

// The upload for `edit`: quiet hours always present (times only when on),
// every unset sound as "elysium".
SettingsUpdate update_from_edit(const SettingsEdit& edit);

// The quiet hours as the service takes them, or the text of the first check
// that failed: both times needed when on, each in "HH:MM" form (start first).
std::expected<api::QuietHours, std::string> quiet_hours_for_update(const QuietHoursUpdate& quiet);

// The API's sound set: each set slot by name, an unset one left out.
api::SoundSet sounds_to_api(const SoundSlots& sounds);

// The request body for `update` under the registered device text, or the
// text of the first check that failed: the device (1 to 255 characters), then
// the quiet hours.
std::expected<api::DestinationSettingsUpdate, std::string> build_destination_update(
    const SettingsUpdate& update, std::string_view device);

// Drops the pending edit and pause request when they were submitted under
// earlier credentials than the current ones; tells nobody. The reset after a
// credentials change calls it once the generation moved.
void drop_settings_work_of_earlier_credentials(Vorna& core);

// Whether the failure outcome handed to finish_settings_save is still to be
// counted, or was counted when it happened earlier in the cycle.
enum class FailureCount : std::uint8_t { New, AlreadyCounted };

// Ends a cycle that read `edit_read` and `pause_read`: clears each when it is
// still the one pending (a newer submission stays), then sets the status for
// `outcome`, a failure counting one unless `count` says it was counted when
// it happened. Answers whether nothing is left pending.
bool finish_settings_save(Vorna& core, const std::optional<PendingEdit>& edit_read,
                          const std::optional<PendingPause>& pause_read, SaveOutcome outcome,
                          FailureCount count = FailureCount::New);

enum class RetryDecision : std::uint8_t { Retry, NoDestination, GiveUp };

// What to do after a failed request; waits for the back-off or the next
// wake-up where the error asks for it. `backoff` must outlive the task.
async::Task<RetryDecision> settings_save_retry_step(std::shared_ptr<Vorna> core, Backoff* backoff,
                                                    CoreError error);

// The "settings-save" driver's body. Runs until the install's jitter seed
// cannot be read, then ends with that Storage error. The task holds the core.
async::Task<CoreResult<void>> run_settings_save_service(std::shared_ptr<Vorna> core);

}  // namespace vorna::core
