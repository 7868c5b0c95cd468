/*
 * Converts quiet-hours times between the stored text and the values of the dialog's widgets, and
 * formats a spin's text. The conversions keep no state, and each bounds its floating-point input
 * before casting it to an integer.
 */
#include "ui/quiet_time.h"

#include <cmath>
#include <cstdint>
#include <format>
#include <limits>

#include "host/settings_model.h"

namespace vorna::ui {

namespace {

// Clamped into 0 … UINT32_MAX and truncated; NaN is 0.
std::uint32_t spin_u32(double value) {
    // NaN fails every comparison, so it needs its own test; casting it, or a value out of range,
    // to an integer is undefined in C++.
    if (std::isnan(value) || value <= 0) return 0;
    constexpr double top = static_cast<double>(std::numeric_limits<std::uint32_t>::max());
    if (value >= top) return std::numeric_limits<std::uint32_t>::max();
    return static_cast<std::uint32_t>(value);
}

}  // namespace

std::optional<QuietTimeShown> quiet_time_shown(std::string_view text, HourFormat format) {
    const auto parsed = host::parse_clock_time(text);
    if (!parsed) return std::nullopt;
    const auto [hour, minute] = *parsed;
    if (format != HourFormat::TwelveHour) return QuietTimeShown{hour, minute, std::nullopt};
    // Hour 0 shows as 12 AM, 12 as 12 PM and 15 as 3 PM.
    const std::uint32_t shown = hour % 12 == 0 ? 12 : hour % 12;
    return QuietTimeShown{shown, minute, hour > 11 ? Meridiem::Pm : Meridiem::Am};
}

std::string quiet_time_text(double hour, double minute, std::optional<Meridiem> meridiem) {
    const std::uint32_t h = spin_u32(hour);
    const std::uint32_t m = spin_u32(minute);
    std::uint64_t on_clock = h;
    // The reverse: 12 AM gives 0 and "00", 12 PM gives 12, 3 PM gives 15.
    if (meridiem == Meridiem::Am) on_clock = h % 12;
    if (meridiem == Meridiem::Pm) on_clock = (h % 12) + 12;
    return std::format("{:02}:{:02}", on_clock, m);
}

std::string time_spin_text(double value) {
    std::int64_t whole = 0;
    // 2^63 is the first double above the range; anything from it on clamps.
    constexpr double above = 9223372036854775808.0;
    if (std::isnan(value)) {
        whole = 0;
    } else if (value >= above) {
        whole = std::numeric_limits<std::int64_t>::max();
    } else if (value < -above) {
        // Exactly -2^63 is in range and takes the cast below.
        whole = std::numeric_limits<std::int64_t>::min();
    } else {
        whole = static_cast<std::int64_t>(value);
    }
    return std::format("{:02}", whole);
}

}  // namespace vorna::ui
