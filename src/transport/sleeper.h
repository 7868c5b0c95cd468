#pragma once

// RuntimeSleeper: the program's Sleeper, a timer on the transport runtime's
// loop thread; the awaiting task resumes on its own context.

#include <cstdint>
#include <memory>

#include "async/sleeper.h"
#include "async/task.h"
#include "transport/runtime.h"

namespace vorna::transport {

class RuntimeSleeper final : public async::Sleeper {
  public:
    explicit RuntimeSleeper(std::shared_ptr<Runtime> runtime) : runtime_(std::move(runtime)) {}

    // Completes once at least `milliseconds` have passed; never fails. Lazy:
    // the timer starts when the task is first awaited. Destroying the task
    // first cancels the timer. A huge value waits (practically) for ever; it
    // never wraps round into an immediate wake.
    async::Task<void> sleep(std::uint64_t milliseconds) override;

    const std::shared_ptr<Runtime>& runtime() const noexcept { return runtime_; }

  private:
    std::shared_ptr<Runtime> runtime_;
};

}  // namespace vorna::transport
