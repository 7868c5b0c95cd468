// Applying sync pages: what a page writes, retires and tells, and that a
// failed page leaves nothing behind.

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <limits>
#include <string>
#include <utility>
#include <vector>

#include "api/sync_records.h"
#include "store/encoding.h"
#include "test_sync_apply_helpers.h"

namespace vorna::store {
namespace {

using testing::change;
using testing::deletion;
using testing::exec_on_writer;
using testing::record;
using testing::upsert;

// Applying holds both locks with the page's transaction open on the writer.
// An exception unwinding from there (an allocation failure) would release
// the locks but leave that transaction open, so every later write would join
// it and be lost when the connection closes. Like every store operation that
// holds a lock, the apply ends the program instead.
static_assert(noexcept(apply_sync_page(std::declval<Store&>(), std::span<const api::SyncOp>{},
                                       std::string_view{}, std::declval<const SyncWatermarks&>())));
// Neither operand is evaluated, so declval can name a store and a response that are never built.
// The check covers the whole call expression, conversions of its arguments included.
static_assert(noexcept(apply_or_reset_sync_page(std::declval<Store&>(),
                                                std::declval<const api::SyncResponse&>())));

// The question is passed as a ready std::function because turning a lambda into one may throw, and
// that conversion would make the whole expression count as throwing.
static_assert(noexcept(write_sync_page_from_body(std::declval<Store&>(), std::string_view{},
                                                 std::declval<const api::SyncOpsInBody&>(),
                                                 std::string_view{}, std::declval<const SyncWatermarks&>(),
                                                 std::declval<const std::function<bool()>&>())));

// The two ways a page reaches the store: as records, or (a page too large to
// hold as records) as the text of its changes, read again as they are written.
enum class PageForm { Records, Body };

// Adds to the shared fixture a direct way to set the stored watermark and one entry point for both
// page forms, so a table of cases can run twice with the same expectations.
class SyncApplyTest : public testing::StoreFixture {
  protected:
    // Writes the column with plain SQL instead of through a page, because a page can only raise
    // the watermark: this can also lower it or, given nullopt, set it back to NULL.
    void set_watermark(std::optional<std::int64_t> watermark) {
        exec_on_writer(*store_, "UPDATE sync_meta SET read_watermark = " +
                                    (watermark ? std::to_string(*watermark) : std::string("NULL")) +
                                    " WHERE id = 0");
    }

