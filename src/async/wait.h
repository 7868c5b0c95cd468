#pragma once

// Small waits built on wakers.
//
// - wait_until(poll): the poll-style wait. `poll(waker)` registers the waker
//   wherever a change would be announced, then checks; it answers true when
//   the wait is over. It is called once at once, then again after each wake,
//   always on the owning context. Register before checking, so a change that
//   lands between the check and the suspension still wakes the task.
// - yield_now(): lets every other ready source of the context run once.
// - run_ready(n): yields until nothing else on the context is ready, at most
//   n times: work just started (whose nested tasks each start on a turn of
//   their own) gets going before the caller holds the thread for a while.
// - sleep_for(ms): a GLib-timer sleep on the owning context; completes after at
//   least `ms`; destroying it removes the timer.

#include <glib.h>

#include <chrono>

#include "async/task.h"
#include "async/waker.h"

namespace vorna::async {

template <class Poll>
Task<void> wait_until(Poll poll) {
    for (;;) {
        bool ready = false;
        co_await detail::Park([&poll, &ready](const Waker& waker) {
            ready = poll(waker);
            return !ready;
        });
        if (ready) co_return;
    }
}

inline auto yield_now() {
    return detail::Park([](const Waker& waker) {
        waker.wake();
        return true;
    });
}

inline Task<void> run_ready(int max_turns) {
    GMainContext* context = g_main_context_get_thread_default();
    if (context == nullptr) context = g_main_context_default();
    for (int turn = 0; turn < max_turns; ++turn) {
        co_await yield_now();
        if (!g_main_context_pending(context)) co_return;
    }
}

namespace detail {

class Timer {
  public:
    explicit Timer(std::chrono::milliseconds duration) : duration_(duration) {}
    bool await_ready() const noexcept { return false; }
    void await_suspend(std::coroutine_handle<> handle) {
        suspension_.arm(handle, g_get_monotonic_time() + duration_.count() * 1000);
    }
    void await_resume() const noexcept {}

  private:
    std::chrono::milliseconds duration_;
    Suspension suspension_;
};

}  // namespace detail

inline Task<void> sleep_for(std::chrono::milliseconds duration) {
    co_await detail::Timer(duration);
}

}  // namespace vorna::async
