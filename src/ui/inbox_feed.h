#pragma once

// The inbox list's pages, worked out away from the main thread.
//
// At 100,000 cached notifications, reading the whole inbox takes longer than
// a frame, and so does comparing two pages of it or freeing one. The window
// therefore keeps its list from an InboxFeed: a worker thread that reads every
// visible notification after a store change (through a connection of its
// own) into a base of small rows (id, date, application, priority and a
// digest of the texts; the texts themselves stay in the store, and a row
// reads them when the list shows it), and filters that base for the inbox's
// filter and day boundaries: in memory for folders, applications and
// priorities, in the store for a search. Each page it makes comes with the
// splices that turn the page the window shows into it, so the main thread
// only moves a pointer and tells the list which rows changed.
//
// What a page holds is exactly what the inbox model's page would hold at the
// same moment (inbox_load_page): the same rows in the same sections and
// order, the same facets, counts and empty state. Only where it is worked
// out differs. Needs no display; tested without one.

#include <array>
#include <atomic>
#include <climits>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "base/listener_registry.h"
#include "store/inbox.h"
#include "store/inbox_snapshot.h"
#include "store/notification_queries.h"
#include "ui/row_text.h"

namespace vorna::ui {

// One visible notification as the list keeps it: what filters and sorts it,
// and a digest that tells a changed notification from the same.
struct FeedRow {
    std::int64_t id = 0;
    api::UtcInstant date;
    // Of every column the list shows or filters by.
    std::uint64_t digest = 0;
    // Index into the base's applications.
    std::uint32_t application = 0;
    api::Priority priority = api::Priority::Normal;
    // Stored as one of the five texts (a row stored with another reads as
    // normal and matches no priority filter).
    bool priority_known = true;
};

// Every visible notification, newest id first, with its read flag, the
// application names they use and the facet counts over them: one consistent
// read of the store, and the store the rows' texts are read from.
struct FeedBase {
    std::vector<FeedRow> rows;
    std::vector<std::uint8_t> read;
    std::vector<std::string> applications;
    store::FacetCounts counts;
    store::StoreHandle store;
};

// Reads the base.
store::StoreResult<std::shared_ptr<const FeedBase>> load_feed_base(const store::StoreHandle& store,
                                                                   store::SnapshotReader& reader);

// One entry of a page: a day's heading, or a row: where its notification is
// in the base, whether it is read, and its day.
struct FeedEntry {
    // The base index of a heading.
    static constexpr std::uint32_t kHeading = UINT32_MAX;

    std::uint32_t base_index = 0;
    bool read = false;
    store::DaySection section = store::DaySection::Earlier;

    bool heading() const noexcept { return base_index == kHeading; }
};

// One page of the list: the inbox page's summary (filter, facets, counts,
// empty state; its sections left empty) and the list's entries in order:
// for each day that has rows (Today, Yesterday, Earlier) its heading, then
// its rows, newest id first.
//
// The headings are entries of the list rather than the list's own section
// headers: a header of the list view sits in the widget tree at its section's
// start, and with the view far down a long section the toolkit takes it out
// and puts it back on every change, restyling every row it keeps (measured:
// 40 to 80 ms per change in the middle of 100,000 rows, against about 12
// without). A heading entry is a row of its own that is never selected or
// activated.
struct FeedPage {
    store::InboxPage summary;
    std::vector<FeedEntry> entries;
    std::optional<store::DayBoundaries> boundaries;
    // Keeps the rows alive.
    std::shared_ptr<const FeedBase> base;
    // Where each day's entries begin (its heading); [3] is the end. A day
    // without rows has neither heading nor rows.
    std::array<std::uint32_t, 4> section_starts{};