    // Writes the page in `form`. From a body, the listeners are told here, as
    // the sync pass tells them after the write.
    StoreResult<void> write_page(PageForm form, const std::vector<api::SyncOp>& changes,
                                 std::string_view cursor, const SyncWatermarks& watermarks) {
        // apply_sync_page tells the listeners itself, so nothing is left to do in this form.
        if (form == PageForm::Records) return apply_sync_page(*store_, changes, cursor, watermarks);
        // The body is a named local because the write below reads the changes from this text
        // again; it has to outlive the call, not just the parse.
        const std::string body = api::write_json(changes);
        auto in_body = api::read_json<api::SyncOpsInBody>(body);
        // An EXPECT, since the ASSERT macros return without a value and cannot be used in a
        // function that returns one. The error returned next makes the caller's own check fail.
        EXPECT_TRUE(in_body.has_value());
        if (!in_body) return std::unexpected(StoreError{"the changes do not read", std::nullopt});
        // The question is answered with yes each time, so GivenUp can never be a proper outcome
        // here.
        auto written =
            write_sync_page_from_body(*store_, body, *in_body, cursor, watermarks, [] { return true; });
        // The two results carry different value types, so the error is moved into a new
        // StoreResult<void> instead of returning `written` itself.
        if (!written) return std::unexpected(std::move(written.error()));
        EXPECT_NE(*written, PageWrite::GivenUp);
        // Telling only on Changed gives this form the same count as the record form: one call for
        // a page that changed something, none for one that did not.
        if (*written == PageWrite::Changed) notify_store_listeners(*store_);
        return {};
    }
};

constexpr PageForm kBothForms[] = {PageForm::Records, PageForm::Body};
const char* form_name(PageForm form) {
    return form == PageForm::Records ? "records" : "body";
}

// One row of the page table: the store before the page, the page itself, and what must be in the
// store afterwards. The cursor is not listed because every case has to end with the same one.
struct PageCase {
    const char* name;
    // Ids written as default records before the page under test; the order given here does not
    // matter to the result.
    std::vector<std::int64_t> cached;
    // Empty means the column is NULL, which differs from any number: the first watermark to arrive
    // is then stored whatever its value.
    std::optional<std::int64_t> watermark_before;
    std::vector<api::SyncOp> changes;
    SyncWatermarks watermarks;
    std::vector<std::int64_t> rows_after;  // newest first
    std::optional<std::int64_t> watermark_after;
    // True stands for exactly one call to the listeners, however many changes the page has; false
    // stands for none.
    bool notifies;
};

// Each case seeds a new store, sets the watermark, writes one page and compares rows, watermark,
// cursor and listener calls.
TEST_F(SyncApplyTest, PageTable) {
    // The two prune bounds differ at the edge. With rows 3 to 6, min_id 5 removes 3 and 4 and
    // keeps 5. With rows 9 to 12, delete watermark 10 removes 9 and also 10, and a min_id of 5
    // beside it adds nothing. The read watermark only moves up: 30 against a stored 50 is dropped,
    // 31 against 30 is taken.
    const PageCase cases[] = {
        {"letter case and unknown ops are skipped",
         {1},
         std::nullopt,
         {change("Notification", 5, "upsert", record(5)), change("notification", 6, "UPSERT", record(6)),
          change("notification", 1, "Delete", std::nullopt), change("notification", 7, "patch", record(7)),
          change("destination", 8, "upsert", record(8))},
         {},
         {1},
         std::nullopt,
         false},
        {"an upsert is keyed by the change's id",
         {},
         std::nullopt,
         {upsert(7, record(8))},
         {},
         {7},
         std::nullopt,
         true},
        {"rewriting an identical row still counts",
         {3},
         std::nullopt,
         {upsert(3)},
         {},
         {3},
         std::nullopt,
         true},
        {"an upsert without a notification is skipped",
         {},
         std::nullopt,
         {change("notification", 4, "upsert", std::nullopt)},
         {},
         {},
         std::nullopt,
         false},
        {"deleting an id that is not cached changes nothing",
         {1},
         std::nullopt,
         {deletion(9)},
         {},
         {1},
         std::nullopt,
         false},
        {"changes apply in page order",
         {},
         std::nullopt,
         {upsert(4), deletion(4), upsert(5)},
         {},
         {5},
         std::nullopt,
         true},
        {"a cursor-only page tells no one", {1, 2}, 1, {}, {}, {2, 1}, 1, false},
        {"a lower read watermark is ignored", {1}, 50, {}, {.read_watermark = 30}, {1}, 50, false},
        {"a first read watermark is stored and told",
         {1},
         std::nullopt,
         {},
         {.read_watermark = 30},
         {1},
         30,
         true},
        {"a higher read watermark raises it", {1}, 30, {}, {.read_watermark = 31}, {1}, 31, true},
        {"min_id alone prunes below it",
         {3, 4, 5, 6},
         std::nullopt,
         {},
         {.min_id = 5},
         {6, 5},
         std::nullopt,
         true},
        {"delete watermark prunes at or below it",
         {9, 10, 11, 12},
         2,
         {},
         {.delete_watermark = 10, .min_id = 5},
         {12, 11},
         2,
         true},
        {"a prune that removes nothing tells no one",
         {20},
         std::nullopt,
         {},
         {.delete_watermark = 10, .min_id = 5},
         {20},
         std::nullopt,
         false},
    };
    // Counts on across both forms instead of starting again, so the 13 cases use 26 different
    // files and none opens a store that an earlier one filled.
    int n = 0;
    for (const auto form : kBothForms)
        for (const auto& c : cases) {
            SCOPED_TRACE(std::string(c.name) + " from " + form_name(form));
            open("case-" + std::to_string(++n) + ".sqlite");
            std::vector<api::SyncOp> seeding;
            for (const auto id : c.cached) seeding.push_back(upsert(id));
            // Seeding uses the record form for both runs. Even an empty list is applied, so the
            // cursor is "seed" in every case and finding "next" later proves that the page moved
            // it.
            apply(seeding, {}, "seed");
            set_watermark(c.watermark_before);
            // Seeding rows has already called the listeners; from here on only the page under test
            // counts.
            notifications_ = 0;

            auto applied = write_page(form, c.changes, "next", c.watermarks);
            ASSERT_TRUE(applied.has_value()) << applied.error().message;
            EXPECT_EQ(stored_ids(), c.rows_after);
            EXPECT_EQ(stored_watermark(), c.watermark_after);
            // The cursor moves even when every change was skipped, otherwise the same page would
            // be asked for again.
            EXPECT_EQ(read_sync_cursor(*store_).value(), "next");
            // The page with three changes (4 in, 4 out, 5 in) still expects a single call.
            EXPECT_EQ(notifications_, c.notifies ? 1 : 0);
        }
}

// The first record sets fields away from their defaults, the second leaves most of them at the
// defaults. The second comparison therefore fails if an upsert merges into the old row instead of
// replacing it.
TEST_F(SyncApplyTest, UpsertStoresEveryFieldAndReplacesTheRow) {
    // The fraction is a whole number of milliseconds, so the date survives storage unchanged and
    // the records can be compared as a whole.
    NotificationRecord full = record(42, "Mail", api::Priority::Emergency, {1'700'000'000, 123'000'000});
    full.source_id = -3;
    full.description = "body";
    full.url = "https://example.invalid/x";
    full.read = true;  // never stored
    apply({upsert(42, full)});
    auto row = read_notification(*store_, 42).value();
    ASSERT_TRUE(row.has_value());
    // The service's form has no counterpart for `read`, so the flag is lost before the page is
    // written and the row must read back as unread.
    full.read = false;
    EXPECT_EQ(*row, full);

    // Source id, description and url are not set here; a value left over from the first record
    // would show up in the comparison.
    NotificationRecord replaced = record(42, "Chat", api::Priority::VeryLow);
    apply({upsert(42, replaced)});
    EXPECT_EQ(read_notification(*store_, 42).value(), replaced);
}

// One row of the retire table: pending writes begun before the page, and those that must still be
// pending after it.
struct RetireCase {
    const char* name;
    std::optional<std::int64_t> watermark_before;
    // For mark-read and clear-all these are the upper bounds of the pending writes; for deletes
    // they are notification ids.
    std::vector<std::int64_t> mark_read, clear_all, deletes;
    std::vector<api::SyncOp> changes;
    SyncWatermarks watermarks;
    // Listed in ascending order, since the test sorts what it finds before comparing.
    std::vector<std::int64_t> mark_read_left, clear_all_left, deletes_left;
};

TEST_F(SyncApplyTest, RetiresThePendingWritesAPageSettles) {
    // Mark-reads are held against the higher of stored and page watermark: with 50 stored and 70
    // in the page, 60 and 70 go and 71 stays; with 30 in the page, 50 still goes and 51 stays.
    // Clear-alls and deletes follow the prune bounds: delete watermark 10 retires 10 but not 11,
    // min_id 20 retires 19 but not 20.
    const RetireCase cases[] = {
        {"a delete retires its pending delete even without a row",
         std::nullopt,
         {},
         {},
         {5, 99},
         {deletion(99)},
         {},
         {},
         {},
         {5}},
        {"prunes retire clear-alls and deletes",
         std::nullopt,
         {},
         {10, 11},
         {10, 11},
         {},
         {.delete_watermark = 10, .min_id = 5},
         {},
         {11},
         {11}},
        {"min_id retires strictly below it",
         std::nullopt,
         {},
         {19, 20},
         {19, 20},
         {},
         {.min_id = 20},
         {},
         {20},
         {20}},
        {"the stored watermark retires without a page watermark",
         50,
         {40, 50, 51},
         {},
         {},
         {},
         {},
         {51},
         {},
         {}},
        {"a raised watermark retires up to it",
         50,
         {60, 70, 71},
         {},
         {},
         {},
         {.read_watermark = 70},
         {71},
         {},
         {}},
        {"a lower page watermark retires up to the stored one",
         50,
         {50, 51},
         {},
         {},
         {},
         {.read_watermark = 30},
         {51},
         {},
         {}},
        {"nothing is retired without a watermark", std::nullopt, {1}, {1}, {1}, {}, {}, {1}, {1}, {1}},
    };
    // Drops the tickets and sorts the bounds, so the comparison depends neither on ticket numbers
    // nor on the container's order. It is generic so that it can serve both ticketed containers.
    const auto bounds = [](const auto& tickets) {
        std::vector<std::int64_t> values;
        for (const auto& [ticket, bound] : tickets) values.push_back(bound);
        std::ranges::sort(values);
        return values;
    };
    int n = 0;
    for (const auto form : kBothForms)
        for (const auto& c : cases) {
            SCOPED_TRACE(std::string(c.name) + " from " + form_name(form));
            open("case-" + std::to_string(++n) + ".sqlite");
            // No rows are seeded, so whatever leaves the overlay does so by its own bound or id,
            // not because a row was removed with it.
            set_watermark(c.watermark_before);
            // The returned tickets are not kept: the page has to find these writes by their
            // bounds, without knowing who began them.
            for (const auto bound : c.mark_read) begin_pending_mark_read(*store_, bound);
            for (const auto bound : c.clear_all) begin_pending_clear_all(*store_, bound);
            for (const auto id : c.deletes) begin_pending_delete(*store_, id);
            // Beginning a pending delete calls the listeners too, so the count starts over before
            // the page.
            notifications_ = 0;

            ASSERT_TRUE(write_page(form, c.changes, "c", c.watermarks).has_value());
            // Retiring alone tells no one: only a raised watermark does here.
            const bool raised = c.watermarks.read_watermark &&
                                (!c.watermark_before || *c.watermark_before < *c.watermarks.read_watermark);
            // With 50 stored, a page watermark of 70 expects one call, while 30 or none at all
            // expects zero even though mark-reads are retired.
            EXPECT_EQ(notifications_, raised ? 1 : 0);
            auto access = store_->read();
            EXPECT_EQ(bounds(access.pending.pending_mark_read), c.mark_read_left);
            EXPECT_EQ(bounds(access.pending.pending_clear_all), c.clear_all_left);
            std::vector<std::int64_t> deletes(access.pending.pending_deletes.begin(),
                                              access.pending.pending_deletes.end());
            std::ranges::sort(deletes);
            EXPECT_EQ(deletes, c.deletes_left);
        }
}

// A failure anywhere inside the page, in the changes or in the last write of
// the cursor, leaves rows, watermark, cursor and overlay as they were and
// tells no one.
TEST_F(SyncApplyTest, FailedPageLeavesEverythingUntouched) {
    // The first trigger refuses the third change, after an upsert and a delete have already run.
    // The second lets the changes through and refuses the cursor, so by then the whole page has to
    // be undone.
    const struct {
        const char* name;
        const char* trigger;
    } cases[] = {
        {"third change fails",
         "CREATE TRIGGER fail BEFORE INSERT ON notification WHEN NEW.application = 'boom' "
         "BEGIN SELECT RAISE(ABORT, 'refused'); END"},
        {"cursor update fails",
         "CREATE TRIGGER fail BEFORE UPDATE OF cursor ON sync_meta BEGIN SELECT RAISE(ABORT, 'refused'); "
         "END"},
    };
    int n = 0;
    for (const auto form : kBothForms)
        for (const auto& c : cases) {
            SCOPED_TRACE(std::string(c.name) + " from " + form_name(form));
            open("case-" + std::to_string(++n) + ".sqlite");
            seed({1, 2, 3, 20});
            set_watermark(2);
            // An empty page with no watermarks moves only the cursor, which gives the test a known
            // value to find again.
            ASSERT_TRUE(apply_sync_page(*store_, {}, "before", {}).has_value());
            // Each of these three would be retired if the page went through: the delete of 3 by
            // the page's own deletion, the clear-all up to 1 by delete watermark 1, the mark-read
            // up to 3 by read watermark 25.
            begin_pending_delete(*store_, 3);
            begin_pending_clear_all(*store_, 1);
            begin_pending_mark_read(*store_, 3);
            // Created only after the setup, because the setup's own pages write the cursor and the
            // second trigger would refuse them.
            exec_on_writer(*store_, c.trigger);
            notifications_ = 0;

            const std::vector<api::SyncOp> changes = {upsert(30), deletion(3), upsert(31, record(31, "boom")),
                                                      upsert(32)};
            auto applied = write_page(form, changes, "after",
                                      {.read_watermark = 25, .delete_watermark = 1, .min_id = 2});
            ASSERT_FALSE(applied.has_value());
            EXPECT_EQ(applied.error().message, "refused");
            ASSERT_TRUE(applied.error().sqlite_code.has_value());
            // SQLite may report an extended code, whose low byte is the primary one. A RAISE in a
            // trigger gives 1811, and 1811 & 0xff is 19, SQLITE_CONSTRAINT.
            EXPECT_EQ(*applied.error().sqlite_code & 0xff, SQLITE_CONSTRAINT);

            EXPECT_EQ(notifications_, 0);
            EXPECT_EQ(read_sync_cursor(*store_).value(), "before");
            EXPECT_EQ(stored_watermark(), 2);
            {
                // The block ends this access before the calls below, which have to change the
                // overlay it was reading.
                auto access = store_->read();
                EXPECT_EQ(access.pending.pending_deletes.size(), 1u);
                EXPECT_EQ(access.pending.pending_clear_all.size(), 1u);
                EXPECT_EQ(access.pending.pending_mark_read.size(), 1u);
            }
            // The pending delete and clear-all still hide rows 3 and 1 from the listing. They are
            // ended first, so that the listing shows what is really in the table.
            end_pending_delete(*store_, 3);
            // The 0 is a ticket, not the bound of 1: this clear-all was the first pending write to
            // draw a ticket from the newly opened store.
            end_pending_clear_all(*store_, 0);
            std::vector<std::int64_t> expected = {20, 3, 2, 1};
            EXPECT_EQ(stored_ids(), expected);
            // The writer is usable again: nothing was left open.
            exec_on_writer(*store_, "DROP TRIGGER fail");
            apply({upsert(40)});
            // The listing is newest first, so the new id belongs at the front.
            expected.insert(expected.begin(), 40);
            EXPECT_EQ(stored_ids(), expected);
        }
}

// A page written from its body asks whether to go on every thousand changes
// or so and once more before the prunes and the commit. Told to stop, it
// leaves rows, watermark, cursor and overlay as they were and tells no one;
// the writer is free for the next page.
TEST_F(SyncApplyTest, APageWrittenFromItsBodyIsGivenUpWhenAsked) {
    // 3,000 changes: at most two questions among them, one more at the end.
    std::vector<api::SyncOp> changes;
    // None of these ids is in the store beforehand, while the deletions cover all four seeded
    // rows. A page that was only partly undone would show up as extra or missing rows.
    for (std::int64_t id = 2001; id <= 4000; ++id) changes.push_back(upsert(id));
    for (std::int64_t id = 1; id <= 1000; ++id) changes.push_back(deletion(id));
    const std::string body = api::write_json(changes);
    const auto in_body = api::read_json<api::SyncOpsInBody>(body);
    ASSERT_TRUE(in_body.has_value());
    // These bounds would raise the stored watermark from 2 to 40 and retire the pending mark-read
    // up to 3, so a page that is given up has something to leave alone.
    const SyncWatermarks watermarks{.read_watermark = 40, .delete_watermark = 3, .min_id = 2};

    // With answered_yes at 1, the first question gets yes and the second no, so two are asked. The
    // 1000 is simply more than the three questions a whole page asks.
    const struct {
        const char* name;
        int answered_yes;  // questions answered "go on" before the first "stop"
        PageWrite outcome;
        int questions;
    } cases[] = {
        {"stopped at the first question", 0, PageWrite::GivenUp, 1},
        {"stopped among the changes", 1, PageWrite::GivenUp, 2},
        {"stopped before the prunes", 2, PageWrite::GivenUp, 3},
        {"never stopped", 1000, PageWrite::Changed, 3},
    };
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        open("case-" + std::to_string(++n) + ".sqlite");
        seed({1, 2, 3, 20});
        set_watermark(2);
        ASSERT_TRUE(apply_sync_page(*store_, {}, "before", {}).has_value());
        // There is no row 7, so this hides nothing from the listings below, but the page deletes 7
        // and must retire this entry when it goes through.
        begin_pending_delete(*store_, 7);
        begin_pending_mark_read(*store_, 3);
        notifications_ = 0;

        int questions = 0;
        // The old count is compared before it goes up: with answered_yes at 2, the questions see
        // 0, 1 and 2, and the third is the first to get no.
        auto written = write_sync_page_from_body(*store_, body, *in_body, "after", watermarks,
                                                 [&] { return questions++ < c.answered_yes; });
        // Being told to stop is an ordinary outcome, not an error, so all four cases expect a
        // value here.
        ASSERT_TRUE(written.has_value()) << written.error().message;
        EXPECT_EQ(*written, c.outcome);
        EXPECT_EQ(questions, c.questions);
        EXPECT_EQ(notifications_, 0);  // the caller tells them
        if (c.outcome == PageWrite::GivenUp) {
            EXPECT_EQ(stored_ids(), (std::vector<std::int64_t>{20, 3, 2, 1}));
            EXPECT_EQ(read_sync_cursor(*store_).value(), "before");
            EXPECT_EQ(stored_watermark(), 2);
            auto access = store_->read();
            EXPECT_EQ(access.pending.pending_deletes.size(), 1u);
            EXPECT_EQ(access.pending.pending_mark_read.size(), 1u);
        } else {
            const auto ids = stored_ids();
            // Fatal on purpose: front() and back() on an empty vector would be undefined.
            ASSERT_EQ(ids.size(), 2000u);
            EXPECT_EQ(ids.front(), 4000);
            EXPECT_EQ(ids.back(), 2001);
            EXPECT_EQ(read_sync_cursor(*store_).value(), "after");
            EXPECT_EQ(stored_watermark(), 40);
            auto access = store_->read();
            EXPECT_TRUE(access.pending.pending_deletes.empty());
            EXPECT_TRUE(access.pending.pending_mark_read.empty());
        }
        // Nothing was left open on the writer.
        apply({upsert(5000)});
        EXPECT_EQ(read_notification(*store_, 5000).value().has_value(), true);
    }
}

// Follows each date through the stored column and back, since an error in writing and the opposite
// one in reading would cancel out in a plain round trip.
TEST_F(SyncApplyTest, DatesRoundTripToTheMillisecond) {
    // Before 1970 the seconds are negative and the nanoseconds still count forward. So
    // -1'577'836'800 s plus 123.456789 ms is -1'577'836'799'876.54 ms, which is stored as ...876
    // and reads back with 124 ms. The last case would pass the largest 64-bit value by 192 ms and
    // is held at that value instead.
    const struct {
        api::UtcInstant written;
        std::int64_t stored_millis;
        api::UtcInstant read_back;
    } cases[] = {
        {{0, 0}, 0, {0, 0}},
        {{-1, 999'000'000}, -1, {-1, 999'000'000}},
        {{-1, 500'000'000}, -500, {-1, 500'000'000}},
        {{-1'577'836'800, 123'000'000}, -1'577'836'799'877, {-1'577'836'800, 123'000'000}},
        // Sub-millisecond parts go toward the epoch on both sides.
        {{-1'577'836'800, 123'456'789}, -1'577'836'799'876, {-1'577'836'800, 124'000'000}},
        {{-1, 999'999'999}, 0, {0, 0}},
        {{1'700'000'000, 987'654'321}, 1'700'000'000'987, {1'700'000'000, 987'000'000}},
        {{std::numeric_limits<std::int64_t>::max() / 1000, 999'000'000},
         std::numeric_limits<std::int64_t>::max(),
         time_from_epoch_millis(std::numeric_limits<std::int64_t>::max())},
    };
    std::int64_t id = 0;
    for (const auto& c : cases) {
        ++id;
        SCOPED_TRACE(id);
        apply({upsert(id, record(id, "app", api::Priority::Normal, c.written))});
        // Opens the file by itself to see the number in the column, without going through the
        // store's own decoding.
        testing::RawDb raw(file_);
        EXPECT_EQ(raw.integer("SELECT date FROM notification WHERE id = " + std::to_string(id)),
                  c.stored_millis);
        EXPECT_EQ(read_notification(*store_, id).value()->date, c.read_back);
    }
}

// Listeners run after the commit with no lock held: one that reads the store
// from inside its call sees the page and does not deadlock.
TEST_F(SyncApplyTest, ListenerSeesTheCommittedPage) {
    // Declared before the subscription whose callback refers to it, so it is destroyed after that
    // subscription has ended.
    std::vector<std::vector<std::int64_t>> seen;
    auto reader = store_subscribe(*store_, [this, &seen] {
        seen.push_back(testing::ids_of(list_notifications(*store_, {}).value()));
        // Writing from inside the call works as well: no write lock is held.
        EXPECT_TRUE(apply_sync_page(*store_, {}, "from listener", {}).has_value());
    });
    apply({upsert(1), upsert(2)});
    // One call also shows that the listener's own page, which changes only the cursor, told no
    // one; otherwise the listener would have called itself again.
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0], (std::vector<std::int64_t>{2, 1}));
    // The listener's page comes after the outer one was committed, so its cursor is the one that
    // remains.
    EXPECT_EQ(read_sync_cursor(*store_).value(), "from listener");
}

// A reset page is not applied: its rows, watermarks and cursor are dropped
// and the cache, cursor and watermark emptied; pending writes stay.
TEST_F(SyncApplyTest, ResetPageEmptiesTheCacheInsteadOfApplying) {
    seed({1, 2});
    apply({}, {.read_watermark = 2}, "old");
    begin_pending_delete(*store_, 1);
    notifications_ = 0;

    api::SyncResponse page;
    page.ops = {upsert(3)};
    page.cursor = "dropped";
    // Values that would leave their mark if the reset page were applied: the watermark would be 9
    // instead of empty.
    page.notification =
        api::SyncNotificationMeta{.delete_watermark = std::nullopt, .min_id = 1, .read_watermark = 9};
    page.reset = true;
    ASSERT_TRUE(apply_or_reset_sync_page(*store_, page).has_value());
    EXPECT_EQ(stored_ids(), (std::vector<std::int64_t>{}));
    EXPECT_EQ(read_sync_cursor(*store_).value(), std::nullopt);
    EXPECT_EQ(stored_watermark(), std::nullopt);
    EXPECT_EQ(notifications_, 1);
    EXPECT_EQ(store_->read().pending.pending_deletes.size(), 1u);

    // The same page with only the flag changed is now applied in full, so the flag alone made the
    // difference above.
    page.reset = false;
    ASSERT_TRUE(apply_or_reset_sync_page(*store_, page).has_value());
    EXPECT_EQ(stored_ids(), (std::vector<std::int64_t>{3}));
    EXPECT_EQ(read_sync_cursor(*store_).value(), "dropped");
    EXPECT_EQ(stored_watermark(), 9);
    // min_id 1 pruned nothing below it, so the pending delete of 1 stays.
    EXPECT_EQ(store_->read().pending.pending_deletes.size(), 1u);
}

TEST(SyncConversions, ConvertEveryField) {
    api::Notification notification;
    notification.application = "Mail";
    notification.date = {-5, 7};
    notification.description = "d";
    notification.event = "e";
    notification.id = 9;
    notification.priority = api::Priority::High;
    notification.source_id = 4;
    notification.url = "u";

    // The two types order their fields differently: here delete watermark, min_id, read watermark;
    // in SyncWatermarks read watermark, delete watermark, min_id. Three different numbers make any
    // mix-up visible.
    const std::optional<api::SyncNotificationMeta> meta = api::SyncNotificationMeta{11, 3, 12};
    EXPECT_EQ(sync_watermarks_from_meta(meta), (SyncWatermarks{12, 11, 3}));
    // The 7 nanoseconds are still there: the conversion does not round, only storing the date cuts
    // it to milliseconds.
    NotificationRecord expected{9, 4, "Mail", "e", "d", "u", {-5, 7}, api::Priority::High, false};
    EXPECT_EQ(notification_record_from_api(notification), expected);

    // A page without this part leaves all three bounds unset, so it neither raises a watermark nor
    // prunes.
    EXPECT_EQ(sync_watermarks_from_meta(std::nullopt), SyncWatermarks{});
}

}  // namespace
}  // namespace vorna::store
