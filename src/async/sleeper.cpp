#include "async/sleeper.h"

#include <chrono>
#include <limits>

#include "async/wait.h"

namespace vorna::async {

Task<void> MainContextSleeper::sleep(std::uint64_t milliseconds) {
    // GLib deadlines are signed microseconds: a wait longer than about a
    // century is the same as for ever, so clamp instead of wrapping.
    constexpr std::uint64_t longest = std::numeric_limits<std::int64_t>::max() / 1000 / 4;
    const auto bounded = milliseconds > longest ? longest : milliseconds;
    return sleep_for(std::chrono::milliseconds(static_cast<std::int64_t>(bounded)));
}

}  // namespace vorna::async
