/*
 * Turns the store's visible notifications into list pages on a worker thread and works out the
 * splices that lead from one page to the next. A run has three stages: load_feed_base reads the
 * rows into a base that no one changes afterwards, filter_feed_page picks entries from it by
 * index, and diff_feed_pages compares them with the page shown last. The base outlives a run, so a
 * new filter alone does not read it again. What callers and worker exchange sits behind mutex_,
 * while base_, shown_ and shown_frame_ are the worker's alone. The worker takes each page it
 * delivers as shown, so a caller that drops one must call resync before the next request.
 */
#include "ui/inbox_feed.h"

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <functional>
#include <span>
#include <thread>
#include <unordered_set>
#include <utility>
#include <vector>

#include "base/log.h"
#include "host/text_helpers.h"

namespace vorna::ui {

namespace {

using store::DaySection;

double elapsed_ms(std::chrono::steady_clock::time_point since) {
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - since).count();
}

// A 64-bit digest over the texts in order, each with its length, so that
// moving bytes from one text to the next changes it too.
class Digest {
  public:
    void add(std::string_view text) {
        add_number(text.size());
        // `*` binds before `^`: the running hash is multiplied first, then the text's hash goes
        // in, which makes the order of the texts count. std::hash is only stable within one run of
        // the program, so digests must not be stored or compared across runs.
        hash_ = hash_ * 1'099'511'628'211ULL ^ std::hash<std::string_view>{}(text);
    }
    // The leading 1 or 0 tells an absent text from an empty one: absent adds just 0, empty adds 1,
    // then a length of 0 and the hash of no bytes.
    void add(std::optional<std::string_view> text) {
        add_number(text ? 1 : 0);
        if (text) add(*text);
    }
    void add_number(std::uint64_t number) { hash_ = (hash_ ^ number) * 1'099'511'628'211ULL; }
    std::uint64_t value() const noexcept { return hash_; }

  private:
    std::uint64_t hash_ = 14'695'981'039'346'656'037ULL;
};

template <typename T>
bool contains(const std::vector<T>& list, const T& value) {
    return std::ranges::find(list, value) != list.end();
}

const FeedPage& empty_page() {
    // The base is empty but not null, so code that follows page.base still works. A diff from this
    // page finds size 0 and comes out as a full replace.
    static const FeedPage page = [] {
        FeedPage made;
        made.base = std::make_shared<const FeedBase>();
        return made;
    }();
    return page;
}

// Sections in list order, then newest id first.
bool comes_before(DaySection a_section, std::int64_t a_id, DaySection b_section, std::int64_t b_id) {
    // This has to be the order filter_feed_page builds its entries in, since diff_feed_pages uses
    // it to decide which of two differing entries comes first. The section decides before the id:
    // id 5 in an earlier section goes ahead of id 9 in a later one.
    if (a_section != b_section) return a_section < b_section;
    return a_id > b_id;
}

}  // namespace

