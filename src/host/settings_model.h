#pragma once

// SettingsModel: the state behind the delivery part of the settings dialog.
//
// It takes the registered destination's settings from the core without
// echoing them back, turns each change the user makes into a full edit for
// the core's settings-save queue, and condenses the settings-save status into
// the three answers the dialog acts on. It reaches the core only through the
// operations it is given, so it can be exercised without one.
//
// Main thread only; shared between the dialog's handlers by reference count.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "api/enums.h"
#include "core/registration_types.h"
#include "core/settings_save_types.h"

namespace vorna::host {

// How the model reaches the core; the dialog supplies them.
struct SettingsOperations {
    // The registered destination's settings; none while nothing is registered.
    std::function<std::optional<core::DestinationSettingsView>()> destination_source;
    std::function<core::SettingsSaveStatus()> status_source;
    // Queues an edit for upload.
    std::function<void(core::SettingsEdit)> submit_edit;
    // Asks for pause (true) or resume (false).
    std::function<void(bool)> submit_pause;
    // The local UTC offset right now, in minutes east of UTC.
    std::function<std::int64_t()> utc_offset_minutes;
};

// The failure the dialog has yet to show. The first three are the core's
// refusals (same values as core::SaveOutcome); the fourth is the model's own.
enum class SaveFailureNotice : std::uint8_t {
    PauseRefused = 0,
    DestinationLimit = 1,
    SaveFailed = 2,
    // A resume the dialog asked for is still retrying.
    ResumeStillRetrying = 3,
    Nothing = 4,
};

// What the dialog does after polling the save status.
enum class SavePollAnswer : std::uint8_t {
    // Arm the delayed retry notice.
    ArmRetryNotice = 0,
    // The retry notice has ended: cancel it.
    RetryNoticeEnded = 1,
    NothingToDo = 2,
};

struct QuietTimes {
    std::string start;
    std::string end;
    bool dnd = false;
    bool quiet_enabled = false;
    bool allow_emergency = false;
    api::Priority min_priority = api::Priority::VeryLow;

    friend bool operator==(const QuietTimes&, const QuietTimes&) = default;
};

inline constexpr std::string_view kDefaultQuietStart = "22:00";
inline constexpr std::string_view kDefaultQuietEnd = "07:00";

// Reads "H:M": each side an unsigned 32-bit decimal with an optional leading
// "+", hour below 24 and minute below 60 (leading zeros allowed). Anything
// else gives none.
std::optional<std::pair<std::uint32_t, std::uint32_t>> parse_clock_time(std::string_view text);

struct SettingsModel {
    explicit SettingsModel(SettingsOperations operations);

    // The quiet-hour texts and flags, copied.
    QuietTimes quiet_times() const;
    // Replaces the text and submits when it changed.
    void set_quiet_start(std::string text);
    void set_quiet_end(std::string text);
    // Hands the fields to the core as one edit, with the UTC offset of this
    // moment; does nothing while settings from the core are being applied.
    void submit_settings();
    // Takes the destination's settings; submits nothing.
    void apply_destination_settings(const core::DestinationSettingsView& view);
    // Notes whether a destination is registered and takes its settings when
    // nothing is pending, so an edit in flight is not overwritten by the
    // older destination.
    void refresh_settings_model();
    // Takes over any new failure and tells the dialog what to do with its
    // retry notice.
    SavePollAnswer poll_save_outcome();

    SettingsOperations operations;

    // The dialog changes dnd, quiet_enabled, allow_emergency and min_priority
    // itself: when a value differs it stores it and calls submit_settings().
    std::string start = std::string(kDefaultQuietStart);
    std::string end = std::string(kDefaultQuietEnd);
    bool dnd = false;
    bool quiet_enabled = false;
    bool allow_emergency = false;
    api::Priority min_priority = api::Priority::VeryLow;
    // Copied from the destination, never edited here.
    core::SoundSlots sounds{};
    // The settings-save failure count last taken over.
    std::uint64_t last_failures = 0;
    SaveFailureNotice last_outcome = SaveFailureNotice::Nothing;
    // The dialog has armed its delayed retry notice.
    bool retry_notice = false;
    // The dialog asked the core to resume delivery.
    bool resume_requested = false;
    // The core had a registered destination at the last refresh.
    bool destination_known = false;
    // The destination's pause state at the last application.
    bool paused = false;
    // Set while settings from the core are being applied.
    bool applying = false;
};

std::shared_ptr<SettingsModel> settings_model_new(SettingsOperations operations);

}  // namespace vorna::host
