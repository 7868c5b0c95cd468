#pragma once

// Sleeper: the one kind of timed wait that code above the toolkit takes.
//
// Every wait of the service core (grant polling, back-off, debounce,
// heartbeats, silence) goes through a Sleeper handed to it at construction, so
// that production runs on real timers and tests on a ManualClock, whose virtual
// time covers hours in milliseconds.
//
// sleep(ms) is lazy: the wait starts when the task is first awaited. It
// completes once at least `milliseconds` have passed and never fails; dropping
// the task first cancels the wait and leaves no timer behind. A huge value
// waits (practically) for ever; it never wraps round into an immediate wake.

#include <cstdint>

#include "async/task.h"

namespace vorna::async {

class Sleeper {
  public:
    virtual ~Sleeper() = default;
    virtual Task<void> sleep(std::uint64_t milliseconds) = 0;
};

// A Sleeper over GLib timers on the awaiting task's own main context; for
// programs and tests that have a main loop but no transport runtime.
class MainContextSleeper final : public Sleeper {
  public:
    Task<void> sleep(std::uint64_t milliseconds) override;
};

}  // namespace vorna::async
