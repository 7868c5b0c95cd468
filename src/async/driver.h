#pragma once

// Internal: runs one Task on behalf of a combinator, a TaskSet or a Pending
// branch, keeps its result and reports when it finished. The driver owns the
// frame; destroying the driver cancels the task (its frame must then be
// suspended, which it is whenever its owner runs).

#include <functional>
#include <memory>
#include <optional>

#include "async/task.h"
#include "async/waker.h"

namespace vorna::async::detail {

class DriverBase {
  public:
    virtual ~DriverBase() = default;
    virtual void finished() noexcept = 0;
};

struct DriverFrame {
    struct promise_type {
        DriverBase* owner = nullptr;

        DriverFrame get_return_object() noexcept {
            return DriverFrame{std::coroutine_handle<promise_type>::from_promise(*this)};
        }
        std::suspend_always initial_suspend() const noexcept { return {}; }
        auto final_suspend() const noexcept {
            struct Final {
                bool await_ready() const noexcept { return false; }
                void await_suspend(std::coroutine_handle<promise_type> handle) const noexcept {
                    // Stays suspended at its end; the owner destroys the frame later.
                    handle.promise().owner->finished();
                }
                void await_resume() const noexcept {}
            };
            return Final{};
        }
        void return_void() const noexcept {}
        void unhandled_exception() const noexcept { std::terminate(); }
    };
    std::coroutine_handle<promise_type> handle;
};

template <class T>
class Driver final : public DriverBase {
  public:
    Driver(Task<T> task, std::shared_ptr<Root> root) : root_(std::move(root)) {
        frame_ = run(std::move(task), this).handle;
        frame_.promise().owner = this;
    }
    Driver(const Driver&) = delete;
    Driver& operator=(const Driver&) = delete;
    ~Driver() override {
        if (start_source_) {
            g_source_destroy(start_source_);
            g_source_unref(start_source_);
        }
        if (frame_) frame_.destroy();
    }

    // Runs the first step now, inline (the caller runs on the owning context).
    void start_now() {
        ScopedRoot scope(root_.get());
        detail::resume(frame_);
    }
    // Runs the first step from the owning context's next dispatch.
    void start_deferred() { start_source_ = resume_source_new(root_, frame_, 0); }

    // Called once when the task finished; it must not destroy the driver.
    void on_done(std::function<void()> callback) { on_done_ = std::move(callback); }

    bool done() const noexcept { return done_; }
    ValueOf<T> take() { return std::move(*value_); }

  private:
    static DriverFrame run(Task<T> task, Driver* self) {
        {
            Task<T> body = std::move(task);
            if constexpr (std::is_void_v<T>) {
                co_await std::move(body);
                self->value_.emplace();
            } else {
                self->value_.emplace(co_await std::move(body));
            }
        }  // the finished child frame goes here, on the owning context
    }

    void finished() noexcept override {
        done_ = true;
        if (on_done_) on_done_();
    }

    std::shared_ptr<Root> root_;
    std::coroutine_handle<DriverFrame::promise_type> frame_;
    GSource* start_source_ = nullptr;
    std::optional<ValueOf<T>> value_;
    std::function<void()> on_done_;
    bool done_ = false;
};

}  // namespace vorna::async::detail
