#pragma once

// Sleeper: timed waits on the shared runtime's timers.

#include <cstdint>
#include <memory>
#include <optional>

#include "async/task.h"
#include "transport/runtime.h"

namespace vorna::transport {

class Sleeper {
  public:
    explicit Sleeper(std::shared_ptr<Runtime> runtime) : runtime_(std::move(runtime)) {}

    // Completes once at least `milliseconds` have passed; never fails. Lazy:
    // the timer starts when the task is first awaited. Destroying the task
    // first cancels the timer. A huge value waits (practically) for ever; it
    // never wraps round into an immediate wake.
    async::Task<void> sleep(std::uint64_t milliseconds) const;

    // Takes nothing, changes nothing, answers none; nothing calls it.
    void reserved() const noexcept {}

    const std::shared_ptr<Runtime>& runtime() const noexcept { return runtime_; }

  private:
    std::shared_ptr<Runtime> runtime_;
};

}  // namespace vorna::transport
