#pragma once

// The reads of the cached notifications: the filtered list, counts, the
// sidebar's facet counts and one row by id. Every read runs on the reader
// connection under the read lock and folds the overlay of pending writes in:
// rows under a pending delete or clear-all are hidden, and a pending
// mark-all-read already counts as read. User texts (applications, the search
// text) only ever reach SQLite as bound parameters.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <variant>
#include <vector>

#include "api/enums.h"
#include "store/notification_record.h"
#include "store/store.h"

namespace vorna::store {

// What the inbox list selects.
struct NotificationQuery {
    // When not empty: only rows of one of these applications.
    std::vector<std::string> applications{};
    // When not empty: only rows of one of these priorities.
    std::vector<api::Priority> priorities{};
    // When not empty: only rows where this text occurs (literally, ASCII
    // letters in either case) in the application, event, description or url.
    std::string search{};
    bool unread_only = false;
};

// The sidebar's counts over the whole cache (never narrowed by a query).
struct FacetCounts {
    // By count descending, then application ascending in byte order.
    std::vector<std::pair<std::string, std::int64_t>> applications;
    // By priority, emergency first. A stored text that is none of the five
    // counts as normal and may give a second normal entry.
    std::vector<std::pair<api::Priority, std::int64_t>> priorities;
    std::int64_t total = 0;
    std::int64_t unread = 0;

    bool operator==(const FacetCounts&) const = default;
};

// The conditions of a WHERE part and the values of their "?" parameters, in
// the same order.
using SqlParameter = std::variant<std::int64_t, std::string>;

struct WhereClauses {
    std::vector<std::string> conditions;
    std::vector<SqlParameter> parameters;

    // "WHERE a AND b ..." or the empty text when there is no condition.
    std::string where_part() const;
};

// n question marks joined by ", ".
std::string sql_placeholders(std::size_t count);

// Hides pending writes: "id > ?" with the largest clear-all bound, then
// "id NOT IN (?, ...)" with every pending delete.
void pending_write_clauses(const PendingWrites& pending, WhereClauses& clauses);

// The query's own conditions: unread (only when a watermark exists),
// applications, priorities, then the search over four columns.
void filter_clauses(const NotificationQuery& query, std::optional<std::int64_t> effective_watermark,
                    WhereClauses& clauses);

// The search text as a LIKE pattern that matches it literally (what the
// search matches; the store benchmark's baseline query uses it): backslash,
// percent and underscore escaped with a backslash, then wrapped in percent
// signs.
std::string like_pattern_for_search(std::string_view search);

// Maps one row of "SELECT id, source_id, date, application, event,
// description, url, priority"; read when the watermark exists and the id is
// at most it. A value of the wrong type fails.
StoreResult<NotificationRecord> record_from_row(const Statement& row,
                                                std::optional<std::int64_t> effective_watermark);

// A text column read in place, valid until the statement moves on. A value
// of another type fails as the store's other readers fail.
StoreResult<std::string_view> column_text_view(const Statement& row, int column);

// The stored watermark combined with the pending mark-read bounds; the
// caller holds the read lock.
StoreResult<std::optional<std::int64_t>> effective_watermark(Store::ReadAccess& access);

// Visible rows matching the query, newest id first, none left out.
StoreResult<std::vector<NotificationRecord>> list_notifications(Store& store, const NotificationQuery& query);

// The same rows, each handed to `sink` as it is read, so that a caller can
// sort them into lists of its own without a whole list in between. The sink
// runs under the store's read lock: it must not call back into the store.
// On a failure the sink has seen some of the rows; the caller drops them.
StoreResult<void> visit_notifications(Store& store, const NotificationQuery& query,
                                      const std::function<void(NotificationRecord&&)>& sink);

// Visible rows, or visible unread rows when `unread_only` is set and the
// watermark exists. The caller holds the read lock (`access`).
StoreResult<std::int64_t> count_notifications(Store::ReadAccess& access,
                                              std::optional<std::int64_t> effective_watermark,
                                              bool unread_only);

// Visible unread rows (the launcher badge).
StoreResult<std::int64_t> count_unread(Store& store);

// The four counts under one hold of the read lock, so they agree.
StoreResult<FacetCounts> facet_counts(Store& store);

// The facet counts' one pass over visible rows, for every reader that walks
// them: each row is added with its application, its priority as stored and
// whether it is unread. Rows are grouped by the exact bytes, as GROUP BY
// groups them; a stored priority text that is none of the five gets a group
// of its own that counts as normal.
class FacetTally {
  public:
    void add(std::string_view application, std::string_view priority_text, bool unread);
    // The counts in the order FacetCounts promises.
    FacetCounts finish() &&;

  private:
    struct TextHash {
        using is_transparent = void;
        std::size_t operator()(std::string_view text) const noexcept {
            return std::hash<std::string_view>{}(text);
        }
    };
    std::unordered_map<std::string, std::int64_t, TextHash, std::equal_to<>> by_application_;
    std::vector<std::pair<std::string, std::int64_t>> by_priority_text_;
    std::int64_t total_ = 0;
    std::int64_t unread_ = 0;
};

// The row with that id; none when there is no such row or a pending write
// hides it.
StoreResult<std::optional<NotificationRecord>> read_notification(Store& store, std::int64_t id);

// The row with that id as stored, whatever the overlay says, with `read`
// false: for a reader that knows the row's read state and visibility from a
// read of its own (the inbox list reads a row's texts only when it shows it).
StoreResult<std::optional<NotificationRecord>> read_stored_notification(Store& store, std::int64_t id);

}  // namespace vorna::store
