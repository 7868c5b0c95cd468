#pragma once

// WakerSlot and ServiceWakeup: how a waiting task is told that there is work.
//
// WakerSlot holds at most one waker. set() stores the caller's waker, replacing
// any earlier one (a wake that races with it wakes the new one); wake() takes
// the stored waker and wakes it; a wake with nothing stored is lost. Both are
// callable from any thread, and the woken task always resumes later through
// its own context, never inside wake(). A waker of a task that is gone is
// harmless.
//
// ServiceWakeup is an atomic pending flag plus a WakerSlot. raise() sets the
// flag, then wakes the slot. poll(waker) registers the waker, then swaps the
// flag to clear and answers whether it was set: so a raise is never lost, even
// one landing between a waiter's check and its suspension, and a raise made
// while nobody waited is consumed by the next wait. clear() drops a pending
// raise without waiting.

#include <atomic>
#include <mutex>

#include "async/task.h"
#include "async/waker.h"

namespace vorna::async {

class WakerSlot {
  public:
    void set(Waker waker) {
        std::lock_guard lock(mutex_);
        waker_ = std::move(waker);
    }
    void wake() {
        Waker taken;
        {
            std::lock_guard lock(mutex_);
            taken = std::move(waker_);
            waker_ = Waker();
        }
        taken.wake();
    }
    bool empty() const {
        std::lock_guard lock(mutex_);
        return waker_.empty();
    }

  private:
    mutable std::mutex mutex_;
    Waker waker_;
};

class ServiceWakeup {
  public:
    void raise() {
        pending_.store(true, std::memory_order_seq_cst);
        slot_.wake();
    }
    // Register, then consume: true when a raise was pending.
    bool poll(const Waker& waker) {
        slot_.set(waker);
        return pending_.exchange(false, std::memory_order_seq_cst);
    }
    // Consumes a pending raise without registering.
    bool take() { return pending_.exchange(false, std::memory_order_seq_cst); }
    void clear() { pending_.store(false, std::memory_order_seq_cst); }
    bool pending() const { return pending_.load(std::memory_order_seq_cst); }
    WakerSlot& slot() { return slot_; }

    // Completes at once when a raise is pending, else at the next raise. The
    // wake-up must outlive the wait.
    Task<void> wait() { return wait_for(this); }

  private:
    static Task<void> wait_for(ServiceWakeup* self);

    std::atomic<bool> pending_{false};
    WakerSlot slot_;
};

}  // namespace vorna::async
