// The inbox model: when its setters tell the listeners, the day sections,
// the content states, the facet entries and their cache, and listeners that
// reload the page from inside their call.

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <functional>
#include <thread>

#include "store/inbox.h"
#include "test_sync_apply_helpers.h"

namespace vorna::store {
namespace {

using api::Priority;
using api::UtcInstant;
using testing::ids_of;
using testing::record;
using testing::upsert;

using Ids = std::vector<std::int64_t>;

// Each test starts with an inbox over the fixture's store and one counting listener on it. A test
// that opens another store has to replace inbox_ as well, since the old inbox stays bound to the
// old store; the counting subscription is not moved along, so inbox_notifications_ says nothing
// about the new inbox.
class InboxTest : public testing::StoreFixture {
  protected:
    void SetUp() override {
        StoreFixture::SetUp();
        // The base set-up has to come first, because inbox_new takes the store_ it leaves behind.
        inbox_ = inbox_new(store_);
        inbox_subscription_ = inbox_subscribe(*inbox_, [this] { ++inbox_notifications_; });
    }

    // Loads the page under the current filter. A failed load is recorded with EXPECT, as ASSERT
    // cannot be used in a function that returns a value, and an empty page comes back so that the
    // caller can go on.
    InboxPage page() {
        auto loaded = inbox_load_page(*inbox_);
        EXPECT_TRUE(loaded.has_value()) << loaded.error().message;
        return loaded ? std::move(*loaded) : InboxPage{};
    }

    // Gives no ids both for a day without a section and for a section without rows; days() tells
    // the two apart.
    static Ids section_ids(const InboxPage& page, DaySection day) {
        for (const auto& section : page.sections)
            if (section.day == day) return ids_of(section.rows);
        return {};
    }

    // Keeps the page's own order, so comparing the result with a list checks which sections exist
    // and how they are ordered.
    static std::vector<DaySection> days(const InboxPage& page) {
        std::vector<DaySection> found;
        for (const auto& section : page.sections) found.push_back(section.day);
        return found;
    }

