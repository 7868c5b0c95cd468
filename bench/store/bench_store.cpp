// The offline store at 100,000 notifications, each figure side by side with
// a raw-SQLite baseline in the same run:
// - applying 1,000 sync pages of 100 notifications, against prepared
//   statements doing the same inserts in the same transaction pattern;
// - recomputing the inbox after a store change (rows, facet counts, unread
//   count), unfiltered, with a search text and with an application filter,
//   against the plain SQL those answers need.
// After the runs it prints each pair and the ratio.

#include <benchmark/benchmark.h>
#include <sqlite3.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "bench_fixture.h"
#include "store/encoding.h"
#include "store/inbox.h"
#include "store/notification_queries.h"
#include "store/schema.h"
#include "store/store_opening.h"
#include "store/sync_apply.h"

namespace vorna::bench {
namespace {

void fail(const std::string& what) {
    std::fprintf(stderr, "bench: %s\n", what.c_str());
    std::abort();
}

template <typename T>
T must(store::StoreResult<T> result, const char* what) {
    // Stops the whole run on failure, so no figure is printed for work that did not happen. For a
    // void result there is nothing to return after the check.
    if (!result) fail(std::string(what) + ": " + result.error().message);
    if constexpr (!std::is_void_v<T>) return std::move(*result);
}

// ---- shared data ------------------------------------------------------------

// The indexes a first design added at open for the facet counts and the
// application and priority filters. Kept here to show why the store does
// without them: they make every page several times dearer to apply, and the
// one-pass facet count gains little from them.
constexpr const char* kTriedIndexes =
    "CREATE INDEX notification_application ON notification (application);"
    "CREATE INDEX notification_priority ON notification (priority);";

// The two source databases and the pages are built once and then only read: benchmarks work on
// copies. dir has to stay the first member, since the paths below are initialized from it and it
// must outlive them.
struct Data {
    ScratchDir dir;
    std::filesystem::path plain = dir.file("plain.sqlite");      // the declared schema, as the store keeps it
    std::filesystem::path indexed = dir.file("indexed.sqlite");  // the same plus kTriedIndexes
    std::vector<Page> pages;

