#pragma once

// Change listeners shared by the core, the store and the read models.
//
// A registry keeps (id, shared listener) pairs in the order they were added.
// Telling it takes a snapshot under its lock and calls the snapshot with the
// lock released, so a listener may add or remove listeners (itself included)
// or call back into the object that tells it without deadlock. A listener
// removed after the snapshot was taken is still called that one time, which
// is why listeners must capture weak references, never raw pointers.
//
// Operations are noexcept: a failure while a registry lock is held (an
// allocation failure, a broken mutex) leaves the registry in an unknown
// state, and terminating is the only sound answer.

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

namespace vorna::base {

using ListenerId = std::uint64_t;

template <typename Listener>
class ListenerRegistry;

template <typename Listener>
ListenerId registry_add(ListenerRegistry<Listener>& registry, std::shared_ptr<Listener> listener) noexcept;
template <typename Listener>
void registry_remove(ListenerRegistry<Listener>& registry, ListenerId id) noexcept;
template <typename Listener>
std::vector<std::shared_ptr<Listener>> registry_snapshot(const ListenerRegistry<Listener>& registry) noexcept;

// Listener is the callable or interface type; entries hold shared references
// to it so that a snapshot keeps each listener alive while it is called.
template <typename Listener>
class ListenerRegistry {
  public:
    ListenerRegistry() = default;
    ListenerRegistry(const ListenerRegistry&) = delete;
    ListenerRegistry& operator=(const ListenerRegistry&) = delete;

  private:
    friend ListenerId registry_add<Listener>(ListenerRegistry&, std::shared_ptr<Listener>) noexcept;
    friend void registry_remove<Listener>(ListenerRegistry&, ListenerId) noexcept;
    friend std::vector<std::shared_ptr<Listener>> registry_snapshot<Listener>(
        const ListenerRegistry&) noexcept;

    mutable std::mutex mutex_;
    std::vector<std::pair<ListenerId, std::shared_ptr<Listener>>> entries_;
    std::atomic<ListenerId> next_id_{0};
};

// Adds a listener at the end and returns its id. Ids start at 0 and are never
// reused within one registry.
template <typename Listener>
ListenerId registry_add(ListenerRegistry<Listener>& registry, std::shared_ptr<Listener> listener) noexcept {
    const ListenerId id = registry.next_id_.fetch_add(1, std::memory_order_relaxed);
    const std::lock_guard lock(registry.mutex_);
    registry.entries_.emplace_back(id, std::move(listener));
    return id;
}

// Removes the entry with that id, keeping the order of the others; an unknown
// id changes nothing. The removed reference is released only after the lock
// is let go: if it was the listener's last reference, its destructor may drop
// a subscription to this same registry.
template <typename Listener>
void registry_remove(ListenerRegistry<Listener>& registry, ListenerId id) noexcept {
    std::vector<std::shared_ptr<Listener>> removed;
    {
        const std::lock_guard lock(registry.mutex_);
        auto& entries = registry.entries_;
        for (auto it = entries.begin(); it != entries.end();) {
            if (it->first == id) {
                removed.push_back(std::move(it->second));
                it = entries.erase(it);
            } else {
                ++it;
            }
        }
    }
}

// The listeners in the order they were added, copied under the lock.
template <typename Listener>
std::vector<std::shared_ptr<Listener>> registry_snapshot(
    const ListenerRegistry<Listener>& registry) noexcept {
    const std::lock_guard lock(registry.mutex_);
    std::vector<std::shared_ptr<Listener>> copy;
    copy.reserve(registry.entries_.size());
    for (const auto& entry : registry.entries_) copy.push_back(entry.second);
    return copy;
}

// Calls `call(listener)` for every listener of a fresh snapshot, in order, on
// the calling thread and with no lock held; each reference is let go right
// after its call.
template <typename Listener, typename Call>
void registry_tell(const ListenerRegistry<Listener>& registry, Call&& call) {
    auto snapshot = registry_snapshot(registry);
    for (auto& listener : snapshot) {
        call(*listener);
        listener.reset();
    }
}

// The payload-free change callback of the store, the read models and most of
// the core's registries.
using Callback = std::function<void()>;
using CallbackRegistry = ListenerRegistry<const Callback>;

// Calls every callback of the registry once (see registry_tell).
void notify_callbacks(const CallbackRegistry& registry);

// The handle that keeps one listener registered. Copies share it; when the
// last copy goes, the listener is removed from its registry if the observed
// object still exists, and nothing happens otherwise. It holds only a weak
// reference, so it never keeps the observed object alive. A default-made
// Subscription holds nothing.
class Subscription {
  public:
    Subscription() = default;

    // Registers `listener` in the registry that `registry_of(owner)` returns
    // and ties the new subscription to it. When the owner is already gone
    // nothing is registered and the subscription holds nothing.
    template <typename Owner, typename RegistryOf, typename Listener>
    static Subscription add(const std::weak_ptr<Owner>& owner, RegistryOf registry_of,
                            std::shared_ptr<Listener> listener) noexcept {
        const auto strong = owner.lock();
        if (!strong) return {};
        const ListenerId id = registry_add(registry_of(*strong), std::move(listener));
        Subscription subscription;
        subscription.guard_ = std::make_shared<const GuardFor<Owner, RegistryOf>>(id, owner, registry_of);
        return subscription;
    }

    // The listener id; only meaningful when the subscription holds something.
    ListenerId id() const noexcept;
    explicit operator bool() const noexcept { return guard_ != nullptr; }
    // Lets go of this holder's share (the listener goes if it was the last).
    void reset() noexcept;

  private:
    class Guard {
      public:
        explicit Guard(ListenerId id) : id_(id) {}
        Guard(const Guard&) = delete;
        Guard& operator=(const Guard&) = delete;
        virtual ~Guard() = default;
        ListenerId id() const noexcept { return id_; }

      private:
        ListenerId id_;
    };

    template <typename Owner, typename RegistryOf>
    class GuardFor final : public Guard {
      public:
        GuardFor(ListenerId id, std::weak_ptr<Owner> owner, RegistryOf registry_of)
            : Guard(id), owner_(std::move(owner)), registry_of_(std::move(registry_of)) {}
        ~GuardFor() override {
            if (const auto strong = owner_.lock()) registry_remove(registry_of_(*strong), id());
        }

      private:
        std::weak_ptr<Owner> owner_;
        RegistryOf registry_of_;
    };

    std::shared_ptr<const Guard> guard_;
};

extern template class ListenerRegistry<const Callback>;

}  // namespace vorna::base
