#pragma once

// Reading the whole inbox away from the main thread.
//
// The window keeps its inbox list current from a worker thread: there it
// reads every visible notification after each store change, while the main
// thread goes on writing sync pages and reading single rows through the
// store's own connections. Holding the store's read lock for such a read
// would stop those for as long as it takes, so the worker reads through a
// connection of its own, a SnapshotReader. It takes the read lock only to
// copy the overlay of pending writes and to start its read transaction, so
// overlay and rows still come from one state, as every store read does.

#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include "api/date_time.h"
#include "store/sqlite.h"
#include "store/store.h"

namespace vorna::store {

class SnapshotReader {
  public:
    // A read-only connection to the store's database. Opened on any thread;
    // then used by one thread at a time.
    static StoreResult<SnapshotReader> open(const Store& store);

    SnapshotReader(SnapshotReader&&) noexcept = default;
    SnapshotReader& operator=(SnapshotReader&&) noexcept = default;
    SnapshotReader(const SnapshotReader&) = delete;
    SnapshotReader& operator=(const SnapshotReader&) = delete;
    ~SnapshotReader() = default;

    Connection& connection() noexcept { return connection_; }
    // Any thread, while the reader is open: a read under way on it fails soon
    // (a window that closes does not wait for its last read).
    void interrupt() const noexcept;

  private:
    explicit SnapshotReader(Connection connection) noexcept : connection_(std::move(connection)) {}
    Connection connection_;
};

// One visible notification as the read sees it. The texts point into the
// read and are valid only during the call that receives them.
struct VisibleRow {
    std::int64_t id = 0;
    api::UtcInstant date;
    std::string_view application;
    std::string_view event;
    std::optional<std::string_view> description;
    std::optional<std::string_view> url;
    // As stored; see priority_from_text for what it reads as.
    std::string_view priority_text;
    // Derived from the effective read watermark, as list_notifications does.
    bool read = false;
};

// Hands every visible notification (pending deletes and clear-alls left out,
// pending mark-reads counted as read) to `sink`, newest id first: the rows
// list_notifications gives for an empty query, read in one state of the
// overlay and the database.
StoreResult<void> visit_visible_rows(Store& store, SnapshotReader& reader,
                                     const std::function<void(const VisibleRow&)>& sink);

// The visible notifications that match the search (filter_clauses'
// condition), in no particular order: for a reader that holds the rows but
// not their texts. With `ids`, only those from ids->first to ids->second
// (both included) are read, so that parts of the table can be searched side
// by side.
StoreResult<std::vector<std::int64_t>> visible_ids_matching_search(
    Store& store, SnapshotReader& reader, std::string_view search,
    std::optional<std::pair<std::int64_t, std::int64_t>> ids = std::nullopt);

}  // namespace vorna::store
