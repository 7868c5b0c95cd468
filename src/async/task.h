#pragma once

// Task<T>: the toolkit's lazy coroutine.
//
// Guarantees:
// - Lazy: calling a coroutine that returns a Task runs nothing; the body starts
//   when the task is awaited (by a parent, on the parent's context) or spawned.
// - An awaited child runs on its parent's thread and context. Starting it and
//   returning to the parent go through the resuming loop (a trampoline) rather
//   than nested calls, so long chains of tasks that complete without
//   suspending do not grow the stack, whatever the compiler and sanitizers do
//   with tail calls.
// - The result is handed over by value (use std::expected where failure is part
//   of the value). An exception escaping a task body terminates the program.
// - Destroying a Task that has not finished cancels it: its frame is destroyed
//   where it is suspended, which destroys the child it awaits, runs the
//   destructors of its live locals (guards) and disarms its pending wake-ups
//   and timers. Destroy it only on its owning context and never from inside
//   itself.
// - Take coroutine parameters by value; a reference parameter dangles after the
//   first suspension. Do not write coroutine lambdas with captures.

#include <coroutine>
#include <exception>
#include <optional>
#include <type_traits>
#include <utility>

#include "async/waker.h"

namespace vorna::async {

template <class T = void>
class Task;

// What a Task<T> hands back through the combinators: T, or an empty value for void.
struct Unit {
    friend bool operator==(Unit, Unit) = default;
};
template <class T>
using ValueOf = std::conditional_t<std::is_void_v<T>, Unit, T>;

namespace detail {

struct TaskFinal {
    bool await_ready() const noexcept { return false; }
    template <class P>
    void await_suspend(std::coroutine_handle<P> handle) noexcept {
        if (std::coroutine_handle<> next = handle.promise().continuation) hand_over(next);
    }
    void await_resume() const noexcept {}
};

struct TaskPromiseBase {
    std::coroutine_handle<> continuation;

    std::suspend_always initial_suspend() const noexcept { return {}; }
    TaskFinal final_suspend() const noexcept { return {}; }
    void unhandled_exception() const noexcept { std::terminate(); }
};

template <class T>
struct TaskPromise : TaskPromiseBase {
    std::optional<T> value;

    Task<T> get_return_object() noexcept;
    template <class U = T>
        requires std::is_convertible_v<U&&, T>
    void return_value(U&& v) {
        value.emplace(std::forward<U>(v));
    }
};

template <>
struct TaskPromise<void> : TaskPromiseBase {
    Task<void> get_return_object() noexcept;
    void return_void() const noexcept {}
};

}  // namespace detail

template <class T>
class [[nodiscard]] Task {
  public:
    using promise_type = detail::TaskPromise<T>;
    using Handle = std::coroutine_handle<promise_type>;

    Task() noexcept = default;
    explicit Task(Handle handle) noexcept : handle_(handle) {}
    Task(Task&& other) noexcept : handle_(std::exchange(other.handle_, {})) {}
    Task& operator=(Task&& other) noexcept {
        if (this != &other) {
            reset();
            handle_ = std::exchange(other.handle_, {});
        }
        return *this;
    }
    Task(const Task&) = delete;
    Task& operator=(const Task&) = delete;
    ~Task() { reset(); }

    // Whether this holds a coroutine (moved-from and default tasks do not).
    explicit operator bool() const noexcept { return static_cast<bool>(handle_); }
    // Whether the body ran to its end.
    bool done() const noexcept { return handle_ && handle_.done(); }

    // Destroys the frame now: cancels an unfinished task (see above).
    void reset() noexcept {
        if (handle_) std::exchange(handle_, {}).destroy();
    }

    class Awaiter {
      public:
        explicit Awaiter(Handle handle) noexcept : handle_(handle) {}
        bool await_ready() const noexcept { return !handle_ || handle_.done(); }
        void await_suspend(std::coroutine_handle<> parent) noexcept {
            detail::check_no_guarded_lock();
            handle_.promise().continuation = parent;
            detail::hand_over(handle_);
        }
        T await_resume() {
            if constexpr (!std::is_void_v<T>) return std::move(*handle_.promise().value);
        }

      private:
        Handle handle_;
    };

    Awaiter operator co_await() && noexcept { return Awaiter(handle_); }
    Awaiter operator co_await() & noexcept { return Awaiter(handle_); }

  private:
    Handle handle_;
};

namespace detail {

template <class T>
Task<T> TaskPromise<T>::get_return_object() noexcept {
    return Task<T>(std::coroutine_handle<TaskPromise<T>>::from_promise(*this));
}

inline Task<void> TaskPromise<void>::get_return_object() noexcept {
    return Task<void>(std::coroutine_handle<TaskPromise<void>>::from_promise(*this));
}

}  // namespace detail

}  // namespace vorna::async
