#pragma once

// Oneshot<T>: one value from one sender to one receiving task.
//
// Guarantees: send() may be called from any thread and wakes the receiver
// through its context; when the receiver is gone, send() is a no-op answering
// false (the value is dropped). A sender dropped without sending gives the
// receiver Closed. The receiver is an awaitable; await it once.

#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include "async/waker.h"

namespace vorna::async {

struct Closed {
    friend bool operator==(Closed, Closed) = default;
};

namespace detail {

template <class T>
struct OneshotState {
    std::mutex mutex;
    std::optional<T> value;
    bool sender_done = false;  // sent or dropped
    bool receiver_gone = false;
    Waker waker;
};

}  // namespace detail

template <class T>
class OneshotSender {
  public:
    explicit OneshotSender(std::shared_ptr<detail::OneshotState<T>> state) : state_(std::move(state)) {}
    OneshotSender(OneshotSender&&) noexcept = default;
    OneshotSender& operator=(OneshotSender&& other) noexcept {
        if (this != &other) {
            close();
            state_ = std::move(other.state_);
        }
        return *this;
    }
    ~OneshotSender() { close(); }

    // Answers whether the receiver can still take the value.
    bool send(T value) {
        if (!state_) return false;
        auto state = std::move(state_);
        Waker waker;
        {
            std::lock_guard lock(state->mutex);
            state->sender_done = true;
            if (state->receiver_gone) return false;
            state->value.emplace(std::move(value));
            waker = std::move(state->waker);
        }
        waker.wake();
        return true;
    }
    bool receiver_gone() const {
        if (!state_) return true;
        std::lock_guard lock(state_->mutex);
        return state_->receiver_gone;
    }

  private:
    void close() {
        if (!state_) return;
        auto state = std::move(state_);
        Waker waker;
        {
            std::lock_guard lock(state->mutex);
            state->sender_done = true;
            waker = std::move(state->waker);
        }
        waker.wake();
    }

    std::shared_ptr<detail::OneshotState<T>> state_;
};

template <class T>
class [[nodiscard]] OneshotReceiver {
  public:
    explicit OneshotReceiver(std::shared_ptr<detail::OneshotState<T>> state) : state_(std::move(state)) {}
    OneshotReceiver(OneshotReceiver&&) noexcept = default;
    OneshotReceiver& operator=(OneshotReceiver&&) = delete;
    ~OneshotReceiver() {
        if (!state_) return;
        suspension_.disarm();
        std::lock_guard lock(state_->mutex);
        state_->receiver_gone = true;
        state_->waker = Waker();
        state_->value.reset();
    }

    bool await_ready() const {
        std::lock_guard lock(state_->mutex);
        return state_->sender_done;
    }
    bool await_suspend(std::coroutine_handle<> handle) {
        Waker waker = suspension_.arm(handle);
        std::lock_guard lock(state_->mutex);
        if (state_->sender_done) {
            suspension_.disarm();
            return false;
        }
        state_->waker = std::move(waker);
        return true;
    }
    std::expected<T, Closed> await_resume() {
        std::lock_guard lock(state_->mutex);
        if (!state_->value) return std::unexpected(Closed{});
        T value = std::move(*state_->value);
        state_->value.reset();
        return value;
    }

  private:
    std::shared_ptr<detail::OneshotState<T>> state_;
    detail::Suspension suspension_;
};

template <class T>
std::pair<OneshotSender<T>, OneshotReceiver<T>> oneshot() {
    auto state = std::make_shared<detail::OneshotState<T>>();
    return {OneshotSender<T>(state), OneshotReceiver<T>(state)};
}

}  // namespace vorna::async
