#pragma once

// SharedLoad<T>: one load whose result several tasks share.
//
// Guarantees: the task that leads the load delivers one value and every
// follower gets its own copy. A leader dropped before delivering (its task was
// cancelled) abandons the load: every follower wakes with Abandoned and is
// expected to load on its own. The load knows whether it was delivered.
//
// SharedLoadSlot<T> is the usual way in: get(load) makes the caller the
// leader when no undelivered load is in flight, and a follower otherwise.

#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include "async/task.h"
#include "async/wait.h"

namespace vorna::async {

struct Abandoned {
    friend bool operator==(Abandoned, Abandoned) = default;
};

template <class T>
class LoadLeader;

template <class T>
class SharedLoad : public std::enable_shared_from_this<SharedLoad<T>> {
  public:
    static std::shared_ptr<SharedLoad> make() { return std::shared_ptr<SharedLoad>(new SharedLoad()); }

    bool delivered() const {
        std::lock_guard lock(mutex_);
        return value_.has_value();
    }
    // Delivered or abandoned: waiting on it would end at once.
    bool settled() const {
        std::lock_guard lock(mutex_);
        return value_.has_value() || abandoned_;
    }

    // The one leader of this load; call once.
    LoadLeader<T> lead() { return LoadLeader<T>(this->shared_from_this()); }

    // A follower's wait: a copy of the delivered value, or Abandoned.
    Task<std::expected<T, Abandoned>> wait() { return wait_on(this->shared_from_this()); }

  private:
    friend class LoadLeader<T>;
    SharedLoad() = default;

    static Task<std::expected<T, Abandoned>> wait_on(std::shared_ptr<SharedLoad> self) {
        co_await wait_until([&self](const Waker& waker) {
            std::lock_guard lock(self->mutex_);
            if (self->value_ || self->abandoned_) return true;
            self->followers_.push_back(waker);
            return false;
        });
        std::lock_guard lock(self->mutex_);
        if (self->value_) co_return *self->value_;
        co_return std::unexpected(Abandoned{});
    }

    void settle(std::optional<T> value) {
        std::vector<Waker> followers;
        {
            std::lock_guard lock(mutex_);
            if (value) {
                value_ = std::move(value);
            } else {
                abandoned_ = true;
            }
            followers.swap(followers_);
        }
        for (const Waker& waker : followers) waker.wake();
    }

    mutable std::mutex mutex_;
    std::optional<T> value_;
    bool abandoned_ = false;
    std::vector<Waker> followers_;
};

template <class T>
class [[nodiscard]] LoadLeader {
  public:
    LoadLeader(LoadLeader&& other) noexcept : load_(std::move(other.load_)) {}
    LoadLeader& operator=(LoadLeader&&) = delete;
    LoadLeader(const LoadLeader&) = delete;
    ~LoadLeader() {
        if (load_) load_->settle(std::nullopt);
    }

    // Hands a copy of `value` to every follower, present and future.
    void deliver(const T& value) {
        if (auto load = std::move(load_)) load->settle(value);
    }

  private:
    friend class SharedLoad<T>;
    explicit LoadLeader(std::shared_ptr<SharedLoad<T>> load) : load_(std::move(load)) {}

    std::shared_ptr<SharedLoad<T>> load_;
};

template <class T>
class SharedLoadSlot {
  public:
    // Runs `load()` (a callable returning Task<T>) as the leader when no
    // undelivered load is in flight, else follows the one in flight; a
    // follower whose leader was dropped runs `load()` itself, unshared. The
    // slot must outlive the call.
    template <class Load>
    Task<T> get(Load load) {
        return get_on(this, std::move(load));
    }

    bool in_flight() const {
        std::lock_guard lock(mutex_);
        return current_ && !current_->settled();
    }

  private:
    template <class Load>
    static Task<T> get_on(SharedLoadSlot* self, Load load) {
        std::shared_ptr<SharedLoad<T>> share;
        std::optional<LoadLeader<T>> leader;
        {
            std::lock_guard lock(self->mutex_);
            if (self->current_ && !self->current_->settled()) {
                share = self->current_;
            } else {
                self->current_ = SharedLoad<T>::make();
                share = self->current_;
                leader.emplace(share->lead());
            }
        }
        if (leader) {
            T value = co_await load();
            leader->deliver(value);
            std::lock_guard lock(self->mutex_);
            // Only our own load: a newer one may stand here already.
            if (self->current_ == share) self->current_.reset();
            co_return value;
        }
        auto shared = co_await share->wait();
        if (shared) co_return std::move(*shared);
        co_return co_await load();
    }

    mutable std::mutex mutex_;
    std::shared_ptr<SharedLoad<T>> current_;
};

}  // namespace vorna::async
