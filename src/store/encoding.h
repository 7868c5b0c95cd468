#pragma once

// How the store keeps values the tables share: times as signed milliseconds
// since 1970-01-01 UTC, booleans as 0 and 1.

#include <cstdint>

#include "api/date_time.h"

namespace vorna::store {

// Whole milliseconds since 1970, the sub-millisecond part dropped towards
// the epoch on both sides (negative before 1970), saturating at the largest
// signed 64-bit magnitude.
std::int64_t epoch_millis_from_time(const api::UtcInstant& instant) noexcept;

// The instant that many milliseconds after 1970 (before it when negative).
api::UtcInstant time_from_epoch_millis(std::int64_t millis) noexcept;

}  // namespace vorna::store
