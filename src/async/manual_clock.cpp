/*
 * Timers live in the frames of sleeping coroutines, and the clock holds only pointers to them. One
 * mutex guards time, set and wakers, so an advance cannot slip between a sleep's time check and
 * the storing of its waker.
 */
#include "async/manual_clock.h"

#include <vector>

#include "async/wait.h"

namespace vorna::async {

class ManualClock::Registration {
  public:
    Registration(ManualClock* clock, Timer* timer) : clock_(clock), timer_(timer) {
        std::lock_guard lock(clock_->mutex_);
        clock_->timers_.insert(timer_);
    }
    ~Registration() {
        std::lock_guard lock(clock_->mutex_);
        clock_->timers_.erase(timer_);
    }
    Registration(const Registration&) = delete;
    Registration& operator=(const Registration&) = delete;

  private:
    ManualClock* clock_;
    Timer* timer_;
};

std::uint64_t ManualClock::now_ms() const {
    std::lock_guard lock(mutex_);
    return now_;
}

Task<void> ManualClock::sleep_on(ManualClock* self, std::uint64_t deadline_ms) {
    Timer timer{deadline_ms, Waker()};
    // Declared after `timer`, so it is destroyed first and the set never holds a dangling pointer,
    // even when the frame is dropped mid-wait.
    Registration registration(self, &timer);
    co_await wait_until([self, &timer](const Waker& waker) {
        std::lock_guard lock(self->mutex_);
        timer.waker = waker;
        return self->now_ >= timer.deadline;
    });
}

void ManualClock::advance(std::uint64_t ms) {
    advance_to(now_ms() + ms);
}

void ManualClock::advance_to(std::uint64_t time_ms) {
    std::vector<Waker> due;
    {
        std::lock_guard lock(mutex_);
        // Time never runs backwards: at 500, advance_to(300) leaves 500.
        if (time_ms > now_) now_ = time_ms;
        for (Timer* timer : timers_) {
            // Copied, since the timer may vanish once the lock is released.
            if (timer->deadline <= now_) due.push_back(timer->waker);
        }
    }
    // Woken outside the lock, because mutex_ is not recursive and a resumed sleep locks it again.
    for (const Waker& waker : due) waker.wake();
}

std::size_t ManualClock::pending_timers() const {
    std::lock_guard lock(mutex_);
    return timers_.size();
}

std::optional<std::uint64_t> ManualClock::next_deadline() const {
    std::lock_guard lock(mutex_);
    std::optional<std::uint64_t> earliest;
    for (const Timer* timer : timers_) {
        if (!earliest || timer->deadline < *earliest) earliest = timer->deadline;
    }
    return earliest;
}

}  // namespace vorna::async
