/*
 * Keeps the dialog's copy of the delivery settings in step with the core in both directions. A
 * user change alters a field and submits all fields as one edit; settings coming from the core run
 * through the same setters with the applying flag raised, which stops them from being sent back.
 * Polling the save status records new failures, tracks the retry notice and, once saving has
 * ended, takes the destination's settings again.
 */
#include "host/settings_model.h"

#include <limits>

namespace vorna::host {

namespace {

// An unsigned 32-bit decimal: an optional "+", then digits only.
std::optional<std::uint32_t> parse_u32(std::string_view text) {
    // Only one plus is dropped, so "+7" reads as 7 while "++7" and a lone "+" give none.
    if (text.starts_with('+')) text.remove_prefix(1);
    if (text.empty()) return std::nullopt;
    std::uint64_t value = 0;
    for (const char c : text) {
        if (c < '0' || c > '9') return std::nullopt;
        value = value * 10 + static_cast<std::uint64_t>(c - '0');
        // Checked after each digit, so the 64-bit value cannot overflow: it is at most 4294967295
        // before a step, and ten times that plus 9 still fits. "4294967296" fails at its last
        // digit.
        if (value > std::numeric_limits<std::uint32_t>::max()) return std::nullopt;
    }
    return static_cast<std::uint32_t>(value);
}

// The view's time when it reads as one (kept as written), else the default.
std::string time_or(const std::string& text, std::string_view fallback) {
    // Text that parses is not normalised, so "7:5" stays "7:5", while "25:00" becomes the
    // fallback.
    return parse_clock_time(text) ? text : std::string(fallback);
}

}  // namespace

std::optional<std::pair<std::uint32_t, std::uint32_t>> parse_clock_time(std::string_view text) {
    const auto colon = text.find(':');
    if (colon == std::string_view::npos) return std::nullopt;
    const auto hour = parse_u32(text.substr(0, colon));
    // Splits at the first colon only; in "7:05:30" the minute part is "05:30", whose colon is not
    // a digit, so the whole text gives none.
    const auto minute = parse_u32(text.substr(colon + 1));
    if (!hour || !minute || *hour >= 24 || *minute >= 60) return std::nullopt;
    return std::pair{*hour, *minute};
}

SettingsModel::SettingsModel(SettingsOperations ops) : operations(std::move(ops)) {}

QuietTimes SettingsModel::quiet_times() const {
    return QuietTimes{start, end, dnd, quiet_enabled, allow_emergency, min_priority};
}

void SettingsModel::set_quiet_start(std::string text) {
    // The text is not validated here: whatever differs is stored and submitted.
    if (text == start) return;
    start = std::move(text);
    submit_settings();
}

void SettingsModel::set_quiet_end(std::string text) {
    if (text == end) return;
    end = std::move(text);
    submit_settings();
}

void SettingsModel::submit_settings() {
    if (applying) return;
    operations.submit_edit(core::SettingsEdit{
        .start = start,
        .end = end,
        // Taken now, so an edit after a daylight-saving change carries the new offset.
        .utc_offset = operations.utc_offset_minutes(),
        .dnd = dnd,
        .quiet_enabled = quiet_enabled,
        .allow_emergency = allow_emergency,
        .min_priority = min_priority,
        .sounds = sounds,
    });
}

void SettingsModel::apply_destination_settings(const core::DestinationSettingsView& view) {
    // Must stay raised until both quiet-hour setters below have run, since each of them submits
    // when its text changes.
    applying = true;
    paused = view.paused;
    // Each field goes through the same path as a user change; applying keeps
    // every one of them from reaching the core.
    if (view.dnd != dnd) {
        dnd = view.dnd;
        submit_settings();
    }
    if (view.min_priority != min_priority) {
        min_priority = view.min_priority;
        submit_settings();
    }
    if (view.allow_emergency != allow_emergency) {
        allow_emergency = view.allow_emergency;
        submit_settings();
    }
    if (view.quiet_enabled != quiet_enabled) {
        quiet_enabled = view.quiet_enabled;
        submit_settings();
    }
    set_quiet_start(time_or(view.start, kDefaultQuietStart));
    set_quiet_end(time_or(view.end, kDefaultQuietEnd));
    sounds = view.sounds;
    applying = false;
}

void SettingsModel::refresh_settings_model() {
    const auto view = operations.destination_source();
    if (!view) {
        destination_known = false;
        return;
    }
    destination_known = true;
    // While an edit is pending only destination_known is updated; the fields keep the user's
    // values.
    if (operations.status_source().activity == core::SaveActivity::NothingPending) {
        apply_destination_settings(*view);
    }
}

SavePollAnswer SettingsModel::poll_save_outcome() {
    const auto status = operations.status_source();
    // The count tells a new failure from one already taken over: the same outcome at count 3 after
    // 2 is taken again, at count 2 it is not.
    if (status.outcome != core::SaveOutcome::NoFailure && status.failures != last_failures) {
        last_failures = status.failures;
        last_outcome = static_cast<SaveFailureNotice>(status.outcome);
    }
    if (status.activity == core::SaveActivity::Retrying) {
        // A failure already known is shown instead of the retry notice.
        if (retry_notice || last_outcome != SaveFailureNotice::Nothing) return SavePollAnswer::NothingToDo;
        // Remembered so that the notice is armed once per run of retries. Polls seeing Retrying,
        // Retrying, Saving answer ArmRetryNotice, NothingToDo, RetryNoticeEnded.
        retry_notice = true;
        return SavePollAnswer::ArmRetryNotice;
    }
    const bool notice_was_armed = std::exchange(retry_notice, false);
    const auto ended = notice_was_armed ? SavePollAnswer::RetryNoticeEnded : SavePollAnswer::NothingToDo;
    // A save still under way ends the retry notice but must not reset the fields, since the
    // destination may not hold the edit yet.
    if (status.activity == core::SaveActivity::Saving) return ended;

    resume_requested = false;
    // Also clears ResumeStillRetrying, which the core's status never reports itself.
    if (status.outcome == core::SaveOutcome::NoFailure) last_outcome = SaveFailureNotice::Nothing;
    // Applied after a failed save too, so the fields go back to what the core holds for the
    // destination.
    if (const auto view = operations.destination_source()) apply_destination_settings(*view);
    return ended;
}

std::shared_ptr<SettingsModel> settings_model_new(SettingsOperations operations) {
    return std::make_shared<SettingsModel>(std::move(operations));
}

}  // namespace vorna::host
