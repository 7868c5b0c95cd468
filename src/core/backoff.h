#pragma once

// Backoff: the jittered, doubling wait that the long-running services take
// between failed attempts (live channel reconnects, registration and
// settings-save retries).
//
// Each install waits the same fraction of every step, fixed by the jitter the
// offline store mints once per install, so that many clients that failed
// together do not all retry in the same second. A wait can be cut short by the
// owning service's wake-up (there is new work, or the network came back); a
// cut-short wait starts the service again from the shortest step.

#include <cstdint>

#include "async/sleeper.h"
#include "async/task.h"
#include "async/wakeup.h"
#include "core/core_error.h"
#include "store/store.h"

namespace vorna::core {

inline constexpr std::uint64_t kBackoffInitialMs = 500;
inline constexpr std::uint64_t kBackoffMaxMs = 30'000;
inline constexpr std::uint64_t kBackoffJitterMax = 1'000'000;

// The store keeps the seed as a signed 64-bit integer; it is read bit for bit
// as unsigned before the modulo, so a negative seed still lands in range
// (-1 gives 924,632).
std::uint64_t backoff_jitter_from_seed(std::int64_t seed) noexcept;

class Backoff {
  public:
    // `jitter` above kBackoffJitterMax is reduced into range like a seed.
    explicit Backoff(std::uint64_t jitter) noexcept;
    static Backoff from_seed(std::int64_t seed) noexcept { return Backoff(backoff_jitter_from_seed(seed)); }

    std::uint64_t base_ms() const noexcept { return base_ms_; }
    std::uint64_t jitter() const noexcept { return jitter_; }

    // base/2 + base*jitter/1,000,000, both rounded down. No overflow: the base
    // never exceeds 30,000 and the jitter 1,000,000.
    std::uint64_t wait_ms() const noexcept;

    // After a wait that ran out: double, capped.
    void grow() noexcept;
    // Back to the shortest step (a wake-up cut the wait short, or the owner
    // reached a point where it counts as healthy again).
    void reset() noexcept { base_ms_ = kBackoffInitialMs; }

  private:
    std::uint64_t base_ms_ = kBackoffInitialMs;
    std::uint64_t jitter_;
};

// A fresh back-off with this install's jitter, read from the store once when a
// service's task starts. A store failure fails the service's task as Storage.
CoreResult<Backoff> backoff_for_install(store::Store& store);

// Waits backoff.wait_ms() through `sleeper`, or until `wakeup` is raised,
// whichever comes first; always completes. A raise that was already pending
// when the wait starts is discarded: it belongs to the failure being backed off
// from and must not turn the back-off into a hot retry loop. A wake-up resets
// the base; a full wait doubles it. The losing side is dropped, so no timer is
// left behind. All three must outlive the returned task.
async::Task<void> backoff_wait(Backoff& backoff, async::Sleeper& sleeper, async::ServiceWakeup& wakeup);

}  // namespace vorna::core