    InboxHandle inbox_;
    base::Subscription inbox_subscription_;
    // Atomic because one test commits pages on a second thread while the test thread changes the
    // filter, and both kinds of change can run the listener.
    std::atomic<int> inbox_notifications_ = 0;
};

// The steps share one inbox and build on each other: each "after" is the whole filter left by all
// steps so far, in the order applications, priorities, search text, folder. Adding or moving a
// step therefore changes what the later ones must expect. An empty folder value equals
// InboxFolder::All, the folder a new inbox starts with. Day boundaries are not part of the filter,
// so for those steps the notification count alone shows a change.
TEST_F(InboxTest, SettersTellOnlyOnChange) {
    const FacetKey mail = FacetKey::application("Mail");
    const struct {
        const char* name;
        std::function<void(Inbox&)> change;
        bool tells;
        InboxFilter after;
    } steps[] = {
        {"toggle an application on",
         [&](Inbox& i) { inbox_toggle_facet(i, mail); },
         true,
         {{"Mail"}, {}, "", {}}},
        {"toggle it off again", [&](Inbox& i) { inbox_toggle_facet(i, mail); }, true, {}},
        {"the folder already set", [](Inbox& i) { inbox_set_folder(i, InboxFolder::All); }, false, {}},
        {"another folder",
         [](Inbox& i) { inbox_set_folder(i, InboxFolder::Unread); },
         true,
         {{}, {}, "", InboxFolder::Unread}},
        {"clearing an empty filter",
         [](Inbox& i) { inbox_clear_filter(i); },
         false,
         {{}, {}, "", InboxFolder::Unread}},
        {"a search text",
         [](Inbox& i) { inbox_set_search_text(i, "x"); },
         true,
         {{}, {}, "x", InboxFolder::Unread}},
        {"the same search text",
         [](Inbox& i) { inbox_set_search_text(i, "x"); },
         false,
         {{}, {}, "x", InboxFolder::Unread}},
        {"a trailing space",
         [](Inbox& i) { inbox_set_search_text(i, "x "); },
         true,
         {{}, {}, "x ", InboxFolder::Unread}},
        {"clearing a search-only filter keeps the folder",
         [](Inbox& i) { inbox_clear_filter(i); },
         true,
         {{}, {}, "", InboxFolder::Unread}},
        {"a priority",
         [](Inbox& i) { inbox_toggle_facet(i, FacetKey::priority(Priority::High)); },
         true,
         {{}, {Priority::High}, "", InboxFolder::Unread}},
        {"an application",
         [](Inbox& i) { inbox_toggle_facet(i, FacetKey::application("B")); },
         true,
         {{"B"}, {Priority::High}, "", InboxFolder::Unread}},
        {"a second priority goes last",
         [](Inbox& i) { inbox_toggle_facet(i, FacetKey::priority(Priority::VeryLow)); },
         true,
         {{"B"}, {Priority::High, Priority::VeryLow}, "", InboxFolder::Unread}},
        {"removing keeps the order of the rest",
         [](Inbox& i) { inbox_toggle_facet(i, FacetKey::priority(Priority::High)); },
         true,
         {{"B"}, {Priority::VeryLow}, "", InboxFolder::Unread}},
        {"application names compare exactly",
         [](Inbox& i) { inbox_toggle_facet(i, FacetKey::application("b")); },
         true,
         {{"B", "b"}, {Priority::VeryLow}, "", InboxFolder::Unread}},
        {"clearing empties all three",
         [](Inbox& i) { inbox_clear_filter(i); },
         true,
         {{}, {}, "", InboxFolder::Unread}},
        {"first day boundaries",
         [](Inbox& i) { inbox_set_day_boundaries(i, {100, 0}, {50, 0}); },
         true,
         {{}, {}, "", InboxFolder::Unread}},
        {"the same boundaries",
         [](Inbox& i) { inbox_set_day_boundaries(i, {100, 0}, {50, 0}); },
         false,
         {{}, {}, "", InboxFolder::Unread}},
        {"a nanosecond later",
         [](Inbox& i) { inbox_set_day_boundaries(i, {100, 0}, {50, 1}); },
         true,
         {{}, {}, "", InboxFolder::Unread}},
    };
    for (const auto& step : steps) {
        SCOPED_TRACE(step.name);
        // Set back before each step, so that the count below belongs to this step alone.
        inbox_notifications_ = 0;
        step.change(*inbox_);
        // Exactly one call is expected even when a step changes several fields: the last clearing
        // drops two applications and a priority and still tells once.
        EXPECT_EQ(inbox_notifications_, step.tells ? 1 : 0);
        EXPECT_EQ(inbox_filter_snapshot(*inbox_), step.after);
    }
}

TEST_F(InboxTest, DaySectionsSplitAtTheBoundaries) {
    // The rows sit on and just below the boundaries. Yesterday starts at second 913,600, so row 1
    // lies a millisecond before it and row 2 exactly on it; rows 3 and 4 do the same around
    // 1,000,000. Row 5, dated 0, has the highest id and the oldest date, which shows whether order
    // follows the id or the date.
    const UtcInstant today{1'000'000, 0};
    const UtcInstant yesterday{1'000'000 - 86'400, 0};
    apply({upsert(1, record(1, "a", Priority::Normal, {yesterday.seconds - 1, 999'000'000})),
           upsert(2, record(2, "a", Priority::Normal, yesterday)),
           upsert(3, record(3, "a", Priority::Normal, {today.seconds - 1, 999'000'000})),
           upsert(4, record(4, "a", Priority::Normal, today)),
           upsert(5, record(5, "a", Priority::Normal, {0, 0}))});

    // Before the first boundaries every row is Earlier.
    InboxPage before = page();
    EXPECT_EQ(days(before), (std::vector<DaySection>{DaySection::Earlier}));
    EXPECT_EQ(section_ids(before, DaySection::Earlier), (Ids{5, 4, 3, 2, 1}));

    // A section includes its starting instant and excludes the start of the next day.
    inbox_set_day_boundaries(*inbox_, today, yesterday);
    InboxPage split = page();
    EXPECT_EQ(days(split),
              (std::vector<DaySection>{DaySection::Today, DaySection::Yesterday, DaySection::Earlier}));
    EXPECT_EQ(section_ids(split, DaySection::Today), (Ids{4}));  // exactly at the start of today
    EXPECT_EQ(section_ids(split, DaySection::Yesterday), (Ids{3, 2}));
    // Row 5 comes before row 1 although it is far older: within a section the higher id goes
    // first.
    EXPECT_EQ(section_ids(split, DaySection::Earlier), (Ids{5, 1}));

    // A boundary a nanosecond after a row's instant puts the row on the day
    // before.
    inbox_set_day_boundaries(*inbox_, {today.seconds, 1}, {yesterday.seconds, 1});
    InboxPage shifted = page();
    // Row 4 slips to Yesterday and row 2 to Earlier, each now one nanosecond short of its
    // boundary. Today has no rows left and gets no section at all, rather than an empty one.
    EXPECT_EQ(days(shifted), (std::vector<DaySection>{DaySection::Yesterday, DaySection::Earlier}));
    EXPECT_EQ(section_ids(shifted, DaySection::Yesterday), (Ids{4, 3}));
    EXPECT_EQ(section_ids(shifted, DaySection::Earlier), (Ids{5, 2, 1}));

    // Without rows of yesterday the page has Today and Earlier only.
    inbox_set_day_boundaries(*inbox_, {today.seconds - 1, 0}, {today.seconds - 1, 0});
    // Equal boundaries make yesterday an empty span. With both at 999,999, rows 3 and 4 are Today
    // and the other three Earlier.
    EXPECT_EQ(days(page()), (std::vector<DaySection>{DaySection::Today, DaySection::Earlier}));
}

// Local midnight of the given civil date in the zone of TZ.
UtcInstant local_midnight(int year, int month, int day) {
    std::tm civil{};
    // std::tm counts years from 1900 and months from 0. The day may lie outside the month, since
    // mktime normalises it: day 0 becomes the last day of the month before.
    civil.tm_year = year - 1900;
    civil.tm_mon = month - 1;
    civil.tm_mday = day;
    // A negative value lets mktime find out whether daylight-saving time is in force on that date.
    // A fixed 0 or 1 would put midnight an hour off on one side of the change.
    civil.tm_isdst = -1;
    return UtcInstant{static_cast<std::int64_t>(std::mktime(&civil)), 0};
}

// Sets TZ for the whole process and puts the old state back at the end of the scope, so later
// tests see the zone they started with.
class ScopedTimeZone {
  public:
    explicit ScopedTimeZone(const char* zone) {
        // Copied into a string at once, because the pointer from getenv may become invalid when
        // setenv changes the variable.
        if (const char* old = std::getenv("TZ")) old_ = old;
        setenv("TZ", zone, 1);
        // Makes the C library read TZ again, so that the following mktime calls use the new zone.
        tzset();
    }
    ~ScopedTimeZone() {
        if (old_) {
            setenv("TZ", old_->c_str(), 1);
        } else {
            // An unset TZ is restored as unset: setting it to an empty string would select a
            // different zone rule than having none.
            unsetenv("TZ");
        }
        tzset();
    }

  private:
    std::optional<std::string> old_;
};

// Across a change of daylight-saving time "yesterday" is 23 or 25 hours long:
// the sections follow the local midnights the day frame hands over, not a
// fixed 24 hours.
TEST_F(InboxTest, DaySectionsAcrossDaylightSavingChanges) {
    // Has to be alive before the first local_midnight call below, which reads the process's zone.
    const ScopedTimeZone berlin("Europe/Berlin");
    const struct {
        const char* name;
        int year, month, day;  // "today"; yesterday is the day before
        std::int64_t yesterday_hours;
    } cases[] = {
        {"spring forward", 2026, 3, 30, 23},
        {"fall back", 2026, 10, 26, 25},
    };
    std::int64_t id = 0;
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const UtcInstant today = local_midnight(c.year, c.month, c.day);
        const UtcInstant yesterday = local_midnight(c.year, c.month, c.day - 1);
        // Checks that the zone rules were really applied: 23 hours are 82,800 seconds and 25 hours
        // 90,000. Should the system lack the zone's data, the difference would be 86,400 and the
        // test stops here instead of failing on the sections.
        ASSERT_EQ(today.seconds - yesterday.seconds, c.yesterday_hours * 3600);
        // Each case gets a store file of its own, so rows of the first case cannot turn up in the
        // second. The inbox must be made again for the new store.
        open("case-" + std::to_string(++n) + ".sqlite");
        inbox_ = inbox_new(store_);
        // Applies a single row at the given second and returns its id. Ids rise in call order,
        // which the expected lists below rely on when they are sorted.
        const auto at = [&](std::int64_t seconds) {
            ++id;
            apply({upsert(id, record(id, "a", Priority::Normal, {seconds, 0}))});
            return id;
        };
        const auto at_today_start = at(today.seconds);
        const auto just_before_today = at(today.seconds - 1);
        const auto at_yesterday_start = at(yesterday.seconds);
        const auto day_before_24h = at(today.seconds - 24 * 3600);  // inside yesterday only on a 25-hour day
        const auto just_before_yesterday = at(yesterday.seconds - 1);
        inbox_set_day_boundaries(*inbox_, today, yesterday);
        const InboxPage split = page();
        EXPECT_EQ(section_ids(split, DaySection::Today), (Ids{at_today_start}));
        Ids yesterday_ids = {just_before_today, at_yesterday_start};
        Ids earlier_ids = {just_before_yesterday};
        // The instant 24 hours before today lies one hour after yesterday's midnight on the
        // 25-hour day and one hour before it on the 23-hour day, so it changes section between the
        // two cases. A fixed 24-hour day would get both wrong.
        if (c.yesterday_hours == 25) {
            yesterday_ids.insert(yesterday_ids.begin(), day_before_24h);
        } else {
            earlier_ids.insert(earlier_ids.begin(), day_before_24h);
        }
        // Sections list higher ids first, so the expected ids are sorted the same way and the
        // place of insertion above does not matter.
        std::ranges::sort(yesterday_ids, std::greater{});
        std::ranges::sort(earlier_ids, std::greater{});
        EXPECT_EQ(section_ids(split, DaySection::Yesterday), yesterday_ids);
        EXPECT_EQ(section_ids(split, DaySection::Earlier), earlier_ids);
    }
}

TEST_F(InboxTest, ContentStates) {
    const struct {
        const char* name;
        std::vector<std::int64_t> rows;
        // Rows with an id up to the watermark are read: with rows 1 to 3 and a watermark of 1, two
        // remain unread. Without a value nothing is read.
        std::optional<std::int64_t> watermark;
        InboxFolder folder;
        std::vector<std::string> applications;
        std::string search;
        // An empty store gives Empty whatever the folder. AllRead needs the unread folder with no
        // further filter; once an application is selected, the same read rows give NoMatches.
        InboxContent content;
        // Both totals ignore the filter, so a search that finds nothing still reports 2 and 2.
        std::int64_t total, unread_total;
        // Counts unread rows among those the filter lets through, hence 0 for that same search.
        std::uint64_t unread_listed;
    } cases[] = {
        {"empty cache", {}, std::nullopt, InboxFolder::All, {}, "", InboxContent::Empty, 0, 0, 0},
        {"empty cache, unread folder",
         {},
         std::nullopt,
         InboxFolder::Unread,
         {},
         "",
         InboxContent::Empty,
         0,
         0,
         0},
        {"rows", {1, 2, 3}, 1, InboxFolder::All, {}, "", InboxContent::Rows, 3, 2, 2},
        {"all read", {1, 2}, 2, InboxFolder::Unread, {}, "", InboxContent::AllRead, 2, 0, 0},
        {"all read with an application selected",
         {1, 2},
         2,
         InboxFolder::Unread,
         {"app"},
         "",
         InboxContent::NoMatches,
         2,
         0,
         0},
        {"a search that finds nothing",
         {1, 2},
         std::nullopt,
         InboxFolder::All,
         {},
         "zzz",
         InboxContent::NoMatches,
         2,
         2,
         0},
        {"an application without rows",
         {1},
         std::nullopt,
         InboxFolder::All,
         {"other"},
         "",
         InboxContent::NoMatches,
         1,
         1,
         0},
    };
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh file and inbox per case, so neither rows, watermark nor filter carry over.
        open("case-" + std::to_string(++n) + ".sqlite");
        inbox_ = inbox_new(store_);
        std::vector<api::SyncOp> changes;
        for (const auto id : c.rows) changes.push_back(upsert(id));
        apply(changes, {.read_watermark = c.watermark});
        inbox_set_folder(*inbox_, c.folder);
        // Toggling selects because the new inbox starts with nothing selected; a name given twice
        // in a case would end up unselected.
        for (const auto& application : c.applications)
            inbox_toggle_facet(*inbox_, FacetKey::application(application));
        inbox_set_search_text(*inbox_, c.search);

        const InboxPage shown = page();
        EXPECT_EQ(shown.content, c.content);
        EXPECT_EQ(shown.total, c.total);
        EXPECT_EQ(shown.unread_total, c.unread_total);
        EXPECT_EQ(shown.unread_listed, c.unread_listed);
        EXPECT_EQ(shown.filter, inbox_filter_snapshot(*inbox_));
        if (c.content == InboxContent::Empty) {
            EXPECT_TRUE(shown.facets.groups.empty());
        }
        // Sections are present exactly when the content is Rows; the other states come without
        // any.
        EXPECT_EQ(shown.sections.empty(), c.content != InboxContent::Rows);
    }
}

TEST_F(InboxTest, FacetPlacement) {
    apply({upsert(1, record(1, "Mail", Priority::High)), upsert(2, record(2, "Mail", Priority::Normal)),
           upsert(3, record(3, "Chat", Priority::Normal))});
    inbox_set_folder(*inbox_, InboxFolder::Unread);
    // Selected in an order that is neither alphabetical nor by count, so the expected entries
    // below cannot come from the order of selection.
    for (const char* application : {"Zed", "Chat", "Alpha"})
        inbox_toggle_facet(*inbox_, FacetKey::application(application));
    inbox_toggle_facet(*inbox_, FacetKey::priority(Priority::Emergency));
    inbox_toggle_facet(*inbox_, FacetKey::priority(Priority::Moderate));

    const InboxFacets facets = page().facets;
    // The folder counts leave the application and priority selection out: no row has a selected
    // priority, yet both folders count 3. No row has been read, so the two agree.
    EXPECT_EQ(facets.folders,
              (std::vector<FolderEntry>{{3, InboxFolder::All, false}, {3, InboxFolder::Unread, true}}));
    ASSERT_EQ(facets.groups.size(), 2u);
    EXPECT_EQ(facets.groups[0].kind, FacetKind::Application);
    // Applications are ordered by falling count and then by name, which puts Alpha before Zed at
    // 0. Being selected does not move an entry up, but it keeps one without rows in the list.
    EXPECT_EQ(facets.groups[0].entries, (std::vector<FacetEntry>{{FacetKey::application("Mail"), 2, false},
                                                                 {FacetKey::application("Chat"), 1, true},
                                                                 {FacetKey::application("Alpha"), 0, true},
                                                                 {FacetKey::application("Zed"), 0, true}}));
    EXPECT_EQ(facets.groups[1].kind, FacetKind::Priority);
    // Priorities follow their rank and not their count, so High with 1 row stands before Normal
    // with 2. A priority with no rows appears if it is selected; VeryLow is neither and is left
    // out.
    EXPECT_EQ(facets.groups[1].entries,
              (std::vector<FacetEntry>{{FacetKey::priority(Priority::Emergency), 0, true},
                                       {FacetKey::priority(Priority::High), 1, false},
                                       {FacetKey::priority(Priority::Normal), 2, false},
                                       {FacetKey::priority(Priority::Moderate), 0, true}}));
}

// Counts how often the reader starts counting the facets.
class FacetQueryCounter {
  public:
    // Registers this object's address with SQLite, so the counter must stay where it is while it
    // lives. A connection has room for one trace callback, and a second counter on the same store
    // would replace the first.
    explicit FacetQueryCounter(Store& store) : store_(store) {
        auto access = store_.read();
        sqlite3_trace_v2(access.reader.handle(), SQLITE_TRACE_STMT, &FacetQueryCounter::trace, this);
    }
    ~FacetQueryCounter() {
        auto access = store_.read();
        // An empty mask and a null callback end the tracing before the object goes; otherwise the
        // reader's next statement would call into a destroyed counter.
        sqlite3_trace_v2(access.reader.handle(), 0, nullptr, nullptr);
    }
    int count() const { return count_; }

