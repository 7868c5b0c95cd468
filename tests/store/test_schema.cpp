// Schema and migration: the layout of a new store, reopening, wiping unknown
// versions and back-filling added columns.

#include <gtest/gtest.h>

#include "store/account_cache.h"
#include "store/schema.h"
#include "store/store_opening.h"
#include "store/sync_state.h"
#include "store_test_support.h"

namespace vorna::store {
namespace {

using testing::RawDb;
using testing::TempDir;

// Opens file-backed stores on files that are new, already used or prepared by hand, then looks at
// the same file through a separate raw connection, so the layout is judged apart from the store's
// own reads. The raw connection that prepares a file and the store that first fills one are both
// scoped to end before the next open, so later values come from the file. Column names are fetched
// in cid order, which lets callers compare whole lists or look at the last column. The table name
// is spliced into the SQL text, so it must hold no single quote.
std::vector<std::string> columns_of(RawDb& raw, const std::string& table) {
    return raw.column("SELECT name FROM pragma_table_info('" + table + "') ORDER BY cid");
}

TEST(Schema, NewStoreHasTheCurrentLayout) {
    TempDir dir;
    const auto path = dir.file("store.sqlite");
    ASSERT_TRUE(open_file_store(path).has_value());
    RawDb raw(path);
    const std::vector<std::pair<std::string, std::vector<std::string>>> expected = {
        {"notification",
         {"id", "source_id", "date", "application", "event", "description", "url", "priority"}},
        {"sync_meta", {"id", "cursor", "read_watermark", "jitter_seed", "alert_destination_id"}},
        {"account",
         {"id", "username", "email", "created_at", "locale", "plan_kind", "plan_tier", "plan_name",
          "plan_status_label", "plan_renews", "plan_access_through", "plan_store", "requested_locale",
          "fetched_at", "plan_action_kind", "plan_action_label"}},
        {"billing", {"id", "app_user_id"}},
        {"quiet_window", {"id", "window_start", "window_end"}},
    };
    // Whole lists are compared, so a missing, extra or reordered column fails, not just a wrong
    // name.
    for (const auto& [table, columns] : expected) EXPECT_EQ(columns_of(raw, table), columns) << table;
    // The single-row tables accept id 0 only.
    EXPECT_NE(raw.try_exec("INSERT INTO quiet_window VALUES (1, '22:00', '07:00')"), SQLITE_OK);
    // Any error code passes here, so the statement has to be valid apart from its id; otherwise it
    // would be refused for another reason and prove nothing about the id.
    EXPECT_NE(raw.try_exec("INSERT INTO sync_meta (id, jitter_seed) VALUES (1, 5)"), SQLITE_OK);
}

TEST(Schema, ReopeningChangesNothing) {
    TempDir dir;
    const auto path = dir.file("store.sqlite");
    std::int64_t seed = 0;
    {
        // The handle must go out of scope before the loop below, so that the seed and the 9 are
        // read back from the file.
        auto store = open_file_store(path);
        ASSERT_TRUE(store.has_value());
        seed = read_jitter_seed(**store).value();
        ASSERT_TRUE(set_alert_destination_id(**store, 9).has_value());
    }
    // The second round would catch a reopen that itself alters what the next one finds.
    for (int round = 0; round < 2; ++round) {
        auto store = open_file_store(path);
        ASSERT_TRUE(store.has_value());
        EXPECT_EQ(read_jitter_seed(**store).value(), seed);
        EXPECT_EQ(read_alert_destination_id(**store).value(), 9);
    }
    RawDb raw(path);
    EXPECT_EQ(raw.integer("SELECT count(*) FROM sync_meta"), 1);
    EXPECT_EQ(raw.integer("PRAGMA user_version"), 2);
}

// Any version but 0 and 2 loses everything, foreign objects included; the
// seed row is minted anew.
TEST(Schema, UnknownVersionsAreWiped) {
    // One version below the current 2 and one above it, so a newer file is wiped just like an
    // older one.
    for (const int version : {1, 3}) {
        SCOPED_TRACE(version);
        TempDir dir;
        const auto path = dir.file("store.sqlite");
        {
            RawDb raw(path);
            // The table and view names hold a space or double quotes, so dropping them works only
            // if they are quoted properly. The known seed 12345 tells a surviving row from a new
            // one.
            raw.exec(
                "CREATE TABLE notification (id INTEGER PRIMARY KEY, title TEXT);"
                "INSERT INTO notification VALUES (1, 'old');"
                "CREATE TABLE sync_meta (id INTEGER PRIMARY KEY, jitter_seed INTEGER NOT NULL);"
                "INSERT INTO sync_meta VALUES (0, 12345);"
                "CREATE TABLE \"odd \"\"name\" (x);"
                "CREATE VIEW \"a view\" AS SELECT * FROM notification;"
                "CREATE INDEX old_index ON notification(title);"
                "PRAGMA user_version = " +
                std::to_string(version));
        }
        auto store = open_file_store(path);
        ASSERT_TRUE(store.has_value()) << store.error().message;
        EXPECT_NE(read_jitter_seed(**store).value(), 12345);
        RawDb raw(path);
        EXPECT_EQ(
            raw.column("SELECT name FROM sqlite_master WHERE type IN ('table', 'view') ORDER BY name"),
            (std::vector<std::string>{"account", "billing", "notification", "quiet_window", "sync_meta"}));
        EXPECT_EQ(raw.integer("SELECT count(*) FROM sqlite_master WHERE name = 'old_index'"), 0);
        EXPECT_EQ(raw.integer("SELECT count(*) FROM notification"), 0);
        // The old table had two columns; eight show that it was rebuilt and not merely emptied.
        EXPECT_EQ(columns_of(raw, "notification").size(), 8u);
        EXPECT_EQ(raw.integer("PRAGMA user_version"), 2);
    }
}

// Tables of an earlier layout gain the columns added later; their rows stay
// and read NULL there. A database from before versioning (0) is brought
// forward the same way.
TEST(Schema, AddedColumnsAreBackFilled) {
    // Version 2 is already current, so back-filling has to depend on the columns present and not
    // on the version number alone.
    for (const int version : {0, 2}) {
        SCOPED_TRACE(version);
        TempDir dir;
        const auto path = dir.file("store.sqlite");
        {
            RawDb raw(path);
            // Here sync_meta lacks alert_destination_id and account lacks its last two columns,
            // while notification is already complete. Stamping fetched_at with unixepoch() keeps
            // the account recent whenever the test runs.
            raw.exec(
                "CREATE TABLE sync_meta (id INTEGER PRIMARY KEY CHECK (id = 0), cursor TEXT, "
                "read_watermark INTEGER, jitter_seed INTEGER NOT NULL);"
                "INSERT INTO sync_meta VALUES (0, 'cur', 40, 777);"
                "CREATE TABLE account (id INTEGER PRIMARY KEY CHECK (id = 0), username TEXT NOT NULL, "
                "email TEXT, "
                "created_at INTEGER, locale TEXT NOT NULL, plan_kind TEXT NOT NULL, plan_tier TEXT NOT NULL, "
                "plan_name TEXT NOT NULL, plan_status_label TEXT NOT NULL, plan_renews INTEGER NOT NULL, "
                "plan_access_through INTEGER, plan_store TEXT, requested_locale TEXT NOT NULL, "
                "fetched_at INTEGER NOT NULL);"
                "INSERT INTO account VALUES (0, 'ada', NULL, NULL, 'en', 'active', 'pro', 'Pro', 'Active', "
                "1, "
                "NULL, NULL, 'en', unixepoch());"
                "CREATE TABLE notification (id INTEGER PRIMARY KEY, source_id INTEGER, "
                "date INTEGER NOT NULL, "
                "application TEXT NOT NULL, event TEXT NOT NULL, description TEXT, url TEXT, "
                "priority TEXT NOT NULL);"
                "INSERT INTO notification (id, date, application, event, priority) "
                "VALUES (3, 0, 'a', 'e', 'high');"
                "PRAGMA user_version = " +
                std::to_string(version));
        }
        auto store = open_file_store(path);
        ASSERT_TRUE(store.has_value()) << store.error().message;
        EXPECT_EQ(read_jitter_seed(**store).value(), 777);
        EXPECT_EQ(read_sync_cursor(**store).value(), "cur");
        EXPECT_EQ(read_alert_destination_id(**store).value(), std::nullopt);
        EXPECT_EQ(read_max_notification_id(**store).value(), 3);
        auto account = read_account(**store, 3600, "en");
        // The outer value is missing when the read fails, the inner one when no account is stored.
        ASSERT_TRUE(account.has_value() && account->has_value());
        EXPECT_EQ((*account)->account.username, "ada");
        // The back-filled NULL kind reads as None, while the NULL label stays an empty optional.
        EXPECT_EQ((*account)->account.plan_action_kind, PlanActionKind::None);
        EXPECT_EQ((*account)->account.plan_action_label, std::nullopt);
        EXPECT_TRUE((*account)->fresh);

        RawDb raw(path);
        const auto account_columns = columns_of(raw, "account");
        // Fourteen old columns plus two added make 16. The added ones come last, in the same order
        // as in a new store.
        EXPECT_EQ(account_columns.size(), 16u);
        EXPECT_EQ(account_columns.back(), "plan_action_label");
        EXPECT_EQ(columns_of(raw, "sync_meta").back(), "alert_destination_id");
        EXPECT_EQ(raw.integer("PRAGMA user_version"), 2);
    }
}

// The name is wrapped in double quotes and each one inside it is doubled, so a \"b\" keeps its
// inner quotes as part of the name.
TEST(Schema, QuotedIdentifiers) {
    EXPECT_EQ(quote_identifier("plain"), "\"plain\"");
    EXPECT_EQ(quote_identifier("a \"b\""), "\"a \"\"b\"\"\"");
    // The quote after x becomes two, so it doesn't end the identifier and the DROP text stays part
    // of the name.
    EXPECT_EQ(quote_identifier("x\"; DROP TABLE y; --"), "\"x\"\"; DROP TABLE y; --\"");
}

}  // namespace
}  // namespace vorna::store