    Data() {
        // write_cache_file closes the database before it returns, so the copy on the next line has
        // all rows in the main file.
        write_cache_file(plain);
        copy_database(plain, indexed);
        auto db = must(store::Connection::open(indexed.string(), SQLITE_OPEN_READWRITE), "open indexed");
        must(db.execute_batch(kTriedIndexes), "indexes");
        // Closed here so that the new indexes are in the main file, because later copies take that
        // file alone.
        db.close();
        pages = generated_pages();
    }
};

Data& data() {
    // The first call generates everything, which is slow; main makes that call before the
    // benchmarks start. The scratch directory goes when the instance is destroyed at exit.
    static Data instance;
    return instance;
}

// A plain connection of the baselines, opened without SQLite's own mutex like
// the store's connections.
struct RawDb {
    sqlite3* db = nullptr;
    explicit RawDb(const std::string& path, int flags) {
        // The flags decide what may happen to the file: the callers here pass no create flag, so a
        // missing copy is an error and not a new empty database.
        if (sqlite3_open_v2(path.c_str(), &db, flags, nullptr) != SQLITE_OK) fail("raw open");
    }
    // The v2 form puts off the real closing while statements are still open, so callers finalize
    // theirs first.
    ~RawDb() { sqlite3_close_v2(db); }
    void exec(const char* sql) {
        if (sqlite3_exec(db, sql, nullptr, nullptr, nullptr) != SQLITE_OK) fail(sqlite3_errmsg(db));
    }
    // The caller owns the statement and must finalize it. The persistent flag tells SQLite that it
    // will be kept and run many times.
    sqlite3_stmt* prepare(const std::string& sql) {
        sqlite3_stmt* statement = nullptr;
        if (sqlite3_prepare_v3(db, sql.c_str(), -1, SQLITE_PREPARE_PERSISTENT, &statement, nullptr) !=
            SQLITE_OK)
            fail(sqlite3_errmsg(db));
        return statement;
    }
};

// Runs a statement whose rows are of no interest. The reset at the end makes it ready for new
// bindings and another run, but keeps the old bindings in place.
void run_to_end(sqlite3* db, sqlite3_stmt* statement) {
    int rc;
    while ((rc = sqlite3_step(statement)) == SQLITE_ROW) {
    }
    if (rc != SQLITE_DONE) fail(sqlite3_errmsg(db));
    sqlite3_reset(statement);
}

// ---- applying pages -----------------------------------------------------------

void apply_pages_store(benchmark::State& state, const std::filesystem::path& source, const char* name) {
    auto& shared = data();
    // Each apply benchmark passes its own file name, so runs mixed by random interleaving do not
    // use each other's working copy.
    const auto work = shared.dir.file(name);
    for (auto _ : state) {
        // Each iteration starts from a fresh copy of 100,000 rows, made while the clock stands
        // still. On a used copy the pages would replace rows that are already there instead of
        // adding new ones.
        state.PauseTiming();
        copy_database(source, work);
        auto store = must(store::open_file_store(work.string()), "open store");
        // The inbox is subscribed as in the program: each page drops its
        // facet cache.
        auto inbox = store::inbox_new(store);
        state.ResumeTiming();

        // One iteration applies all 1,000 pages in order, which doubles the table from 100,000 to
        // 200,000 rows.
        for (const Page& page : shared.pages)
            must(store::apply_sync_page(*store, page.changes, page.cursor, page.watermarks), "apply");

        state.PauseTiming();
        // The inbox goes before the store it listens to. Both are released off the clock, so the
        // cost of closing does not enter the figure.
        inbox.reset();
        store.reset();
        state.ResumeTiming();
    }
    // A plain count of the pages in one iteration, not a rate.
    state.counters["pages"] = static_cast<double>(kPages);
}

// The same rows with prepared statements in the same transaction pattern:
// BEGIN, the upserts, the prune below the minimum id, the read watermark,
// the cursor, COMMIT.
void apply_pages_raw(benchmark::State& state, const std::filesystem::path& source, const char* name) {
    auto& shared = data();
    const auto work = shared.dir.file(name);
    for (auto _ : state) {
        state.PauseTiming();
        copy_database(source, work);
        auto raw = std::make_unique<RawDb>(work.string(), SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX);
        // WAL mode is stored in the file, but the synchronous level belongs to the connection and
        // has to be set on each new one.
        raw->exec("PRAGMA journal_mode = WAL; PRAGMA synchronous = NORMAL;");
        // Preparing is kept off the clock, so the baseline pays only for binding and running its
        // statements.
        sqlite3_stmt* begin = raw->prepare("BEGIN DEFERRED");
        sqlite3_stmt* commit = raw->prepare("COMMIT");
        sqlite3_stmt* insert = raw->prepare(
            "INSERT OR REPLACE INTO notification (id, source_id, date, application, event, description, url, "
            "priority) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8)");
        sqlite3_stmt* prune = raw->prepare("DELETE FROM notification WHERE id < ?1");
        // The watermark can rise but not fall: 66,666 stored and 99,968 offered gives 99,968,
        // while a smaller offer changes nothing. COALESCE covers a stored NULL, for which MAX with
        // two arguments would give NULL.
        sqlite3_stmt* watermark = raw->prepare(
            "UPDATE sync_meta SET read_watermark = MAX(COALESCE(read_watermark, ?1), ?1) WHERE id = 0");
        sqlite3_stmt* cursor = raw->prepare("UPDATE sync_meta SET cursor = ?1 WHERE id = 0");
        state.ResumeTiming();

        for (const Page& page : shared.pages) {
            run_to_end(raw->db, begin);
            for (const auto& change : page.changes) {
                // The record is read without a test because generated_upsert puts one into each
                // op.
                const auto& n = *change.notification;
                sqlite3_bind_int64(insert, 1, change.id);
                // Bindings survive a reset, so an absent value has to be bound as NULL. Otherwise
                // this row would get the source of the row before it; the same goes for
                // description and url below.
                if (n.source_id) {
                    sqlite3_bind_int64(insert, 2, *n.source_id);
                } else {
                    sqlite3_bind_null(insert, 2);
                }
                sqlite3_bind_int64(insert, 3, store::epoch_millis_from_time(n.date));
                // With SQLITE_STATIC SQLite keeps the pointer and makes no copy. That works
                // because the pages live in the shared data for longer than the statement runs.
                // The length is in bytes.
                sqlite3_bind_text(insert, 4, n.application.data(), static_cast<int>(n.application.size()),
                                  SQLITE_STATIC);
                sqlite3_bind_text(insert, 5, n.event.data(), static_cast<int>(n.event.size()), SQLITE_STATIC);
                if (n.description) {
                    sqlite3_bind_text(insert, 6, n.description->data(),
                                      static_cast<int>(n.description->size()), SQLITE_STATIC);
                } else {
                    sqlite3_bind_null(insert, 6);
                }
                if (n.url) {
                    sqlite3_bind_text(insert, 7, n.url->data(), static_cast<int>(n.url->size()),
                                      SQLITE_STATIC);
                } else {
                    sqlite3_bind_null(insert, 7);
                }
                // Kept in a local that lives until the insert has run, since its text is not
                // copied either.
                const auto priority = api::priority_as_str(n.priority);
                sqlite3_bind_text(insert, 8, priority.data(), static_cast<int>(priority.size()),
                                  SQLITE_STATIC);
                run_to_end(raw->db, insert);
            }
            // Both watermarks are optional fields that generated_pages sets in each page, so they
            // are read directly.
            sqlite3_bind_int64(prune, 1, *page.watermarks.min_id);
            run_to_end(raw->db, prune);
            sqlite3_bind_int64(watermark, 1, *page.watermarks.read_watermark);
            run_to_end(raw->db, watermark);
            sqlite3_bind_text(cursor, 1, page.cursor.data(), static_cast<int>(page.cursor.size()),
                              SQLITE_STATIC);
            run_to_end(raw->db, cursor);
            // The cursor is committed together with the rows it stands for, so a page is either
            // stored as a whole or not at all.
            run_to_end(raw->db, commit);
        }

        state.PauseTiming();
        // Statements are finalized before the connection goes; an open one would keep the database
        // from closing.
        for (auto* statement : {begin, commit, insert, prune, watermark, cursor}) sqlite3_finalize(statement);
        raw.reset();
        state.ResumeTiming();
    }
    state.counters["pages"] = static_cast<double>(kPages);
}

void BM_ApplyPages_Store(benchmark::State& state) {
    apply_pages_store(state, data().plain, "apply-store.sqlite");
}
void BM_ApplyPages_Raw(benchmark::State& state) {
    apply_pages_raw(state, data().plain, "apply-raw.sqlite");
}
// The same work as BM_ApplyPages_Store on the copy with the two tried indexes, so the difference
// between the two is what keeping those indexes costs.
void BM_ApplyPages_StoreIndexed(benchmark::State& state) {
    apply_pages_store(state, data().indexed, "apply-store-indexed.sqlite");
}

// ---- recomputing the inbox ------------------------------------------------------

enum class Filter { None, Search, Application };

// An upsert that rewrites one row unchanged: a committed store change that
// tells every listener and leaves the data as it was.
const std::vector<api::SyncOp>& touch_page() {
    // The id must lie within 1 to 100,000 to hit a cached row; a higher one would add a row and
    // change the counts.
    static const std::vector<api::SyncOp> page = {generated_upsert(4242)};
    return page;
}

// Measures one page load after a store change. Opening the store, setting the filter and making
// the change are left out of the time.
void recompute_store(benchmark::State& state, Filter filter, bool indexes) {
    auto& shared = data();
    // The filters share a file name, which works because benchmarks run one after another and each
    // begins with a new copy.
    const auto work = shared.dir.file(indexes ? "inbox-store-indexed.sqlite" : "inbox-store.sqlite");
    copy_database(indexes ? shared.indexed : shared.plain, work);
    auto store = must(store::open_file_store(work.string()), "open store");
    auto inbox = store::inbox_new(store);
    // Fixed boundaries taken from the generated data, not from the clock, put the rows into the
    // same sections on any day.
    store::inbox_set_day_boundaries(*inbox, kTodayStart, kYesterdayStart);
    if (filter == Filter::Search) store::inbox_set_search_text(*inbox, kSearchText);
    // Rank 2 is "Calendar", with about 7.8 percent of the rows, or some 7,800 of the 100,000. The
    // raw side filters by the same name.
    if (filter == Filter::Application)
        store::inbox_toggle_facet(*inbox, store::FacetKey::application(application_name(2)));

    std::size_t rows = 0;
    for (auto _ : state) {
        state.PauseTiming();
        // Without a change before each load, the facet counts could come from the inbox's cache
        // and the figure would leave out the recount. The cursor text only reaches the working
        // copy.
        must(store::apply_sync_page(*store, touch_page(), "touch", {}), "touch");
        state.ResumeTiming();

        auto page = must(store::inbox_load_page(*inbox), "load page");
        // Set back in each iteration, so the counter shows the rows of one page and not a sum.
        // Only section sizes are added, which costs next to nothing beside the load.
        rows = 0;
        for (const auto& section : page.sections) rows += section.rows.size();
        benchmark::DoNotOptimize(page);
    }
    // The raw runs report the same counter, so unequal numbers for one filter show that the two
    // sides did not answer the same question.
    state.counters["rows"] = static_cast<double>(rows);
}

// The texts are owned strings, because the memory SQLite returns for a column is valid only until
// the next step.
struct RawRow {
    std::int64_t id;
    std::optional<std::int64_t> source_id;
    std::int64_t date;
    std::string application, event;
    std::optional<std::string> description, url;
    std::string priority;
};

// The view points into SQLite's memory and ends with the next step or reset. Braces evaluate from
// left to right, so the text is fetched before its byte count, the order SQLite asks for.
std::string_view column_view(sqlite3_stmt* statement, int column) {
    return {reinterpret_cast<const char*>(sqlite3_column_text(statement, column)),
            static_cast<std::size_t>(sqlite3_column_bytes(statement, column))};
}

// Together with std::equal_to<> this lets the map be searched with a string_view. Without
// is_transparent the scan would build a std::string for each of the 100,000 rows.
struct TextHash {
    using is_transparent = void;
    std::size_t operator()(std::string_view text) const noexcept {
        return std::hash<std::string_view>{}(text);
    }
};

// Like column_view but copied, so the text may be kept after the next step. Columns that can be
// NULL are tested before this is called.
std::string column_text(sqlite3_stmt* statement, int column) {
    return {reinterpret_cast<const char*>(sqlite3_column_text(statement, column)),
            static_cast<std::size_t>(sqlite3_column_bytes(statement, column))};
}

// The SQL the page needs, on a plain read-only connection to the declared
// schema with every statement prepared once: the read watermark, then the
// sidebar either as one query per figure (the two folder counts and the two
// groupings) or, with `one_scan`, as one pass over (id, application,
// priority) counted in plain C++; then the list, its rows copied into plain
// structs (reserved for the visible count, as the store reserves its page).
void recompute_raw(benchmark::State& state, Filter filter, bool one_scan) {
    auto& shared = data();
    const auto work = shared.dir.file(one_scan ? "inbox-raw-one-scan.sqlite" : "inbox-raw.sqlite");
    copy_database(shared.plain, work);
    // The connection only reads and keeps no results of its own, so this side needs no change
    // between iterations to make it count again.
    RawDb raw(work.string(), SQLITE_OPEN_READONLY | SQLITE_OPEN_NOMUTEX);
    sqlite3_stmt* watermark = raw.prepare("SELECT read_watermark FROM sync_meta WHERE id = 0");
    sqlite3_stmt* total = raw.prepare("SELECT count(*) FROM notification");
    sqlite3_stmt* unread = raw.prepare("SELECT count(*) FROM notification WHERE id > ?");
    // The tie-break by name makes the order definite and equals the sort in the one-scan branch.
    sqlite3_stmt* applications = raw.prepare(
        "SELECT application, count(*) FROM notification GROUP BY application ORDER BY count(*) DESC, "
        "application ASC");
    sqlite3_stmt* priorities = raw.prepare("SELECT priority, count(*) FROM notification GROUP BY priority");
    sqlite3_stmt* scan = raw.prepare("SELECT id, application, priority FROM notification");
    std::string list_sql =
        "SELECT id, source_id, date, application, event, description, url, priority FROM notification ";
    // One parameter serves all four columns and is bound once. LIKE ignores the case of ASCII
    // letters, so "disk FULL" finds "Disk full". A NULL description or url does not match, and
    // does not keep the other columns from matching.
    if (filter == Filter::Search)
        list_sql +=
            "WHERE (application LIKE ?1 ESCAPE '\\' OR event LIKE ?1 ESCAPE '\\' OR description LIKE ?1 "
            "ESCAPE '\\' OR url LIKE ?1 ESCAPE '\\') ";
    if (filter == Filter::Application) list_sql += "WHERE application IN (?1) ";
    // Each piece before this one ends with a space, so the order clause fits after any filter or
    // none.
    list_sql += "ORDER BY id DESC";
    sqlite3_stmt* list = raw.prepare(list_sql);
    // The pattern and the application name are bound without a copy, so they are declared outside
    // the loop and outlive the runs of the list.
    const std::string pattern = store::like_pattern_for_search(kSearchText);
    const std::string application = application_name(2);

    std::size_t rows_seen = 0;
    for (auto _ : state) {
        sqlite3_step(watermark);
        // The fixture stores 66,666 here, which makes 33,334 of the 100,000 rows unread.
        const std::int64_t w = sqlite3_column_int64(watermark, 0);
        sqlite3_reset(watermark);

        std::int64_t visible = 0;  // sizes the list: every row of the page is one of these
        if (one_scan) {
            // The first entry counts all rows and the second the unread ones, as in the other
            // branch.
            std::int64_t counts[2] = {};
            std::unordered_map<std::string, std::int64_t, TextHash, std::equal_to<>> by_application;
            std::vector<std::pair<std::string, std::int64_t>> by_priority;
            while (sqlite3_step(scan) == SQLITE_ROW) {
                ++counts[0];
                if (sqlite3_column_int64(scan, 0) > w) ++counts[1];
                const std::string_view name = column_view(scan, 1);
                // The name is copied into a string only when an application is first seen, so
                // about 40 times in the whole scan.
                if (auto found = by_application.find(name); found != by_application.end()) {
                    ++found->second;
                } else {
                    by_application.emplace(std::string(name), 1);
                }
                // There are five priorities at most, so a linear search stays short and needs no
                // hash.
                const std::string_view priority = column_view(scan, 2);
                auto group =
                    std::ranges::find_if(by_priority, [&](const auto& e) { return e.first == priority; });
                if (group != by_priority.end()) {
                    ++group->second;
                } else {
                    by_priority.emplace_back(std::string(priority), 1);
                }
            }
            sqlite3_reset(scan);
            // A hash map has no order, so the groups are copied out before they are sorted.
            std::vector<std::pair<std::string, std::int64_t>> sorted(by_application.begin(),
                                                                     by_application.end());
            // Larger counts come first and equal counts go by name: counts of 9, 12 and 9 for b, c
            // and a come out as c, a, b.
            std::ranges::sort(sorted, [](const auto& a, const auto& b) {
                return a.second != b.second ? a.second > b.second : a.first < b.first;
            });
            std::ranges::sort(by_priority);
            visible = counts[0];
            benchmark::DoNotOptimize(counts);
            benchmark::DoNotOptimize(sorted);
            benchmark::DoNotOptimize(by_priority);
        } else {
            std::int64_t counts[2] = {};
            sqlite3_step(total);
            counts[0] = sqlite3_column_int64(total, 0);
            sqlite3_reset(total);
            // A value can be bound only while the statement is reset, which the reset below
            // restores for the next iteration.
            sqlite3_bind_int64(unread, 1, w);
            sqlite3_step(unread);
            counts[1] = sqlite3_column_int64(unread, 0);
            sqlite3_reset(unread);
            visible = counts[0];
            benchmark::DoNotOptimize(counts);
            std::vector<std::pair<std::string, std::int64_t>> groups;
            // Both groupings go into one list, the applications first; the list only has to hold
            // the results so that copying them is measured.
            for (auto* grouping : {applications, priorities}) {
                while (sqlite3_step(grouping) == SQLITE_ROW)
                    groups.emplace_back(column_text(grouping, 0), sqlite3_column_int64(grouping, 1));
                sqlite3_reset(grouping);
            }
            benchmark::DoNotOptimize(groups);
        }

        // The list query has a parameter only when there is a filter; with Filter::None there is
        // nothing to bind.
        if (filter == Filter::Search)
            sqlite3_bind_text(list, 1, pattern.data(), static_cast<int>(pattern.size()), SQLITE_STATIC);
        if (filter == Filter::Application)
            sqlite3_bind_text(list, 1, application.data(), static_cast<int>(application.size()),
                              SQLITE_STATIC);
        std::vector<RawRow> rows;
        // Uses the unfiltered count, the upper bound for any filter. A search that finds 1,000
        // rows still reserves room for 100,000, but the vector never has to grow.
        rows.reserve(static_cast<std::size_t>(visible));
        while (sqlite3_step(list) == SQLITE_ROW) {
            // A new row each time starts with empty optionals, so a NULL column stays empty
            // instead of keeping an earlier value.
            RawRow row;
            row.id = sqlite3_column_int64(list, 0);
            // SQLite returns 0 for a NULL integer, so the type is tested to tell a missing source
            // from source 0.
            if (sqlite3_column_type(list, 1) != SQLITE_NULL) row.source_id = sqlite3_column_int64(list, 1);
            row.date = sqlite3_column_int64(list, 2);
            row.application = column_text(list, 3);
            row.event = column_text(list, 4);
            if (sqlite3_column_type(list, 5) != SQLITE_NULL) row.description = column_text(list, 5);
            if (sqlite3_column_type(list, 6) != SQLITE_NULL) row.url = column_text(list, 6);
            row.priority = column_text(list, 7);
            rows.push_back(std::move(row));
        }
        // The reset ends the read and lets the list be bound and run again in the next iteration.
        sqlite3_reset(list);
        rows_seen = rows.size();
        benchmark::DoNotOptimize(rows);
    }
    // These have to go before raw, which closes the connection at the end of the function.
    for (auto* statement : {watermark, total, unread, applications, priorities, scan, list})
        sqlite3_finalize(statement);
    state.counters["rows"] = static_cast<double>(rows_seen);
}

// Defines four benchmarks for one filter: RECOMPUTE(Search) gives BM_Inbox_Search_Store, _Raw,
// _RawOneScan and _StoreIndexed. The summary looks these names up as text, so a change here has to
// be made there too.
#define RECOMPUTE(FILTER)                                            \
    void BM_Inbox_##FILTER##_Store(benchmark::State& state) {        \
        recompute_store(state, Filter::FILTER, false);               \
    }                                                                \
    void BM_Inbox_##FILTER##_Raw(benchmark::State& state) {          \
        recompute_raw(state, Filter::FILTER, false);                 \
    }                                                                \
    void BM_Inbox_##FILTER##_RawOneScan(benchmark::State& state) {   \
        recompute_raw(state, Filter::FILTER, true);                  \
    }                                                                \
    void BM_Inbox_##FILTER##_StoreIndexed(benchmark::State& state) { \
        recompute_store(state, Filter::FILTER, true);                \
    }