// Rows are appended in the order the visit hands them over. That has to be newest id first:
// position_of's binary search, the diff's merge and the id ranges of a search in parts all rest on
// it. If the visit fails, the half-filled base is dropped and only the error is returned.
store::StoreResult<std::shared_ptr<const FeedBase>> load_feed_base(const store::StoreHandle& store,
                                                                   store::SnapshotReader& reader) {
    auto base = std::make_shared<FeedBase>();
    base->store = store;
    store::FacetTally tally;
    // A handful of applications: their names are kept once.
    struct TextHash {
        using is_transparent = void;
        std::size_t operator()(std::string_view text) const noexcept {
            return std::hash<std::string_view>{}(text);
        }
    };
    // With the transparent hash and std::equal_to<>, find takes the row's text as it is, so a key
    // string is built only when a name turns up for the first time.
    std::unordered_map<std::string, std::uint32_t, TextHash, std::equal_to<>> applications;
    auto visited = store::visit_visible_rows(*store, reader, [&](const store::VisibleRow& row) {
        FeedRow made;
        made.id = row.id;
        made.date = row.date;
        const std::optional<api::Priority> priority = api::priority_from_str(row.priority_text);
        made.priority = priority.value_or(api::Priority::Normal);
        made.priority_known = priority.has_value();
        auto known = applications.find(row.application);
        if (known == applications.end()) {
            // The name goes in first, so its index is the new size less one: the third distinct
            // name gets index 2.
            base->applications.emplace_back(row.application);
            known = applications
                        .emplace(std::string(row.application),
                                 static_cast<std::uint32_t>(base->applications.size() - 1))
                        .first;
        }
        made.application = known->second;
        // The id and the read flag are left out on purpose: the diff matches rows by id and
        // compares the flags itself. The priority goes in as its stored text, so two different
        // unknown texts give different digests although both read as Normal.
        Digest digest;
        digest.add(row.application);
        digest.add(row.event);
        digest.add(row.description);
        digest.add(row.url);
        digest.add(row.priority_text);
        digest.add_number(static_cast<std::uint64_t>(row.date.seconds));
        digest.add_number(row.date.nanos);
        made.digest = digest.value();
        base->rows.push_back(made);
        base->read.push_back(row.read ? 1 : 0);
        // Each visible row is counted before any filter applies, so the same counts serve every
        // filter used on this base.
        tally.add(row.application, row.priority_text, !row.read);
    });
    if (!visited) return std::unexpected(std::move(visited.error()));
    base->counts = std::move(tally).finish();
    return std::shared_ptr<const FeedBase>(std::move(base));
}

// Ids fall only within a day, not across the whole page, so each day is searched by halves on its
// own. With section_starts {0, 3, 3, 6}, the first day has its heading at 0 and rows at 1 and 2,
// the second is empty, and the third has its heading at 3 and rows at 4 and 5.
std::optional<std::uint32_t> FeedPage::position_of(std::int64_t id) const {
    for (std::size_t day = 0; day < 3; ++day) {
        // An empty day has no heading to step over; the + 1 below would put `first` past `last`.
        if (section_starts[day] == section_starts[day + 1]) continue;
        // The day's heading comes first.
        const auto first = entries.begin() + section_starts[day] + 1;
        const auto last = entries.begin() + section_starts[day + 1];
        // Newest id first within a day.
        const auto found = std::partition_point(
            first, last, [&](const FeedEntry& entry) { return base->rows[entry.base_index].id > id; });
        if (found != last && base->rows[found->base_index].id == id) {
            return static_cast<std::uint32_t>(found - entries.begin());
        }
    }
    return std::nullopt;
}

namespace {

// Fewer rows than this per part are not worth a thread.
constexpr std::size_t kRowsPerSearchPart = 10'000;

// The search over the base's rows, in parts of as many rows each: part k
// reads the ids from its oldest row to its newest (the first part up from
// there, the last down), on a thread of its own with a connection of its own.
store::StoreResult<std::vector<std::int64_t>> search_in_parts(const FeedBase& base, const std::string& search,
                                                              store::SnapshotReader& reader,
                                                              std::span<store::SnapshotReader> helpers) {
    const std::size_t rows = base.rows.size();
    // The row count and the connections both limit the parts. With three helpers, 100,000 rows
    // make four parts, 25,000 make two, and 5,000 make one, which is searched on `reader` alone.
    const std::size_t parts =
        std::min(helpers.size() + 1, std::max<std::size_t>(rows / kRowsPerSearchPart, 1));
    if (parts <= 1) return store::visible_ids_matching_search(*base.store, reader, search);
    // Gives the lowest and highest id of a part. For 25,000 rows in two parts, part 0 covers
    // indexes 0 to 12,499 and part 1 covers 12,500 to 24,999. An id that lies between the bounds
    // of two parts belongs to no row of the base, so nothing is lost by not searching there.
    const auto ids_of_part = [&](std::size_t part) {
        const std::size_t newest = rows * part / parts;
        const std::size_t oldest = rows * (part + 1) / parts - 1;
        return std::pair{part + 1 == parts ? INT64_MIN : base.rows[oldest].id,
                         part == 0 ? INT64_MAX : base.rows[newest].id};
    };
    // Sized before the threads start, so each writes its own slot and needs no lock.
    std::vector<store::StoreResult<std::vector<std::int64_t>>> found(parts);
    {
        // The inner scope matters: leaving it joins the threads, so `found` is complete before it
        // is read below.
        std::vector<std::jthread> threads;
        threads.reserve(parts - 1);
        for (std::size_t part = 1; part < parts; ++part) {
            threads.emplace_back([&, part] {
                found[part] = store::visible_ids_matching_search(*base.store, helpers[part - 1], search,
                                                                 ids_of_part(part));
            });
        }
        found[0] = store::visible_ids_matching_search(*base.store, reader, search, ids_of_part(0));
    }
    std::vector<std::int64_t> matching;
    for (auto& part : found) {
        // One failed part fails the whole search; the ids of the others alone would pass for a
        // complete result.
        if (!part) return std::unexpected(std::move(part.error()));
        matching.insert(matching.end(), part->begin(), part->end());
    }
    return matching;
}

}  // namespace

