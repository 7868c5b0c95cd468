/*
 * Builds and runs the reads over the notification table. A list or count read takes the store's
 * read access, works out the effective watermark, gathers conditions with their values in a
 * WhereClauses, then prepares, binds and steps one statement. Conditions and values must be
 * appended in step, because placeholders are bound purely by position. Rows become records or
 * tallies while the access object is still alive, so overlay, watermark and rows belong to one
 * state. A failure at any step ends the read and is handed to the caller as the error.
 */
#include "store/notification_queries.h"

#include <algorithm>
#include <functional>
#include <unordered_map>
#include <utility>

#include "store/encoding.h"
#include "store/sync_state.h"

namespace vorna::store {

namespace {

// record_from_row reads these columns by position, so their order is part of its contract. The two
// single-row reads below spell out the same list and must change with it. The trailing space keeps
// a following WHERE apart from the table name.
constexpr std::string_view kRowColumns =
    "SELECT id, source_id, date, application, event, description, url, priority FROM notification ";

// Statements whose text has few parameters come from the connection's cache
// and are prepared once. A text with many placeholders (a long list of
// pending deletes or selected applications) is rare and its shape seldom
// repeats, so it is prepared for the one use instead of growing the cache.
constexpr std::size_t kMaxCachedParameters = 16;

// Lets callers treat a cached and a one-off statement alike. After make succeeds exactly one of
// the two members is set, and get relies on that when it dereferences owned_ without a test.
class QueryStatement {
  public:
    static StoreResult<QueryStatement> make(Connection& connection, std::string_view sql,
                                            std::size_t parameter_count) {
        QueryStatement made;
        // The limit is inclusive: 16 parameters still use the cache, 17 do not. A search takes 4,
        // a clear-all bound 1 and an unread watermark 1, which leaves room for 10 pending deletes,
        // applications and priorities together.
        if (parameter_count <= kMaxCachedParameters) {
            auto cached = connection.cached(sql);
            if (!cached) return std::unexpected(std::move(cached.error()));
            made.cached_.emplace(std::move(*cached));
        } else {
            auto prepared = connection.prepare(sql);
            if (!prepared) return std::unexpected(std::move(prepared.error()));
            made.owned_.emplace(std::move(*prepared));
        }
        return made;
    }

    Statement& get() noexcept { return cached_ ? **cached_ : *owned_; }

    // SQLite numbers parameters from 1, hence the increment before the first use. The visit picks
    // the integer or the text overload by what the variant holds. A placeholder left without a
    // value would count as NULL, and a comparison such as "id > NULL" matches no row, so the
    // values must be as many as the question marks.
    StoreResult<void> bind(const std::vector<SqlParameter>& parameters) {
        int index = 0;
        for (const auto& parameter : parameters) {
            ++index;
            auto bound = std::visit([&](const auto& value) { return get().bind(index, value); }, parameter);
            if (!bound) return bound;
        }
        return {};
    }

