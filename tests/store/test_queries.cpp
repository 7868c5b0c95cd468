// The reads of the cached notifications: read state, hiding by pending
// writes, the literal search, filters and the facet counts.

#include <gtest/gtest.h>

#include <string>

#include "store/text_search.h"
#include "test_sync_apply_helpers.h"

namespace vorna::store {
namespace {

using testing::exec_on_writer;
using testing::ids_of;
using testing::upsert;

using Ids = std::vector<std::int64_t>;

class QueriesTest : public testing::StoreFixture {
  protected:
    // A row written behind the store's back, so that any text can be stored.
    void insert(std::int64_t id, const std::string& application, const std::string& event,
                const std::string& description = "NULL", const std::string& url = "NULL",
                const std::string& priority = "'normal'") {
        exec_on_writer(*store_,
                       "INSERT INTO notification (id, date, application, event, description, url, priority) "
                       "VALUES (" +
                           std::to_string(id) + ", 0, '" + application + "', '" + event + "', " +
                           description + ", " + url + ", " + priority + ")");
    }

    void seed_range(std::int64_t first, std::int64_t last) {
        std::vector<api::SyncOp> changes;
        for (auto id = first; id <= last; ++id) changes.push_back(upsert(id));
        apply(std::move(changes));
    }

    Ids list(const NotificationQuery& query = {}) {
        return ids_of(list_notifications(*store_, query).value());
    }

