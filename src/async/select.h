#pragma once

// Select over persistent sources.
//
// A Branch is anything that can be polled with a waker: it answers whether it
// is ready, and when not, it has registered the waker so that it is woken when
// it may have become ready. Branches live outside the wait and keep their state
// between waits.
//
// Select::wait(branches) polls the branches in a fresh random order on every
// wake-up and answers the index of the first ready one. Polling stops there, so
// a ready branch that was not chosen is left untouched (not consumed, not
// cancelled) and is seen by the next wait. The order comes from a PRNG that can
// be seeded.
//
// Pending<T> is the usual branch: an operation started once (a pending next
// event, a timer) whose result waits in it until taken. start() replaces a
// running operation, cancelling it (a re-armed timer); the first step of the
// operation runs from the owning context's next dispatch.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <random>
#include <vector>

#include "async/driver.h"
#include "async/task.h"
#include "async/wait.h"

namespace vorna::async {

class Branch {
  public:
    virtual ~Branch() = default;
    // Ready now? When not, `waker` is registered to be woken on a change.
    virtual bool poll(const Waker& waker) = 0;
};

template <class F>
class PollBranch final : public Branch {
  public:
    explicit PollBranch(F poll) : poll_(std::move(poll)) {}
    bool poll(const Waker& waker) override { return poll_(waker); }

  private:
    F poll_;
};

// A branch from a poll function `bool(const Waker&)` (register, then check).
template <class F>
PollBranch<F> poll_branch(F poll) {
    return PollBranch<F>(std::move(poll));
}

template <class T>
class Pending final : public Branch {
  public:
    Pending() = default;
    Pending(const Pending&) = delete;
    Pending& operator=(const Pending&) = delete;

    // Starts `task`, cancelling the operation this held (and dropping an untaken result).
    void start(Task<T> task) {
        reset();
        driver_ = std::make_unique<detail::Driver<T>>(std::move(task), detail::root_for_new_work());
        driver_->on_done([this] { waker_.wake(); });
        driver_->start_deferred();
    }
    // Cancels the operation; the branch is then never ready.
    void reset() {
        driver_.reset();
        waker_ = Waker();
    }
    bool armed() const noexcept { return static_cast<bool>(driver_); }
    bool ready() const noexcept { return driver_ && driver_->done(); }
    // The result of a ready operation; the branch is then unarmed.
    ValueOf<T> take() {
        ValueOf<T> value = driver_->take();
        reset();
        return value;
    }

    bool poll(const Waker& waker) override {
        if (ready()) return true;
        waker_ = waker;
        return false;
    }

  private:
    std::unique_ptr<detail::Driver<T>> driver_;
    Waker waker_;
};

class Select {
  public:
    // Seeded from std::random_device when no seed is given.
    Select() : Select(std::random_device{}()) {}
    explicit Select(std::uint64_t seed) : rng_(seed) {}

    // Waits until a branch is ready and answers its index in `branches`. The
    // Select and the branches must outlive the wait.
    Task<std::size_t> wait(std::vector<Branch*> branches) { return wait_on(this, std::move(branches)); }

    // One poll round without waiting: the index of a ready branch, if any.
    std::optional<std::size_t> poll_once(const std::vector<Branch*>& branches, const Waker& waker) {
        order_.resize(branches.size());
        for (std::size_t i = 0; i < order_.size(); ++i) order_[i] = i;
        std::shuffle(order_.begin(), order_.end(), rng_);
        for (std::size_t index : order_) {
            if (branches[index]->poll(waker)) return index;
        }
        return std::nullopt;
    }

  private:
    static Task<std::size_t> wait_on(Select* self, std::vector<Branch*> branches) {
        std::optional<std::size_t> chosen;
        co_await wait_until([&](const Waker& waker) {
            chosen = self->poll_once(branches, waker);
            return chosen.has_value();
        });
        co_return *chosen;
    }

    std::mt19937_64 rng_;
    std::vector<std::size_t> order_;
};

}  // namespace vorna::async
