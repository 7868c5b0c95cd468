#pragma once

// WakerSlot and ServiceWakeup: how a waiting task is told that there is work.
//
// WakerSlot holds the wakers of every task waiting on it. add() registers the
// caller's waker beside the others (the same suspension twice is kept once);
// wake() takes all of them and wakes each; a wake with nothing stored is lost.
// A second waiter therefore never displaces the first: each registered task is
// woken and checks its own condition again. Wakers of suspensions that are
// gone (the task resumed or was destroyed) are dropped at the next add(), so
// the slot holds at most one waker per task still waiting there. Both are
// callable from any thread, and a woken task always resumes later through its
// own context, never inside wake().
//
// ServiceWakeup is an atomic pending flag plus a WakerSlot. raise() sets the
// flag, then wakes every waiter. poll(waker) registers the waker, then swaps
// the flag to clear and answers whether it was set: so a raise is never lost,
// even one landing between a waiter's check and its suspension, and a raise
// made while nobody waited is consumed by the next wait. poll() is the owning
// service's own form: whoever polls first consumes the raise. wait() also ends
// at a raise that another waiter consumed, as long as it came after this wait
// began, so every task waiting when a raise comes goes on. clear() drops a
// pending raise without waiting.

#include <atomic>
#include <cstdint>
#include <mutex>
#include <vector>

#include "async/task.h"
#include "async/waker.h"

namespace vorna::async {

class WakerSlot {
  public:
    void add(const Waker& waker);
    void wake();
    // Whether no stored waker could still wake a task.
    bool empty() const;

  private:
    mutable std::mutex mutex_;
    std::vector<Waker> wakers_;
};

class ServiceWakeup {
  public:
    void raise() {
        raises_.fetch_add(1, std::memory_order_seq_cst);
        pending_.store(true, std::memory_order_seq_cst);
        slot_.wake();
    }
    // Register, then consume: true when a raise was pending.
    bool poll(const Waker& waker) {
        slot_.add(waker);
        return pending_.exchange(false, std::memory_order_seq_cst);
    }
    // Consumes a pending raise without registering.
    bool take() { return pending_.exchange(false, std::memory_order_seq_cst); }
    void clear() { pending_.store(false, std::memory_order_seq_cst); }
    bool pending() const { return pending_.load(std::memory_order_seq_cst); }
    WakerSlot& slot() { return slot_; }

    // Completes at once when a raise is pending (consuming it), else at the
    // next raise, even when another waiter consumes that one. The wake-up must
    // outlive the wait.
    Task<void> wait() { return wait_for(this); }

  private:
    static Task<void> wait_for(ServiceWakeup* self);

    std::atomic<bool> pending_{false};
    // Counts every raise, so that a waiter can tell one came while it waited
    // after another waiter cleared the flag.
    std::atomic<std::uint64_t> raises_{0};
    WakerSlot slot_;
};

}  // namespace vorna::async