// One pass over the base drops each row into its day's list, which keeps the base's order within a
// day. Rows with ids 9 (first day), 8 (third day) and 7 (first day) become heading, 9, 7, heading,
// 8, with section_starts {0, 3, 3, 5}. Entries hold indexes into `base`, so the page has to keep
// that very base.
store::StoreResult<std::shared_ptr<const FeedPage>> filter_feed_page(
    std::shared_ptr<const FeedBase> base, const store::InboxFilter& filter,
    const std::optional<store::DayBoundaries>& boundaries, store::SnapshotReader& reader,
    std::span<store::SnapshotReader> helpers) {
    // The search is the store's own condition, run over the visible rows.
    std::optional<std::unordered_set<std::int64_t>> matching;
    // Without a search `matching` stays unset and restricts nothing. A search that finds nothing
    // sets it to an empty set, and then no row is listed.
    if (!filter.search.empty()) {
        auto found = search_in_parts(*base, filter.search, reader, helpers);
        if (!found) return std::unexpected(std::move(found.error()));
        matching.emplace(found->begin(), found->end());
    }
    // The chosen applications as indexes into the base's names (byte for
    // byte, as the query compares them).
    std::vector<std::uint32_t> applications;
    for (std::uint32_t index = 0; index < base->applications.size(); ++index) {
        if (contains(filter.applications, base->applications[index])) applications.push_back(index);
    }

    std::array<std::vector<FeedEntry>, 3> days;
    std::uint64_t unread_listed = 0;
    for (std::size_t i = 0; i < base->rows.size(); ++i) {
        const FeedRow& row = base->rows[i];
        const bool read = base->read[i] != 0;
        // The test is on the filter's list, not on the indexes. If the chosen applications have no
        // visible rows, the index list is empty, and the page must list nothing rather than
        // everything.
        if (!filter.applications.empty() && !contains(applications, row.application)) continue;
        if (!filter.priorities.empty() &&
            (!row.priority_known || !contains(filter.priorities, row.priority))) {
            continue;
        }
        // With no watermark nothing is read, and the unread folder lists
        // every row, as the query's "id > watermark" is then left out.
        if (filter.folder == store::InboxFolder::Unread && read) continue;
        if (matching && !matching->contains(row.id)) continue;
        const DaySection day = store::inbox_day_of(row.date, boundaries);
        days[static_cast<std::size_t>(day)].push_back(FeedEntry{static_cast<std::uint32_t>(i), read, day});
        if (!read) ++unread_listed;
    }

    auto page = std::make_shared<FeedPage>();
    // The 3 leaves room for one heading per day.
    page->entries.reserve(days[0].size() + days[1].size() + days[2].size() + 3);
    for (std::size_t day = 0; day < 3; ++day) {
        // Set before the check for an empty day, so that such a day begins where the next one does
        // and its range has length 0.
        page->section_starts[day] = static_cast<std::uint32_t>(page->entries.size());
        if (days[day].empty()) continue;
        page->entries.push_back(FeedEntry{FeedEntry::kHeading, false, static_cast<DaySection>(day)});
        page->entries.insert(page->entries.end(), days[day].begin(), days[day].end());
    }
    page->section_starts[3] = static_cast<std::uint32_t>(page->entries.size());
    page->boundaries = boundaries;

    store::InboxPage& summary = page->summary;
    summary.filter = filter;
    summary.facets = store::inbox_facets_from_counts(filter, base->counts);
    summary.unread_listed = unread_listed;
    // The totals come from the folder facets, whereas unread_listed counts just the rows that
    // passed the filter above.
    for (const auto& folder : summary.facets.folders) {
        if (folder.folder == store::InboxFolder::Unread) {
            summary.unread_total = folder.count;
            break;
        }
    }
    for (const auto& folder : summary.facets.folders) {
        if (folder.folder == store::InboxFolder::All) {
            summary.total = folder.count;
            break;
        }
    }
    // A heading is added only with rows, so entries that are not empty mean at least one row is
    // listed.
    summary.content = store::inbox_content_for(filter, !page->entries.empty(), summary.total);
    // Moved last, because the facets and the application names above are still read through
    // `base`.
    page->base = std::move(base);
    return std::shared_ptr<const FeedPage>(std::move(page));
}

