/*
 * Reads and updates the single sync_meta row, id 0, and empties the cached notifications.
 * Functions that take a Store lock it themselves, while load_read_watermark takes a bare
 * connection so that a caller already holding the write lock can use it inside its own work. The
 * two resets share one wipe but differ in what they do with pending writes and when they tell
 * listeners.
 */
#include "store/sync_state.h"

#include <utility>

namespace vorna::store {

namespace {

constexpr std::string_view kMissingRow = "sync_meta row missing";

// Runs a query of one column on the seeded sync_meta row and reads it with
// `read_column`; a missing row is a failure of its own.
template <typename ReadColumn>
auto read_sync_meta(Connection& connection, std::string_view sql, ReadColumn read_column)
    -> decltype(read_column(std::declval<Statement&>())) {
    // Three outcomes are kept apart: an SQL error, no row at all, and a row whose column is NULL.
    // The last is no failure; the optional readers return it as an empty value.
    auto statement = connection.cached(sql);
    if (!statement) return std::unexpected(std::move(statement.error()));
    auto row = (*statement)->step();
    if (!row) return std::unexpected(std::move(row.error()));
    if (!*row) return std::unexpected(StoreError{std::string(kMissingRow), std::nullopt});
    return read_column(**statement);
}

// Rows and cursor go in one transaction: a cursor that outlived its rows would make the next pull
// continue after changes the cache no longer holds. The other sync_meta columns, such as the
// jitter seed and alert destination, are kept.
StoreResult<void> wipe_notification_rows(Store& store) {
    auto access = store.write();
    return run_in_transaction(access.writer, [](Connection& writer) -> StoreResult<void> {
        if (auto done = writer.execute("DELETE FROM notification"); !done) return done;
        return writer.execute("UPDATE sync_meta SET cursor = NULL, read_watermark = NULL WHERE id = 0");
    });
}

}  // namespace

StoreResult<std::optional<std::string>> read_sync_cursor(Store& store) noexcept {
    auto access = store.read();
    return read_sync_meta(access.reader, "SELECT cursor FROM sync_meta WHERE id = 0",
                          [](Statement& row) { return row.column_optional_text(0); });
}

StoreResult<std::optional<std::int64_t>> load_read_watermark(Connection& connection) noexcept {
    return read_sync_meta(connection, "SELECT read_watermark FROM sync_meta WHERE id = 0",
                          [](Statement& row) { return row.column_optional_int64(0); });
}

StoreResult<std::int64_t> read_jitter_seed(Store& store) noexcept {
    auto access = store.read();
    return read_sync_meta(access.reader, "SELECT jitter_seed FROM sync_meta WHERE id = 0",
                          [](Statement& row) { return row.column_int64(0); });
}

StoreResult<std::optional<std::int64_t>> read_alert_destination_id(Store& store) noexcept {
    auto access = store.read();
    return read_sync_meta(access.reader, "SELECT alert_destination_id FROM sync_meta WHERE id = 0",
                          [](Statement& row) { return row.column_optional_int64(0); });
}

StoreResult<void> set_alert_destination_id(Store& store, std::int64_t id) noexcept {
    auto access = store.write();
    return access.writer.execute("UPDATE sync_meta SET alert_destination_id = ?1 WHERE id = 0", id);
}

StoreResult<void> clear_alert_destination_id(Store& store) noexcept {
    auto access = store.write();
    return access.writer.execute("UPDATE sync_meta SET alert_destination_id = NULL WHERE id = 0");
}

// max() over an empty table still yields one row, holding NULL, so an empty cache comes back as an
// empty optional through the last line. With ids 3 and 9 the answer is 9.
StoreResult<std::optional<std::int64_t>> read_max_notification_id(Store& store) noexcept {
    auto access = store.read();
    auto statement = access.reader.cached("SELECT max(id) FROM notification");
    if (!statement) return std::unexpected(std::move(statement.error()));
    auto row = (*statement)->step();
    if (!row) return std::unexpected(std::move(row.error()));
    if (!*row) return std::optional<std::int64_t>{};
    return (*statement)->column_optional_int64(0);
}

// Pending writes are cleared and listeners told even when the wipe failed; the caller still gets
// the wipe's error.
StoreResult<void> reset_notification_cache(Store& store) noexcept {
    // The write lock is let go inside the wipe, before the read lock is taken.
    auto wiped = wipe_notification_rows(store);
    // The read lock belongs to a temporary and ends with this statement, before the listeners are
    // called.
    store.read().pending.clear();
    notify_store_listeners(store);
    return wiped;
}

// Unlike reset_notification_cache, this keeps the pending writes, and a failed wipe tells nobody
// since it changed nothing.
StoreResult<void> reset_cache_for_sync(Store& store) noexcept {
    auto wiped = wipe_notification_rows(store);
    if (wiped) notify_store_listeners(store);
    return wiped;
}

}  // namespace vorna::store
