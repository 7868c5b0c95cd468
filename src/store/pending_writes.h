#pragma once

// The in-memory overlay of writes still under way on the service: single
// deletions, mark-all-read and clear-all requests. Every read of the cached
// notifications folds it in, so the inbox reacts before the sync page that
// confirms the write arrives. It lives under the store's read lock beside the
// reader connection; nothing of it is stored in the database.

#include <cstdint>
#include <optional>
#include <unordered_map>
#include <unordered_set>

namespace vorna::store {

class Store;

using PendingTicket = std::uint64_t;

struct PendingWrites {
    // ticket -> bound: ids at or below a bound read as read
    std::unordered_map<PendingTicket, std::int64_t> pending_mark_read;
    // ticket -> bound: ids at or below a bound are hidden
    std::unordered_map<PendingTicket, std::int64_t> pending_clear_all;
    // ids hidden one by one
    std::unordered_set<std::int64_t> pending_deletes;
    // one counter for both ticket maps; it never goes back
    PendingTicket next_ticket = 0;

    // The largest bound of the mark-read tickets, absent when there is none.
    std::optional<std::int64_t> largest_mark_read_bound() const noexcept;
    // The largest bound of the clear-all tickets, absent when there is none.
    std::optional<std::int64_t> largest_clear_all_bound() const noexcept;
    // Empties the three collections; the ticket counter carries on.
    void clear() noexcept;
};

// The read watermark that reads use: the larger of the stored watermark and
// the largest pending mark-read bound (either alone when the other is
// absent). A notification is read exactly when this is present and its id is
// at most it.
std::optional<std::int64_t> effective_read_watermark(std::optional<std::int64_t> stored,
                                                     const PendingWrites& pending) noexcept;

// Whether a pending delete or a pending clear-all hides the id.
bool hidden_by_pending_writes(const PendingWrites& pending, std::int64_t id) noexcept;

// The overlay operations. Each changes the overlay under the read lock, lets
// go of it and then tells the store's listeners, every time, whether or not
// anything changed.
void begin_pending_delete(Store& store, std::int64_t id) noexcept;
void end_pending_delete(Store& store, std::int64_t id) noexcept;
PendingTicket begin_pending_mark_read(Store& store, std::int64_t bound) noexcept;
void end_pending_mark_read(Store& store, PendingTicket ticket) noexcept;
PendingTicket begin_pending_clear_all(Store& store, std::int64_t bound) noexcept;
void end_pending_clear_all(Store& store, PendingTicket ticket) noexcept;

}  // namespace vorna::store