    std::uint32_t size() const noexcept { return static_cast<std::uint32_t>(entries.size()); }
    bool heading_at(std::uint32_t position) const { return entries[position].heading(); }
    // Rows only (not headings).
    const FeedRow& row(std::uint32_t position) const { return base->rows[entries[position].base_index]; }
    const std::string& application_at(std::uint32_t position) const {
        return base->applications[row(position).application];
    }
    // The notification at `position`; none for a heading.
    std::optional<std::int64_t> id_at(std::uint32_t position) const {
        if (heading_at(position)) return std::nullopt;
        return row(position).id;
    }
    // The position of notification `id`, when the page lists it.
    std::optional<std::uint32_t> position_of(std::int64_t id) const;
};

// The page for `filter` and `boundaries` from `base`. A search is the
// store's (the visible rows it matches); when it fails (a search too long
// for the store, a failed read) there is no page, as for a page that fails
// to load.
//
// A search reads every visible row's texts: with `helpers`, connections of
// their own, the table is searched in parts side by side.
store::StoreResult<std::shared_ptr<const FeedPage>> filter_feed_page(
    std::shared_ptr<const FeedBase> base, const store::InboxFilter& filter,
    const std::optional<store::DayBoundaries>& boundaries, store::SnapshotReader& reader,
    std::span<store::SnapshotReader> helpers = {});

// What a row of the list shows: its notification read from the store (the
// texts as they are now; a notification gone since the page was made shows
// with what the page knows of it), with the page's read flag and day.
struct FeedRowShown {
    store::StoreHandle store;
    FeedRow row;
    std::string application;
    bool read = false;
    store::DaySection section = store::DaySection::Earlier;
};
FeedRowShown feed_row_shown(const FeedPage& page, std::uint32_t position);
Rendered rendered_feed_row(const FeedRowShown& shown, const DayFrame& frame);

// One change of the list: at `position`, `removed` rows go and `added` rows
// come. A diff's splices apply one after the other, each position counted
// after the ones before it.
struct Splice {
    std::uint32_t position = 0;
    std::uint32_t removed = 0;
    std::uint32_t added = 0;
    bool operator==(const Splice&) const = default;
};

struct FeedDiff {
    std::vector<Splice> splices;
    // The rows and their read flags are the same; splices then only replace
    // rows whose time text the new frame changes.
    bool rows_equal = false;
    // Nothing is kept: the list empties, fills from empty, or every row's
    // time reads otherwise (another zone). Told as everything gone, then
    // everything new.
    bool replace = false;
};

// A diff has at most this many splices: each is one change the toolkit
// handles on the main thread (a filter that keeps every fourth row would
// make thousands). Splices beyond it are joined (merge_splices).
inline constexpr std::size_t kMaxSplices = 64;

// Joins splices across the smallest gaps until at most `most` are left. The
// rows in a gap are taken out and put back: the list model hands the toolkit
// the same items for them, and the toolkit keeps their widgets.
std::vector<Splice> merge_splices(std::vector<Splice> splices, std::size_t most);

// What turns `from`, shown in `from_frame`, into `to` shown in `to_frame`:
// rows and headings that come or go, rows that differ (notification, read
// flag or day), and rows whose time text the frame changes (a new zone
// changes every one).
FeedDiff diff_feed_pages(const FeedPage& from, const DayFrame& from_frame, const FeedPage& to,
                         const DayFrame& to_frame);

// A page for the window, with how to get there from the page it showed.
struct FeedUpdate {
    // Null when the page could not be read (the list keeps what it shows).
    std::shared_ptr<const FeedPage> page;
    std::shared_ptr<const FeedPage> from;
    std::shared_ptr<const DayFrame> frame;
    FeedDiff diff;
    // Where the worker's time went, for the benchmark.
    double read_ms = 0;
    double filter_ms = 0;
    double diff_ms = 0;
};

// The worker. Requests are folded: while it works, any number of requests
// make one more run, for the state of the inbox when that run starts.
class InboxFeed {
  public:
    // Receives each update on the worker thread; it hands it to the main
    // thread (the window posts it to the main loop).
    using Deliver = std::function<void(FeedUpdate)>;

    InboxFeed(store::StoreHandle store, store::InboxHandle inbox, Deliver deliver);
    // Stops the worker (a read under way is interrupted) and waits for it.
    ~InboxFeed();
    InboxFeed(const InboxFeed&) = delete;
    InboxFeed& operator=(const InboxFeed&) = delete;

    // Asks for a page for the inbox's filter and boundaries as they are when
    // the run starts, to be shown in `frame`. The store is read again only
    // when it changed since the last read.
    void request(std::shared_ptr<const DayFrame> frame);
    // The window shows `page` in `frame` (it dropped an update, or has shown
    // nothing yet): the next run works out its splices from there.
    void resync(std::shared_ptr<const FeedPage> page, std::shared_ptr<const DayFrame> frame);
    // Lets go of a page the window no longer shows on the worker: freeing a
    // page and the rows only it held is not for the main thread.
    void release(std::shared_ptr<const FeedPage> page);
    // Whether a run is asked for or under way.
    bool busy();

  private:
    void run(const std::stop_token& stop);
    void work(const std::shared_ptr<const DayFrame>& frame);
    void open_search_helpers();

    // Connections that search beside the worker's own.
    static constexpr std::size_t kSearchHelpers = 3;

    store::StoreHandle store_;
    store::InboxHandle inbox_;
    Deliver deliver_;
    base::Subscription store_subscription_;
    // Set by every store change; the next run reads the store again.
    std::shared_ptr<std::atomic<bool>> store_changed_ = std::make_shared<std::atomic<bool>>(true);

    std::mutex mutex_;
    std::condition_variable_any wake_;
    bool requested_ = false;
    bool working_ = false;
    std::shared_ptr<const DayFrame> requested_frame_;
    std::optional<std::pair<std::shared_ptr<const FeedPage>, std::shared_ptr<const DayFrame>>> resync_;
    std::vector<std::shared_ptr<const FeedPage>> released_;
    // The worker's connection, guarded by mutex_ for interrupt().
    std::optional<store::SnapshotReader> reader_;
    // Connections that search parts of the table beside it, opened with the
    // first search; guarded by mutex_ as reader_ is.
    std::vector<store::SnapshotReader> helpers_;

    // Worker thread only.
    std::shared_ptr<const FeedBase> base_;
    std::shared_ptr<const FeedPage> shown_;
    std::shared_ptr<const DayFrame> shown_frame_;

    std::jthread thread_;
};

}  // namespace vorna::ui