RECOMPUTE(None)
RECOMPUTE(Search)
RECOMPUTE(Application)
#undef RECOMPUTE

constexpr int kApplyIterations = 3;
// With the three repetitions this makes 45 timed loads per benchmark, against nine full applies of
// the pages.
constexpr int kRecomputeIterations = 15;

// Three repetitions, interleaved at random with the other benchmarks (see
// main), and the median of each: the figures of one pair are then taken
// under the same conditions even on a busy machine.
constexpr int kRepetitions = 3;

// Wall time is used so that waiting for the disk counts as well. The fixed iterations keep the
// slow setup from being repeated while the library looks for a count. These settings also add
// suffixes to the full benchmark name, so the reporter goes by the function name.
void configure(benchmark::internal::Benchmark* benchmark, int iterations) {
    benchmark->Unit(benchmark::kMillisecond)
        ->UseRealTime()
        ->Iterations(iterations)
        ->Repetitions(kRepetitions)
        ->ReportAggregatesOnly(true);
}

BENCHMARK(BM_ApplyPages_Store)->Apply([](auto* b) { configure(b, kApplyIterations); });
BENCHMARK(BM_ApplyPages_Raw)->Apply([](auto* b) { configure(b, kApplyIterations); });
BENCHMARK(BM_ApplyPages_StoreIndexed)->Apply([](auto* b) { configure(b, kApplyIterations); });
// Registers the four functions that RECOMPUTE defined for the same filter, so both macros have to
// be used with the same list of filters.
#define RECOMPUTE_RUNS(FILTER)                                                                             \
    BENCHMARK(BM_Inbox_##FILTER##_Store)->Apply([](auto* b) { configure(b, kRecomputeIterations); });      \
    BENCHMARK(BM_Inbox_##FILTER##_Raw)->Apply([](auto* b) { configure(b, kRecomputeIterations); });        \
    BENCHMARK(BM_Inbox_##FILTER##_RawOneScan)->Apply([](auto* b) { configure(b, kRecomputeIterations); }); \
    BENCHMARK(BM_Inbox_##FILTER##_StoreIndexed)->Apply([](auto* b) { configure(b, kRecomputeIterations); });
RECOMPUTE_RUNS(None)
RECOMPUTE_RUNS(Search)
RECOMPUTE_RUNS(Application)
#undef RECOMPUTE_RUNS

// Keeps every run's time per iteration (milliseconds) for the summary.
class SummaryReporter : public benchmark::ConsoleReporter {
  public:
    void ReportRuns(const std::vector<Run>& runs) override {
        for (const auto& run : runs) {
            // Of the aggregates only the median is kept: repetitions of 200, 210 and 260 ms count
            // as 210, so one disturbed repetition does not move the figure. The time comes in the
            // benchmark's own unit, milliseconds.
            if (!run.skipped && run.aggregate_name == "median")
                times_[run.run_name.function_name] = run.GetAdjustedRealTime();
        }
        // The base class still prints its usual table; the summary comes on top of it.
        ConsoleReporter::ReportRuns(runs);
    }

    void print_summary() const {
        struct Pair {
            const char* what;
            const char* ours;
            const char* baseline;
            double target;  // 0: shown for information
        };
        // The names must equal the benchmark functions exactly. A pair with an unknown name is
        // left out of the table without a message.
        const Pair pairs[] = {
            {"apply 1,000 pages of 100 / raw", "BM_ApplyPages_Store", "BM_ApplyPages_Raw", 1.5},
            {"inbox recompute, no filter / raw", "BM_Inbox_None_Store", "BM_Inbox_None_Raw", 2.0},
            {"inbox recompute, search text / raw", "BM_Inbox_Search_Store", "BM_Inbox_Search_Raw", 2.0},
            {"inbox recompute, application filter / raw", "BM_Inbox_Application_Store",
             "BM_Inbox_Application_Raw", 2.0},
            {"inbox recompute, no filter / raw one-scan", "BM_Inbox_None_Store", "BM_Inbox_None_RawOneScan",
             2.0},
            {"inbox recompute, search text / raw one-scan", "BM_Inbox_Search_Store",
             "BM_Inbox_Search_RawOneScan", 2.0},
            {"inbox recompute, application / raw one-scan", "BM_Inbox_Application_Store",
             "BM_Inbox_Application_RawOneScan", 2.0},
            {"with the tried indexes: apply / without", "BM_ApplyPages_StoreIndexed", "BM_ApplyPages_Store",
             0},
            {"with the tried indexes: no filter / without", "BM_Inbox_None_StoreIndexed",
             "BM_Inbox_None_Store", 0},
            {"with the tried indexes: search / without", "BM_Inbox_Search_StoreIndexed",
             "BM_Inbox_Search_Store", 0},
            {"with the tried indexes: application / without", "BM_Inbox_Application_StoreIndexed",
             "BM_Inbox_Application_Store", 0},
        };
        std::printf("\n%-48s %10s %10s %7s %8s\n", "comparison (ms per iteration)", "ours", "baseline",
                    "ratio", "target");
        for (const auto& pair : pairs) {
            const auto ours = times_.find(pair.ours);
            const auto baseline = times_.find(pair.baseline);
            // A filter on the command line or a skipped run can leave one side without a time, and
            // then there is no ratio to show.
            if (ours == times_.end() || baseline == times_.end()) continue;
            // Above 1 our side is the slower one. With 150 ms against 100 ms the ratio is 1.50,
            // which still meets a target of 1.5 because the limit itself counts as ok.
            const double ratio = ours->second / baseline->second;
            if (pair.target > 0) {
                std::printf("%-48s %10.2f %10.2f %7.2f %7.1fx %s\n", pair.what, ours->second,
                            baseline->second, ratio, pair.target, ratio <= pair.target ? "ok" : "OVER");
            } else {
                std::printf("%-48s %10.2f %10.2f %7.2f\n", pair.what, ours->second, baseline->second, ratio);
            }
        }
    }

  private:
    std::map<std::string, double> times_;
};

}  // namespace
}  // namespace vorna::bench

int main(int argc, char** argv) {
    // Interleaving is on unless the command line says otherwise.
    std::vector<char*> arguments(argv, argv + argc);
    // A named string, because the argument list holds pointers to writable characters that must
    // stay valid while the library parses them.
    std::string interleave = "--benchmark_enable_random_interleaving=true";
    // Placed right after the program name, ahead of the user's own flags, so a later flag for the
    // same setting overrides it.
    arguments.insert(arguments.begin() + 1, interleave.data());
    // Count and pointer are taken after the insertion, which may have moved the vector's storage.
    argc = static_cast<int>(arguments.size());
    argv = arguments.data();
    benchmark::Initialize(&argc, argv);
    // Initialize removes the flags it knows, so what remains is a mistake. It is reported before
    // the slow generation of the data begins.
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    vorna::bench::data();  // generate once, before any timing
    vorna::bench::SummaryReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    // The pairs can be compared only after all runs, since interleaving finishes the benchmarks in
    // no fixed order.
    reporter.print_summary();
    benchmark::Shutdown();
    return 0;
}
