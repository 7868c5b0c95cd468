#pragma once

// The inbox list's pages, worked out away from the main thread.
//
// At 100,000 cached notifications, reading the whole inbox takes longer than
// a frame, and so does comparing two pages of it or freeing one. The window
// therefore keeps its list from an InboxFeed: a worker thread that reads every
// visible notification after a store change (through a connection of its
// own), keeps them as a base of shared, immutable rows, and filters that base
// in memory for the inbox's filter and day boundaries. Each page it makes
// comes with the splices that turn the page the window shows into it, so the
// main thread only moves a pointer and tells the list which rows changed.
//
// What a page holds is exactly what the inbox model's page would hold at the
// same moment (inbox_load_page): the same rows in the same sections and
// order, the same facets, counts and empty state. Only where it is worked
// out differs. Needs no display; tested without one.

#include <array>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/listener_registry.h"
#include "store/inbox.h"
#include "store/inbox_snapshot.h"
#include "store/notification_queries.h"
#include "ui/row_text.h"

namespace vorna::ui {

// Texts longer than this are not kept whole: a row keeps their excerpt, and
// a search looks at them in the store instead.
inline constexpr std::size_t kFeedKeptText = 16 * 1024;

// One visible notification as the list keeps it; immutable and shared by
// every base and page it is part of, and by the list items that show it.
struct FeedRow {
    std::int64_t id = 0;
    api::UtcInstant date;
    api::Priority priority = api::Priority::Normal;
    // The priority as stored, when it is none of the five texts (it reads as
    // normal, is counted apart and matches no priority filter).
    std::optional<std::string> odd_priority_text;
    // As stored (the filter and the facets compare it byte for byte).
    std::string application;
    // As stored, or their row excerpt when longer than kFeedKeptText.
    std::string event;
    std::optional<std::string> description;
    // As stored when kept; a link too long to keep leaves its host.
    std::optional<std::string> url;
    std::optional<std::string> cut_host;
    bool event_cut = false;
    bool description_cut = false;
    bool url_cut = false;
    // A hash of the texts that were cut, to tell a changed row from the same.
    std::uint64_t cut_digest = 0;

    bool any_cut() const noexcept { return event_cut || description_cut || url_cut; }
    RowSource source(bool read) const;
};

using FeedRowHandle = std::shared_ptr<const FeedRow>;

// Every visible notification, newest id first, with its read flag, and the
// facet counts over them: one consistent read of the store.
struct FeedBase {
    std::vector<FeedRowHandle> rows;
    std::vector<std::uint8_t> read;
    store::FacetCounts counts;
};

// Reads the base; rows whose texts did not change since `previous` are
// shared with it.
store::StoreResult<std::shared_ptr<const FeedBase>> load_feed_base(store::Store& store,
                                                                   store::SnapshotReader& reader,
                                                                   const FeedBase* previous);

// One row of a page: where its notification is in the base, whether it is
// read and its day.
struct FeedEntry {
    std::uint32_t base_index = 0;
    bool read = false;
    store::DaySection section = store::DaySection::Earlier;
};

// One page of the list: the inbox page's summary (filter, facets, counts,
// empty state; its sections left empty) and its rows in list order (Today,
// Yesterday, Earlier, newest id first in each).
struct FeedPage {
    store::InboxPage summary;
    std::vector<FeedEntry> entries;
    std::optional<store::DayBoundaries> boundaries;
    // Keeps the rows alive.
    std::shared_ptr<const FeedBase> base;
    // Where each day's rows begin; [3] is the end.
    std::array<std::uint32_t, 4> section_starts{};

    std::uint32_t size() const noexcept { return static_cast<std::uint32_t>(entries.size()); }
    const FeedRow& row(std::uint32_t position) const { return *base->rows[entries[position].base_index]; }
    const FeedRowHandle& row_handle(std::uint32_t position) const {
        return base->rows[entries[position].base_index];
    }
    std::int64_t id_at(std::uint32_t position) const { return row(position).id; }
    // The position of notification `id`, when the page lists it.
    std::optional<std::uint32_t> position_of(std::int64_t id) const;
};

// The page for `filter` and `boundaries` from `base`. A search looks at the
// texts a row keeps and asks the store about the rest; a failure of that, or
// a search too long for the store to run, leaves no page (as a page that
// fails to load).
store::StoreResult<std::shared_ptr<const FeedPage>> filter_feed_page(
    std::shared_ptr<const FeedBase> base, const store::InboxFilter& filter,
    const std::optional<store::DayBoundaries>& boundaries, store::SnapshotReader& reader);

// The row of `position` as the list shows it in `frame`.
Rendered rendered_feed_entry(const FeedPage& page, std::uint32_t position, const DayFrame& frame);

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
    // Too many or too wide splices: the whole list is better replaced.
    bool replace = false;
};

// Above these a diff replaces the whole list: each splice is one change the
// toolkit handles on the main thread, and a splice that removes a row it
// tracks (the one at the top of the view, the focused one) makes it look for
// that row among every row the splice adds. Rows only added or only removed
// cost nothing of the kind, however many.
inline constexpr std::size_t kMaxSplices = 64;
inline constexpr std::uint32_t kMaxReplacingRows = 2000;

// What turns `from`, shown in `from_frame`, into `to` shown in `to_frame`:
// rows that come, go or differ (notification, read flag or day), and rows
// whose time text the frame changes (a new zone changes every one).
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

    // Worker thread only.
    std::shared_ptr<const FeedBase> base_;
    std::shared_ptr<const FeedPage> shown_;
    std::shared_ptr<const DayFrame> shown_frame_;

    std::jthread thread_;
};

}  // namespace vorna::ui
