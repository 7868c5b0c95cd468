#pragma once

// TaskSet<T>: a set of concurrently running child tasks owned by one task.
//
// Guarantees: spawn() adds a child whose first step runs from the owning
// context's next dispatch; children run concurrently with the owner. Finished
// results come out one at a time, in the order the children finished, through
// take() (after poll() answered true, e.g. as a Select branch) or next().
// Destroying the set cancels every child still running. A finished child's
// frame is released when its result is taken, never from inside the child.

#include <deque>
#include <list>
#include <memory>
#include <optional>

#include "async/driver.h"
#include "async/select.h"
#include "async/task.h"
#include "async/wait.h"

namespace vorna::async {

template <class T>
class TaskSet final : public Branch {
  public:
    TaskSet() = default;
    TaskSet(const TaskSet&) = delete;
    TaskSet& operator=(const TaskSet&) = delete;
    ~TaskSet() override {
        finished_.clear();
        children_.clear();
    }

    void spawn(Task<T> task) {
        auto root = detail::root_for_new_work();
        children_.push_back(std::make_unique<detail::Driver<T>>(std::move(task), std::move(root)));
        detail::Driver<T>* driver = children_.back().get();
        driver->on_done([this, driver] {
            finished_.push_back(driver);
            waker_.wake();
        });
        driver->start_deferred();
    }

    // Children not yet taken (running or finished).
    std::size_t size() const noexcept { return children_.size(); }
    bool empty() const noexcept { return children_.empty(); }
    bool has_finished() const noexcept { return !finished_.empty(); }

    bool poll(const Waker& waker) override {
        if (!finished_.empty()) return true;
        waker_ = waker;
        return false;
    }

    // The result of the child that finished first among those not yet taken.
    ValueOf<T> take() {
        detail::Driver<T>* driver = finished_.front();
        finished_.pop_front();
        ValueOf<T> value = driver->take();
        children_.remove_if([driver](const auto& child) { return child.get() == driver; });
        return value;
    }

    // Waits for the next finished child; none when the set is empty.
    Task<std::optional<ValueOf<T>>> next() { return next_of(this); }

    // Cancels every child.
    void clear() {
        finished_.clear();
        children_.clear();
    }

  private:
    static Task<std::optional<ValueOf<T>>> next_of(TaskSet* self) {
        if (self->empty()) co_return std::nullopt;
        co_await wait_until([self](const Waker& waker) { return self->poll(waker); });
        co_return self->take();
    }

    std::list<std::unique_ptr<detail::Driver<T>>> children_;
    std::deque<detail::Driver<T>*> finished_;
    Waker waker_;
};

}  // namespace vorna::async
