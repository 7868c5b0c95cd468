// Reading the whole inbox through a connection of its own: the rows and read
// flags list_notifications gives, one state of overlay and file, the search
// over the visible rows, and a stored row read whatever the overlay says.

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "store/inbox_snapshot.h"
#include "store/pending_writes.h"
#include "test_sync_apply_helpers.h"

namespace vorna::store {
namespace {

using testing::exec_on_writer;
using testing::record;
using testing::upsert;

// A row copied with its texts, so that it outlives the sink call that delivered it. Both ways of
// reading are turned into this type and compared field by field.
struct Seen {
    std::int64_t id;
    bool read;
    std::string application;
    std::string event;
    std::optional<std::string> description;
    std::optional<std::string> url;
    std::string priority_text;
    api::UtcInstant date;
    bool operator==(const Seen&) const = default;
};

// Collects the rows in the order the reader hands them over. When a visit fails, the failure is
// recorded and the rows seen up to then are returned.
std::vector<Seen> visit(Store& store, SnapshotReader& reader) {
    std::vector<Seen> seen;
    auto visited = visit_visible_rows(store, reader, [&](const VisibleRow& row) {
        seen.push_back(Seen{row.id, row.read, std::string(row.application), std::string(row.event),
                            row.description ? std::optional<std::string>(*row.description) : std::nullopt,
                            row.url ? std::optional<std::string>(*row.url) : std::nullopt,
                            std::string(row.priority_text), row.date});
    });
    EXPECT_TRUE(visited.has_value()) << (visited ? "" : visited.error().message);
    return seen;
}

// The reference for visit(): the same rows through the store's own list with an empty filter. The
// priority is turned into its text, since that is the form a visited row carries. value() throws
// if the list fails, which fails the test.
std::vector<Seen> listed(Store& store) {
    std::vector<Seen> seen;
    const std::vector<NotificationRecord> rows = list_notifications(store, {}).value();
    seen.reserve(rows.size());
    for (const auto& row : rows) {
        seen.push_back(Seen{row.id, row.read, row.application, row.event, row.description, row.url,
                            std::string(api::priority_as_str(row.priority)), row.date});
    }
    return seen;
}

class SnapshotTest : public testing::StoreFixture {
  protected:
    // A row written behind the store's back (SQL literals for the texts).
    void insert_row(std::int64_t id, const std::string& application, const std::string& event,
                    const std::string& description = "NULL", const std::string& url = "NULL") {
        // Quotes are put around application and event here, while description and url go in as
        // they are: a caller passes "'x'" for a text and leaves out the argument for NULL. The
        // first two must not contain a single quote.
        exec_on_writer(*store_,
                       "INSERT INTO notification (id, date, application, event, description, url, priority) "
                       "VALUES (" +
                           std::to_string(id) + ", 0, '" + application + "', '" + event + "', " +
                           description + ", " + url + ", 'normal')");
    }
};

TEST_F(SnapshotTest, VisitsWhatTheListGivesWithPendingWritesFoldedIn) {
    std::vector<api::SyncOp> changes;
    for (std::int64_t id = 1; id <= 40; ++id) {
        // The rows vary in application, description and url, so the comparison covers texts that
        // are present as well as absent ones.
        NotificationRecord made = record(id, id % 3 == 0 ? "Mail" : "Build", api::Priority::High,
                                         api::UtcInstant{1'700'000'000 + id * 60, 0});
        if (id % 2 == 0) made.description = "body " + std::to_string(id);
        if (id % 5 == 0) made.url = "https://example.org/" + std::to_string(id);
        changes.push_back(upsert(id, made));
    }
    apply(std::move(changes), {.read_watermark = 10});
    begin_pending_delete(*store_, 33);
    begin_pending_clear_all(*store_, 4);
    begin_pending_mark_read(*store_, 20);

    auto reader = SnapshotReader::open(*store_);
    ASSERT_TRUE(reader.has_value()) << reader.error().message;
    const std::vector<Seen> seen = visit(*store_, *reader);
    EXPECT_EQ(seen, listed(*store_));
    // Of the 40 rows the pending delete hides row 33 and the pending clear rows 1 to 4, which
    // leaves 35. The first is row 40, and the last is row 5, read because the watermark is 10.
    ASSERT_EQ(seen.size(), 35U);
    EXPECT_EQ(seen.front().id, 40);
    EXPECT_FALSE(seen.front().read);
    EXPECT_TRUE(seen.back().read);

    // The overlay is read afresh on every visit.
    end_pending_delete(*store_, 33);
    // The same reader is used again: row 33 must come back without opening a new one.
    EXPECT_EQ(visit(*store_, *reader), listed(*store_));
}

TEST_F(SnapshotTest, AMemoryStoreIsReadToo) {
    auto opened = open_memory_store();
    ASSERT_TRUE(opened.has_value());
    const StoreHandle& memory = *opened;
    const std::vector<api::SyncOp> changes = {upsert(7), upsert(9)};
    ASSERT_TRUE(apply_sync_page(*memory, changes, "c", {}).has_value());
    // The reader has a connection of its own, and a plain in-memory database is private to the
    // connection that made it. This works because the store's database can be reached from a
    // second connection.
    auto reader = SnapshotReader::open(*memory);
    ASSERT_TRUE(reader.has_value()) << reader.error().message;
    EXPECT_EQ(visit(*memory, *reader), listed(*memory));
    EXPECT_EQ(visit(*memory, *reader).size(), 2U);
}

TEST_F(SnapshotTest, AWriteThatIsNotCommittedIsNotSeen) {
    seed({1, 2, 3});
    auto reader = SnapshotReader::open(*store_);
    ASSERT_TRUE(reader.has_value());
    {
        auto access = store_->write();
        // IMMEDIATE takes SQLite's write lock at the start instead of at the first write.
        ASSERT_TRUE(access.writer.execute("BEGIN IMMEDIATE").has_value());
        ASSERT_TRUE(access.writer
                        .execute("INSERT INTO notification (id, date, application, event, priority) "
                                 "VALUES (4, 0, 'a', 'e', 'normal')")
                        .has_value());
        // The writer holds its transaction open while the other thread reads.
        std::vector<Seen> seen;
        // Reads on another thread while this one keeps the store's write access. If a visit needed
        // that access, the join below would wait forever.
        std::thread reading([&] { seen = visit(*store_, *reader); });
        reading.join();
        EXPECT_EQ(seen.size(), 3U);
        ASSERT_TRUE(access.writer.execute("COMMIT").has_value());
    }
    // Each visit starts a new read, so the reader that saw 3 rows before the commit now sees 4.
    EXPECT_EQ(visit(*store_, *reader).size(), 4U);
}

TEST_F(SnapshotTest, AReadDoesNotHoldTheStoreReadLock) {
    std::vector<api::SyncOp> changes;
    for (std::int64_t id = 1; id <= 200; ++id) changes.push_back(upsert(id));
    apply(std::move(changes));
    auto reader = SnapshotReader::open(*store_);
    ASSERT_TRUE(reader.has_value());
    // Inside the sink the store's own reads still go ahead: the read lock is
    // not held while the rows are handed over.
    bool read_inside = false;
    auto visited = visit_visible_rows(*store_, *reader, [&](const VisibleRow& row) {
        // count_unread goes through the store's read access, so it would block here if the visit
        // still held it. The flag stays false if row 100 is not visited or the count differs from
        // 200.
        if (row.id == 100) read_inside = count_unread(*store_).value() == 200;
    });
    ASSERT_TRUE(visited.has_value());
    EXPECT_TRUE(read_inside);
}

TEST_F(SnapshotTest, AnInterruptedReadFailsAndTheNextOneWorks) {
    std::vector<api::SyncOp> changes;
    for (std::int64_t id = 1; id <= 500; ++id) changes.push_back(upsert(id));
    apply(std::move(changes));
    auto reader = SnapshotReader::open(*store_);
    ASSERT_TRUE(reader.has_value());
    int rows = 0;
    auto visited = visit_visible_rows(*store_, *reader, [&](const VisibleRow&) {
        // Interrupts from within the sink, while the visit's own statement is still running.
        if (++rows == 10) reader->interrupt();
    });
    EXPECT_FALSE(visited.has_value());
    // The exact number is left open, because SQLite notices an interrupt at certain points of its
    // work and may hand over a few more rows first.
    EXPECT_LT(rows, 500);
    // The failed visit must end its transaction; one left open would keep the connection on its
    // old state and stand in the way of the next visit.
    EXPECT_FALSE(reader->connection().in_transaction());
    EXPECT_EQ(visit(*store_, *reader).size(), 500U);
}

TEST_F(SnapshotTest, AStoreThatDoesNotSayWhereItLivesCannotBeRead) {
    // The writing connection is opened first because it creates the file; a read-only open of a
    // missing file fails.
    auto writer = Connection::open(dir_.file("other.sqlite"), SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE);
    auto reader_connection = Connection::open(dir_.file("other.sqlite"), SQLITE_OPEN_READONLY);
    ASSERT_TRUE(writer.has_value() && reader_connection.has_value());
    // The store is built from two finished connections and is not told a location, so the reader
    // has nothing to open.
    StoreHandle anonymous = store_new(std::move(*writer), std::move(*reader_connection));
    EXPECT_FALSE(SnapshotReader::open(*anonymous).has_value());
}

TEST_F(SnapshotTest, TheSearchGivesTheVisibleRowsTheListGives) {
    // The word "disk" stands in an event, a url and an application, in other letter case than the
    // search, and row 5 is then hidden by a pending delete. "%" and "_" are wildcards in SQL's
    // LIKE: no row contains an underscore, so a search for "_" taken as a pattern would wrongly
    // find every row.
    insert_row(1, "Mail", "Disk full", "'x'");
    insert_row(2, "Mail", "fine", "'50% done'");
    insert_row(3, "Build", "ok", "NULL", "'https://disk.example'");
    insert_row(4, "Build", "ok");
    insert_row(5, "Disk Tools", "ok");
    begin_pending_delete(*store_, 5);
    auto reader = SnapshotReader::open(*store_);
    ASSERT_TRUE(reader.has_value());
    for (const std::string search : {"DISK", "50%", "_", "ok", "nothing"}) {
        SCOPED_TRACE(search);
        auto found = visible_ids_matching_search(*store_, *reader, search);
        ASSERT_TRUE(found.has_value());
        // The list gives higher ids first, so the ids found are sorted that way; their own order
        // is not under test.
        std::ranges::sort(*found, std::ranges::greater{});
        EXPECT_EQ(*found, testing::ids_of(list_notifications(*store_, {.search = search}).value()));
    }
}

TEST_F(SnapshotTest, AStoredRowIsReadWhateverTheOverlay) {
    NotificationRecord made = record(7, "Mail", api::Priority::High, api::UtcInstant{1'700'000'000, 0});
    made.description = "body";
    apply({upsert(7, made)}, {.read_watermark = 9});
    begin_pending_delete(*store_, 7);
    // The outer value says that the read succeeded, the inner empty optional that the overlay
    // hides the row.
    EXPECT_EQ(read_notification(*store_, 7).value(), std::nullopt);
    const auto stored = read_stored_notification(*store_, 7).value();
    ASSERT_TRUE(stored.has_value());
    EXPECT_EQ(stored->event, made.event);
    EXPECT_EQ(stored->description, made.description);
    // The watermark of 9 covers row 7, yet the flag is false: the stored row is returned without
    // working out its read state.
    EXPECT_FALSE(stored->read) << "the caller knows the read state";
    // An id that is not stored gives an empty optional and not an error.
    EXPECT_EQ(read_stored_notification(*store_, 8).value(), std::nullopt);
}

}  // namespace
}  // namespace vorna::store