    Ids read_ids() {
        Ids read;
        const auto rows = list_notifications(*store_, {}).value();
        for (const auto& row : rows)
            if (row.read) read.push_back(row.id);
        return read;
    }
};

struct ReadStateCase {
    const char* name;
    std::optional<std::int64_t> stored;
    std::vector<std::int64_t> pending;
    std::int64_t last_read;  // 0: nothing read
};

TEST_F(QueriesTest, ReadStateFollowsTheEffectiveWatermark) {
    const ReadStateCase cases[] = {
        {"nothing stored, nothing pending", std::nullopt, {}, 0},
        {"a pending bound above the stored one", 40, {55}, 55},
        {"a pending bound below the stored one", 40, {30}, 40},
        {"a pending bound alone", std::nullopt, {20}, 20},
        {"two pending bounds", 15, {10, 20}, 20},
    };
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        open("case-" + std::to_string(++n) + ".sqlite");
        seed_range(1, 60);
        apply({}, {.read_watermark = c.stored});
        for (const auto bound : c.pending) begin_pending_mark_read(*store_, bound);

        Ids expected_read;
        for (auto id = c.last_read; id >= 1; --id) expected_read.push_back(id);
        EXPECT_EQ(read_ids(), expected_read);
        EXPECT_EQ(count_unread(*store_).value(), 60 - c.last_read);
        EXPECT_EQ(facet_counts(*store_).value().unread, 60 - c.last_read);
        EXPECT_EQ(read_notification(*store_, 1).value()->read, c.last_read >= 1);
        EXPECT_EQ(read_notification(*store_, 60).value()->read, false);

        // The unread list is the complement; with nothing read it is every row.
        Ids unread = list({.unread_only = true});
        EXPECT_EQ(unread.size(), static_cast<std::size_t>(60 - c.last_read));
        EXPECT_EQ(unread.front(), 60);
    }
}

TEST_F(QueriesTest, PendingWritesHideRowsEverywhere) {
    seed_range(1, 120);
    // Two clear-alls: the larger bound hides every row up to it.
    begin_pending_clear_all(*store_, 100);
    begin_pending_clear_all(*store_, 80);
    begin_pending_delete(*store_, 107);
    begin_pending_delete(*store_, 500);  // not cached: hides nothing else

    Ids expected;
    for (std::int64_t id = 120; id > 100; --id)
        if (id != 107) expected.push_back(id);
    EXPECT_EQ(list(), expected);
    EXPECT_EQ(count_unread(*store_).value(), 19);
    const FacetCounts counts = facet_counts(*store_).value();
    EXPECT_EQ(counts.total, 19);
    EXPECT_EQ(counts.applications, (std::vector<std::pair<std::string, std::int64_t>>{{"app", 19}}));
    EXPECT_EQ(counts.priorities,
              (std::vector<std::pair<api::Priority, std::int64_t>>{{api::Priority::Normal, 19}}));
    for (const std::int64_t hidden : {1, 80, 100, 107})
        EXPECT_EQ(read_notification(*store_, hidden).value(), std::nullopt) << hidden;
    EXPECT_TRUE(read_notification(*store_, 101).value().has_value());

    // Many pending deletes (a text with more placeholders than is worth
    // caching) still hide exactly their rows.
    for (std::int64_t id = 101; id <= 130; ++id) begin_pending_delete(*store_, id);
    EXPECT_EQ(list(), (Ids{}));
    EXPECT_EQ(facet_counts(*store_).value().total, 0);
}

TEST_F(QueriesTest, SearchMatchesTheTextLiterally) {
    insert(1, "Billing", "50% off");
    insert(2, "Billing", "500 items");
    insert(3, "Build", "a_b failed");
    insert(4, "Build", "axb failed");
    insert(5, "Files", "copied", "'C:\\temp'");
    insert(6, "Chat", "it''s here", "NULL", "'https://x.invalid/?q=\"a\"'");
    insert(7, "Chat", "spaced  x  out");
    insert(8, "Mail", "HELLO there");
    insert(9, "Mail", "x", "NULL", "'https://hello.invalid'");
    const struct {
        std::string search;
        Ids ids;
    } cases[] = {
        {"50%", {1}},
        {"a_b", {3}},
        {"\\", {5}},
        {"'", {6}},
        {"it's", {6}},
        {"\"a\"", {6}},
        {" x ", {7}},
        {"hello", {9, 8}},  // ASCII letters match in either case; a
                            // NULL description still matches the url
        {"%", {1}},         // only a literal percent sign
        {"_", {3}},
        {"') OR 1=1 --", {}},  // bound, never spliced into the statement
        {"nowhere", {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.search);
        EXPECT_EQ(list({.search = c.search}), c.ids);
    }
}

// The search's own matcher against what SQLite's LIKE gives for the escaped
// pattern, on the same texts in the same statement: they must never differ.
TEST(SearchContainsTest, MatchesWhatTheEscapedLikePatternMatches) {
    auto connection = Connection::open(":memory:", SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE).value();
    const struct {
        // SQL expressions, so that NULL and NUL bytes can be written.
        const char* text;
        const char* search;
    } cases[] = {
        {"'Disk full'", "'disk'"},
        {"'disk FULL'", "'Full'"},
        {"'ÉCOLE'", "'école'"},
        {"'école'", "'COLE'"},
        {"'Straße'", "'STRASSE'"},
        {"'50% off'", "'50%'"},
        {"'500 off'", "'50%'"},
        {"'a_b'", "'a_b'"},
        {"'axb'", "'a_b'"},
        {R"('C:\temp')", R"('\t')"},
        {"'aaab'", "'aab'"},
        {"'ab'", "'abc'"},
        {"''", "'a'"},
        {"'abc'", "''"},
        {"NULL", "'a'"},
        {"'a' || char(0) || 'bc'", "'bc'"},
        {"'bc' || char(0)", "'BC'"},
        {"'日本語のテキスト'", "'のテ'"},
        {"'日本語'", "'本語の'"},
        {"'[x]'", "'[X]'"},
        {"'tab' || char(9) || 'end'", "char(9) || 'E'"},
        {"'Z'", "'z'"},
        {"'@'", "'`'"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.text) + " / " + c.search);
        // The search escaped as the LIKE pattern it stands for.
        const std::string pattern = std::string(R"('%' || replace(replace(replace()") + c.search +
                                    R"(, '\', '\\'), '%', '\%'), '_', '\_') || '%')";
        auto statement = connection
                             .prepare(std::string("SELECT ifnull(") + c.text + " LIKE " + pattern +
                                      R"( ESCAPE '\', 0), search_contains()" + c.text + ", " + c.search + ")")
                             .value();
        ASSERT_TRUE(statement.step().value());
        EXPECT_EQ(statement.column_int64(1).value(), statement.column_int64(0).value());
    }
    EXPECT_TRUE(contains_ignoring_ascii_case("Backup FINISHED", "finished"));
    EXPECT_FALSE(contains_ignoring_ascii_case("Backup", "backups"));
}

// SQLite refuses LIKE patterns over 50,000 bytes: a huge pasted search is a
// failure of that one read, nothing more.
TEST_F(QueriesTest, OverlongSearchFailsThatReadOnly) {
    insert(1, "app", "event");
    auto result = list_notifications(*store_, {.search = std::string(60'000, 'x')});
    ASSERT_FALSE(result.has_value());
    EXPECT_TRUE(result.error().sqlite_code.has_value());
    EXPECT_EQ(list(), (Ids{1}));
}

TEST_F(QueriesTest, FiltersCombine) {
    insert(1, "A", "e", "NULL", "NULL", "'high'");
    insert(2, "B", "e", "NULL", "NULL", "'high'");
    insert(3, "A", "e", "NULL", "NULL", "'low'");
    insert(4, "C", "e", "NULL", "NULL", "'high'");
    insert(5, "B", "e", "NULL", "NULL", "'normal'");
    insert(6, "a", "e", "NULL", "NULL", "'high'");  // application names match exactly
    apply({}, {.read_watermark = 1});

    EXPECT_EQ(list({.applications = {"A", "B"}, .priorities = {api::Priority::High}}), (Ids{2, 1}));
    EXPECT_EQ(list({.applications = {"B"}, .priorities = {api::Priority::High, api::Priority::Normal}}),
              (Ids{5, 2}));
    EXPECT_EQ(list({.applications = {"A", "B"}, .unread_only = true}), (Ids{5, 3, 2}));
    EXPECT_EQ(list({.applications = {"A'); DROP TABLE notification; --"}}), (Ids{}));
    EXPECT_EQ(list({.priorities = {api::Priority::Emergency}}), (Ids{}));
    EXPECT_EQ(list().size(), 6u);
}

TEST_F(QueriesTest, FacetCountsOrder) {
    insert(1, "Zeta", "e", "NULL", "NULL", "'emergency'");
    insert(2, "Zeta", "e", "NULL", "NULL", "'very_low'");
    insert(3, "Alpha", "e", "NULL", "NULL", "'urgent'");  // not one of the five: reads as normal
    insert(4, "Alpha", "e", "NULL", "NULL", "'normal'");
    insert(5, "Beta", "e", "NULL", "NULL", "'moderate'");
    insert(6, "beta", "e", "NULL", "NULL", "'high'");

    const FacetCounts counts = facet_counts(*store_).value();
    // Equal counts by name in byte order (upper case before lower case).
    EXPECT_EQ(counts.applications, (std::vector<std::pair<std::string, std::int64_t>>{
                                       {"Alpha", 2}, {"Zeta", 2}, {"Beta", 1}, {"beta", 1}}));
    // Highest first; the unknown text gives a second normal entry.
    using api::Priority;
    EXPECT_EQ(counts.priorities, (std::vector<std::pair<Priority, std::int64_t>>{{Priority::Emergency, 1},
                                                                                 {Priority::High, 1},
                                                                                 {Priority::Normal, 1},
                                                                                 {Priority::Normal, 1},
                                                                                 {Priority::Moderate, 1},
                                                                                 {Priority::VeryLow, 1}}));
    EXPECT_EQ(counts.total, 6);
    EXPECT_EQ(counts.unread, 6);
    EXPECT_EQ(read_notification(*store_, 3).value()->priority, Priority::Normal);
}

TEST_F(QueriesTest, EmptyCache) {
    EXPECT_EQ(list(), (Ids{}));
    EXPECT_EQ(count_unread(*store_).value(), 0);
    EXPECT_EQ(facet_counts(*store_).value(), FacetCounts{});
    EXPECT_EQ(read_notification(*store_, 1).value(), std::nullopt);
}

TEST_F(QueriesTest, ValueOfTheWrongTypeFailsTheRead) {
    exec_on_writer(*store_,
                   "INSERT INTO notification (id, date, application, event, priority) "
                   "VALUES (1, 'yesterday', 'app', 'e', 'normal')");
    EXPECT_FALSE(list_notifications(*store_, {}).has_value());
    EXPECT_FALSE(read_notification(*store_, 1).has_value());
    // Counting does not read the date.
    EXPECT_EQ(count_unread(*store_).value(), 1);
}

TEST_F(QueriesTest, MissingSyncMetaRowFailsBeforeAnyQuery) {
    exec_on_writer(*store_, "DELETE FROM sync_meta");
    EXPECT_FALSE(list_notifications(*store_, {}).has_value());
    EXPECT_FALSE(count_unread(*store_).has_value());
    EXPECT_FALSE(facet_counts(*store_).has_value());
    EXPECT_FALSE(read_notification(*store_, 1).has_value());
}

}  // namespace
}  // namespace vorna::store
