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

template <class T, class Mutex = std::mutex>
class Guarded {
  public:
    template <class... Args>
    explicit Guarded(Args&&... args) : value_(std::forward<Args>(args)...) {}
    Guarded(const Guarded&) = delete;
    Guarded& operator=(const Guarded&) = delete;

    class [[nodiscard]] Access {
      public:
        explicit Access(Guarded& guarded) : lock_(guarded.mutex_), value_(&guarded.value_) {
            detail::note_guarded_lock(1);
        }
        ~Access() { detail::note_guarded_lock(-1); }
        Access(const Access&) = delete;
        Access& operator=(const Access&) = delete;

        T& operator*() const noexcept { return *value_; }
        T* operator->() const noexcept { return value_; }

      private:
        std::unique_lock<Mutex> lock_;
        T* value_;
    };

    class [[nodiscard]] ReadAccess {
      public:
        explicit ReadAccess(Guarded& guarded) : lock_(guarded.mutex_), value_(&guarded.value_) {
            detail::note_guarded_lock(1);
        }
        ~ReadAccess() { detail::note_guarded_lock(-1); }
        ReadAccess(const ReadAccess&) = delete;
        ReadAccess& operator=(const ReadAccess&) = delete;

        const T& operator*() const noexcept { return *value_; }
        const T* operator->() const noexcept { return value_; }

      private:
        std::shared_lock<Mutex> lock_;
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
