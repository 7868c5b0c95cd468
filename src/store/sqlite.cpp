/*
 * Wraps raw SQLite handles and turns every result code into a StoreError value, so callers see
 * failures as return values. A Connection keeps its handle and a map from SQL text to prepared
 * statement in one heap-allocated State. `cached` lends an entry out as a CachedStatement and
 * marks it in use; the caller binds, steps and reads columns, and the guard's destructor resets
 * the entry and frees it again. Closing drops the cached statements before the handle, so no
 * CachedStatement borrowed from the cache may outlive its connection's `close`.
 */
#include "store/sqlite.h"

#include <climits>
#include <functional>
#include <string>
#include <unordered_map>
#include <utility>

#include "store/text_search.h"

namespace vorna::store {

std::string StoreError::display() const {
    return "store error: " + message;
}

StoreError store_error_from_sqlite(sqlite3* db, int result_code) {
    // sqlite3_errmsg describes the latest failure on the handle, which is the
    // one just reported as long as the handle's code agrees with it.
    const bool handle_agrees = db != nullptr && sqlite3_extended_errcode(db) == result_code;
    // Both functions return text that SQLite owns, so it is copied here; callers can then close
    // the handle without losing the message.
    std::string message = handle_agrees ? sqlite3_errmsg(db) : sqlite3_errstr(result_code);
    return StoreError{std::move(message), result_code};
}

// ---- Statement ---------------------------------------------------------------

Statement::Statement(Statement&& other) noexcept : statement_(std::exchange(other.statement_, nullptr)) {}

Statement& Statement::operator=(Statement&& other) noexcept {
    if (this != &other) {
        // The statement held so far is finalized first, or it would leak; finalizing null does
        // nothing.
        sqlite3_finalize(statement_);
        statement_ = std::exchange(other.statement_, nullptr);
    }
    return *this;
}

Statement::~Statement() {
    sqlite3_finalize(statement_);
}

StoreError Statement::error(int result_code) const {
    return store_error_from_sqlite(sqlite3_db_handle(statement_), result_code);
}

StoreResult<void> Statement::bind(int index, std::int64_t value) {
    const int rc = sqlite3_bind_int64(statement_, index, value);
    if (rc != SQLITE_OK) return std::unexpected(error(rc));
    return {};
}

StoreResult<void> Statement::bind(int index, std::string_view value) {
    // SQLite binds NULL for a null pointer, which an empty view may carry.
    const char* data = value.data() != nullptr ? value.data() : "";
    // SQLITE_TRANSIENT makes SQLite copy the bytes during the call, so the view may die before the
    // statement is stepped. The explicit size means no terminator is needed.
    const int rc = sqlite3_bind_text64(statement_, index, data, value.size(), SQLITE_TRANSIENT, SQLITE_UTF8);
    if (rc != SQLITE_OK) return std::unexpected(error(rc));
    return {};
}

StoreResult<void> Statement::bind(int index, std::nullopt_t) {
    const int rc = sqlite3_bind_null(statement_, index);
    if (rc != SQLITE_OK) return std::unexpected(error(rc));
    return {};
}

StoreResult<void> Statement::bind(int index, const std::optional<std::int64_t>& value) {
    return value ? bind(index, *value) : bind(index, std::nullopt);
}

StoreResult<void> Statement::bind(int index, const std::optional<std::string>& value) {
    return value ? bind(index, std::string_view(*value)) : bind(index, std::nullopt);
}

StoreResult<bool> Statement::step() {
    const int rc = sqlite3_step(statement_);
    if (rc == SQLITE_ROW) return true;
    if (rc == SQLITE_DONE) return false;
    return std::unexpected(error(rc));
}

StoreResult<void> Statement::run() {
    for (;;) {
        auto row = step();
        if (!row) return std::unexpected(std::move(row.error()));
        if (!*row) return {};
    }
}

namespace {

std::string_view type_name(int type) {
    switch (type) {
        case SQLITE_INTEGER:
            return "INTEGER";
        case SQLITE_FLOAT:
            return "REAL";
        case SQLITE_TEXT:
            return "TEXT";
        case SQLITE_BLOB:
            return "BLOB";
        default:
            return "NULL";
    }
}

}  // namespace

// Built without an SQLite code, since SQLite itself reported nothing. A NULL in column 0 named
// "id" gives "invalid column type NULL at index 0 (id), expected INTEGER".
StoreError Statement::type_error(int column, std::string_view expected) const {
    const char* name = sqlite3_column_name(statement_, column);
    return StoreError{std::format("invalid column type {} at index {} ({}), expected {}",
                                  type_name(sqlite3_column_type(statement_, column)), column,
                                  name != nullptr ? name : "?", expected),
                      std::nullopt};
}

bool Statement::column_is_null(int column) const {
    return sqlite3_column_type(statement_, column) == SQLITE_NULL;
}

// The type is checked first because SQLite would otherwise convert: a NULL would read as 0 and the
// text "12" as 12. Here both are failures.
StoreResult<std::int64_t> Statement::column_int64(int column) const {
    if (sqlite3_column_type(statement_, column) != SQLITE_INTEGER)
        return std::unexpected(type_error(column, "INTEGER"));
    return sqlite3_column_int64(statement_, column);
}

StoreResult<std::optional<std::int64_t>> Statement::column_optional_int64(int column) const {
    if (column_is_null(column)) return std::optional<std::int64_t>{};
    auto value = column_int64(column);
    if (!value) return std::unexpected(std::move(value.error()));
    return std::optional<std::int64_t>{*value};
}

StoreResult<std::string> Statement::column_text(int column) const {
    if (sqlite3_column_type(statement_, column) != SQLITE_TEXT)
        return std::unexpected(type_error(column, "TEXT"));
    const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(statement_, column));
    // The size is asked for after the text pointer, so that it describes the UTF-8 form just
    // fetched.
    const int size = sqlite3_column_bytes(statement_, column);
    // The column is known to be TEXT here, so a null pointer means SQLite failed to produce the
    // text, not that the value is NULL.
    if (text == nullptr) return std::unexpected(error(sqlite3_errcode(sqlite3_db_handle(statement_))));
    return std::string(text, static_cast<std::size_t>(size));
}

