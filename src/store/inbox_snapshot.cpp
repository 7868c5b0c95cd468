/*
 * Reads the visible notifications over a connection of the reader's own, combining the rows in the
 * database with the store's overlay of pending writes. A reader is opened from the store's
 * location and then passed to the query functions together with that store. Both functions take
 * the store's read lock only briefly, to pick up the overlay, and run their long query after
 * releasing it. One streams whole rows inside a transaction; the other collects just the ids that
 * match a search.
 */
#include "store/inbox_snapshot.h"

#include <algorithm>
#include <utility>

#include "store/encoding.h"
#include "store/notification_queries.h"
#include "store/pending_writes.h"
#include "store/store_opening.h"
#include "store/sync_state.h"

namespace vorna::store {

namespace {

// Matches locations such as "file:name?mode=memory&cache=shared"; a plain path or ":memory:" does
// not match.
bool is_shared_memory(std::string_view location) {
    return location.starts_with("file:") && location.find("mode=memory") != std::string_view::npos;
}

// Keeps NULL apart from empty text: NULL gives an absent value, "" a present but empty one.
StoreResult<std::optional<std::string_view>> optional_text_view(const Statement& row, int column) {
    if (row.column_is_null(column)) return std::optional<std::string_view>{};
    auto text = column_text_view(row, column);
    if (!text) return std::unexpected(std::move(text.error()));
    return std::optional<std::string_view>{*text};
}

}  // namespace

StoreResult<SnapshotReader> SnapshotReader::open(const Store& store) {
    if (store.location().empty()) {
        return std::unexpected(StoreError{"the store does not say where it lives", std::nullopt});
    }
    auto connection = open_reader_connection(store.location());
    if (!connection) return std::unexpected(std::move(connection.error()));
    if (is_shared_memory(store.location())) {
        // As for the store's own reader: in a shared cache a read beside the
        // writer's open transaction would fail at once with a table lock.
        if (auto done = connection->execute_batch("PRAGMA read_uncommitted = true"); !done)
            return std::unexpected(std::move(done.error()));
    }
    return SnapshotReader(std::move(*connection));
}

// SQLite allows this call from another thread while a query runs, provided the connection is not
// closed meanwhile. The running step then fails, and the query function returns that error.
void SnapshotReader::interrupt() const noexcept {
    if (connection_.is_open()) sqlite3_interrupt(connection_.handle());
}

StoreResult<void> visit_visible_rows(Store& store, SnapshotReader& reader,
                                     const std::function<void(const VisibleRow&)>& sink) {
    Connection& connection = reader.connection();
    PendingWrites pending;
    std::optional<std::int64_t> stored_watermark;
    // A deferred transaction fixes nothing yet; its view of the database starts with the first
    // read, which is the watermark below.
    if (auto begun = connection.execute("BEGIN DEFERRED"); !begun) return begun;
    // SQLite may have ended the transaction itself after some errors, hence the check. The result
    // of the rollback is ignored so that the caller gets the first error.
    const auto fail = [&](StoreError error) -> StoreResult<void> {
        if (connection.in_transaction()) (void)connection.execute("ROLLBACK");
        return std::unexpected(std::move(error));
    };
    {
        // The first read of the transaction fixes what it sees of the file;
        // made under the read lock, it sees what the store's own reader would
        // see beside this copy of the overlay (a page is committed before
        // the overlay entries it retires are removed, under the same lock).
        auto access = store.read();
        // Copied, because the overlay is still needed after the lock is released at the end of
        // this block.
        pending = access.pending;
        auto watermark = load_read_watermark(connection);
        if (!watermark) return fail(std::move(watermark.error()));
        stored_watermark = *watermark;
    }
    const std::optional<std::int64_t> watermark = effective_read_watermark(stored_watermark, pending);

    WhereClauses clauses;
    pending_write_clauses(pending, clauses);
    const std::string sql =
        "SELECT id, date, application, event, description, url, priority FROM notification " +
        clauses.where_part() + " ORDER BY id DESC";
    auto statement = connection.prepare(sql);
    if (!statement) return fail(std::move(statement.error()));
    int index = 0;
    for (const auto& parameter : clauses.parameters) {
        // SQLite numbers parameters from 1, so the index goes up before it is used. The parameters
        // must be in the order of their question marks in the clauses.
        ++index;
        auto bound = std::visit([&](const auto& value) { return statement->bind(index, value); }, parameter);
        if (!bound) return fail(std::move(bound.error()));
    }

    // One row object is refilled for each step, so the sink must not keep the reference it is
    // given. Rows already passed on are not taken back when a later step fails.
    VisibleRow row;
    while (true) {
        auto more = statement->step();
        if (!more) return fail(std::move(more.error()));
        if (!*more) break;
        auto id = statement->column_int64(0);
        if (!id) return fail(std::move(id.error()));
        auto date = statement->column_int64(1);
        if (!date) return fail(std::move(date.error()));
        auto application = column_text_view(*statement, 2);
        if (!application) return fail(std::move(application.error()));
        auto event = column_text_view(*statement, 3);
        if (!event) return fail(std::move(event.error()));
        auto description = optional_text_view(*statement, 4);
        if (!description) return fail(std::move(description.error()));
        auto url = optional_text_view(*statement, 5);
        if (!url) return fail(std::move(url.error()));
        auto priority = column_text_view(*statement, 6);
        if (!priority) return fail(std::move(priority.error()));
        row.id = *id;
        row.date = time_from_epoch_millis(*date);
        row.application = *application;
        row.event = *event;
        row.description = *description;
        row.url = *url;
        row.priority_text = *priority;
        // With a watermark of 50, id 50 is read and id 51 is unread; without a watermark every row
        // is unread.
        row.read = watermark && *id <= *watermark;
        sink(row);
    }
    *statement = Statement();
    // The statement is released first, so no open query holds on to the read transaction when it
    // ends.
    if (auto done = connection.execute("COMMIT"); !done) return fail(std::move(done.error()));
    return {};
}

// The id range includes both ends: 10 and 20 cover ids 10 to 20, and a reversed pair matches
// nothing. The query has no ORDER BY, so callers must not rely on the order of the ids.
StoreResult<std::vector<std::int64_t>> visible_ids_matching_search(
    Store& store, SnapshotReader& reader, std::string_view search,
    std::optional<std::pair<std::int64_t, std::int64_t>> ids) {
    WhereClauses clauses;
    {
        // The overlay as it is now; the query runs outside the lock.
        auto access = store.read();
        pending_write_clauses(access.pending, clauses);
    }
    if (ids) {
        // The condition and its two values are added together, which keeps the question marks and
        // the parameters in step.
        clauses.conditions.emplace_back("id BETWEEN ? AND ?");
        clauses.parameters.emplace_back(ids->first);
        clauses.parameters.emplace_back(ids->second);
    }
    // Only the search text is passed on; the folder, applications and priorities chosen in the
    // inbox do not narrow this result.
    filter_clauses(NotificationQuery{.search = std::string(search)}, std::nullopt, clauses);
    auto statement = reader.connection().prepare("SELECT id FROM notification " + clauses.where_part());
    if (!statement) return std::unexpected(std::move(statement.error()));
    int index = 0;
    for (const auto& parameter : clauses.parameters) {
        ++index;
        auto bound = std::visit([&](const auto& value) { return statement->bind(index, value); }, parameter);
        if (!bound) return std::unexpected(std::move(bound.error()));
    }
    std::vector<std::int64_t> matching;
    while (true) {
        auto more = statement->step();
        if (!more) return std::unexpected(std::move(more.error()));
        if (!*more) break;
        auto id = statement->column_int64(0);
        if (!id) return std::unexpected(std::move(id.error()));
        matching.push_back(*id);
    }
    return matching;
}

}  // namespace vorna::store
