#pragma once

// The quiet hours between the settings model and the preferences dialog's
// spin buttons. The model keeps each time as an "H:M" text on a 24-hour
// clock (the form the service takes); the dialog shows an hour spin, a
// minute spin and, under a 12-hour clock, an AM/PM toggle group. These are
// the two conversions and the spins' own text, worked out without a display.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace vorna::ui {

// How the dialog shows hours. Unset (before the first refresh) reads like
// the 24-hour clock.
enum class HourFormat : std::uint8_t { Unset, TwelveHour, TwentyFourHour };

// The meridiem toggles' indexes.
enum class Meridiem : std::uint8_t { Am = 0, Pm = 1 };

// What the spins and the toggles show for one time.
struct QuietTimeShown {
    std::uint32_t hour = 0;
    std::uint32_t minute = 0;
    // Only under a 12-hour clock; the toggle group is left alone otherwise.
    std::optional<Meridiem> meridiem;

    friend bool operator==(const QuietTimeShown&, const QuietTimeShown&) = default;
};

// The widget values for a stored text: under a 12-hour clock the hour is
// shown 1 to 12 (0 and 12 as 12) with PM from 12:00 on; otherwise as
// stored. None when the text does not read as a clock time (the spins then
// keep what they show).
std::optional<QuietTimeShown> quiet_time_shown(std::string_view text, HourFormat format);

// The model's text for the spins' values: each value clamped to 0 …
// 4,294,967,295 and truncated (NaN counts as 0), the hour moved onto the
// 24-hour clock by the meridiem when there is one (AM: h mod 12, PM:
// h mod 12 + 12), both printed with at least two digits: "07:05".
std::string quiet_time_text(double hour, double minute, std::optional<Meridiem> meridiem);

// What a time spin shows for its value: NaN as 0, clamped to the signed
// 64-bit range, truncated, at least two digits ("05", "12", "100").
std::string time_spin_text(double value);

}  // namespace vorna::ui
