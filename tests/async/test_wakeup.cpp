#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>
#include <vector>

#include "async/block_on.h"
#include "async/spawn.h"
#include "async/wait.h"
#include "async/wakeup.h"

using namespace std::chrono_literals;
using namespace vorna::async;

namespace {

Task<std::thread::id> wait_on_slot(WakerSlot* slot, bool* woken) {
    co_await wait_until([slot, woken](const Waker& waker) {
        if (*woken) return true;
        slot->add(waker);
        return false;
    });
    co_return std::this_thread::get_id();
}

// A worker thread wakes the slot; the waiter resumes on the thread that runs
// its context, not on the worker.
TEST(WakerSlot, AWakeFromAWorkerResumesTheWaiterOnItsOwnThread) {
    auto scenario = []() -> Task<bool> {
        WakerSlot slot;
        bool woken = false;
        auto handle = spawn_local(wait_on_slot(&slot, &woken));
        while (slot.empty()) co_await yield_now();
        woken = true;  // read by the waiter only after the wake below
        std::thread worker([&slot] { slot.wake(); });
        worker.join();
        auto resumed_on = co_await handle;
        co_return resumed_on.has_value() && *resumed_on == std::this_thread::get_id();
    };
    EXPECT_EQ(block_on(scenario(), 2s).value_or(false), true);
}

// Waking on the owning thread never runs the waiter inside the wake call.
TEST(WakerSlot, WakeIsNeverInline) {
    auto scenario = []() -> Task<std::vector<int>> {
        std::vector<int> order;
        WakerSlot slot;
        auto waiter = [](WakerSlot* s, std::vector<int>* o) -> Task<void> {
            bool first = true;
            co_await wait_until([&first, s](const Waker& waker) {
                if (!first) return true;
                first = false;
                s->add(waker);
                return false;
            });
            o->push_back(2);
        };
        auto handle = spawn_local(waiter(&slot, &order));
        while (slot.empty()) co_await yield_now();
        slot.wake();
        order.push_back(1);  // the waiter has not run yet
        co_await handle;
        co_return order;
    };
    EXPECT_EQ(block_on(scenario(), 1s).value_or(std::vector<int>{}), (std::vector<int>{1, 2}));
}

// Registers once, then goes on at the first wake.
Task<void> wait_once_on_slot(WakerSlot* slot, std::vector<int>* woken, int id) {
    bool first = true;
    co_await wait_until([&](const Waker& waker) {
        if (!first) return true;
        first = false;
        slot->add(waker);
        return false;
    });
    woken->push_back(id);
}

// A second waiter does not displace the first: one wake reaches both. A wake
// with nobody registered is lost.
TEST(WakerSlot, OneWakeReachesEveryWaiterAndAWakeWithNothingStoredIsLost) {
    auto scenario = []() -> Task<std::vector<int>> {
        WakerSlot slot;
        slot.wake();  // lost: nobody registered
        std::vector<int> woken;
        auto a = spawn_local(wait_once_on_slot(&slot, &woken, 1));
        co_await yield_now();
        auto b = spawn_local(wait_once_on_slot(&slot, &woken, 2));
        co_await yield_now();
        EXPECT_TRUE(woken.empty()) << "the wake before anyone waited was kept";
        slot.wake();
        co_await a;
        co_await b;
        EXPECT_TRUE(slot.empty());
        std::ranges::sort(woken);
        co_return woken;
    };
    EXPECT_EQ(block_on(scenario(), 1s).value_or(std::vector<int>{}), (std::vector<int>{1, 2}));
}

// The waiter that registered last is cancelled before the wake: the earlier
// one still hears it (with a single replaceable waker it was lost).
TEST(WakerSlot, ACancelledWaiterDoesNotSwallowTheWake) {
    auto scenario = []() -> Task<std::vector<int>> {
        WakerSlot slot;
        std::vector<int> woken;
        auto kept = spawn_local(wait_once_on_slot(&slot, &woken, 1));
        co_await yield_now();
        auto cancelled = spawn_local(wait_once_on_slot(&slot, &woken, 2));
        co_await yield_now();
        cancelled.abort();
        co_await yield_now();
        EXPECT_FALSE(slot.empty());
        slot.wake();
        co_await run_ready(20);
        EXPECT_TRUE(kept.finished()) << "the remaining waiter was not woken";
        EXPECT_TRUE(cancelled.aborted());
        kept.abort();
        co_return woken;
    };
    EXPECT_EQ(block_on(scenario(), 1s).value_or(std::vector<int>{}), (std::vector<int>{1}));
}

// A slot answers for the tasks waiting now: once every waiter is gone it is
// empty without any wake, however often they polled.
TEST(WakerSlot, ASlotIsEmptyOnceItsWaitersAreGone) {
    auto scenario = []() -> Task<bool> {
        WakerSlot slot;
        auto waiter = [](WakerSlot* s) -> Task<void> {
            // Registers on every poll and never finishes by itself.
            co_await wait_until([s](const Waker& waker) {
                s->add(waker);
                s->add(waker);  // the same suspension twice is one waiter
                return false;
            });
        };
        auto first = spawn_local(waiter(&slot));
        auto second = spawn_local(waiter(&slot));
        for (int i = 0; i < 20; ++i) {
            slot.wake();  // each round both poll again with fresh wakers
            co_await yield_now();
        }
        for (int i = 0; i < 100 && slot.empty(); ++i) co_await yield_now();
        const bool held_while_waiting = !slot.empty();
        first.abort();
        second.abort();
        co_await yield_now();
        co_return held_while_waiting&& slot.empty();
    };
    EXPECT_EQ(block_on(scenario(), 1s).value_or(false), true);
}

TEST(WakerSlot, TheWakerOfACancelledTaskIsHarmless) {
    auto scenario = []() -> Task<bool> {
        WakerSlot slot;
        bool woken = false;
        auto handle = spawn_local(wait_on_slot(&slot, &woken));
        while (slot.empty()) co_await yield_now();
        handle.abort();
        std::thread([&slot] { slot.wake(); }).join();
        co_await sleep_for(5ms);
        co_return handle.aborted();
    };
    EXPECT_EQ(block_on(scenario(), 1s).value_or(false), true);
}

// A raise that lands after the waiter registered and checked, but before it
// suspended, still ends the wait.
TEST(ServiceWakeup, ARaiseBetweenCheckAndSuspendIsNotLost) {
    auto scenario = []() -> Task<int> {
        ServiceWakeup wakeup;
        int polls = 0;
        co_await wait_until([&](const Waker& waker) {
            ++polls;
            const bool ready = wakeup.poll(waker);
            if (!ready && polls == 1) wakeup.raise();  // after the check, before the suspension
            return ready;
        });
        co_return polls;
    };
    EXPECT_EQ(block_on(scenario(), 1s).value_or(0), 2);
}

Task<bool> is_ready_within(ServiceWakeup* wakeup, std::chrono::milliseconds limit) {
    auto waiter = spawn_local(wakeup->wait());
    co_await sleep_for(limit);
    const bool finished = waiter.finished();
    waiter.abort();
    co_return finished;
}

TEST(ServiceWakeup, ARaiseBeforeTheWaitIsConsumedByThatWait) {
    auto scenario = []() -> Task<std::vector<bool>> {
        ServiceWakeup wakeup;
        std::vector<bool> seen;
        wakeup.raise();
        wakeup.raise();  // two raises before a wait make one pending wake-up
        seen.push_back(co_await is_ready_within(&wakeup, 5ms));
        seen.push_back(co_await is_ready_within(&wakeup, 5ms));
        wakeup.raise();
        wakeup.clear();
        seen.push_back(co_await is_ready_within(&wakeup, 5ms));
        wakeup.raise();
        seen.push_back(wakeup.take());
        seen.push_back(wakeup.pending());
        co_return seen;
    };
    EXPECT_EQ(block_on(scenario(), 1s).value_or(std::vector<bool>{}),
              (std::vector<bool>{true, false, false, true, false}));
}

// Every task waiting when the raise comes goes on, though only one of them
// can consume the pending flag; a raise pending before the waits ends one.
TEST(ServiceWakeup, ARaiseEndsEveryWaitInProgress) {
    auto scenario = []() -> Task<std::vector<bool>> {
        ServiceWakeup wakeup;
        std::vector<bool> seen;
        auto a = spawn_local(wakeup.wait());
        auto b = spawn_local(wakeup.wait());
        co_await run_ready(20);
        seen.push_back(a.finished() || b.finished());
        wakeup.raise();
        co_await run_ready(20);
        seen.push_back(a.finished());
        seen.push_back(b.finished());
        seen.push_back(wakeup.pending());

        wakeup.raise();  // nobody waits: kept for the next wait, one of them
        auto c = spawn_local(wakeup.wait());
        auto d = spawn_local(wakeup.wait());
        co_await run_ready(20);
        seen.push_back(c.finished() != d.finished());
        c.abort();
        d.abort();
        co_return seen;
    };
    EXPECT_EQ(block_on(scenario(), 1s).value_or(std::vector<bool>{}),
              (std::vector<bool>{false, true, true, false, true}));
}

// Cancelling the waiter that registered last leaves the earlier one woken by
// the next raise.
TEST(ServiceWakeup, ACancelledWaiterDoesNotSwallowTheRaise) {
    auto scenario = []() -> Task<bool> {
        ServiceWakeup wakeup;
        auto kept = spawn_local(wakeup.wait());
        co_await yield_now();
        auto cancelled = spawn_local(wakeup.wait());
        co_await yield_now();
        cancelled.abort();
        co_await yield_now();
        wakeup.raise();
        co_await run_ready(20);
        const bool kept_finished = kept.finished();
        EXPECT_TRUE(cancelled.aborted());
        kept.abort();
        co_return kept_finished;
    };
    EXPECT_EQ(block_on(scenario(), 1s).value_or(false), true);
}

// Stress: a worker raises at random moments while the waiter loops; every
// raise is followed by a completed wait (a lost one would hang until the limit).
TEST(ServiceWakeup, NoRaiseFromAnotherThreadIsLost) {
    constexpr int kRounds = 3000;
    auto scenario = []() -> Task<int> {
        ServiceWakeup wakeup;
        std::atomic<int> consumed{0};
        std::atomic<bool> stop{false};
        struct JoinOnExit {
            std::atomic<bool>* stop;
            std::thread thread;
            ~JoinOnExit() {
                *stop = true;
                thread.join();
            }
        } raiser{&stop, std::thread([&] {
                     for (int i = 0; i < kRounds && !stop; ++i) {
                         while (consumed.load() != i && !stop) std::this_thread::yield();
                         if (i % 3 == 0) std::this_thread::sleep_for(std::chrono::microseconds(i % 50));
                         wakeup.raise();
                     }
                 })};
        for (int i = 0; i < kRounds; ++i) {
            co_await wakeup.wait();
            consumed.store(i + 1);
        }
        co_return consumed.load();
    };
    EXPECT_EQ(block_on(scenario(), 30s).value_or(-1), kRounds);
}

// A worker wakes a task over and over while the owning context aborts it:
// the wakes in flight land on a suspension that is going or gone. They must
// neither touch freed memory (ASan) nor resume the aborted frame.
struct SharedWaker {
    std::mutex mutex;
    Waker waker;
    void set(const Waker& w) {
        std::lock_guard lock(mutex);
        waker = w;
    }
    Waker get() {
        std::lock_guard lock(mutex);
        return waker;
    }
};

Task<void> park_and_count_polls(SharedWaker* shared, int* polls) {
    co_await wait_until([shared, polls](const Waker& waker) {
        ++*polls;
        shared->set(waker);
        return false;
    });
}

TEST(Waker, WakesInFlightWhileTheTaskIsAbortedAreHarmless) {
    constexpr int kRounds = 500;
    auto scenario = []() -> Task<int> {
        SharedWaker shared;
        std::atomic<bool> stop{false};
        struct JoinOnExit {
            std::atomic<bool>* stop;
            std::thread thread;
            ~JoinOnExit() {
                *stop = true;
                thread.join();
            }
        } hammer{&stop, std::thread([&shared, &stop] {
                     while (!stop) shared.get().wake();
                 })};
        int rounds = 0;
        for (; rounds < kRounds; ++rounds) {
            int polls = 0;
            auto handle = spawn_local(park_and_count_polls(&shared, &polls));
            while (polls < 3) co_await yield_now();  // re-polled after the worker's wakes
            handle.abort();
            const int at_abort = polls;
            co_await yield_now();
            co_await yield_now();
            if (!handle.aborted() || polls != at_abort) break;
        }
        co_return rounds;
    };
    EXPECT_EQ(block_on(scenario(), 60s).value_or(-1), kRounds);
}

}  // namespace
