// The SQLite layer: cached statements come back reset and unbound, a nested
// use of the same text gets its own statement, and column readers refuse a
// value of another type.

#include <gtest/gtest.h>

#include "store/sqlite.h"

namespace vorna::store {
namespace {

Connection memory_connection() {
    auto connection = Connection::open(":memory:", SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE);
    EXPECT_TRUE(connection.has_value());
    EXPECT_TRUE(connection
                    ->execute_batch("CREATE TABLE t (id INTEGER PRIMARY KEY, label TEXT);"
                                    "INSERT INTO t VALUES (1, 'one'), (2, 'two'), (3, NULL);")
                    .has_value());
    return std::move(*connection);
}

TEST(SqliteLayer, CachedStatementIsReusedResetAndUnbound) {
    auto connection = memory_connection();
    constexpr std::string_view kSql = "SELECT count(*) FROM t WHERE ?1 IS NULL OR id = ?1";
    sqlite3_stmt* first_handle = nullptr;
    {
        auto statement = connection.cached(kSql);
        ASSERT_TRUE(statement.has_value());
        first_handle = (*statement)->handle();
        ASSERT_TRUE((*statement)->bind(1, std::int64_t{2}).has_value());
        ASSERT_TRUE((*statement)->step().value());
        EXPECT_EQ((*statement)->column_int64(0).value(), 1);
    }
    // Next use: the same prepared statement, with the earlier binding gone.
    auto statement = connection.cached(kSql);
    ASSERT_TRUE(statement.has_value());
    EXPECT_EQ((*statement)->handle(), first_handle);
    ASSERT_TRUE((*statement)->step().value());
    EXPECT_EQ((*statement)->column_int64(0).value(), 3);

    // A nested use while the first is still running gets a statement of its own.
    auto nested = connection.cached(kSql);
    ASSERT_TRUE(nested.has_value());
    EXPECT_NE((*nested)->handle(), first_handle);
    ASSERT_TRUE((*nested)->bind(1, std::int64_t{1}).has_value());
    ASSERT_TRUE((*nested)->step().value());
    EXPECT_EQ((*nested)->column_int64(0).value(), 1);
    EXPECT_EQ((*statement)->column_int64(0).value(), 3);
}

TEST(SqliteLayer, ColumnReadersCheckTheStoredType) {
    auto connection = memory_connection();
    auto statement = connection.prepare("SELECT id, label FROM t WHERE id = ?1");
    ASSERT_TRUE(statement.has_value());
    ASSERT_TRUE(statement->bind(1, std::int64_t{3}).has_value());
    ASSERT_TRUE(statement->step().value());
    EXPECT_EQ(statement->column_optional_text(1).value(), std::nullopt);
    auto not_text = statement->column_text(0);
    ASSERT_FALSE(not_text.has_value());
    EXPECT_EQ(not_text.error().sqlite_code, std::nullopt);
    EXPECT_EQ(not_text.error().message, "invalid column type INTEGER at index 0 (id), expected TEXT");
    EXPECT_FALSE(statement->column_int64(1).has_value());
}

// An empty text binds as an empty text whatever its view points at. SQLite
// binds NULL for a null data pointer, which a default-made string_view has:
// an empty cursor or "no locale configured" would otherwise be stored as
// NULL (or break a NOT NULL column) and compare as unknown.
TEST(SqliteLayer, EmptyTextBindsAsTextNotNull) {
    auto connection = memory_connection();
    const struct {
        const char* name;
        std::string_view value;
    } cases[] = {
        {"default-made view", std::string_view{}},
        {"literal", ""},
        {"text", "x"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto statement = connection.prepare("SELECT typeof(?1), ?1 = ''");
        ASSERT_TRUE(statement.has_value());
        ASSERT_TRUE(statement->bind(1, c.value).has_value());
        ASSERT_TRUE(statement->step().value());
        EXPECT_EQ(statement->column_text(0).value_or("?"), "text");
        EXPECT_EQ(statement->column_int64(1).value_or(-1), c.value.empty() ? 1 : 0);
    }
}

TEST(SqliteLayer, FailuresCarrySqliteMessageAndCode) {
    auto connection = memory_connection();
    auto bad = connection.prepare("SELECT x FROM nowhere");
    ASSERT_FALSE(bad.has_value());
    EXPECT_EQ(bad.error().message, "no such table: nowhere");
    EXPECT_EQ(bad.error().sqlite_code, SQLITE_ERROR);

    auto duplicate = connection.execute("INSERT INTO t VALUES (1, 'again')");
    ASSERT_FALSE(duplicate.has_value());
    EXPECT_EQ(duplicate.error().sqlite_code, SQLITE_CONSTRAINT_PRIMARYKEY);
    EXPECT_EQ(duplicate.error().message, "UNIQUE constraint failed: t.id");
}

TEST(SqliteLayer, FailedTransactionIsRolledBack) {
    auto connection = memory_connection();
    auto result = run_in_transaction(connection, [](Connection& c) -> StoreResult<void> {
        if (auto done = c.execute("DELETE FROM t"); !done) return done;
        return c.execute("INSERT INTO t VALUES (1, 'clash'), (1, 'clash')");
    });
    ASSERT_FALSE(result.has_value());
    EXPECT_FALSE(connection.in_transaction());
    auto count = connection.prepare("SELECT count(*) FROM t");
    ASSERT_TRUE(count.has_value() && count->step().value());
    EXPECT_EQ(count->column_int64(0).value(), 3);
}

}  // namespace
}  // namespace vorna::store