StoreResult<std::optional<std::string>> Statement::column_optional_text(int column) const {
    if (column_is_null(column)) return std::optional<std::string>{};
    auto value = column_text(column);
    if (!value) return std::unexpected(std::move(value.error()));
    return std::optional<std::string>{std::move(*value)};
}

void Statement::reset() noexcept {
    // The returned code is ignored: it only repeats the failure of the last step, which `step` has
    // already reported. Bindings survive a reset, so they are cleared separately.
    sqlite3_reset(statement_);
    sqlite3_clear_bindings(statement_);
}

// ---- CachedStatement ---------------------------------------------------------

CachedStatement::CachedStatement(Statement owned) noexcept : owned_(std::move(owned)) {
    // Points into this object's own `owned_`, which is why the move constructor has to aim the
    // pointer at the new object's member.
    statement_ = &*owned_;
}

// A guard with its own statement takes the address of its new `owned_`; a borrowing guard takes
// over the pointer into the cache. Clearing the source's `in_use_` leaves exactly one guard to
// release the entry.
CachedStatement::CachedStatement(CachedStatement&& other) noexcept
    : owned_(std::move(other.owned_)),
      statement_(owned_ ? &*owned_ : std::exchange(other.statement_, nullptr)),
      in_use_(std::exchange(other.in_use_, nullptr)) {
    other.statement_ = nullptr;
}

CachedStatement::~CachedStatement() {
    if (in_use_ != nullptr) {
        // Reset comes before the flag is dropped, so an entry marked free is already rewound and
        // unbound. A guard with its own statement skips this, and `owned_` finalizes it.
        statement_->reset();
        *in_use_ = false;
    }
}

// ---- Connection --------------------------------------------------------------

namespace {

// Being transparent, together with std::equal_to<>, lets the cache be searched with a string_view
// without building a std::string for each lookup.
struct TextHash {
    using is_transparent = void;
    std::size_t operator()(std::string_view text) const noexcept {
        return std::hash<std::string_view>{}(text);
    }
};

struct CacheEntry {
    Statement statement;
    bool in_use = false;
};

}  // namespace

// Lives behind a unique_ptr, so moving a Connection moves only the pointer and borrowed statements
// keep valid addresses.
struct Connection::State {
    sqlite3* db = nullptr;
    // Node-based, so the addresses handed out by `cached` stay valid.
    std::unordered_map<std::string, CacheEntry, TextHash, std::equal_to<>> cache;
};

Connection::Connection() noexcept = default;
Connection::Connection(Connection&& other) noexcept = default;

Connection& Connection::operator=(Connection&& other) noexcept {
    if (this != &other) {
        // `db` is a raw pointer that State does not close, so the old connection has to be closed
        // before its State is replaced.
        close();
        state_ = std::move(other.state_);
    }
    return *this;
}

Connection::~Connection() {
    close();
}