  private:
    std::optional<CachedStatement> cached_;
    std::optional<Statement> owned_;
};

// The number of values alone decides between cache and one-off statement, so `sql` must be built
// from the same `clauses`. On success the statement is fully bound and ready for its first step.
StoreResult<QueryStatement> prepare_with(Connection& connection, std::string_view sql,
                                         const WhereClauses& clauses) {
    auto statement = QueryStatement::make(connection, sql, clauses.parameters.size());
    if (!statement) return statement;
    if (auto bound = statement->bind(clauses.parameters); !bound)
        return std::unexpected(std::move(bound.error()));
    return statement;
}

// The statement text: `before`, the where part (possibly empty), `after`.
std::string with_where(std::string_view before, const WhereClauses& clauses, std::string_view after) {
    // No space is inserted at the joints: `before` has to end with one and a non-empty `after` has
    // to begin with one.
    std::string sql;
    const std::string where = clauses.where_part();
    sql.reserve(before.size() + where.size() + after.size());
    sql.append(before);
    sql.append(where);
    sql.append(after);
    return sql;
}

// Expects an aggregate without GROUP BY, which yields one row even over an empty table. A missing
// row is therefore reported as an error and not taken for a count of zero.
StoreResult<std::int64_t> single_count(Connection& connection, const std::string& sql,
                                       const WhereClauses& clauses) {
    auto statement = prepare_with(connection, sql, clauses);
    if (!statement) return std::unexpected(std::move(statement.error()));
    auto row = statement->get().step();
    if (!row) return std::unexpected(std::move(row.error()));
    if (!*row) return std::unexpected(StoreError{"count returned no row", std::nullopt});
    return statement->get().column_int64(0);
}

}  // namespace

// Conditions are joined as they stand, so one that contains OR must bring its own parentheses. "id
// > ?" and "id NOT IN (?, ?)" give "WHERE id > ? AND id NOT IN (?, ?)".
std::string WhereClauses::where_part() const {
    if (conditions.empty()) return {};
    std::string where = "WHERE ";
    for (std::size_t i = 0; i < conditions.size(); ++i) {
        if (i > 0) where += " AND ";
        where += conditions[i];
    }
    return where;
}

// A count of 3 gives "?, ?, ?" and 0 gives the empty text. The callers here test for an empty list
// first, so they write no empty IN list.
std::string sql_placeholders(std::size_t count) {
    std::string text;
    text.reserve(count * 3);
    for (std::size_t i = 0; i < count; ++i) {
        if (i > 0) text += ", ";
        text += '?';
    }
    return text;
}

// Only the largest clear-all bound is needed, since it covers the smaller ones: bounds 30 and 50
// with a pending delete of 72 give "id > ?" and "id NOT IN (?)" with the values 50 and 72.
// hidden_by_pending_writes applies the same rule to a single id, and the two must stay in
// agreement or the list and the single-row read would differ.
void pending_write_clauses(const PendingWrites& pending, WhereClauses& clauses) {
    if (const auto bound = pending.largest_clear_all_bound()) {
        clauses.conditions.emplace_back("id > ?");
        clauses.parameters.emplace_back(*bound);
    }
    if (!pending.pending_deletes.empty()) {
        clauses.conditions.push_back("id NOT IN (" + sql_placeholders(pending.pending_deletes.size()) + ")");
        for (const std::int64_t id : pending.pending_deletes) clauses.parameters.emplace_back(id);
    }
}

// The text "5%_a" becomes "%5\%\_a%". SQLite's LIKE has no escape character by default, so a query
// that uses this pattern must name the backslash in an ESCAPE clause. An empty search gives "%%",
// which matches every text that is not NULL.
std::string like_pattern_for_search(std::string_view search) {
    std::string pattern;
    pattern.reserve(search.size() + 8);
    pattern += '%';
    // One pass gives the same text as escaping backslashes first, then
    // percent signs, then underscores: each character is escaped at most once.
    for (const char c : search) {
        if (c == '\\' || c == '%' || c == '_') pattern += '\\';
        pattern += c;
    }
    pattern += '%';
    return pattern;
}

// Appends to what `clauses` already holds, so it can follow pending_write_clauses. Without a
// watermark every row is unread, and unread_only then needs no condition.
void filter_clauses(const NotificationQuery& query, std::optional<std::int64_t> effective_watermark,
                    WhereClauses& clauses) {
    if (query.unread_only && effective_watermark) {
        clauses.conditions.emplace_back("id > ?");
        clauses.parameters.emplace_back(*effective_watermark);
    }
    if (!query.applications.empty()) {
        clauses.conditions.push_back("application IN (" + sql_placeholders(query.applications.size()) + ")");
        for (const auto& application : query.applications) clauses.parameters.emplace_back(application);
    }
    if (!query.priorities.empty()) {
        clauses.conditions.push_back("priority IN (" + sql_placeholders(query.priorities.size()) + ")");
        // The column holds text, so each priority is bound as its text and not as an enum value.
        for (const auto priority : query.priorities)
            clauses.parameters.emplace_back(std::string(api::priority_as_str(priority)));
    }
    // The outer parentheses matter because AND binds tighter than OR: without them, a row hidden
    // by a pending delete would come back as soon as its event matched.
    if (!query.search.empty()) {
        // The text as typed, matched literally (search_contains: what LIKE
        // with every wildcard escaped matches, without the pattern engine).
        clauses.conditions.emplace_back(
            "(search_contains(application, ?) OR search_contains(event, ?) OR search_contains(description, "
            "?) "
            "OR search_contains(url, ?))");
        // Each plain "?" is a parameter of its own, so the same text is bound once per searched
        // column. Adding a column above means raising this 4 too.
        for (int i = 0; i < 4; ++i) clauses.parameters.emplace_back(query.search);
    }
}

// Each column is checked before its value is used, and the first failure drops the half-filled
// record. The texts end up in strings the record owns, so it outlives the statement's next step.
StoreResult<NotificationRecord> record_from_row(const Statement& row,
                                                std::optional<std::int64_t> effective_watermark) {
    NotificationRecord record;
    auto id = row.column_int64(0);
    if (!id) return std::unexpected(std::move(id.error()));
    record.id = *id;
    // The outer result reports a failed read, while the inner optional goes into the record as it
    // is, so an absent value is not an error. Description and url work the same way.
    auto source_id = row.column_optional_int64(1);
    if (!source_id) return std::unexpected(std::move(source_id.error()));
    record.source_id = *source_id;
    auto date = row.column_int64(2);
    if (!date) return std::unexpected(std::move(date.error()));
    record.date = time_from_epoch_millis(*date);
    auto application = row.column_text(3);
    if (!application) return std::unexpected(std::move(application.error()));
    record.application = std::move(*application);
    auto event = row.column_text(4);
    if (!event) return std::unexpected(std::move(event.error()));
    record.event = std::move(*event);
    auto description = row.column_optional_text(5);
    if (!description) return std::unexpected(std::move(description.error()));
    record.description = std::move(*description);
    auto url = row.column_optional_text(6);
    if (!url) return std::unexpected(std::move(url.error()));
    record.url = std::move(*url);
    auto priority = row.column_text(7);
    if (!priority) return std::unexpected(std::move(priority.error()));
    record.priority = priority_from_text(*priority);
    // The watermark itself counts as read: with 80, id 80 is read and 81 is not. This is the exact
    // complement of the "id > ?" used for unread rows.
    record.read = effective_watermark && record.id <= *effective_watermark;
    return record;
}

// Takes the caller's access so that the stored value and the overlay come from the same hold of
// the lock. Success with an empty optional means that no watermark exists, which callers must keep
// apart from a failure.
StoreResult<std::optional<std::int64_t>> effective_watermark(Store::ReadAccess& access) {
    auto stored = load_read_watermark(access.reader);
    if (!stored) return std::unexpected(std::move(stored.error()));
    return effective_read_watermark(*stored, access.pending);
}

StoreResult<void> visit_notifications(Store& store, const NotificationQuery& query,
                                      const std::function<void(NotificationRecord&&)>& sink) {
    // Declared first and so destroyed last: the statement is gone before the read access ends.
    auto access = store.read();
    auto watermark = effective_watermark(access);
    if (!watermark) return std::unexpected(std::move(watermark.error()));

    WhereClauses clauses;
    pending_write_clauses(access.pending, clauses);
    filter_clauses(query, *watermark, clauses);
    auto statement =
        prepare_with(access.reader, with_where(kRowColumns, clauses, " ORDER BY id DESC"), clauses);
    if (!statement) return std::unexpected(std::move(statement.error()));

    // One statement object serves all rows, and each step replaces the current row. The record
    // must therefore be complete before the loop comes round again.
    Statement& row = statement->get();
    while (true) {
        auto more = row.step();
        if (!more) return std::unexpected(std::move(more.error()));
        if (!*more) break;
        auto record = record_from_row(row, *watermark);
        if (!record) return std::unexpected(std::move(record.error()));
        sink(std::move(*record));
    }
    return {};
}

// A failure midway discards the rows gathered so far, so the caller gets the whole list or an
// error. The sink only appends to a local vector, which keeps it clear of the store while the lock
// is held.
StoreResult<std::vector<NotificationRecord>> list_notifications(Store& store,
                                                                const NotificationQuery& query) {
    std::vector<NotificationRecord> rows;
    auto visited = visit_notifications(store, query,
                                       [&rows](NotificationRecord&& row) { rows.push_back(std::move(row)); });
    if (!visited) return std::unexpected(std::move(visited.error()));
    return rows;
}

// The caller passes in the watermark, so several figures can be taken from one state. With a
// clear-all bound of 50 and a watermark of 80, the unread count has two "id > ?" conditions bound
// to 50 and 80, and the larger decides: counting starts at id 81.
StoreResult<std::int64_t> count_notifications(Store::ReadAccess& access,
                                              std::optional<std::int64_t> effective_watermark,
                                              bool unread_only) {
    WhereClauses clauses;
    pending_write_clauses(access.pending, clauses);
    if (unread_only && effective_watermark) {
        clauses.conditions.emplace_back("id > ?");
        clauses.parameters.emplace_back(*effective_watermark);
    }
    return single_count(access.reader, with_where("SELECT count(*) FROM notification ", clauses, ""),
                        clauses);
}

StoreResult<std::int64_t> count_unread(Store& store) {
    auto access = store.read();
    auto watermark = effective_watermark(access);
    if (!watermark) return std::unexpected(std::move(watermark.error()));
    return count_notifications(access, *watermark, true);
}

StoreResult<std::string_view> column_text_view(const Statement& row, int column) {
    sqlite3_stmt* handle = row.handle();
    const unsigned char* text = nullptr;
    // The type is tested first because sqlite3_column_text converts a number to text, which would
    // let a value of the wrong type pass.
    if (sqlite3_column_type(handle, column) == SQLITE_TEXT) text = sqlite3_column_text(handle, column);
    if (text == nullptr) {
        // Another type, or no memory for the text: the copying reader gives
        // the store's usual failure for either.
        auto copied = row.column_text(column);
        if (!copied) return std::unexpected(std::move(copied.error()));
        return std::unexpected(StoreError{"text column could not be read", std::nullopt});
    }
    // The byte count is asked for after the text, so it belongs to the UTF-8 form just fetched.
    // Using it as the length also keeps any zero byte inside the text.
    return std::string_view(reinterpret_cast<const char*>(text),
                            static_cast<std::size_t>(sqlite3_column_bytes(handle, column)));
}

// One pass over the visible rows gives all four results. It yields exactly
// what counting with one query per figure would ("SELECT count(*)", the unread
// count above the watermark, and the two GROUP BY queries), at the cost of
// reading the table once instead of three times: every store change drops
// the inbox's facet cache, so this runs after each of them.
StoreResult<FacetCounts> facet_counts(Store& store) {
    auto access = store.read();
    auto watermark = effective_watermark(access);
    if (!watermark) return std::unexpected(std::move(watermark.error()));

    // Only the overlay narrows this read. No ORDER BY is needed, as FacetTally::finish does the
    // sorting.
    WhereClauses hidden;
    pending_write_clauses(access.pending, hidden);
    auto statement = prepare_with(
        access.reader, with_where("SELECT id, application, priority FROM notification ", hidden, ""), hidden);
    if (!statement) return std::unexpected(std::move(statement.error()));

    FacetTally tally;
    Statement& row = statement->get();
    while (true) {
        auto more = row.step();
        if (!more) return std::unexpected(std::move(more.error()));
        if (!*more) break;
        auto id = row.column_int64(0);
        if (!id) return std::unexpected(std::move(id.error()));
        auto application = column_text_view(row, 1);
        if (!application) return std::unexpected(std::move(application.error()));
        auto priority = column_text_view(row, 2);
        if (!priority) return std::unexpected(std::move(priority.error()));
        // Both views point into the current row, so the tally must take them before the next step.
        // The result wraps an optional, hence the two dereferences. With no watermark every row
        // counts as unread.
        tally.add(*application, *priority, !*watermark || *id > **watermark);
    }
    return std::move(tally).finish();
}

// Both lookups compare the view directly, so a string is allocated only for the first row of a
// group. Every call adds one to exactly one application group and one priority group, so each set
// of groups sums to total_.
void FacetTally::add(std::string_view application, std::string_view priority_text, bool unread) {
    if (auto found = by_application_.find(application); found != by_application_.end()) {
        ++found->second;
    } else {
        by_application_.emplace(std::string(application), 1);
    }
    auto group = std::ranges::find_if(by_priority_text_,
                                      [&](const auto& entry) { return entry.first == priority_text; });
    if (group != by_priority_text_.end()) {
        ++group->second;
    } else {
        by_priority_text_.emplace_back(std::string(priority_text), 1);
    }
    ++total_;
    if (unread) ++unread_;
}

// Sorts the priority groups in place and is callable only on an rvalue, since the tally is used up
// afterwards.
FacetCounts FacetTally::finish() && {
    FacetCounts counts;
    counts.total = total_;
    counts.unread = unread_;
    counts.applications.reserve(by_application_.size());
    for (auto& [application, count] : by_application_) counts.applications.emplace_back(application, count);
    // Count descending, then name ascending in byte order (std::string
    // compares its chars as unsigned, like SQLite's BINARY collation).
    std::ranges::sort(counts.applications, [](const auto& a, const auto& b) {
        // Counts of b 3, a 3 and c 5 come out as c, a, b. The tie-break is needed for a stable
        // result, because the hash map yields its entries in no fixed order.
        return a.second != b.second ? a.second > b.second : a.first < b.first;
    });

    // Ordering by text first and then stably by priority fixes the order of groups that share a
    // priority. Two unknown texts "aa" and "bb", counted 2 and 7, both become Normal and stay in
    // that order, whichever was met first.
    std::ranges::sort(by_priority_text_, {}, &std::pair<std::string, std::int64_t>::first);
    for (const auto& [text, count] : by_priority_text_)
        counts.priorities.emplace_back(priority_from_text(text), count);
    std::ranges::stable_sort(counts.priorities,
                             [](const auto& a, const auto& b) { return a.first > b.first; });
    return counts;
}

StoreResult<std::optional<NotificationRecord>> read_notification(Store& store, std::int64_t id) {
    auto access = store.read();
    // The overlay is asked before any SQL runs, so a hidden row gives the same empty success as an
    // absent one.
    if (hidden_by_pending_writes(access.pending, id)) return std::optional<NotificationRecord>{};
    auto watermark = effective_watermark(access);
    if (!watermark) return std::unexpected(std::move(watermark.error()));

    auto statement = access.reader.cached(
        "SELECT id, source_id, date, application, event, description, url, priority FROM notification "
        "WHERE id = ?1");
    if (!statement) return std::unexpected(std::move(statement.error()));
    if (auto bound = (*statement)->bind(1, id); !bound) return std::unexpected(std::move(bound.error()));
    auto found = (*statement)->step();
    if (!found) return std::unexpected(std::move(found.error()));
    if (!*found) return std::optional<NotificationRecord>{};
    auto record = record_from_row(**statement, *watermark);
    if (!record) return std::unexpected(std::move(record.error()));
    return std::optional<NotificationRecord>{std::move(*record)};
}

StoreResult<std::optional<NotificationRecord>> read_stored_notification(Store& store, std::int64_t id) {
    auto access = store.read();
    auto statement = access.reader.cached(
        "SELECT id, source_id, date, application, event, description, url, priority FROM notification "
        "WHERE id = ?1");
    if (!statement) return std::unexpected(std::move(statement.error()));
    if (auto bound = (*statement)->bind(1, id); !bound) return std::unexpected(std::move(bound.error()));
    auto found = (*statement)->step();
    if (!found) return std::unexpected(std::move(found.error()));
    if (!*found) return std::optional<NotificationRecord>{};
    // Passing no watermark is what leaves `read` false, and it also saves loading the stored one.
    auto record = record_from_row(**statement, std::nullopt);
    if (!record) return std::unexpected(std::move(record.error()));
    return std::optional<NotificationRecord>{std::move(*record)};
}

}  // namespace vorna::store