  private:
    // For SQLITE_TRACE_STMT the third argument is the prepared statement that starts running, and
    // the second is the pointer given at registration.
    static int trace(unsigned, void* self, void* statement, void*) {
        const char* sql = sqlite3_sql(static_cast<sqlite3_stmt*>(statement));
        // Recognises the facet query by the beginning of its text. If that query is reworded in
        // the store, this prefix must follow, or the count stays at 0.
        if (sql && std::string_view(sql).starts_with("SELECT id, application, priority FROM notification"))
            ++static_cast<FacetQueryCounter*>(self)->count_;
        return 0;
    }
    Store& store_;
    int count_ = 0;
};

TEST_F(InboxTest, FacetCacheIsReusedUntilTheStoreChanges) {
    apply({upsert(1), upsert(2)});
    const FacetQueryCounter counter(*store_);
    const InboxFacets first = page().facets;
    EXPECT_EQ(counter.count(), 1);

    // A new search text or new day boundaries reuse the facets.
    inbox_set_search_text(*inbox_, "event");
    inbox_set_day_boundaries(*inbox_, {10, 0}, {5, 0});
    EXPECT_EQ(page().facets, first);
    EXPECT_EQ(counter.count(), 1);

    // Another folder changes the selection marks: counted again.
    inbox_set_folder(*inbox_, InboxFolder::Unread);
    // Loaded just for its effect on the counter; a setter by itself does not count the facets.
    page();
    EXPECT_EQ(counter.count(), 2);

    // A committed page drops the cache even though the filter is the same.
    apply({upsert(3)});
    // The first folder entry is All.
    EXPECT_EQ(page().facets.folders[0].count, 3);
    EXPECT_EQ(counter.count(), 3);
    // A page that changed nothing tells no one and keeps the cache.
    apply({});
    page();
    EXPECT_EQ(counter.count(), 3);
}

// A listener that reloads the page from inside its call, whether a store
// change or a setter told it, sees the new state and does not deadlock.
TEST_F(InboxTest, ListenerMayReloadThePageInsideItsCall) {
    std::vector<std::int64_t> totals;
    // The returned subscription keeps the listener registered until the end of the test. It is
    // declared after totals and so goes first, while the vector the listener refers to still
    // exists.
    auto reloading = inbox_subscribe(*inbox_, [this, &totals] {
        auto loaded = inbox_load_page(*inbox_);
        // Within the lambda a failed ASSERT leaves the listener's call and not the test; the
        // missing total then shows in the comparison below.
        ASSERT_TRUE(loaded.has_value());
        totals.push_back(loaded->total);
    });
    apply({upsert(1), upsert(2)});
    begin_pending_delete(*store_, 2);
    inbox_set_search_text(*inbox_, "event 1");
    // One total for each change: 2 after the page, 1 once the pending delete hides row 2, and 1
    // again after the search, which does not affect the total.
    EXPECT_EQ(totals, (std::vector<std::int64_t>{2, 1, 1}));
}

// Pages land on another thread while this one reloads and changes the
// filter; the lock order keeps both going.
TEST_F(InboxTest, PagesFromAnotherThreadWhileLoading) {
    // Atomic because the listener can run on either thread.
    std::atomic<int> loads = 0;
    auto reloading = inbox_subscribe(*inbox_, [this, &loads] {
        if (inbox_load_page(*inbox_)) ++loads;
    });
    std::thread writer([this] {
        for (std::int64_t id = 1; id <= 40; ++id)
            EXPECT_TRUE(apply_sync_page(*store_, std::vector<api::SyncOp>{upsert(id)}, "c", {}).has_value());
    });
    for (int i = 0; i < 40; ++i) {
        inbox_toggle_facet(*inbox_, FacetKey::application("app"));
        EXPECT_TRUE(inbox_load_page(*inbox_).has_value());
    }
    // Joined before the checks, so that all 40 pages are committed and the thread no longer uses
    // the fixture.
    writer.join();
    // The 40 toggles each change the filter and so each call the listener; reloads caused by the
    // other thread's pages come on top.
    EXPECT_GE(loads.load(), 40);
    inbox_clear_filter(*inbox_);
    // The even number of toggles has already left "app" unselected, and the total would ignore the
    // selection anyway.
    EXPECT_EQ(page().total, 40);
}

// A store failure comes back unchanged and leaves filter and facet cache as
// they were.
TEST_F(InboxTest, StoreFailuresPassThrough) {
    apply({upsert(1)});
    // Setting the text succeeds whatever its length; it is the list query of the next load that
    // SQLite rejects.
    inbox_set_search_text(*inbox_, std::string(60'000, 'x'));
    const InboxFilter filter = inbox_filter_snapshot(*inbox_);
    const FacetQueryCounter counter(*store_);
    auto failed = inbox_load_page(*inbox_);
    ASSERT_FALSE(failed.has_value());
    // A set SQLite code shows that the error came from the database and was passed on with its
    // details.
    EXPECT_TRUE(failed.error().sqlite_code.has_value());
    EXPECT_EQ(inbox_filter_snapshot(*inbox_), filter);
    // The facets counted before the list failed stay cached.
    inbox_set_search_text(*inbox_, "");
    EXPECT_EQ(page().total, 1);
    EXPECT_EQ(counter.count(), 1);

    // Without its sync_meta row the store cannot count: after a store change
    // dropped the cache, the failed count keeps none, and the next load
    // once the row is back counts again.
    testing::exec_on_writer(*store_, "DELETE FROM sync_meta");
    // No row has id 99, so nothing is hidden, but the call still counts as a store change and
    // drops the cache. The raw SQL before it does not tell the inbox anything.
    begin_pending_delete(*store_, 99);
    EXPECT_FALSE(inbox_load_page(*inbox_).has_value());
    testing::exec_on_writer(*store_, "INSERT INTO sync_meta (id, jitter_seed) VALUES (0, 1)");
    EXPECT_EQ(page().total, 1);
    // One count from the first, failed load and one from this last load. The load without the
    // sync_meta row failed before it reached the facet query.
    EXPECT_EQ(counter.count(), 2);
}

TEST_F(InboxTest, DroppingTheInboxLeavesTheStore) {
    const auto listeners = [this] { return base::registry_snapshot(store_->listeners()).size(); };
    // The fixture's own subscription is registered with the inbox and not with the store, so
    // dropping the inbox must take exactly one listener off the store.
    const std::size_t with_inbox = listeners();
    // Shows that neither the store's listener nor the remaining subscription keeps the inbox
    // alive.
    std::weak_ptr<Inbox> weak = inbox_;
    inbox_.reset();
    EXPECT_TRUE(weak.expired());
    EXPECT_EQ(listeners(), with_inbox - 1);
    // A subscription outliving its inbox does nothing when it goes.
    inbox_subscription_.reset();
    // A store change after the inbox is gone must not reach it.
    apply({upsert(1)});
}

}  // namespace
}  // namespace vorna::store
