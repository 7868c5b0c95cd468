#include "transport/sleeper.h"

#include <variant>

#include "transport/run_on_runtime.h"

namespace vorna::transport {

namespace {

async::Task<void> sleep_on(std::shared_ptr<Runtime> runtime, std::uint64_t milliseconds) {
    LoopStart<std::monostate> start = [milliseconds](Runtime& loop, Completer<std::monostate> completer) {
        const auto timer = loop.add_timer_after(
            milliseconds, [completer = std::move(completer)] { completer.complete(std::monostate{}); });
        return std::move_only_function<void()>([&loop, timer] { loop.cancel_timer(timer); });
    };
    // A failed task only ends the wait early; a sleep has no failure outcome.
    (void)co_await run_on_runtime<std::monostate>(std::move(runtime), std::move(start));
}

}  // namespace

async::Task<void> RuntimeSleeper::sleep(std::uint64_t milliseconds) {
    return sleep_on(runtime_, milliseconds);
}

}  // namespace vorna::transport