// For rows only: a heading's base_index is no valid index into the base. The row and the
// application name are copied, so the result can be used after the page is gone.
FeedRowShown feed_row_shown(const FeedPage& page, std::uint32_t position) {
    const FeedEntry& entry = page.entries[position];
    return FeedRowShown{page.base->store, page.row(position), page.application_at(position), entry.read,
                        entry.section};
}

Rendered rendered_feed_row(const FeedRowShown& shown, const DayFrame& frame) {
    auto stored = store::read_stored_notification(*shown.store, shown.row.id);
    // The first test is for a failed read, the second for a notification no longer stored. Both
    // fall through to what the page knows, so the row is still drawn, with an empty event and no
    // description.
    if (stored && *stored) {
        store::NotificationRecord& record = **stored;
        // The page's flag replaces the stored one, so that the row agrees with the page's unread
        // count and with the flag the next diff compares.
        record.read = shown.read;
        return rendered_from_record(record, shown.section, frame);
    }
    // Gone since the page was made (the next page leaves it out): what the
    // page knows of it.
    RowSource source{
        .id = shown.row.id,
        .date = shown.row.date,
        .priority = shown.row.priority,
        .read = shown.read,
        .application = shown.application,
        .event = {},
        .description = std::nullopt,
        .host = std::nullopt,
    };
    return rendered_from_source(source, shown.section, frame);
}

