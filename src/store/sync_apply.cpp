/*
 * Writes one page of sync changes to the database in a single transaction, then drops the
 * in-memory pending writes that the page settles. apply_sync_page and write_sync_page_from_body
 * differ in where the changes come from and who tells the listeners; each hands write_page a
 * callback that feeds changes to write_change. write_page holds the write lock throughout and
 * fixes the order: old read watermark, changes, prunes, read watermark, cursor, commit, pending
 * writes. Its bool tells the caller whether anything visible changed, so listeners can be told
 * once its locks are gone.
 */
#include "store/sync_apply.h"

#include <algorithm>
#include <cstddef>
#include <utility>
#include <vector>

#include "store/encoding.h"
#include "store/sync_state.h"

namespace vorna::store {

namespace {

// REPLACE swaps out the whole row when the id is already there, so no column of the old row
// survives an upsert.
constexpr std::string_view kUpsertNotification =
    "INSERT OR REPLACE INTO notification\n"
    "                   (id, source_id, date, application, event, description, url, priority)\n"
    "                 VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8)";
constexpr std::string_view kDeleteNotification = "DELETE FROM notification WHERE id = ?1";
// The two prunes differ at the bound itself: a delete watermark of 10 removes row 10, a minimum id
// of 10 keeps it.
constexpr std::string_view kPruneAtOrBelow = "DELETE FROM notification WHERE id <= ?1";
constexpr std::string_view kPruneBelow = "DELETE FROM notification WHERE id < ?1";
// SQLite's two-argument MAX gives NULL when either side is NULL, hence the COALESCE. A stored NULL
// with 7 becomes 7, and a stored 9 with 7 stays 9.
constexpr std::string_view kRaiseReadWatermark =
    "UPDATE sync_meta SET read_watermark = MAX(COALESCE(read_watermark, ?1), ?1) WHERE id = 0";
constexpr std::string_view kStoreCursor = "UPDATE sync_meta SET cursor = ?1 WHERE id = 0";

// The row is keyed by the change's id, not by the id inside the notification, so a later delete
// change with the same id finds it. Each bind runs only if the one before succeeded, so the first
// error is the one returned.
StoreResult<void> upsert(Connection& writer, const api::SyncOp& change,
                         const api::Notification& notification) {
    auto statement = writer.cached(kUpsertNotification);
    if (!statement) return std::unexpected(std::move(statement.error()));
    Statement& insert = **statement;
    StoreResult<void> bound = insert.bind(1, change.id);
    if (bound) bound = insert.bind(2, notification.source_id);
    if (bound) bound = insert.bind(3, epoch_millis_from_time(notification.date));
    if (bound) bound = insert.bind(4, std::string_view(notification.application));
    if (bound) bound = insert.bind(5, std::string_view(notification.event));
    if (bound) bound = insert.bind(6, notification.description);
    if (bound) bound = insert.bind(7, notification.url);
    if (bound) bound = insert.bind(8, api::priority_as_str(notification.priority));
    if (!bound) return bound;
    return insert.run();
}

// Step 4 for one change: adds the rows it changed to `changed` and, for a
// delete, its id to `deleted_ids`. Anything but an upsert carrying a
// notification or a delete of entity "notification" is passed over.
StoreResult<void> write_change(Connection& writer, const api::SyncOp& change, std::int64_t& changed,
                               std::vector<std::int64_t>& deleted_ids) {
    // Skipping counts as success: the rest of the page is still applied and the cursor moves past
    // the change.
    if (change.entity != "notification") return {};
    if (change.op == "delete") {
        if (auto done = writer.execute(kDeleteNotification, change.id); !done) return done;
        changed += writer.changes();
        // Recorded even when no row matched, because a pending delete of this id is settled by the
        // page whether or not the row was cached.
        deleted_ids.push_back(change.id);
    } else if (change.op == "upsert" && change.notification) {
        if (auto done = upsert(writer, change, *change.notification); !done) return done;
        changed += writer.changes();
    }
    return {};
}

// Steps 5 to 8 of a page, after its changes, inside the open transaction.
StoreResult<void> write_bounds_and_cursor(Connection& writer, std::string_view cursor,
                                          const SyncWatermarks& watermarks, std::int64_t& changed) {
    // The prunes run after the changes, so a row this same page upserted is removed again if it
    // lies within a bound. With a delete watermark of 8, an upsert of id 5 adds one to `changed`,
    // its prune adds another, and no row is left.
    if (watermarks.delete_watermark) {
        if (auto done = writer.execute(kPruneAtOrBelow, *watermarks.delete_watermark); !done) return done;
        changed += writer.changes();
    }
    if (watermarks.min_id) {
        if (auto done = writer.execute(kPruneBelow, *watermarks.min_id); !done) return done;
        changed += writer.changes();
    }
    // Not added to `changed`: the UPDATE touches the row even when the value stays the same.
    // write_page compares the old and new watermarks instead.
    if (watermarks.read_watermark) {
        if (auto done = writer.execute(kRaiseReadWatermark, *watermarks.read_watermark); !done) return done;
    }
    // Always written, even when unchanged.
    return writer.execute(kStoreCursor, cursor);
}

// Steps 1 to 11 of a page, whichever way its changes are held:
// `write_changes(writer, changed, deleted_ids)` runs step 4 inside the
// transaction. Answers whether the listeners are to be told (step 12 is the
// caller's, with every lock released).
template <class WriteChanges>
StoreResult<bool> write_page(Store& store, WriteChanges&& write_changes, std::string_view cursor,
                             const SyncWatermarks& watermarks) noexcept {
    std::int64_t changed = 0;
    std::optional<std::int64_t> old_watermark;
    std::optional<std::int64_t> new_watermark;
    auto write = store.write();
    Connection& writer = write.writer;

    // Read under the write lock and before the transaction, so it is the value the page starts
    // from; the comparison at the end depends on that.
    auto stored = load_read_watermark(writer);
    if (!stored) return std::unexpected(std::move(stored.error()));
    old_watermark = *stored;

    std::vector<std::int64_t> deleted_ids;
    // A failed statement or COMMIT leaves nothing of the page behind.
    auto written = run_in_transaction(writer, [&](Connection& connection) -> StoreResult<void> {
        if (auto done = write_changes(connection, changed, deleted_ids); !done) return done;
        return write_bounds_and_cursor(connection, cursor, watermarks, changed);
    });
    // Leaving here keeps the pending writes as they were, since nothing the page said has been
    // committed.
    if (!written) return std::unexpected(std::move(written.error()));

    // Works out in memory what the raising UPDATE stored: old 10 with a page value of 7 stays 10,
    // none with 7 becomes 7. The two must keep the same rule.
    new_watermark = old_watermark;
    if (watermarks.read_watermark)
        new_watermark =
            old_watermark ? std::max(*old_watermark, *watermarks.read_watermark) : *watermarks.read_watermark;

    // Nested inside the write lock, so no reader sees a pending write
    // retired before the rows that settle it are committed.
    auto read = store.read();
    // Gets the resulting watermark rather than the page's own, so mark-read bounds already covered
    // by the stored value go too, even when the page carries no read watermark.
    retire_pending_writes(read.pending, new_watermark, deleted_ids, watermarks.delete_watermark,
                          watermarks.min_id);
    // A page that only moves the cursor answers false. A watermark going from 10 to 12 answers
    // true even when no row changed.
    return changed > 0 || new_watermark != old_watermark;
}

// How many changes of a page written from its body go between two questions
// whether to go on: about a millisecond of writing.
constexpr std::size_t kChangesBetweenQuestions = 1024;

}  // namespace

NotificationRecord notification_record_from_api(api::Notification notification) {
    NotificationRecord record;
    record.id = notification.id;
    record.source_id = notification.source_id;
    record.application = std::move(notification.application);
    record.event = std::move(notification.event);
    record.description = std::move(notification.description);
    record.url = std::move(notification.url);
    record.date = notification.date;
    record.priority = notification.priority;
    record.read = false;
    return record;
}

// The fields are filled by position and share one type, so a reordering of SyncWatermarks would
// still compile while swapping the bounds.
SyncWatermarks sync_watermarks_from_meta(const std::optional<api::SyncNotificationMeta>& meta) noexcept {
    if (!meta) return {};
    return SyncWatermarks{meta->read_watermark, meta->delete_watermark, meta->min_id};
}

void retire_pending_writes(PendingWrites& pending, std::optional<std::int64_t> new_read_watermark,
                           std::span<const std::int64_t> deleted_ids,
                           std::optional<std::int64_t> delete_watermark, std::optional<std::int64_t> min_id) {
    // The same comparisons as the two prune statements, and they must stay so: otherwise a pending
    // write could be dropped while its rows remain, or linger after they are gone.
    const auto pruned = [&](std::int64_t id) {
        return (delete_watermark && id <= *delete_watermark) || (min_id && id < *min_id);
    };
    if (new_read_watermark) {
        std::erase_if(pending.pending_mark_read,
                      [&](const auto& entry) { return entry.second <= *new_read_watermark; });
    }
    // A clear-all entry is judged by its bound: with a delete watermark of 20, a bound of 20 is
    // dropped and one of 21 stays.
    std::erase_if(pending.pending_clear_all, [&](const auto& entry) { return pruned(entry.second); });
    std::erase_if(pending.pending_deletes, pruned);
    // One look-up per deleted id, and none while nothing is pending: a page
    // may delete millions of ids, and readers wait while this runs.
    for (std::int64_t id : deleted_ids) {
        if (pending.pending_deletes.empty()) break;
        pending.pending_deletes.erase(id);
    }
}

StoreResult<void> apply_sync_page(Store& store, std::span<const api::SyncOp> changes, std::string_view cursor,
                                  const SyncWatermarks& watermarks) noexcept {
    auto written = write_page(
        store,
        [changes](Connection& writer, std::int64_t& changed, std::vector<std::int64_t>& deleted_ids) {
            for (const api::SyncOp& change : changes) {
                if (auto done = write_change(writer, change, changed, deleted_ids); !done) return done;
            }
            return StoreResult<void>{};
        },
        cursor, watermarks);
    if (!written) return std::unexpected(std::move(written.error()));
    // write_page has returned, so its locks are released before any listener runs.
    if (*written) notify_store_listeners(store);
    return {};
}

StoreResult<PageWrite> write_sync_page_from_body(Store& store, std::string_view body,
                                                 const api::SyncOpsInBody& changes, std::string_view cursor,
                                                 const SyncWatermarks& watermarks,
                                                 const std::function<bool()>& go_on) noexcept {
    // Kept outside the callback because giving up leaves the transaction as an error like any
    // other; this flag is what tells the two apart afterwards.
    bool given_up = false;
    auto written = write_page(
        store,
        [&](Connection& writer, std::int64_t& changed, std::vector<std::int64_t>& deleted_ids) {
            StoreResult<void> done;
            std::size_t until_asked = kChangesBetweenQuestions;
            const bool whole = api::for_each_sync_op(body, changes, [&](const api::SyncOp& change) {
                // The question comes before the 1024th change is written, then at every 1024th
                // after it. A page of 2500 changes asks at 1024, at 2048 and once after the last.
                if (--until_asked == 0) {
                    until_asked = kChangesBetweenQuestions;
                    given_up = !go_on();
                    if (given_up) return false;
                }
                done = write_change(writer, change, changed, deleted_ids);
                return done.has_value();
            });
            // Asked once more before the prunes and the commit.
            if (!given_up && done && whole) given_up = !go_on();
            // The error serves only to make the transaction roll back; its text is not passed on,
            // as GivenUp is returned instead.
            if (given_up)
                return StoreResult<void>(std::unexpected(StoreError{"page given up", std::nullopt}));
            // Tested before `whole`, so a failed write is reported with its own error and not as a
            // page that no longer reads.
            if (!done) return done;
            if (!whole) {
                return StoreResult<void>(std::unexpected(
                    StoreError{"the page's changes no longer read as checked", std::nullopt}));
            }
            return StoreResult<void>{};
        },
        cursor, watermarks);
    if (given_up) return PageWrite::GivenUp;
    if (!written) return std::unexpected(std::move(written.error()));
    return *written ? PageWrite::Changed : PageWrite::Unchanged;
}

// The reset flag is tested first because a reset must not store this page's cursor: the next pull
// has to start without one.
StoreResult<void> apply_or_reset_sync_page(Store& store, const api::SyncResponse& page) noexcept {
    if (page.reset) return reset_cache_for_sync(store);
    return apply_sync_page(store, page.ops, page.cursor, sync_watermarks_from_meta(page.notification));
}

}  // namespace vorna::store
