// The inbox feed without a display: a page worked out from the base is the
// inbox model's page (rows by day, facets, counts, empty state) for every
// kind of filter and overlay; the splices of a diff lead from one page to
// the next, whatever the change and however they are joined; and the worker
// folds requests, reads the store again only after a store change, and
// stops while a read is under way.

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <string>
#include <vector>

#include "store/inbox.h"
#include "store/pending_writes.h"
#include "store/store_opening.h"
#include "store/sync_apply.h"
#include "ui/inbox_feed.h"

namespace vorna::ui {
namespace {

using api::Priority;
using api::UtcInstant;
using store::DaySection;

// Takes the date from the caller because the day sections depend on it. Sent for an id that is
// already stored, the operation stands for an edit, as the diff test does with id 120.
api::SyncOp upsert(std::int64_t id, std::string application, std::string event,
                   std::optional<std::string> description, Priority priority, UtcInstant date) {
    return api::SyncOp{
        .entity = "notification",
        .id = id,
        .notification =
            api::Notification{
                .application = std::move(application),
                .date = date,
                .description = std::move(description),
                .event = std::move(event),
                .id = id,
                .priority = priority,
                .source_id = std::nullopt,
                .url = std::nullopt,
            },
        .op = "upsert",
    };
}

constexpr UtcInstant kToday{1'773'792'000, 0};  // 2026-03-18 00:00 UTC
// Exactly 86,400 seconds before kToday, one UTC day.
constexpr UtcInstant kYesterday{1'773'705'600, 0};

// Holds both sides of the comparison over one store: inbox_ gives the model's page and reader_ is
// the connection the feed's functions read through. The worker tests use the same store but leave
// the reading to InboxFeed.
class FeedTest : public ::testing::Test {
  protected:
    void SetUp() override {
        auto opened = store::open_memory_store();
        ASSERT_TRUE(opened.has_value());
        store_ = *opened;
        inbox_ = store::inbox_new(store_);
        auto reader = store::SnapshotReader::open(*store_);
        ASSERT_TRUE(reader.has_value());
        // The reader can only be opened once the store exists, so the member is an optional that
        // is filled here.
        reader_.emplace(std::move(*reader));
    }

    // With no operations and only a watermark this moves the read mark and leaves the rows alone;
    // several steps below rely on that.
    void apply(const std::vector<api::SyncOp>& ops, store::SyncWatermarks watermarks = {}) {
        ASSERT_TRUE(store::apply_sync_page(*store_, ops, "c", watermarks).has_value());
    }

    // A mixed cache: three applications, every priority, today, yesterday
    // and earlier, bodies with words the searches look for.
    void seed(std::int64_t first, std::int64_t count) {
        const char* applications[] = {"Mail", "Build", "Backups"};
        const Priority priorities[] = {Priority::VeryLow, Priority::Moderate, Priority::Normal,
                                       Priority::High, Priority::Emergency};
        std::vector<api::SyncOp> ops;
        // The id decides everything, so a test can work out what a row holds: id % 3 picks the
        // application, id % 5 the priority.
        for (std::int64_t id = first; id < first + count; ++id) {
            std::optional<std::string> body;
            if (id % 3 == 0) body = "disk 50% full on run " + std::to_string(id);
            // Comes second and so wins for multiples of 15: id 15 has the body "a_b 15" and
            // nothing about a disk.
            if (id % 5 == 0) body = "a_b " + std::to_string(id);
            // A higher id gets an earlier date, 2,000 seconds per step. Id 1 is at 05:00 today, id
            // 10 at midnight exactly, id 11 before it; id 53 is the last one after yesterday's
            // start and id 54 falls earlier. Sixty rows therefore spread over all three sections.
            ops.push_back(upsert(id, applications[id % 3], "Event " + std::to_string(id), body,
                                 priorities[id % 5], UtcInstant{kToday.seconds + 20'000 - id * 2'000, 0}));
        }
        apply(ops);
    }

    std::shared_ptr<const FeedPage> feed_page() {
        // Reads the base afresh on each call, on the calling thread, so a test sees its last
        // change without a worker or a wait.
        auto base = load_feed_base(store_, *reader_);
        EXPECT_TRUE(base.has_value());
        // The filter and the day boundaries come from the same inbox_ that the model's page is
        // loaded from, so a difference between the pages lies in how they are worked out. helpers_
        // is empty except in the test of the search in parts.
        auto page = filter_feed_page(*base, store::inbox_filter_snapshot(*inbox_),
                                     store::inbox_day_boundaries(*inbox_), *reader_, helpers_);
        EXPECT_TRUE(page.has_value());
        // A failure comes back as null, for the caller to check before it uses the page.
        return page ? *page : nullptr;
    }

    // The feed's page against the inbox model's: summary, then every row
    // (id, read flag, day) under its heading.
    void expect_same_page(const std::string& step) {
        SCOPED_TRACE(step);
        const auto page = feed_page();
        ASSERT_TRUE(page);
        auto model = store::inbox_load_page(*inbox_);
        ASSERT_TRUE(model.has_value());
        // The model's nested sections are flattened to (day, id, read), the shape in which the
        // feed's flat list is collected further down.
        std::vector<std::tuple<DaySection, std::int64_t, bool>> expected;
        std::vector<DaySection> headings;
        for (const auto& section : model->sections) {
            headings.push_back(section.day);
            for (const auto& row : section.rows) expected.emplace_back(section.day, row.id, row.read);
        }
        // The rows are already in `expected`. With the sections emptied, one comparison covers
        // everything else the model's page holds against the feed's summary.
        model->sections.clear();
        EXPECT_EQ(page->summary, *model);
        std::vector<std::tuple<DaySection, std::int64_t, bool>> listed;
        std::vector<DaySection> shown_headings;
        for (std::uint32_t position = 0; position < page->size(); ++position) {
            const FeedEntry& entry = page->entries[position];
            // A heading is an entry of its own and takes up a position, so it is noted here and
            // kept out of the rows.
            if (entry.heading()) {
                shown_headings.push_back(entry.section);
                continue;
            }
            ASSERT_FALSE(shown_headings.empty()) << "a row before its heading";
            EXPECT_EQ(entry.section, shown_headings.back());
            listed.emplace_back(entry.section, *page->id_at(position), entry.read);
            // id_at and position_of must be each other's inverse for each row, with the headings
            // counted in the positions.
            EXPECT_EQ(page->position_of(*page->id_at(position)), position);
        }
        EXPECT_EQ(listed, expected);
        // Compared apart from the rows, so that a heading without rows, or one shown twice, is
        // noticed too.
        EXPECT_EQ(shown_headings, headings);
    }

    store::StoreHandle store_;
    store::InboxHandle inbox_;
    std::optional<store::SnapshotReader> reader_;
    // Connections that search parts of a large table beside reader_.
    std::vector<store::SnapshotReader> helpers_;
};

TEST_F(FeedTest, APageIsTheInboxModelsPageForEveryFilterAndOverlay) {
    expect_same_page("an empty cache");
    seed(1, 60);
    apply({}, {.read_watermark = 20});
    expect_same_page("no boundaries");
    // Until here the inbox had no boundaries; from now on the same rows must be split by day.
    store::inbox_set_day_boundaries(*inbox_, kToday, kYesterday);
    expect_same_page("three days");

    // A priority stored as none of the five reads as normal, is counted
    // apart and matches no priority filter.
    apply({upsert(61, "Mail", "odd", std::nullopt, Priority::Normal, kToday)});
    {
        // Written with SQL because api::Priority has no value for it. The braces end the write
        // access before the listeners are told.
        auto access = store_->write();
        ASSERT_TRUE(
            access.writer.execute("UPDATE notification SET priority = 'urgent' WHERE id = 61").has_value());
    }
    // The row was changed past apply_sync_page, so the test has to announce the change itself.
    store::notify_store_listeners(*store_);
    expect_same_page("an odd priority");

    struct Step {
        const char* what;
        std::function<void()> change;
    };
    // The steps build on each other: each one runs on the filter and the overlays left by those
    // before it, so their order matters. The percent sign and the underscore are wildcards in
    // SQL's LIKE but have to match as plain characters here, and "A_B" also differs in case from
    // the stored "a_b".
    const Step steps[] = {
        {"one application",
         [&] { store::inbox_toggle_facet(*inbox_, store::FacetKey::application("Mail")); }},
        {"and another", [&] { store::inbox_toggle_facet(*inbox_, store::FacetKey::application("Build")); }},
        {"a priority",
         [&] { store::inbox_toggle_facet(*inbox_, store::FacetKey::priority(Priority::Normal)); }},
        {"a selected application without rows",
         [&] { store::inbox_toggle_facet(*inbox_, store::FacetKey::application("Nobody")); }},
        {"unread only", [&] { store::inbox_set_folder(*inbox_, store::InboxFolder::Unread); }},
        {"the filter cleared", [&] { store::inbox_clear_filter(*inbox_); }},
        {"a search with a percent sign", [&] { store::inbox_set_search_text(*inbox_, "50%"); }},
        {"a search with an underscore", [&] { store::inbox_set_search_text(*inbox_, "A_B"); }},
        {"a search with no match", [&] { store::inbox_set_search_text(*inbox_, "zzz"); }},
        {"the search cleared", [&] { store::inbox_set_search_text(*inbox_, ""); }},
        {"a pending delete", [&] { store::begin_pending_delete(*store_, 40); }},
        {"a pending mark-all-read", [&] { store::begin_pending_mark_read(*store_, 50); }},
        {"a pending clear-all", [&] { store::begin_pending_clear_all(*store_, 10); }},
        {"all read in the unread folder",
         [&] {
             // The highest id is 61, so a watermark of 100 marks every row as read and the unread
             // folder comes out empty.
             apply({}, {.read_watermark = 100});
             store::inbox_set_folder(*inbox_, store::InboxFolder::Unread);
         }},
        {"the folder back", [&] { store::inbox_set_folder(*inbox_, store::InboxFolder::All); }},
    };
    for (const Step& step : steps) {
        step.change();
        expect_same_page(step.what);
    }
}

// Above 10,000 rows per connection the search runs in parts side by side:
// every part boundary must give the same rows as the single query.
TEST_F(FeedTest, ASearchInPartsGivesTheSamePageAsOneQuery) {
    // With reader_ this makes four connections. The helpers are opened before the rows are
    // written, so they must also see what was stored after they were opened.
    for (int count = 0; count < 3; ++count) helpers_.push_back(store::SnapshotReader::open(*store_).value());
    seed(1, 25'000);
    // Puts read and unread rows on both sides of the mark, so that a wrong read flag in a part
    // shows up.
    apply({}, {.read_watermark = 12'000});
    store::inbox_set_day_boundaries(*inbox_, kToday, kYesterday);
    // The searches differ in where their matches lie. "Event 1250" finds id 1250 and ids 12500 to
    // 12509, eleven rows around the middle of the table; "run 24999" finds a single row at its
    // end.
    const struct {
        const char* what;
        std::string search;
    } searches[] = {
        {"every third row", "DISK"},
        {"every fifth row", "a_b"},
        {"the rows on both sides of the parts' edge", "Event 1250"},
        {"the newest and the oldest", "run 24999"},
        {"nothing", "zzz"},
    };
    for (const auto& search : searches) {
        store::inbox_set_search_text(*inbox_, search.search);
        expect_same_page(search.what);
    }
    // "run 2499" matches ids 2499, 24993, 24996 and 24999, the last of which is under the pending
    // delete. Id 24990 is a multiple of 15 and has the other body.
    store::begin_pending_delete(*store_, 24'999);
    store::inbox_set_search_text(*inbox_, "run 2499");
    expect_same_page("with a pending delete");

    // A part that fails fails the page.
    store::inbox_set_search_text(*inbox_, std::string(60'000, 'x'));
    // Loading the base does not involve the search text, so it still succeeds; the failure belongs
    // to the filter step alone.
    auto base = load_feed_base(store_, *reader_);
    ASSERT_TRUE(base.has_value());
    EXPECT_FALSE(
        filter_feed_page(*base, store::inbox_filter_snapshot(*inbox_), std::nullopt, *reader_, helpers_)
            .has_value());
}

// The same overlong search as in the test above, but on five rows and without helpers: the single
// query must report its failure as well.
TEST_F(FeedTest, AStoreTooLongForASearchGivesNoPage) {
    seed(1, 5);
    store::inbox_set_search_text(*inbox_, std::string(60'000, 'x'));
    // The inbox model fails the same way.
    EXPECT_FALSE(store::inbox_load_page(*inbox_).has_value());
    auto base = load_feed_base(store_, *reader_);
    ASSERT_TRUE(base.has_value());
    // The failure is a result without a value, not an empty page, which would look like a search
    // that found nothing.
    EXPECT_FALSE(
        filter_feed_page(*base, store::inbox_filter_snapshot(*inbox_), std::nullopt, *reader_).has_value());
}

// ---- diffs -----------------------------------------------------------------------

// The keys of a page's entries: the heading of a day as (day, 0), a row as
// (day, id, read).
using Key = std::tuple<DaySection, std::int64_t, bool>;

// Rows in these tests have ids from 1 up, so 0 is free to mark a heading. The read flag is part of
// the key, so a row that was only marked read counts as changed; a changed text does not show in
// the key.
std::vector<Key> keys_of(const FeedPage& page) {
    std::vector<Key> keys;
    for (std::uint32_t position = 0; position < page.size(); ++position) {
        const FeedEntry& entry = page.entries[position];
        keys.emplace_back(entry.section, entry.heading() ? 0 : page.row(position).id, entry.read);
    }
    return keys;
}

// Applies the splices to `from`'s keys, taking the added entries from `to`.
std::vector<Key> apply_splices(const FeedPage& from, const FeedPage& to, const FeedDiff& diff) {
    // A diff that asks for replacement stands for the whole new page, and its splices are not
    // looked at.
    if (diff.replace) return keys_of(to);
    std::vector<Key> keys = keys_of(from);
    const std::vector<Key> target = keys_of(to);
    // Each position refers to the list as the earlier splices left it. Everything before it is
    // already final, so the same position also finds the added entries in `target`. From A B C to
    // B C D: removing one at 0 leaves B C, then one added at 2 is target[2], D.
    for (const Splice& splice : diff.splices) {
        // Checked before the erase, which must not run past the end of the list.
        EXPECT_LE(splice.position + splice.removed, keys.size());
        keys.erase(keys.begin() + splice.position, keys.begin() + splice.position + splice.removed);
        keys.insert(keys.begin() + splice.position, target.begin() + splice.position,
                    target.begin() + splice.position + splice.added);
    }
    return keys;
}

// Uses a fixed hour in March 2026 instead of the current time, so results do not depend on when or
// where the tests run. The GLib objects are released here; the frame is returned by value.
DayFrame frame_for(const char* zone, int day, int hour, bool clock_24h = true) {
    GTimeZone* time_zone = g_time_zone_new_identifier(zone);
    GDateTime* now = g_date_time_new(time_zone, 2026, 3, day, hour, 0, 0);
    DayFrame frame = compute_day_frame(now, clock_24h);
    g_date_time_unref(now);
    g_time_zone_unref(time_zone);
    return frame;
}

TEST_F(FeedTest, SplicesLeadFromOnePageToTheNext) {
    seed(1, 200);
    const DayFrame frame = frame_for("UTC", 18, 10);
    // Page and diff have to agree on where the days begin, so the boundaries are taken from the
    // frame that is passed to the diff.
    store::inbox_set_day_boundaries(*inbox_, frame.today_start, frame.yesterday_start);
    struct Step {
        const char* what;
        std::function<void()> change;
        // The most splices this change may take; 0: any number.
        std::size_t most_splices;
    };
    // Each step changes what the one before left. The small single-row changes are capped at one
    // splice, so a diff that sends more than it needs to fails.
    const Step steps[] = {
        {"nothing", [] {}, 0},
        {"one new at the top", [&] { seed(201, 1); }, 1},
        {"one read", [&] { apply({}, {.read_watermark = 1}); }, 1},
        {"one deleted",
         [&] {
             apply({api::SyncOp{
                 .entity = "notification", .id = 150, .notification = std::nullopt, .op = "delete"}});
         },
         1},
        {"one edited",
         [&] {
             apply({upsert(120, "Mail", "Edited", std::nullopt, Priority::High,
                           UtcInstant{kYesterday.seconds + 60, 0})});
         },
         0},
        {"a third gone", [&] { store::inbox_toggle_facet(*inbox_, store::FacetKey::application("Mail")); },
         kMaxSplices},
        {"and back", [&] { store::inbox_toggle_facet(*inbox_, store::FacetKey::application("Mail")); },
         kMaxSplices},
        {"a search", [&] { store::inbox_set_search_text(*inbox_, "disk"); }, kMaxSplices},
        {"everything gone", [&] { store::inbox_set_search_text(*inbox_, "nothing at all"); }, 0},
        {"everything back", [&] { store::inbox_set_search_text(*inbox_, ""); }, 0},
    };
    std::shared_ptr<const FeedPage> shown = feed_page();
    for (const Step& step : steps) {
        SCOPED_TRACE(step.what);
        step.change();
        const auto next = feed_page();
        // The same frame on both sides means that only the rows can cause splices.
        const FeedDiff diff = diff_feed_pages(*shown, frame, *next, frame);
        EXPECT_EQ(apply_splices(*shown, *next, diff), keys_of(*next));
        // This limit holds for every step, also for those marked 0 in the table.
        EXPECT_LE(diff.splices.size(), kMaxSplices);
        if (step.most_splices > 0) {
            EXPECT_LE(diff.splices.size(), step.most_splices);
        }
        // Equal keys alone do not mean equal rows, because the keys leave out the text; the edit
        // is therefore named as an exception. In the step "nothing" the flag must be true.
        EXPECT_EQ(diff.rows_equal,
                  keys_of(*shown) == keys_of(*next) && std::string(step.what) != "one edited");
        // The next diff starts from this page, as it would for a list that has taken over each
        // change in turn.
        shown = next;
    }
}

TEST_F(FeedTest, TheFrameReplacesOnlyTheRowsWhoseTimeReadsOtherwise) {
    seed(1, 60);
    const DayFrame morning = frame_for("UTC", 18, 10);
    store::inbox_set_day_boundaries(*inbox_, morning.today_start, morning.yesterday_start);
    const auto page = feed_page();
    // The same day in the 12-hour clock: today's and yesterday's rows.
    const FeedDiff clock = diff_feed_pages(*page, morning, *page, frame_for("UTC", 18, 10, false));
    std::uint32_t replaced = 0;
    for (const Splice& splice : clock.splices) {
        // Rows are swapped in place: as many come as go, so no position after a splice moves.
        EXPECT_EQ(splice.removed, splice.added);
        replaced += splice.added;
    }
    // The third section's heading comes after all rows of today and yesterday and the two headings
    // above them. With 60 rows it is at 55, so 53 rows are replaced.
    const std::uint32_t earlier_start = page->section_starts[2];
    EXPECT_EQ(replaced, earlier_start - 2) << "every row before the earlier heading, no heading";
    // The flag is about the rows themselves; that their times are written differently does not
    // make them unequal.
    EXPECT_TRUE(clock.rows_equal);
    // Another zone: every time may read otherwise.
    EXPECT_TRUE(diff_feed_pages(*page, morning, *page, frame_for("America/New_York", 18, 10)).replace);
    // A later hour of the same day: nothing.
    const FeedDiff later = diff_feed_pages(*page, morning, *page, frame_for("UTC", 18, 11));
    EXPECT_TRUE(later.splices.empty());
    EXPECT_FALSE(later.replace);
}

TEST(MergeSplices, JoinsAcrossTheSmallestGapsAndLeadsToTheSameList) {
    // Old list 0..99; splices remove every fourth entry.
    std::vector<int> old_list(100);
    for (int i = 0; i < 100; ++i) old_list[static_cast<std::size_t>(i)] = i;
    std::vector<int> new_list;
    std::vector<Splice> splices;
    for (int i = 0; i < 100; ++i) {
        if (i % 4 == 0) {
            // The position is the length of the new list so far, that is, where the entry would be
            // once the earlier removals are done. Entries 0, 4 and 8 give the positions 0, 3 and
            // 6.
            splices.push_back(Splice{static_cast<std::uint32_t>(new_list.size()), 1, 0});
        } else {
            new_list.push_back(i);
        }
    }
    // Applies splices by the same rule as apply_splices above, but to plain numbers, so merging is
    // tested without pages or a store.
    const auto apply = [&](const std::vector<Splice>& told) {
        std::vector<int> list = old_list;
        for (const Splice& splice : told) {
            list.erase(list.begin() + splice.position, list.begin() + splice.position + splice.removed);
            list.insert(list.begin() + splice.position, new_list.begin() + splice.position,
                        new_list.begin() + splice.position + splice.added);
        }
        return list;
    };
    // Makes sure the 25 splices are right by themselves before merging them is tested.
    ASSERT_EQ(apply(splices), new_list);
    // The limits run from one splice, through exactly the 25 there are, to more than there are.
    // With 1, the joined splice has to reach from entry 0 to entry 96: 97 removed, 72 added again.
    for (const std::size_t most :
         {std::size_t{1}, std::size_t{3}, std::size_t{10}, std::size_t{25}, std::size_t{40}}) {
        SCOPED_TRACE(most);
        const std::vector<Splice> merged = merge_splices(splices, most);
        EXPECT_LE(merged.size(), most);
        EXPECT_EQ(apply(merged), new_list);
    }
}

// ---- the worker -------------------------------------------------------------------

class Deliveries {
  public:
    // Called from the feed's callback while the test waits in next(), so the queue is reached only
    // under the lock.
    void add(FeedUpdate update) {
        {
            // The inner block lets go of the mutex before notify_all, so the woken thread does not
            // run straight into a held lock.
            const std::lock_guard lock(mutex_);
            updates_.push_back(std::move(update));
        }
        ready_.notify_all();
    }
    // Gives nullopt when the time runs out, so a worker that never delivers fails the test instead
    // of hanging it. A limit of 0 takes only what is already queued.
    std::optional<FeedUpdate> next(std::chrono::milliseconds limit = std::chrono::seconds(10)) {
        std::unique_lock lock(mutex_);
        // The condition is checked before waiting as well, so an update that came earlier is not
        // missed, and a wake-up without one goes back to waiting.
        if (!ready_.wait_for(lock, limit, [&] { return !updates_.empty(); })) return std::nullopt;
        FeedUpdate update = std::move(updates_.front());
        updates_.pop_front();
        return update;
    }
    // Counts the updates not yet taken; each successful next() lowers it.
    std::size_t count() {
        const std::lock_guard lock(mutex_);
        return updates_.size();
    }

  private:
    std::mutex mutex_;
    std::condition_variable ready_;
    std::deque<FeedUpdate> updates_;
};

TEST_F(FeedTest, TheWorkerReadsTheStoreOnlyAfterAStoreChange) {
    seed(1, 50);
    // Declared before the feed and so destroyed after it, because the callback holds a reference
    // to it.
    Deliveries deliveries;
    auto frame = std::make_shared<const DayFrame>(frame_for("UTC", 18, 10));
    InboxFeed feed(store_, inbox_, [&](FeedUpdate update) { deliveries.add(std::move(update)); });

    feed.request(frame);
    auto first = deliveries.next();
    ASSERT_TRUE(first && first->page);
    // Nothing has been sent before the first run, so there is no page to compare with and the diff
    // can only replace.
    EXPECT_EQ(first->from, nullptr);
    EXPECT_TRUE(first->diff.replace) << "from nothing";

    // A filter change: the next page comes from the base already read.
    store::inbox_toggle_facet(*inbox_, store::FacetKey::application("Mail"));
    feed.request(frame);
    auto filtered = deliveries.next();
    ASSERT_TRUE(filtered && filtered->page);
    EXPECT_EQ(filtered->from, first->page) << "worked out from the page it sent last";
    // Compares the pointers: sharing the very same base shows that only the filter was applied
    // again.
    EXPECT_EQ(filtered->page->base, first->page->base) << "the store was not read again";

    // A store change: read again.
    seed(51, 1);
    feed.request(frame);
    auto changed = deliveries.next();
    ASSERT_TRUE(changed && changed->page);
    EXPECT_NE(changed->page->base, first->page->base);
    // The 50 seeded rows and the one added since the first read.
    EXPECT_EQ(changed->page->base->rows.size(), 51U);

    // The window showed something else: the next run starts from there.
    feed.resync(first->page, frame);
    feed.request(frame);
    auto resynced = deliveries.next();
    ASSERT_TRUE(resynced && resynced->page);
    EXPECT_EQ(resynced->from, first->page);
    while (feed.busy()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

TEST_F(FeedTest, RequestsMadeWhileItWorksMakeOneMoreRun) {
    seed(1, 3000);
    Deliveries deliveries;
    auto frame = std::make_shared<const DayFrame>(frame_for("UTC", 18, 10));
    InboxFeed feed(store_, inbox_, [&](FeedUpdate update) { deliveries.add(std::move(update)); });
    for (int i = 0; i < 50; ++i) {
        // The row is stored before its request is made, so the last request comes after the last
        // change and the final run has to include all of them.
        seed(3001 + i, 1);
        feed.request(frame);
    }
    while (feed.busy()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    // Taken once the feed is idle and before the loop below empties the queue, so it equals the
    // number of runs delivered.
    const std::size_t runs = deliveries.count();
    EXPECT_GE(runs, 1U);
    // One run per request would give 50. The exact number depends on timing, so only the bounds
    // are checked.
    EXPECT_LT(runs, 50U) << "requests were not folded";
    std::shared_ptr<const FeedPage> last;
    while (auto update = deliveries.next(std::chrono::milliseconds(0))) last = update->page;
    ASSERT_TRUE(last);
    // 3,000 rows from the start and one from each of the 50 passes.
    EXPECT_EQ(last->base->rows.size(), 3050U) << "the last run saw every change";
}

TEST_F(FeedTest, AFeedGoesAwayWhileItReads) {
    seed(1, 20'000);
    auto frame = std::make_shared<const DayFrame>(frame_for("UTC", 18, 10));
    const auto started = std::chrono::steady_clock::now();
    {
        // The inner block ends the feed's life before the clock is read again, so the time its
        // destructor takes is part of what is measured.
        InboxFeed feed(store_, inbox_, [](const FeedUpdate&) {});
        feed.request(frame);
        // Gives the worker a moment to begin on the 20,000 rows, so that the destructor meets it
        // at work.
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(5));
}

}  // namespace
}  // namespace vorna::ui