// Walks both pages like a merge of two sorted lists. Everything before j already reads as in `to`,
// so j is the position in the list once the earlier splices are applied. With a heading at 0,
// going from ids 9, 7, 5 to 9, 8, 5 adds 8 at position 2, removes 7, then meets 5 in both and
// closes the single splice {2, 1, 1}.
FeedDiff diff_feed_pages(const FeedPage& from, const DayFrame& from_frame, const FeedPage& to,
                         const DayFrame& to_frame) {
    FeedDiff diff;
    // Every time text may change in another zone: nothing is worth keeping.
    const bool zone_changed = from_frame.time_zone.identifier() != to_frame.time_zone.identifier();

    std::optional<Splice> open;
    // Only the first change of a run sets the position; later ones add to the counts of the open
    // splice until an unchanged entry closes it.
    const auto widen = [&](std::uint32_t position) {
        if (!open) open = Splice{position, 0, 0};
    };
    const auto close = [&] {
        if (!open) return;
        diff.splices.push_back(*open);
        open.reset();
    };

    bool rows_equal = from.size() == to.size();
    // Within a day its heading comes first: it sorts as the largest id.
    const auto key_id = [](const FeedPage& page, std::uint32_t position) {
        return page.heading_at(position) ? INT64_MAX : page.row(position).id;
    };
    std::uint32_t i = 0;
    std::uint32_t j = 0;
    while (i < from.size() || j < to.size()) {
        if (i < from.size() && j < to.size()) {
            const FeedEntry& old_entry = from.entries[i];
            const FeedEntry& new_entry = to.entries[j];
            const std::int64_t old_id = key_id(from, i);
            const std::int64_t new_id = key_id(to, j);
            if (old_entry.section == new_entry.section && old_id == new_id) {
                bool same_entry = true;
                bool same_time = true;
                // Headings have no row to look up; two headings of the same day count as equal.
                if (!old_entry.heading()) {
                    const FeedRow& old_row = from.row(i);
                    const FeedRow& new_row = to.row(j);
                    const bool same_notification = old_row.digest == new_row.digest;
                    same_entry = same_notification && old_entry.read == new_entry.read;
                    // same_time matters only when the digests match, and then the dates match too.
                    // With one date and one zone the format decides the time text, so comparing
                    // formats saves rendering both. The day or frame may have moved on and picked
                    // another format.
                    same_time =
                        !zone_changed &&
                        std::strcmp(time_format_msgid(old_entry.section, from_frame, old_row.date),
                                    time_format_msgid(new_entry.section, to_frame, new_row.date)) == 0;
                }
                if (!same_entry) rows_equal = false;
                if (same_entry && same_time) {
                    close();
                } else {
                    // A changed row is told as one out and one in at the same position, so the
                    // rows after it do not shift.
                    widen(j);
                    ++open->removed;
                    ++open->added;
                }
                ++i;
                ++j;
                continue;
            }
            rows_equal = false;
            // Whichever entry sorts first is missing from the other page. A notification that
            // moved to another day is not matched up: it is removed under the old day and added
            // under the new one.
            if (comes_before(old_entry.section, old_id, new_entry.section, new_id)) {
                widen(j);
                ++open->removed;
                ++i;
            } else {
                widen(j);
                ++open->added;
                ++j;
            }
            continue;
        }
        // One page has run out, so the rest of the other goes or comes as a single run.
        rows_equal = false;
        widen(j);
        if (i < from.size()) {
            ++open->removed;
            ++i;
        } else {
            ++open->added;
            ++j;
        }
    }
    // A run that reaches the end of the list has no unchanged entry after it to close it.
    close();
    diff.rows_equal = rows_equal;
    if ((zone_changed && (from.size() > 0 || to.size() > 0)) || from.size() == 0 || to.size() == 0) {
        // Nothing to keep: every row goes, or every row's time reads otherwise.
        diff.splices.clear();
        // False when both pages are empty, where there is nothing to tell the list.
        diff.replace = from.size() > 0 || to.size() > 0;
    } else if (diff.splices.size() > kMaxSplices) {
        diff.splices = merge_splices(std::move(diff.splices), kMaxSplices);
    }
    return diff;
}

