#include "store/schema.h"

#include <string>
#include <utility>
#include <vector>

namespace vorna::store {

namespace {

// Every statement is idempotent: the tables are created only when missing and
// the seed row never replaces an existing one (or its jitter seed). Tables
// that came later (account, billing, quiet_window) were added this way
// without a version change, so an upgrading install keeps its cache.
constexpr const char* kSchemaBatch = R"sql(
CREATE TABLE IF NOT EXISTS notification (
    id INTEGER PRIMARY KEY,
    source_id INTEGER,
    date INTEGER NOT NULL,
    application TEXT NOT NULL,
    event TEXT NOT NULL,
    description TEXT,
    url TEXT,
    priority TEXT NOT NULL
);
CREATE TABLE IF NOT EXISTS sync_meta (
    id INTEGER PRIMARY KEY CHECK (id = 0),
    cursor TEXT,
    read_watermark INTEGER,
    jitter_seed INTEGER NOT NULL,
    alert_destination_id INTEGER
);
INSERT OR IGNORE INTO sync_meta (id, cursor, read_watermark, jitter_seed)
VALUES (0, NULL, NULL, random());
CREATE TABLE IF NOT EXISTS account (
    id INTEGER PRIMARY KEY CHECK (id = 0),
    username TEXT NOT NULL,
    email TEXT,
    created_at INTEGER,
    locale TEXT NOT NULL,
    plan_kind TEXT NOT NULL,
    plan_tier TEXT NOT NULL,
    plan_name TEXT NOT NULL,
    plan_status_label TEXT NOT NULL,
    plan_renews INTEGER NOT NULL,
    plan_access_through INTEGER,
    plan_store TEXT,
    requested_locale TEXT NOT NULL,
    fetched_at INTEGER NOT NULL,
    plan_action_kind TEXT,
    plan_action_label TEXT
);
CREATE TABLE IF NOT EXISTS billing (
    id INTEGER PRIMARY KEY CHECK (id = 0),
    app_user_id TEXT NOT NULL
);
CREATE TABLE IF NOT EXISTS quiet_window (
    id INTEGER PRIMARY KEY CHECK (id = 0),
    window_start TEXT NOT NULL,
    window_end TEXT NOT NULL
);
)sql";

struct AddedColumn {
    std::string_view table;
    std::string_view column;
    std::string_view statement;
};

// Columns added after their table first shipped, in the order they came.
constexpr AddedColumn kAddedColumns[] = {
    {"account", "plan_action_kind", "ALTER TABLE account ADD COLUMN plan_action_kind TEXT"},
    {"account", "plan_action_label", "ALTER TABLE account ADD COLUMN plan_action_label TEXT"},
    {"sync_meta", "alert_destination_id", "ALTER TABLE sync_meta ADD COLUMN alert_destination_id INTEGER"},
};

StoreResult<std::int64_t> read_user_version(Connection& writer) {
    auto statement = writer.prepare("PRAGMA user_version");
    if (!statement) return std::unexpected(std::move(statement.error()));
    auto row = statement->step();
    if (!row) return std::unexpected(std::move(row.error()));
    if (!*row) return std::unexpected(StoreError{"PRAGMA user_version returned no row", std::nullopt});
    return statement->column_int64(0);
}

// Drops every table and view. Everything is collected before the first drop,
// so that dropping does not disturb the listing.
StoreResult<void> drop_everything(Connection& writer) {
    struct Object {
        std::string type;
        std::string name;
    };
    std::vector<Object> objects;
    {
        auto statement = writer.prepare(
            "SELECT type, name FROM sqlite_master WHERE type IN ('table', 'view') "
            "AND name NOT LIKE 'sqlite_%'");
        if (!statement) return std::unexpected(std::move(statement.error()));
        for (;;) {
            auto row = statement->step();
            if (!row) return std::unexpected(std::move(row.error()));
            if (!*row) break;
            auto type = statement->column_text(0);
            if (!type) return std::unexpected(std::move(type.error()));
            auto name = statement->column_text(1);
            if (!name) return std::unexpected(std::move(name.error()));
            objects.push_back({std::move(*type), std::move(*name)});
        }
    }
    for (const auto& object : objects) {
        // The one statement built from data: the name is quoted as an
        // identifier, so no name can change what the statement does.
        const std::string drop = (object.type == "view" ? "DROP VIEW IF EXISTS " : "DROP TABLE IF EXISTS ") +
                                 quote_identifier(object.name);
        auto statement = writer.prepare(drop);
        if (!statement) return std::unexpected(std::move(statement.error()));
        if (auto done = statement->run(); !done) return done;
    }
    return {};
}

StoreResult<void> add_missing_columns(Connection& writer) {
    for (const auto& added : kAddedColumns) {
        auto count = [&]() -> StoreResult<std::int64_t> {
            auto statement = writer.prepare("SELECT COUNT(*) FROM pragma_table_info(?1) WHERE name = ?2");
            if (!statement) return std::unexpected(std::move(statement.error()));
            if (auto bound = statement->bind_all(added.table, added.column); !bound)
                return std::unexpected(std::move(bound.error()));
            auto row = statement->step();
            if (!row) return std::unexpected(std::move(row.error()));
            if (!*row) return std::unexpected(StoreError{"column count returned no row", std::nullopt});
            return statement->column_int64(0);
        }();
        if (!count) return std::unexpected(std::move(count.error()));
        if (*count == 0) {
            if (auto done = writer.execute_batch(std::string(added.statement)); !done) return done;
        }
    }
    return {};
}

}  // namespace

std::string quote_identifier(std::string_view name) {
    std::string quoted = "\"";
    for (const char c : name) {
        if (c == '"') quoted += '"';
        quoted += c;
    }
    quoted += '"';
    return quoted;
}

StoreResult<void> migrate_store(Connection& writer) {
    auto version = read_user_version(writer);
    if (!version) return std::unexpected(std::move(version.error()));
    if (*version != 0 && *version != SCHEMA_VERSION) {
        if (auto dropped = drop_everything(writer); !dropped) return dropped;
    }
    if (auto created = writer.execute_batch(kSchemaBatch); !created) return created;
    if (auto added = add_missing_columns(writer); !added) return added;
    // Written last: until it is, the next open repeats the migration.
    return writer.execute_batch("PRAGMA user_version = " + std::to_string(SCHEMA_VERSION));
}

}  // namespace vorna::store
