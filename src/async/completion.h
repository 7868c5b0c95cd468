#pragma once

// The worker bridge: a completion slot that a worker thread fills and that
// resumes the awaiting task on the task's own context.
//
//     auto [sender, completion] = make_completion<Result>();
//     sender.on_cancel([job] { job->abort(); });  // optional, before handing off
//     pool.submit([sender, request] { sender.complete(run(request)); });
//     Result r = co_await std::move(completion);
//
// Guarantees:
// - The sender is copyable and may be used from any thread; complete() takes
//   effect once (later calls are dropped) and wakes the awaiting task through
//   its context, never inline. A worker never touches a coroutine frame.
// - The completion is the awaitable; await it once, from a task. Destroying it
//   before a result came (its task was cancelled) makes the sender cancelled:
//   cancelled() turns true, the on_cancel callback runs (on the destroying
//   thread, i.e. the owning context), and a later complete() drops its value.
//   Either way the completion releases the on_cancel callback when it goes.
// - Every copy of the sender dropped without completing is a broken contract:
//   a critical message is logged and the awaiting task stays suspended until
//   it is cancelled.

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include "async/waker.h"
#include "base/log.h"

namespace vorna::async {

namespace detail {

template <class T>
struct CompletionState {
    std::mutex mutex;
    std::optional<T> value;
    bool completed = false;  // a value arrived (even if it was dropped since)
    bool receiver_gone = false;
    Waker waker;
    std::function<void()> on_cancel;
    std::atomic<bool> cancelled{false};
};

template <class T>
struct CompletionSenders {
    explicit CompletionSenders(std::shared_ptr<CompletionState<T>> s) : state(std::move(s)) {}
    ~CompletionSenders() {
        std::lock_guard lock(state->mutex);
        if (!state->completed && !state->receiver_gone) {
            vorna::log_critical("a completion was dropped by its worker without a result");
        }
    }
    std::shared_ptr<CompletionState<T>> state;
};

}  // namespace detail

template <class T>
class CompletionSender {
  public:
    explicit CompletionSender(std::shared_ptr<detail::CompletionState<T>> state)
        : senders_(std::make_shared<detail::CompletionSenders<T>>(std::move(state))) {}

    // Hands the result over. Answers whether it was taken: false when a result
    // came before or the awaiter is gone (the value is then dropped here).
    bool complete(T value) const {
        auto& state = *senders_->state;
        Waker waker;
        {
            std::lock_guard lock(state.mutex);
            if (state.completed || state.receiver_gone) return false;
            state.completed = true;
            state.value.emplace(std::move(value));
            waker = std::move(state.waker);
        }
        waker.wake();
        return true;
    }

    // Whether the awaiter was destroyed before a result came.
    bool cancelled() const noexcept { return senders_->state->cancelled.load(std::memory_order_acquire); }

    // Installs the callback run once when the awaiter is destroyed before a
    // result came. When that already happened, it runs at once, here.
    void on_cancel(std::function<void()> callback) const {
        auto& state = *senders_->state;
        {
            std::lock_guard lock(state.mutex);
            if (!state.receiver_gone) {
                state.on_cancel = std::move(callback);
                return;
            }
            if (state.completed) return;
        }
        if (callback) callback();
    }

  private:
    std::shared_ptr<detail::CompletionSenders<T>> senders_;
};

template <class T>
class [[nodiscard]] Completion {
  public:
    explicit Completion(std::shared_ptr<detail::CompletionState<T>> state) : state_(std::move(state)) {}
    Completion(Completion&&) noexcept = default;
    Completion& operator=(Completion&&) = delete;
    Completion(const Completion&) = delete;
    ~Completion() {
        if (!state_) return;
        suspension_.disarm();
        // The callback is taken out even when a result came: it often owns the
        // job, which owns a sender, which owns this state; kept here, that
        // cycle would never be freed. It is released here, on the owning context.
        std::function<void()> on_cancel;
        bool run_cancel = false;
        {
            std::lock_guard lock(state_->mutex);
            state_->receiver_gone = true;
            state_->waker = Waker();
            if (!state_->completed) {
                state_->cancelled.store(true, std::memory_order_release);
                run_cancel = true;
            }
            on_cancel = std::move(state_->on_cancel);
            state_->on_cancel = nullptr;
            state_->value.reset();
        }
        if (run_cancel && on_cancel) on_cancel();
    }

    bool await_ready() const {
        std::lock_guard lock(state_->mutex);
        return state_->completed;
    }
    bool await_suspend(std::coroutine_handle<> handle) {
        Waker waker = suspension_.arm(handle);
        std::lock_guard lock(state_->mutex);
        if (state_->completed) {
            suspension_.disarm();
            return false;
        }
        state_->waker = std::move(waker);
        return true;
    }
    T await_resume() {
        std::lock_guard lock(state_->mutex);
        T value = std::move(*state_->value);
        state_->value.reset();
        return value;
    }

  private:
    std::shared_ptr<detail::CompletionState<T>> state_;
    detail::Suspension suspension_;
};

template <class T>
std::pair<CompletionSender<T>, Completion<T>> make_completion() {
    auto state = std::make_shared<detail::CompletionState<T>>();
    return {CompletionSender<T>(state), Completion<T>(state)};
}

}  // namespace vorna::async
