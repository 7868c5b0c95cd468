#pragma once

// A thin RAII layer over the SQLite C API. Failures come back as StoreError
// values; nothing here throws. A Connection owns its handle and a cache of
// prepared statements: `cached` prepares a text once and hands the same
// statement out again, reset and unbound, on every later use. Connections
// are opened without SQLite's own mutex, so the caller serialises every use
// of one connection (the Store's locks do that).

#include <sqlite3.h>

#include <chrono>
#include <cstdint>
#include <expected>
#include <format>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace vorna::store {

// The error of every store operation. `sqlite_code` is the (extended) result
// code when SQLite itself reported the failure, and absent for the store's
// own failures (a refused journal mode, a value of the wrong type, ...).
struct StoreError {
    std::string message;
    std::optional<std::int32_t> sqlite_code;

    // "store error: {message}"; the code is never shown.
    std::string display() const;
    bool operator==(const StoreError&) const = default;
};

template <typename T>
using StoreResult = std::expected<T, StoreError>;

// The failure SQLite reported with `result_code` on `db` (which may be null,
// as after a failed open): SQLite's own message and the result code.
StoreError store_error_from_sqlite(sqlite3* db, int result_code);

class Connection;

// A prepared statement. Parameters are numbered from 1, columns from 0.
class Statement {
  public:
    Statement() = default;
    Statement(Statement&& other) noexcept;
    Statement& operator=(Statement&& other) noexcept;
    ~Statement();

    StoreResult<void> bind(int index, std::int64_t value);
    StoreResult<void> bind(int index, std::string_view value);
    StoreResult<void> bind(int index, std::nullopt_t);
    StoreResult<void> bind(int index, const std::optional<std::int64_t>& value);
    StoreResult<void> bind(int index, const std::optional<std::string>& value);
    StoreResult<void> bind(int index, const std::string& value) {
        return bind(index, std::string_view(value));
    }
    StoreResult<void> bind(int index, const char* value) { return bind(index, std::string_view(value)); }

    // Binds the values to ?1, ?2, ... in order.
    template <typename... Values>
    StoreResult<void> bind_all(const Values&... values) {
        int index = 0;
        StoreResult<void> result;
        ((result ? (result = bind(++index, values), 0) : 0), ...);
        return result;
    }

    // Advances one row: true when a row is ready, false when done.
    StoreResult<bool> step();
    // Steps to the end, ignoring any rows.
    StoreResult<void> run();

    // Column readers check the stored type: a value of another type is a
    // failure, never a silent conversion.
    StoreResult<std::int64_t> column_int64(int column) const;
    StoreResult<std::optional<std::int64_t>> column_optional_int64(int column) const;
    StoreResult<std::string> column_text(int column) const;
    StoreResult<std::optional<std::string>> column_optional_text(int column) const;
    bool column_is_null(int column) const;

    // Rewinds and unbinds the statement so that it can run again.
    void reset() noexcept;

    sqlite3_stmt* handle() const noexcept { return statement_; }

  private:
    friend class Connection;
    explicit Statement(sqlite3_stmt* statement) noexcept : statement_(statement) {}
    StoreError error(int result_code) const;
    StoreError type_error(int column, std::string_view expected) const;

    sqlite3_stmt* statement_ = nullptr;
};

// One use of a statement from a connection's cache. While it lives it owns
// the statement; when it goes the statement is reset and unbound and returned
// to the cache for the next use. A text already in use (a nested use of the
// same SQL) gets a statement of its own that is finalized after that use.
class CachedStatement {
  public:
    CachedStatement(CachedStatement&& other) noexcept;
    CachedStatement& operator=(CachedStatement&&) = delete;
    ~CachedStatement();

    Statement& operator*() noexcept { return *statement_; }
    Statement* operator->() noexcept { return statement_; }

  private:
    friend class Connection;
    CachedStatement(Statement* shared, bool* in_use) noexcept : statement_(shared), in_use_(in_use) {}
    explicit CachedStatement(Statement owned) noexcept;

    std::optional<Statement> owned_;
    Statement* statement_ = nullptr;
    bool* in_use_ = nullptr;
};

class Connection {
  public:
    Connection() noexcept;
    Connection(Connection&& other) noexcept;
    Connection& operator=(Connection&& other) noexcept;
    ~Connection();

    // Opens `filename` (a path, or a "file:" URI when SQLITE_OPEN_URI is in
    // `flags`) with extended result codes switched on.
    static StoreResult<Connection> open(const std::string& filename, int flags);

    // Finalizes every statement and closes the handle. Idempotent.
    void close() noexcept;
    bool is_open() const noexcept;

    // Runs a text of one or more statements, ignoring any rows.
    StoreResult<void> execute_batch(const std::string& sql);
    // A statement that belongs to the caller.
    StoreResult<Statement> prepare(std::string_view sql);
    // A statement prepared once per connection and reused (see CachedStatement).
    StoreResult<CachedStatement> cached(std::string_view sql);
    // Runs one cached statement to its end after binding `values` to ?1, ?2, ...
    template <typename... Values>
    StoreResult<void> execute(std::string_view sql, const Values&... values) {
        auto statement = cached(sql);
        if (!statement) return std::unexpected(std::move(statement.error()));
        if (auto bound = (*statement)->bind_all(values...); !bound) return bound;
        return (*statement)->run();
    }

    StoreResult<void> set_busy_timeout(std::chrono::milliseconds timeout);
    // Rows changed by the last INSERT, UPDATE or DELETE.
    std::int64_t changes() const noexcept;
    // True while a transaction is open (the connection is not in autocommit).
    bool in_transaction() const noexcept;
    sqlite3* handle() const noexcept;

    // The failure SQLite reported on this connection with `result_code`.
    StoreError error(int result_code) const;

  private:
    struct State;
    std::unique_ptr<State> state_;
};

// Runs `body(connection)` inside "BEGIN DEFERRED" ... "COMMIT". When any step
// fails and the connection is still inside a transaction, it is rolled back
// (a failure of the rollback itself is ignored) and the first failure is
// returned.
template <typename Body>
StoreResult<void> run_in_transaction(Connection& connection, Body&& body) {
    auto result = connection.execute("BEGIN DEFERRED");
    if (result) result = body(connection);
    if (result) result = connection.execute("COMMIT");
    if (!result && connection.in_transaction()) (void)connection.execute("ROLLBACK");
    return result;
}

}  // namespace vorna::store

template <>
struct std::formatter<vorna::store::StoreError> : std::formatter<std::string_view> {
    auto format(const vorna::store::StoreError& error, std::format_context& context) const {
        return std::formatter<std::string_view>::format(error.display(), context);
    }
};