// Takes splices in rising position, as the diff makes them. With most = 2, {2, 1, 1}, {5, 0, 1},
// {20, 1, 0} have gaps of 2 and 14; the first two join into {2, 3, 4} and the third stays. The net
// change is +1 before and after joining, so later positions remain right. A `most` of 0 returns
// the splices as they came.
std::vector<Splice> merge_splices(std::vector<Splice> splices, std::size_t most) {
    // Joining two splices takes the rows between them out and puts them back
    // (the same items, so their widgets stay): join across the smallest gaps
    // first, in one pass over the gaps sorted by size.
    if (splices.size() <= most || most == 0) return splices;
    std::vector<std::pair<std::uint32_t, std::size_t>> gaps;
    gaps.reserve(splices.size() - 1);
    for (std::size_t k = 1; k < splices.size(); ++k) {
        const Splice& before = splices[k - 1];
        // position + added is the first row after the earlier splice once it is applied, which is
        // the same count the next position uses.
        gaps.emplace_back(splices[k].position - (before.position + before.added), k);
    }
    std::ranges::sort(gaps);
    std::vector<bool> joined(splices.size(), false);
    // Each join takes away one splice, so joining size less `most` of them leaves exactly `most`.
    for (std::size_t n = 0; n < splices.size() - most; ++n) joined[gaps[n].second] = true;
    std::vector<Splice> merged;
    merged.reserve(most);
    for (std::size_t k = 0; k < splices.size(); ++k) {
        if (!joined[k]) {
            merged.push_back(splices[k]);
            continue;
        }
        // There is a last one: gaps start at k = 1, so splice 0 is never marked as joined and is
        // pushed first.
        Splice& last = merged.back();
        const std::uint32_t gap = splices[k].position - (last.position + last.added);
        last.removed += gap + splices[k].removed;
        last.added += gap + splices[k].added;
    }
    return merged;
}

// ---- the worker ------------------------------------------------------------------

InboxFeed::InboxFeed(store::StoreHandle store, store::InboxHandle inbox, Deliver deliver)
    : store_(std::move(store)), inbox_(std::move(inbox)), deliver_(std::move(deliver)) {
    // Any thread may tell of a change; the next run reads the store again.
    store_subscription_ = store::store_subscribe(*store_, [flag = store_changed_] { flag->store(true); });
    // Started last, once the members that run uses are set. The subscription's callback holds its
    // own share of the flag rather than `this`, so it touches no member of the feed.
    thread_ = std::jthread([this](const std::stop_token& stop) { run(stop); });
}

// Stop is requested before the interrupt, so that the loop ends once the interrupted read returns
// instead of starting another run. The lock keeps the worker from replacing or closing a
// connection while it is being interrupted. It must not run on the worker thread, for instance
// from within deliver_, as that thread would then wait for itself.
InboxFeed::~InboxFeed() {
    thread_.request_stop();
    {
        const std::lock_guard lock(mutex_);
        if (reader_) reader_->interrupt();
        for (const store::SnapshotReader& helper : helpers_) helper.interrupt();
    }
    wake_.notify_all();
    thread_.join();
}

// A newer frame replaces one still waiting. The frame must not be null: run recognises a request
// by its frame, and clears working_ only after handling one.
void InboxFeed::request(std::shared_ptr<const DayFrame> frame) {
    {
        const std::lock_guard lock(mutex_);
        requested_ = true;
        requested_frame_ = std::move(frame);
    }
    wake_.notify_one();
}

// Does not wake the worker: it takes effect with the next request, and the last call before that
// wins. A null page stands for an empty list.
void InboxFeed::resync(std::shared_ptr<const FeedPage> page, std::shared_ptr<const DayFrame> frame) {
    const std::lock_guard lock(mutex_);
    resync_.emplace(std::move(page), std::move(frame));
}

void InboxFeed::release(std::shared_ptr<const FeedPage> page) {
    if (!page) return;
    {
        const std::lock_guard lock(mutex_);
        released_.push_back(std::move(page));
    }
    wake_.notify_one();
}

// run clears requested_ and sets working_ under one lock, so there is no moment between them when
// both read false. working_ stays set until deliver_ has returned.
bool InboxFeed::busy() {
    const std::lock_guard lock(mutex_);
    return requested_ || working_;
}

