/*
 * Converts between instants, whose nanoseconds count forward from their second even before 1970,
 * and signed milliseconds.
 */
#include "store/encoding.h"

#include <limits>

namespace vorna::store {

std::int64_t epoch_millis_from_time(const api::UtcInstant& instant) noexcept {
    constexpr std::uint64_t kMax = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
    // The distance to the epoch as whole seconds and nanoseconds, in unsigned
    // arithmetic so that even the smallest second count has a magnitude.
    const bool before_epoch = instant.seconds < 0;
    std::uint64_t seconds = 0;
    std::uint64_t nanos = instant.nanos;
    if (!before_epoch) {
        seconds = static_cast<std::uint64_t>(instant.seconds);
    } else {
        seconds = 0 - static_cast<std::uint64_t>(instant.seconds);
        // Nanoseconds count forward, so before 1970 they shorten the distance: -2 s with
        // 500,000,000 ns is a distance of 1 s and 500,000,000 ns, which gives -1500.
        if (nanos != 0) {
            seconds -= 1;
            nanos = 1'000'000'000 - nanos;
        }
    }
    const std::uint64_t millis_part = nanos / 1'000'000;
    std::uint64_t magnitude = kMax;
    // Dividing the limit keeps the product from overflowing; anything farther stays at kMax, whose
    // negation also fits.
    if (seconds <= (kMax - millis_part) / 1000) magnitude = seconds * 1000 + millis_part;
    const auto value = static_cast<std::int64_t>(magnitude);
    return before_epoch ? -value : value;
}

api::UtcInstant time_from_epoch_millis(std::int64_t millis) noexcept {
    std::int64_t seconds = millis / 1000;
    std::int64_t rest = millis % 1000;
    // Division truncates towards zero, so -1 ms splits into 0 s and -1 ms, corrected here to -1 s
    // and 999,000,000 ns.
    if (rest < 0) {
        seconds -= 1;
        rest += 1000;
    }
    return api::UtcInstant{seconds, static_cast<std::uint32_t>(rest) * 1'000'000};
}

}  // namespace vorna::store
