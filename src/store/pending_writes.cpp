/*
 * Keeps the overlay of writes that have begun but not ended, and derives from it what reads hide
 * or count as read. Each begin function adds an entry under the store's read access and its end
 * function removes it, by ticket for bounds and by id for deletes. Every such change notifies the
 * listeners, so that they can read again.
 */
#include "store/pending_writes.h"

#include <algorithm>

#include "store/store.h"

namespace vorna::store {

namespace {

// The map is unordered, so all entries are visited. No entries give an empty optional, which keeps
// "no bound" apart from a bound of 0.
std::optional<std::int64_t> largest_bound(const std::unordered_map<PendingTicket, std::int64_t>& tickets) {
    std::optional<std::int64_t> largest;
    for (const auto& [ticket, bound] : tickets) {
        if (!largest || bound > *largest) largest = bound;
    }
    return largest;
}

}  // namespace

std::optional<std::int64_t> PendingWrites::largest_mark_read_bound() const noexcept {
    return largest_bound(pending_mark_read);
}

std::optional<std::int64_t> PendingWrites::largest_clear_all_bound() const noexcept {
    return largest_bound(pending_clear_all);
}

// next_ticket is left alone, so a ticket from before the clear cannot match a later entry.
void PendingWrites::clear() noexcept {
    pending_mark_read.clear();
    pending_clear_all.clear();
    pending_deletes.clear();
}

// A pending bound can only raise the watermark: stored 80 with pending 100 gives 100, with pending
// 60 it stays 80.
std::optional<std::int64_t> effective_read_watermark(std::optional<std::int64_t> stored,
                                                     const PendingWrites& pending) noexcept {
    const auto pending_bound = pending.largest_mark_read_bound();
    if (!pending_bound) return stored;
    if (stored && *stored >= *pending_bound) return stored;
    return pending_bound;
}

bool hidden_by_pending_writes(const PendingWrites& pending, std::int64_t id) noexcept {
    if (pending.pending_deletes.contains(id)) return true;
    const auto clear_bound = pending.largest_clear_all_bound();
    return clear_bound && id <= *clear_bound;
}

namespace {

// Runs `change` on the overlay under the read lock, then tells the listeners
// once the lock is released.
template <typename Change>
auto change_overlay(Store& store, Change&& change) noexcept {
    // A change that returns nothing needs its own branch, since a void result cannot be kept
    // across the notification.
    if constexpr (std::is_void_v<decltype(change(std::declval<PendingWrites&>()))>) {
        {
            auto access = store.read();
            change(access.pending);
        }
        notify_store_listeners(store);
    } else {
        auto result = [&] {
            auto access = store.read();
            return change(access.pending);
        }();
        notify_store_listeners(store);
        return result;
    }
}

// Two writes with equal bounds get different tickets, so ending one leaves the other in force.
// Call it only inside change_overlay, which guards the shared counter.
PendingTicket take_ticket(PendingWrites& pending, std::unordered_map<PendingTicket, std::int64_t>& tickets,
                          std::int64_t bound) {
    const PendingTicket ticket = pending.next_ticket++;
    tickets[ticket] = bound;
    return ticket;
}

}  // namespace

void begin_pending_delete(Store& store, std::int64_t id) noexcept {
    change_overlay(store, [id](PendingWrites& pending) { pending.pending_deletes.insert(id); });
}

void end_pending_delete(Store& store, std::int64_t id) noexcept {
    change_overlay(store, [id](PendingWrites& pending) { pending.pending_deletes.erase(id); });
}

PendingTicket begin_pending_mark_read(Store& store, std::int64_t bound) noexcept {
    return change_overlay(store, [bound](PendingWrites& pending) {
        return take_ticket(pending, pending.pending_mark_read, bound);
    });
}

// Erasing an unknown ticket changes nothing, though the listeners are still told.
void end_pending_mark_read(Store& store, PendingTicket ticket) noexcept {
    change_overlay(store, [ticket](PendingWrites& pending) { pending.pending_mark_read.erase(ticket); });
}

PendingTicket begin_pending_clear_all(Store& store, std::int64_t bound) noexcept {
    return change_overlay(store, [bound](PendingWrites& pending) {
        return take_ticket(pending, pending.pending_clear_all, bound);
    });
}

void end_pending_clear_all(Store& store, PendingTicket ticket) noexcept {
    change_overlay(store, [ticket](PendingWrites& pending) { pending.pending_clear_all.erase(ticket); });
}

}  // namespace vorna::store
