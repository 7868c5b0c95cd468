#pragma once

// The delivery-settings edit waiting for upload and the status the settings
// dialog shows of the settings-save service.

#include <array>
#include <cstdint>
#include <optional>
#include <string>

#include "api/enums.h"
#include "core/registration_types.h"

namespace vorna::core {

struct SettingsEdit {
    std::string start;            // quiet-hours start, "HH:MM" as the caller formats it
    std::string end;              // quiet-hours end
    std::int64_t utc_offset = 0;  // minutes east of UTC
    bool dnd = false;
    bool quiet_enabled = false;
    bool allow_emergency = false;
    api::Priority min_priority = api::Priority::VeryLow;
    // Very low, moderate, normal, high, emergency; each may be unset.
    SoundSlots sounds{};

    friend bool operator==(const SettingsEdit&, const SettingsEdit&) = default;
};

// Submitted work and the credential generation it was submitted under. It is
// the signed-in account's work: a credential change drops it, so that one
// account's settings and pause never reach the next account's destination.
template <class T>
struct PendingWork {
    T value;
    std::uint64_t generation = 0;

    friend bool operator==(const PendingWork&, const PendingWork&) = default;
};

using PendingEdit = PendingWork<SettingsEdit>;
// True asks for a pause, false for a resume.
using PendingPause = PendingWork<bool>;

// The quiet-hours part of an upload: always sent; the times only when quiet
// hours are on.
struct QuietHoursUpdate {
    bool enabled = false;
    std::optional<std::string> start;
    std::optional<std::string> end;
    std::int64_t utc_offset = 0;
    bool allow_emergency = false;

    friend bool operator==(const QuietHoursUpdate&, const QuietHoursUpdate&) = default;
};

// An edit turned into what is uploaded, before the service's text checks.
// Every sound is set: an unset one goes out as the service's first sound.
struct SettingsUpdate {
    bool dnd = false;
    api::Priority min_priority = api::Priority::VeryLow;
    QuietHoursUpdate quiet_hours;
    SoundSlots sounds{};

    friend bool operator==(const SettingsUpdate&, const SettingsUpdate&) = default;
};

enum class SaveOutcome : std::uint8_t {
    PauseRefused = 0,
    DestinationLimit = 1,
    SaveFailed = 2,
    NoFailure = 3,
};

enum class SaveActivity : std::uint8_t {
    NothingPending = 0,
    Saving = 1,
    Retrying = 2,
};

struct SettingsSaveStatus {
    // Failures reported so far; observers compare it with the last value seen.
    std::uint64_t failures = 0;
    SaveOutcome outcome = SaveOutcome::NoFailure;
    SaveActivity activity = SaveActivity::NothingPending;

    friend bool operator==(const SettingsSaveStatus&, const SettingsSaveStatus&) = default;
};

}  // namespace vorna::core