StoreResult<Connection> Connection::open(const std::string& filename, int flags) {
    sqlite3* db = nullptr;
    const int rc = sqlite3_open_v2(filename.c_str(), &db, flags, nullptr);
    if (rc != SQLITE_OK) {
        // A handle may come back even on failure; it carries the message.
        StoreError failure = store_error_from_sqlite(db, db != nullptr ? sqlite3_extended_errcode(db) : rc);
        // Closed only after the error has been built from the handle. A null handle is accepted
        // and ignored.
        sqlite3_close_v2(db);
        return std::unexpected(std::move(failure));
    }
    sqlite3_extended_result_codes(db, 1);
    // Registered on every connection as part of opening; if it fails, the open fails too. No
    // Connection owns the handle yet, so this path closes it by hand.
    if (const int registered = register_text_search(db); registered != SQLITE_OK) {
        StoreError failure = store_error_from_sqlite(db, registered);
        sqlite3_close_v2(db);
        return std::unexpected(std::move(failure));
    }
    Connection connection;
    connection.state_ = std::make_unique<State>();
    connection.state_->db = db;
    return connection;
}

void Connection::close() noexcept {
    if (!state_) return;
    // Finalizes the cached statements while the handle is still open. A statement obtained from
    // `prepare` belongs to its caller; while one remains, sqlite3_close_v2 puts off the real close
    // until it is finalized.
    state_->cache.clear();
    sqlite3_close_v2(state_->db);
    state_.reset();
}

bool Connection::is_open() const noexcept {
    return state_ != nullptr;
}

sqlite3* Connection::handle() const noexcept {
    return state_ ? state_->db : nullptr;
}

StoreError Connection::error(int result_code) const {
    return store_error_from_sqlite(handle(), result_code);
}

// Stops at the first statement that fails. Those before it keep their effect unless the caller has
// opened a transaction around the batch.
StoreResult<void> Connection::execute_batch(const std::string& sql) {
    char* message = nullptr;
    const int rc = sqlite3_exec(handle(), sql.c_str(), nullptr, nullptr, &message);
    if (rc != SQLITE_OK) {
        StoreError failure{message != nullptr ? message : sqlite3_errstr(rc), rc};
        // SQLite allocated the message, so it is freed here, after `failure` has copied it;
        // freeing null does nothing.
        sqlite3_free(message);
        return std::unexpected(std::move(failure));
    }
    return {};
}

// Compiles only the first statement of the text, as the tail is not requested. The length check
// keeps the cast to int from going negative, which SQLite would take as "read up to the
// terminator". Text holding only spaces or comments compiles to no statement and is reported as a
// failure.
StoreResult<Statement> Connection::prepare(std::string_view sql) {
    if (sql.size() > static_cast<std::size_t>(INT_MAX))
        return std::unexpected(StoreError{"statement text too long", std::nullopt});
    sqlite3_stmt* statement = nullptr;
    const int rc = sqlite3_prepare_v3(handle(), sql.data(), static_cast<int>(sql.size()),
                                      SQLITE_PREPARE_PERSISTENT, &statement, nullptr);
    if (rc != SQLITE_OK) {
        sqlite3_finalize(statement);
        return std::unexpected(error(rc));
    }
    if (statement == nullptr) return std::unexpected(StoreError{"empty statement text", std::nullopt});
    return Statement(statement);
}

// The key is the exact text, so two spellings of one query take two entries, and entries stay
// until `close`. If a loop over query A runs A again inside its body, the inner use finds the
// entry in use and gets a separate statement, leaving the outer cursor where it was.
StoreResult<CachedStatement> Connection::cached(std::string_view sql) {
    if (!state_) return std::unexpected(StoreError{"connection is closed", std::nullopt});
    auto found = state_->cache.find(sql);
    if (found == state_->cache.end()) {
        auto prepared = prepare(sql);
        if (!prepared) return std::unexpected(std::move(prepared.error()));
        // Inserted only after a successful prepare, so a failing text leaves no entry behind and
        // is compiled afresh next time.
        found = state_->cache.emplace(std::string(sql), CacheEntry{std::move(*prepared), false}).first;
    } else if (found->second.in_use) {
        auto prepared = prepare(sql);
        if (!prepared) return std::unexpected(std::move(prepared.error()));
        return CachedStatement(std::move(*prepared));
    }
    found->second.in_use = true;
    return CachedStatement(&found->second.statement, &found->second.in_use);
}

StoreResult<void> Connection::set_busy_timeout(std::chrono::milliseconds timeout) {
    // SQLite takes a value of zero or less as switching the wait off, so a locked database then
    // fails at once.
    const int rc = sqlite3_busy_timeout(handle(), static_cast<int>(timeout.count()));
    if (rc != SQLITE_OK) return std::unexpected(error(rc));
    return {};
}

std::int64_t Connection::changes() const noexcept {
    return sqlite3_changes64(handle());
}

bool Connection::in_transaction() const noexcept {
    // Asks SQLite rather than tracking BEGIN and COMMIT, because some errors, such as a full disk,
    // can make SQLite roll back by itself. `run_in_transaction` relies on this to decide whether a
    // ROLLBACK is still due.
    return sqlite3_get_autocommit(handle()) == 0;
}

}  // namespace vorna::store
