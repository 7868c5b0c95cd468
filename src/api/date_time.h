#pragma once

// An instant in UTC with nanosecond resolution, as the service's date-times
// are held. Seconds since 1970-01-01T00:00:00Z in a plain 64-bit count plus
// the nanoseconds within that second: every year from 0000 to 9999 fits,
// which a std::chrono nanosecond clock (about 1677 to 2262) would not.

#include <compare>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

namespace vorna::api {

struct UtcInstant {
    std::int64_t seconds = 0;  // since the epoch, floor division (negative before 1970)
    std::uint32_t nanos = 0;   // 0 to 999,999,999, always added to `seconds`

    friend constexpr auto operator<=>(const UtcInstant&, const UtcInstant&) = default;
};

// Reads an RFC 3339 date-time with an offset ("2024-05-01T12:00:00+02:00",
// "...Z", fraction digits kept to nanoseconds) and converts it to UTC.
// Failure texts: "input is out of range", "input contains invalid
// characters", "premature end of input", "trailing input".
std::expected<UtcInstant, std::string_view> parse_rfc3339(std::string_view text) noexcept;

// "YYYY-MM-DDTHH:MM:SS[.fffffffff]Z", the fraction only when non-zero, with
// trailing zeros dropped in groups of three. Years 0000 to 9999 only.
std::string format_rfc3339(const UtcInstant& instant);

// The instant of a civil date and time in UTC (no range checks).
UtcInstant utc_instant_from_civil(int year, unsigned month, unsigned day, unsigned hour, unsigned minute,
                                  unsigned second, std::uint32_t nanos = 0) noexcept;

}  // namespace vorna::api
