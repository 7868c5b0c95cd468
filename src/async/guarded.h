#pragma once

// Guarded<T>: a value behind a mutex, reachable only through a scoped accessor.
//
// Hold the accessor for one operation, never across a co_await. Debug builds
// count the Guarded locks each thread holds, and every toolkit suspension
// aborts the program when that count is not zero: all tasks of a context run
// on one thread, so a lock held across a suspension deadlocks the next task
// that takes it. With std::shared_mutex, read() gives a shared accessor.

#include <mutex>
#include <shared_mutex>
#include <type_traits>
#include <utility>

#include "async/waker.h"

namespace vorna::async {

// Counts one lock this thread holds, for the debug check above, for as long
// as it lives. Guarded holds one in each accessor; other locks that must
// never be held across a suspension (the offline store's connection locks)
// hold one too, so there is one count and one check for all of them.
class [[nodiscard]] HeldLockNote {
  public:
    HeldLockNote() noexcept { detail::note_guarded_lock(1); }
    ~HeldLockNote() {
        if (counted_) detail::note_guarded_lock(-1);
    }
    // A moved-from note no longer counts; the lock it stood for moved too.
    HeldLockNote(HeldLockNote&& other) noexcept : counted_(std::exchange(other.counted_, false)) {}
    HeldLockNote(const HeldLockNote&) = delete;
    HeldLockNote& operator=(const HeldLockNote&) = delete;
    HeldLockNote& operator=(HeldLockNote&&) = delete;

  private:
    bool counted_ = true;
};

template <class T, class Mutex = std::mutex>
class Guarded {
  public:
    template <class... Args>
    explicit Guarded(Args&&... args) : value_(std::forward<Args>(args)...) {}
    Guarded(const Guarded&) = delete;
    Guarded& operator=(const Guarded&) = delete;

    class [[nodiscard]] Access {
      public:
        explicit Access(Guarded& guarded) : lock_(guarded.mutex_), value_(&guarded.value_) {}
        Access(const Access&) = delete;
        Access& operator=(const Access&) = delete;

        T& operator*() const noexcept { return *value_; }
        T* operator->() const noexcept { return value_; }

      private:
        std::unique_lock<Mutex> lock_;
        HeldLockNote held_;  // after lock_: counted once locked, uncounted before unlocking
        T* value_;
    };

    class [[nodiscard]] ReadAccess {
      public:
        explicit ReadAccess(Guarded& guarded) : lock_(guarded.mutex_), value_(&guarded.value_) {}
        ReadAccess(const ReadAccess&) = delete;
        ReadAccess& operator=(const ReadAccess&) = delete;

        const T& operator*() const noexcept { return *value_; }
        const T* operator->() const noexcept { return value_; }

      private:
        std::shared_lock<Mutex> lock_;
        HeldLockNote held_;  // after lock_: counted once locked, uncounted before unlocking
        const T* value_;
    };

    Access lock() { return Access(*this); }
    ReadAccess read()
        requires std::is_same_v<Mutex, std::shared_mutex>
    {
        return ReadAccess(*this);
    }

    // Runs `fn(value)` under the lock and hands back its result.
    template <class F>
    decltype(auto) with(F&& fn) {
        Access access(*this);
        return std::forward<F>(fn)(*access);
    }
    template <class F>
    decltype(auto) with_read(F&& fn)
        requires std::is_same_v<Mutex, std::shared_mutex>
    {
        ReadAccess access(*this);
        return std::forward<F>(fn)(*access);
    }

  private:
    Mutex mutex_;
    T value_;
};

}  // namespace vorna::async
