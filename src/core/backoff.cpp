/*
 * Scales a base step by a jitter that stays fixed for the life of a Backoff. backoff_wait takes
 * the wait from the current base and only afterwards resets or doubles that base, so the first
 * failure waits on the shortest step.
 */
#include "core/backoff.h"

#include <algorithm>
#include <variant>

#include "async/combinators.h"
#include "store/sync_state.h"

namespace vorna::core {

std::uint64_t backoff_jitter_from_seed(std::int64_t seed) noexcept {
    return static_cast<std::uint64_t>(seed) % (kBackoffJitterMax + 1);
}

Backoff::Backoff(std::uint64_t jitter) noexcept : jitter_(jitter % (kBackoffJitterMax + 1)) {}

std::uint64_t Backoff::wait_ms() const noexcept {
    // With jitter 250,000 a base of 500 gives 250 + 125 = 375 ms. Across all jitters the wait runs
    // from half the base to one and a half times it, so up to 45,000 ms at the cap.
    return base_ms_ / 2 + (base_ms_ * jitter_) / kBackoffJitterMax;
}

void Backoff::grow() noexcept {
    base_ms_ = std::min(base_ms_ * 2, kBackoffMaxMs);
}

CoreResult<Backoff> backoff_for_install(store::Store& store) {
    auto seed = store::read_jitter_seed(store);
    if (!seed) return std::unexpected(core_error_from_store(seed.error()));
    return Backoff::from_seed(*seed);
}

namespace {

// Pointers, not references: the frame outlives the caller's expression.
async::Task<void> wait_backing_off(Backoff* backoff, async::Sleeper* sleeper, async::ServiceWakeup* wakeup) {
    const std::uint64_t wait = backoff->wait_ms();
    wakeup->clear();
    auto winner = co_await async::race(sleeper->sleep(wait), wakeup->wait());
    if (winner.index() == 1) {
        backoff->reset();
    } else {
        backoff->grow();
    }
}

}  // namespace

async::Task<void> backoff_wait(Backoff& backoff, async::Sleeper& sleeper, async::ServiceWakeup& wakeup) {
    return wait_backing_off(&backoff, &sleeper, &wakeup);
}

}  // namespace vorna::core
