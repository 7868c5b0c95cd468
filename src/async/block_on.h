#pragma once

// block_on: run a task to its end on a private loop (test support).
//
// A fresh GMainContext is pushed as the thread default, the task is spawned on
// it and the context is iterated until the task finishes or `limit` (real time)
// runs out. Either way, before returning, the task and every task still
// running that was spawned on that context are aborted (their guards run),
// then the context is popped and dropped. A task that needs longer than the
// limit yields BlockOnError::TimedOut; the test then fails on that value.

#include <chrono>
#include <expected>

#include "async/spawn.h"
#include "async/task.h"

namespace vorna::async {

enum class BlockOnError { TimedOut };

namespace detail {

class PrivateLoop {
  public:
    PrivateLoop();
    ~PrivateLoop();
    PrivateLoop(const PrivateLoop&) = delete;
    PrivateLoop& operator=(const PrivateLoop&) = delete;

    GMainContext* context() const noexcept { return context_; }
    // Iterates until `done()` answers true or the limit runs out; answers whether done.
    template <class Done>
    bool run(Done done, std::chrono::milliseconds limit) {
        const gint64 deadline = g_get_monotonic_time() + limit.count() * 1000;
        arm_deadline(limit);
        while (!done()) {
            if (g_get_monotonic_time() >= deadline) return false;
            g_main_context_iteration(context_, TRUE);
        }
        return true;
    }

  private:
    void arm_deadline(std::chrono::milliseconds limit);

    GMainContext* context_;
    GSource* deadline_ = nullptr;
};

void report_time_out(std::chrono::milliseconds limit);

}  // namespace detail

template <class T>
[[nodiscard]] std::expected<ValueOf<T>, BlockOnError> block_on(Task<T> task,
                                                               std::chrono::milliseconds limit) {
    detail::PrivateLoop loop;
    auto state = std::make_shared<detail::SpawnState<T>>(loop.context());
    state->start(std::move(task));
    auto ended = [&] { return state->status() != detail::SpawnStateBase::Status::Running; };
    const bool done = loop.run(ended, limit);
    detail::SpawnStateBase::abort_all_on(loop.context());
    if (!done || !state->value) {
        detail::report_time_out(limit);
        return std::unexpected(BlockOnError::TimedOut);
    }
    return std::move(*state->value);
}

}  // namespace vorna::async
