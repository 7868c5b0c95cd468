#pragma once

// The single-row sync state of the store (table sync_meta) and the resets of
// the notification cache.

#include <cstdint>
#include <optional>
#include <string>

#include "store/store.h"

namespace vorna::store {

// The delta-sync cursor; absent when never synced.
StoreResult<std::optional<std::string>> read_sync_cursor(Store& store) noexcept;

// The stored read watermark, read on `connection` without taking a lock: the
// caller holds the lock that goes with it (the read lock with the reader, the
// write lock with the writer).
StoreResult<std::optional<std::int64_t>> load_read_watermark(Connection& connection) noexcept;

// The install's jitter seed, minted once when the row was created.
StoreResult<std::int64_t> read_jitter_seed(Store& store) noexcept;

// The alert destination this install registered as; absent when none.
StoreResult<std::optional<std::int64_t>> read_alert_destination_id(Store& store) noexcept;
StoreResult<void> set_alert_destination_id(Store& store, std::int64_t id) noexcept;
StoreResult<void> clear_alert_destination_id(Store& store) noexcept;

// The highest cached notification id as stored (the overlay is not applied);
// absent for an empty cache.
StoreResult<std::optional<std::int64_t>> read_max_notification_id(Store& store) noexcept;

// Deletes every notification and clears the cursor and read watermark in one
// transaction (the jitter seed and alert destination stay). Then, whatever
// the transaction gave, empties the overlay of pending writes and tells the
// listeners. Returns the transaction's result.
StoreResult<void> reset_notification_cache(Store& store) noexcept;

// The same deletion for a sync page that asks for a reset: the overlay stays,
// and the listeners are told only when the reset committed.
StoreResult<void> reset_cache_for_sync(Store& store) noexcept;

}  // namespace vorna::store
