#pragma once

// spawn_local: run a Task as an independent job on a GMainContext.
//
// Guarantees:
// - The first step never runs inside spawn_local: it runs from the target
//   context's next dispatch (by default the calling thread's thread-default
//   context). Spawning from another thread onto a context runs the task there.
// - The JoinHandle can be awaited (once) for the result, asked whether the body
//   finished, and used to abort the task. finished() is true exactly when the
//   body ran to its end; an aborted task never counts as finished.
// - abort() destroys the task's frame on its owning context (at once when the
//   caller may, otherwise from that context's next dispatch at high priority,
//   and never while the task is on the stack, e.g. running a nested loop);
//   after abort() the task takes no further step, and an awaiting JoinHandle
//   gets Aborted.
// - Dropping the handle detaches: the task runs on to its end on its own.

#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include "async/task.h"
#include "async/waker.h"

namespace vorna::async {

struct Aborted {
    friend bool operator==(Aborted, Aborted) = default;
};

namespace detail {

class SpawnStateBase : public std::enable_shared_from_this<SpawnStateBase> {
  public:
    enum class Status { Running, Finished, Aborted };

    explicit SpawnStateBase(GMainContext* context);
    virtual ~SpawnStateBase();
    SpawnStateBase(const SpawnStateBase&) = delete;
    SpawnStateBase& operator=(const SpawnStateBase&) = delete;

    Status status() const noexcept { return status_.load(std::memory_order_acquire); }
    void abort();
    // Registers a waker woken once the task finished or was aborted; answers
    // whether it already has.
    bool watch(const Waker& waker);

    // Aborts every task spawned on `context` that is still running (block_on's
    // clean-up of its private context). Call on the thread that runs it.
    static void abort_all_on(GMainContext* context);

    // The deferred abort's turn on the owning context.
    void abort_from_source();

  protected:
    struct SpawnFrame {
        struct promise_type {
            std::shared_ptr<SpawnStateBase> state;  // the running task keeps its state alive

            SpawnFrame get_return_object() noexcept {
                return SpawnFrame{std::coroutine_handle<promise_type>::from_promise(*this)};
            }
            std::suspend_always initial_suspend() const noexcept { return {}; }
            auto final_suspend() const noexcept {
                struct Final {
                    bool await_ready() const noexcept { return false; }
                    void await_suspend(std::coroutine_handle<promise_type> handle) const noexcept {
                        std::shared_ptr<SpawnStateBase> state = std::move(handle.promise().state);
                        state->frame_ = {};
                        handle.destroy();  // nothing of the frame is touched after this
                        state->settle(Status::Finished);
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

    void launch(SpawnFrame frame);

  private:
    void schedule_abort();
    void destroy_now();
    void settle(Status status);

    std::shared_ptr<Root> root_;
    std::atomic<Status> status_{Status::Running};
    std::coroutine_handle<SpawnFrame::promise_type> frame_;
    GSource* start_source_ = nullptr;
    GSource* abort_source_ = nullptr;
    std::mutex mutex_;  // guards watcher_ and abort_source_
    Waker watcher_;
};

template <class T>
class SpawnState final : public SpawnStateBase {
  public:
    using SpawnStateBase::SpawnStateBase;

    void start(Task<T> task) { launch(run(std::move(task), this)); }
    std::optional<ValueOf<T>> value;

  private:
    static SpawnFrame run(Task<T> task, SpawnState* self) {
        Task<T> body = std::move(task);
        if constexpr (std::is_void_v<T>) {
            co_await std::move(body);
            self->value.emplace();
        } else {
            self->value.emplace(co_await std::move(body));
        }
    }
};

}  // namespace detail

template <class T>
class [[nodiscard]] JoinHandle {
  public:
    JoinHandle() = default;
    explicit JoinHandle(std::shared_ptr<detail::SpawnState<T>> state) : state_(std::move(state)) {}

    // The body ran to its end (false while running, and after an abort).
    bool finished() const noexcept {
        return state_ && state_->status() == detail::SpawnStateBase::Status::Finished;
    }
    bool aborted() const noexcept {
        return state_ && state_->status() == detail::SpawnStateBase::Status::Aborted;
    }
    // Still running (neither finished nor aborted).
    bool running() const noexcept {
        return state_ && state_->status() == detail::SpawnStateBase::Status::Running;
    }
    explicit operator bool() const noexcept { return static_cast<bool>(state_); }

    void abort() {
        if (state_) state_->abort();
    }
    // Lets the task run on by itself.
    void detach() noexcept { state_.reset(); }

    // Awaits the end: the task's value, or Aborted. The value is moved out, so
    // await a handle once.
    class Awaiter {
      public:
        explicit Awaiter(std::shared_ptr<detail::SpawnState<T>> state) : state_(std::move(state)) {}
        bool await_ready() const noexcept {
            return state_->status() != detail::SpawnStateBase::Status::Running;
        }
        bool await_suspend(std::coroutine_handle<> handle) {
            Waker waker = suspension_.arm(handle);
            if (state_->watch(waker)) {
                suspension_.disarm();
                return false;
            }
            return true;
        }
        std::expected<ValueOf<T>, Aborted> await_resume() {
            if (state_->status() == detail::SpawnStateBase::Status::Finished && state_->value) {
                return std::move(*state_->value);
            }
            return std::unexpected(Aborted{});
        }

      private:
        std::shared_ptr<detail::SpawnState<T>> state_;
        detail::Suspension suspension_;
    };
    Awaiter operator co_await() const { return Awaiter(state_); }

  private:
    std::shared_ptr<detail::SpawnState<T>> state_;
};

// Spawns `task` on `context` (null: the calling thread's thread-default
// context). See the guarantees above.
template <class T>
JoinHandle<T> spawn_local(Task<T> task, GMainContext* context = nullptr) {
    GMainContext* target = context ? g_main_context_ref(context) : g_main_context_ref_thread_default();
    auto state = std::make_shared<detail::SpawnState<T>>(target);
    g_main_context_unref(target);
    state->start(std::move(task));
    return JoinHandle<T>(std::move(state));
}

}  // namespace vorna::async
