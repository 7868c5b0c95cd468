#pragma once

// Turning one page of the sync endpoint into store state: the one
// transaction that writes the page's changes into the cache, retires the
// pending writes it settles and then tells the listeners. Pages are applied
// straight from the API's records, so a page of changes is never copied on
// its way into the database.

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string_view>

#include "api/sync_records.h"
#include "store/notification_record.h"
#include "store/store.h"

namespace vorna::store {

struct SyncWatermarks {
    // Raises the stored read watermark; never lowers it.
    std::optional<std::int64_t> read_watermark{};
    // Rows with an id at most this are deleted.
    std::optional<std::int64_t> delete_watermark{};
    // Rows with an id below this are deleted.
    std::optional<std::int64_t> min_id{};

    bool operator==(const SyncWatermarks&) const = default;
};

// The page's watermark block as the bounds applying uses; all three absent
// when the page has none. Cannot fail.
SyncWatermarks sync_watermarks_from_meta(const std::optional<api::SyncNotificationMeta>& meta) noexcept;

// The service's notification as a record: same fields, read false.
NotificationRecord notification_record_from_api(api::Notification notification);

// Applies the changes in order (only entity "notification" with op "delete",
// or op "upsert" carrying a notification, is acted on; an upsert is stored
// under the change's id; anything else is skipped), the prunes of the delete watermark and the
// minimum id, the read watermark and the cursor, all in one transaction on
// the writer. Any failure rolls everything back and leaves the overlay as it
// was, telling nobody. After the commit it retires the pending writes the
// page settled and, when rows changed or the read watermark rose, tells the
// store's listeners (after every lock is released). noexcept: an exception
// with the locks held and the transaction open would leave the writer inside
// that transaction for every later write.
StoreResult<void> apply_sync_page(Store& store, std::span<const api::SyncOp> changes, std::string_view cursor,
                                  const SyncWatermarks& watermarks) noexcept;

// What writing a page from its body came to.
enum class PageWrite : std::uint8_t {
    Unchanged,  // committed; nothing a listener would see changed
    Changed,    // committed; the listeners are to be told
    GivenUp,    // stopped when asked: rolled back, nothing of the page remains
};

// apply_sync_page for a page too large to hold as records: its changes are
// read again from `body`, where they were checked when the page was read, one
// at a time as they are written, so the page costs little more memory than
// its body. It is meant for a worker thread while the main loop goes on, so
// it tells no listener itself (Changed says they are to be told, on the
// caller's thread), and it asks `go_on` every thousand changes or so and once
// more before the prunes and the commit: when it answers false the
// transaction is rolled back (GivenUp), so that a sign-out or a cancelled
// pull never waits for the whole page.
StoreResult<PageWrite> write_sync_page_from_body(Store& store, std::string_view body,
                                                 const api::SyncOpsInBody& changes, std::string_view cursor,
                                                 const SyncWatermarks& watermarks,
                                                 const std::function<bool()>& go_on) noexcept;

// What the sync pass does with one page: a page that asks for a reset is not
// applied at all (its changes, watermarks and cursor are dropped); instead
// the cached notifications, the cursor and the read watermark are emptied
// (reset_cache_for_sync), so the pull starts again without a cursor. Any
// other page goes to apply_sync_page with its ops, its cursor and the
// watermarks of its notification block.
StoreResult<void> apply_or_reset_sync_page(Store& store, const api::SyncResponse& page) noexcept;

// Drops the pending writes a committed page has made redundant: mark-read
// bounds at or below the new watermark, clear-all bounds at or below the
// delete watermark or below the minimum id, and pending deletes the page
// deleted or pruned. The caller holds the read lock.
void retire_pending_writes(PendingWrites& pending, std::optional<std::int64_t> new_read_watermark,
                           std::span<const std::int64_t> deleted_ids,
                           std::optional<std::int64_t> delete_watermark, std::optional<std::int64_t> min_id);

}  // namespace vorna::store
