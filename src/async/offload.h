#pragma once

// Pure, CPU-bound work moved off the main context: `co_await offload(fn)`
// runs `fn` on a small process-wide pool of threads and resumes the
// awaiting task on its own context with the result.
//
// `fn` must own everything it touches (capture by value): it runs on another
// thread, and a task cancelled while it runs does not stop it — the work
// finishes on the pool and its result is dropped. Use it only for work that
// is safe to finish unobserved (decoding a body, hashing), never for work
// with effects the cancelled caller would have to undo.

#include <functional>
#include <type_traits>
#include <utility>

#include "async/completion.h"
#include "async/task.h"

namespace vorna::async {

namespace detail {
// Queues `job` on the shared pool; the pool starts on first use.
void offload_job(std::move_only_function<void()> job);
}  // namespace detail

template <class F>
    requires std::is_invocable_v<F&> && (!std::is_void_v<std::invoke_result_t<F&>>)
Task<std::invoke_result_t<F&>> offload(F fn) {
    using T = std::invoke_result_t<F&>;
    auto [sender, completion] = make_completion<T>();
    detail::offload_job([sender = std::move(sender), fn = std::move(fn)]() mutable {
        // Nobody waits any more: skip the work (a dropped sender is expected then).
        if (sender.cancelled()) return;
        sender.complete(fn());
    });
    co_return co_await std::move(completion);
}

}  // namespace vorna::async
