#pragma once

// The shared handle of the offline store.
//
// Two locks, two connections:
// - the read lock guards the read-only `reader` connection together with the
//   overlay of pending writes, so one read sees both in one state;
// - the write lock guards the read-write `writer` connection.
// An operation that needs both takes the write lock first and the read lock
// second; nothing takes them the other way round. Listeners are told with no
// lock held. A Store is made once (`store_new`), shared, and never replaced;
// change subscriptions hold only a weak reference to it.
//
// Neither lock may be held across a coroutine suspension: debug builds abort
// at the suspension, as they do for async::Guarded (the store is called from
// the main context's tasks, and the next task to take the lock would
// deadlock the thread).
//
// Operations that take a lock are noexcept: a failure that would unwind
// through a held lock (an allocation failure) ends the program rather than
// leaving the overlay or a transaction half done for the next caller.

#include <memory>
#include <mutex>
#include <string>

#include "async/guarded.h"
#include "base/listener_registry.h"
#include "store/pending_writes.h"
#include "store/sqlite.h"

namespace vorna::store {

class Store {
    struct Passkey {
        explicit Passkey() = default;
    };

  public:
    Store(Passkey, Connection writer, Connection reader, std::string location) noexcept;
    Store(const Store&) = delete;
    Store& operator=(const Store&) = delete;
    ~Store();

    // Holds the read lock for as long as it lives.
    class ReadAccess {
      public:
        Connection& reader;
        PendingWrites& pending;

      private:
        friend class Store;
        ReadAccess(std::mutex& mutex, Connection& connection, PendingWrites& overlay) noexcept
            : reader(connection), pending(overlay), lock_(mutex) {}
        std::unique_lock<std::mutex> lock_;
        async::HeldLockNote held_;  // counted while locked, for the suspension check
    };

    // Holds the write lock for as long as it lives.
    class WriteAccess {
      public:
        Connection& writer;

      private:
        friend class Store;
        WriteAccess(std::mutex& mutex, Connection& connection) noexcept : writer(connection), lock_(mutex) {}
        std::unique_lock<std::mutex> lock_;
        async::HeldLockNote held_;  // counted while locked, for the suspension check
    };

    // Every read takes this for its whole duration. While holding a
    // ReadAccess, never take write(): the order is write, then read.
    [[nodiscard]] ReadAccess read() noexcept { return ReadAccess(read_mutex_, reader_, pending_); }
    // Every write takes this for its whole duration.
    [[nodiscard]] WriteAccess write() noexcept { return WriteAccess(write_mutex_, writer_); }

    base::CallbackRegistry& listeners() noexcept { return listeners_; }
    std::weak_ptr<Store> weak_self() const noexcept { return self_; }

    // What the store's connections were opened with (a path or a "file:"
    // URI), for a further read-only connection of the same store; empty when
    // the opener did not say.
    const std::string& location() const noexcept { return location_; }

  private:
    friend std::shared_ptr<Store> store_new(Connection writer, Connection reader, std::string location);

    std::weak_ptr<Store> self_;
    std::string location_;
    std::mutex read_mutex_;
    PendingWrites pending_;
    Connection reader_;
    std::mutex write_mutex_;
    Connection writer_;
    base::CallbackRegistry listeners_;
};

using StoreHandle = std::shared_ptr<Store>;

// Builds the shared record around the two connections: empty overlay (ticket
// counter at 0), no listeners, both locks free. `location` is what both were
// opened with.
StoreHandle store_new(Connection writer, Connection reader, std::string location = {});

// Registers a change callback (no arguments, callable from any thread). The
// callback stays registered while any copy of the returned Subscription
// lives; it must not hold the store strongly, or the store never goes.
base::Subscription store_subscribe(Store& store, base::Callback callback);

// Calls every registered callback once, in the order they were added, with no
// store or registry lock held.
void notify_store_listeners(Store& store);

}  // namespace vorna::store
