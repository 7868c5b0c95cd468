#pragma once

// ManualClock: virtual time for tests of timing logic.
//
// sleep(ms) ends once the clock has been advanced to at least its deadline
// (now + ms, taken when sleep() is called); the sleeping task is woken through
// its context, like any wake. A sleep of 0 ends at once. Dropping a sleep
// removes its timer, so pending_timers() shows whether a cancelled wait left a
// timer behind. Time only moves through advance()/advance_to(). It is the
// Sleeper that tests hand to the code they drive.

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <optional>
#include <set>

#include "async/sleeper.h"
#include "async/task.h"
#include "async/waker.h"

namespace vorna::async {

class ManualClock final : public Sleeper {
  public:
    std::uint64_t now_ms() const;
    // The clock must outlive the sleep.
    Task<void> sleep(std::uint64_t ms) override {
        const auto now = now_ms();
        // Saturates: a huge wait is for ever, never an immediate wake.
        return sleep_until(ms > UINT64_MAX - now ? UINT64_MAX : now + ms);
    }
    Task<void> sleep_until(std::uint64_t deadline_ms) { return sleep_on(this, deadline_ms); }

    void advance(std::uint64_t ms);
    void advance_to(std::uint64_t time_ms);

    // Sleeps started and not yet ended or dropped.
    std::size_t pending_timers() const;
    // The earliest deadline among them.
    std::optional<std::uint64_t> next_deadline() const;

  private:
    struct Timer {
        std::uint64_t deadline;
        Waker waker;
    };
    class Registration;

    static Task<void> sleep_on(ManualClock* self, std::uint64_t deadline_ms);

    mutable std::mutex mutex_;
    std::uint64_t now_ = 0;
    std::set<Timer*> timers_;
};

}  // namespace vorna::async