void InboxFeed::run(const std::stop_token& stop) {
    {
        // Opened before taking the lock, so callers are not held up. If it fails, reader_ stays
        // unset and each request is answered with an update that has no page.
        auto opened = store::SnapshotReader::open(*store_);
        const std::lock_guard lock(mutex_);
        if (opened) reader_.emplace(std::move(*opened));
    }
    while (!stop.stop_requested()) {
        std::vector<std::shared_ptr<const FeedPage>> released;
        std::shared_ptr<const DayFrame> frame;
        {
            std::unique_lock lock(mutex_);
            wake_.wait(lock, stop, [&] { return requested_ || !released_.empty(); });
            if (stop.stop_requested()) break;
            // Only the pointers are swapped under the lock; the pages are freed after it, so a
            // long free does not block request or release.
            released.swap(released_);
            if (requested_) {
                requested_ = false;
                working_ = true;
                frame = std::move(requested_frame_);
                // Taken together with the request, and page and frame together, so the diff starts
                // from a matching pair.
                if (resync_) {
                    shown_ = std::move(resync_->first);
                    shown_frame_ = std::move(resync_->second);
                    resync_.reset();
                }
            }
        }
        // Pages the window let go of are freed here, off the main thread.
        released.clear();
        if (frame) {
            work(frame);
            const std::lock_guard lock(mutex_);
            working_ = false;
        }
    }
    // What the worker held goes with it, on this thread.
    shown_.reset();
    base_.reset();
    // The destructor may be interrupting these connections at this moment; the lock keeps them
    // open until it has finished.
    const std::lock_guard lock(mutex_);
    released_.clear();
    reader_.reset();
    helpers_.clear();
}

// Helpers are opened once and kept. If one fails to open, those before it are used and the search
// has fewer parts; if none opens, the next search tries again.
void InboxFeed::open_search_helpers() {
    if (!helpers_.empty()) return;
    std::vector<store::SnapshotReader> opened;
    for (std::size_t count = 0; count < kSearchHelpers; ++count) {
        auto helper = store::SnapshotReader::open(*store_);
        if (!helper) break;
        // A search reads each page once: a cache would only hold memory.
        (void)helper->connection().execute_batch("PRAGMA cache_size = -256");
        opened.push_back(std::move(*helper));
    }
    // Opening is done by now, so the lock covers only the move that the destructor's interrupt
    // must not run into.
    const std::lock_guard lock(mutex_);
    helpers_ = std::move(opened);
}

// Each way out delivers exactly one update, without a page when a step failed. shown_ and
// shown_frame_ change only on success, so after a failure the next diff still starts from the page
// the list has.
void InboxFeed::work(const std::shared_ptr<const DayFrame>& frame) {
    FeedUpdate update;
    update.from = shown_;
    update.frame = frame;
    if (!reader_) {
        deliver_(std::move(update));
        return;
    }
    auto started = std::chrono::steady_clock::now();
    // Cleared before reading, so a change that lands during the read makes
    // one more.
    if (store_changed_->exchange(false) || !base_) {
        auto loaded = load_feed_base(store_, *reader_);
        if (!loaded) {
            // The list keeps what it shows; the next change reads again.
            log_warning("the inbox list could not read the store: " + loaded.error().message);
            // The flag was cleared above. Without setting it again, the next request would filter
            // the old base as if it were current.
            store_changed_->store(true);
            deliver_(std::move(update));
            return;
        }
        base_ = std::move(*loaded);
    }
    update.read_ms = elapsed_ms(started);

    started = std::chrono::steady_clock::now();
    const store::InboxFilter filter = store::inbox_filter_snapshot(*inbox_);
    if (!filter.search.empty()) open_search_helpers();
    // Only the worker replaces reader_ and helpers_, so it uses them without the lock; holding it
    // through a search would block request and the destructor's interrupt.
    auto page = filter_feed_page(base_, filter, store::inbox_day_boundaries(*inbox_), *reader_, helpers_);
    update.filter_ms = elapsed_ms(started);
    if (!page) {
        deliver_(std::move(update));
        return;
    }

    started = std::chrono::steady_clock::now();
    const FeedPage& from = shown_ ? *shown_ : empty_page();
    // With nothing shown yet the new frame stands in for the old one, so no change of zone is
    // seen.
    update.diff = diff_feed_pages(from, shown_frame_ ? *shown_frame_ : *frame, **page, *frame);
    update.diff_ms = elapsed_ms(started);
    update.page = *page;
    shown_ = *page;
    shown_frame_ = frame;
    deliver_(std::move(update));
}

}  // namespace vorna::ui
