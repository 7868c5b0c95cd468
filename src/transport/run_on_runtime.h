#pragma once

// run_on_runtime: the one way a transport operation does its work. The start
// function runs on the runtime's loop thread and hands back how to cancel what
// it began; the result travels back through an async completion and the
// awaiting task resumes on its own main context. Dropping the awaiting task
// runs the cancel action on the loop thread, and a late result is dropped.

#include <exception>
#include <expected>
#include <functional>
#include <memory>
#include <string>
#include <utility>

#include "async/completion.h"
#include "async/task.h"
#include "transport/runtime.h"

namespace vorna::transport {

// How a runtime task ended abnormally (it threw, or was dropped without a
// result, for instance because its runtime stopped).
struct TaskFailure {
    std::string description;
};

template <class T>
using TaskOutcome = std::expected<T, TaskFailure>;

namespace detail {

// Loop thread only: the cancel action of one running task.
struct CancelSlot {
    std::move_only_function<void()> cancel;
    bool finished = false;
};

template <class T>
struct CompleterState {
    async::CompletionSender<TaskOutcome<T>> sender;
    std::shared_ptr<CancelSlot> slot;

    CompleterState(async::CompletionSender<TaskOutcome<T>> s, std::shared_ptr<CancelSlot> c)
        : sender(std::move(s)), slot(std::move(c)) {}
    CompleterState(const CompleterState&) = delete;
    CompleterState& operator=(const CompleterState&) = delete;
    // Dropped without a result: the awaiting task learns that its task failed
    // instead of waiting for ever.
    ~CompleterState() { sender.complete(std::unexpected(TaskFailure{"the task ended without a result"})); }
};

}  // namespace detail

// Handed to the start function: fills the task's result once (loop thread).
template <class T>
class Completer {
  public:
    explicit Completer(std::shared_ptr<detail::CompleterState<T>> state) : state_(std::move(state)) {}

    void complete(T value) const {
        state_->slot->finished = true;
        state_->slot->cancel = nullptr;
        state_->sender.complete(std::move(value));
    }
    void fail(std::string description) const {
        state_->slot->finished = true;
        state_->slot->cancel = nullptr;
        state_->sender.complete(std::unexpected(TaskFailure{std::move(description)}));
    }
    // Whether the awaiting side is already gone.
    bool cancelled() const noexcept { return state_->sender.cancelled(); }

  private:
    std::shared_ptr<detail::CompleterState<T>> state_;
};

// Runs on the loop thread; returns the action that abandons the work (run on
// the loop thread when the awaiting task is dropped first), or an empty
// function when there is nothing to undo.
template <class T>
using LoopStart = std::move_only_function<std::move_only_function<void()>(Runtime&, Completer<T>)>;

// Lazy: nothing is posted until the returned task is first awaited.
template <class T>
async::Task<TaskOutcome<T>> run_on_runtime(std::shared_ptr<Runtime> runtime, LoopStart<T> start) {
    auto [sender, completion] = async::make_completion<TaskOutcome<T>>();
    auto slot = std::make_shared<detail::CancelSlot>();
    // The runtime is held weakly: a task being cancelled must not be what
    // keeps a runtime alive.
    sender.on_cancel([weak = std::weak_ptr<Runtime>(runtime), slot] {
        if (auto held = weak.lock()) {
            held->post([slot] {
                if (slot->cancel) std::exchange(slot->cancel, nullptr)();
            });
        }
    });
    Runtime* loop = runtime.get();
    loop->post([loop, slot, start = std::move(start),
                state = std::make_shared<detail::CompleterState<T>>(sender, slot)]() mutable {
        Completer<T> completer(state);
        state.reset();
        if (completer.cancelled()) return;
        try {
            auto cancel = start(*loop, completer);
            if (!slot->finished) slot->cancel = std::move(cancel);
        } catch (const std::exception& error) {
            completer.fail(error.what());
        } catch (...) {
            completer.fail("unknown failure");
        }
    });
    co_return co_await std::move(completion);
}

}  // namespace vorna::transport
