#include "ui/inbox_feed.h"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <functional>
#include <unordered_set>
#include <utility>

#include "host/text_helpers.h"

namespace vorna::ui {

namespace {

using store::DaySection;

double elapsed_ms(std::chrono::steady_clock::time_point since) {
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - since).count();
}

std::uint64_t digest_of(std::string_view event, std::optional<std::string_view> description,
                        std::optional<std::string_view> url) {
    const std::hash<std::string_view> hash;
    std::uint64_t digest = hash(event);
    digest = digest * 1'000'003U ^ (description ? hash(*description) : 0x9e3779b97f4a7c15ULL);
    digest = digest * 1'000'003U ^ (url ? hash(*url) : 0x7f4a7c159e3779b9ULL);
    return digest;
}

bool too_long(std::string_view text) {
    return text.size() > kFeedKeptText;
}

FeedRowHandle make_feed_row(const store::VisibleRow& row) {
    auto made = std::make_shared<FeedRow>();
    made->id = row.id;
    made->date = row.date;
    const std::optional<api::Priority> priority = api::priority_from_str(row.priority_text);
    made->priority = priority.value_or(api::Priority::Normal);
    if (!priority) made->odd_priority_text = std::string(row.priority_text);
    made->application = std::string(row.application);
    if (too_long(row.event)) {
        made->event = collapse_whitespace_excerpt(row.event, kRowTitleCharacters);
        made->event_cut = true;
    } else {
        made->event = std::string(row.event);
    }
    if (row.description) {
        if (too_long(*row.description)) {
            made->description = collapse_whitespace_excerpt(*row.description, kRowBodyCharacters);
            made->description_cut = true;
        } else {
            made->description = std::string(*row.description);
        }
    }
    if (row.url) {
        if (too_long(*row.url)) {
            made->cut_host = host::link_host(std::string(*row.url));
            made->url_cut = true;
        } else {
            made->url = std::string(*row.url);
        }
    }
    if (made->any_cut()) made->cut_digest = digest_of(row.event, row.description, row.url);
    return made;
}

bool same_text(const std::string& kept, bool cut, std::string_view text) {
    return cut ? too_long(text) : kept == text;
}

bool same_optional_text(const std::optional<std::string>& kept, bool cut,
                        std::optional<std::string_view> text) {
    if (cut) return text && too_long(*text);
    if (kept.has_value() != text.has_value()) return false;
    return !kept || *kept == *text;
}

// Whether the store's row is the one `kept` was made from.
bool same_row(const FeedRow& kept, const store::VisibleRow& row) {
    if (kept.date != row.date || kept.application != row.application) return false;
    if (kept.odd_priority_text ? *kept.odd_priority_text != row.priority_text
                               : api::priority_as_str(kept.priority) != row.priority_text) {
        return false;
    }
    if (!same_text(kept.event, kept.event_cut, row.event)) return false;
    if (!same_optional_text(kept.description, kept.description_cut, row.description)) return false;
    if (kept.url_cut) {
        if (!row.url || !too_long(*row.url)) return false;
    } else if (!same_optional_text(kept.url, false, row.url)) {
        return false;
    }
    return !kept.any_cut() || kept.cut_digest == digest_of(row.event, row.description, row.url);
}

bool same_feed_row(const FeedRow& a, const FeedRow& b) {
    return a.id == b.id && a.date == b.date && a.priority == b.priority &&
           a.odd_priority_text == b.odd_priority_text && a.application == b.application &&
           a.event == b.event && a.description == b.description && a.url == b.url &&
           a.cut_host == b.cut_host && a.event_cut == b.event_cut && a.description_cut == b.description_cut &&
           a.url_cut == b.url_cut && a.cut_digest == b.cut_digest;
}

template <typename T>
bool contains(const std::vector<T>& list, const T& value) {
    return std::ranges::find(list, value) != list.end();
}

// Whether a row's kept texts match the search; `undecided` when they do not
// but a text that was cut might.
bool kept_texts_match(const FeedRow& row, const store::SearchMatcher& matcher) {
    if (matcher.matches(row.application)) return true;
    if (!row.event_cut && matcher.matches(row.event)) return true;
    if (row.description && !row.description_cut && matcher.matches(*row.description)) return true;
    return row.url && !row.url_cut && matcher.matches(*row.url);
}

bool passes_choices(const FeedRow& row, bool read, const store::InboxFilter& filter) {
    if (!filter.applications.empty() && !contains(filter.applications, row.application)) return false;
    if (!filter.priorities.empty() && (row.odd_priority_text || !contains(filter.priorities, row.priority))) {
        return false;
    }
    // With no watermark nothing is read, and the unread folder lists every
    // row, as the query's "id > watermark" is then left out.
    return filter.folder != store::InboxFolder::Unread || !read;
}

const FeedPage& empty_page() {
    static const FeedPage page = [] {
        FeedPage made;
        made.base = std::make_shared<const FeedBase>();
        return made;
    }();
    return page;
}

// Sections in list order, then newest id first.
bool comes_before(DaySection a_section, std::int64_t a_id, DaySection b_section, std::int64_t b_id) {
    if (a_section != b_section) return a_section < b_section;
    return a_id > b_id;
}

}  // namespace

RowSource FeedRow::source(bool read) const {
    RowSource made{
        .id = id,
        .date = date,
        .priority = priority,
        .read = read,
        .application = application,
        .event = event,
        .description = std::nullopt,
        .host = url_cut ? cut_host : host::link_host(url),
    };
    if (description) made.description = *description;
    return made;
}

store::StoreResult<std::shared_ptr<const FeedBase>> load_feed_base(store::Store& store,
                                                                   store::SnapshotReader& reader,
                                                                   const FeedBase* previous) {
    auto base = std::make_shared<FeedBase>();
    if (previous != nullptr) {
        base->rows.reserve(previous->rows.size());
        base->read.reserve(previous->rows.size());
    }
    store::FacetTally tally;
    std::size_t at = 0;
    auto visited = store::visit_visible_rows(store, reader, [&](const store::VisibleRow& row) {
        const FeedRowHandle* same = nullptr;
        if (previous != nullptr) {
            // Both lists are newest id first.
            while (at < previous->rows.size() && previous->rows[at]->id > row.id) ++at;
            if (at < previous->rows.size() && previous->rows[at]->id == row.id &&
                same_row(*previous->rows[at], row)) {
                same = &previous->rows[at];
            }
        }
        base->rows.push_back(same != nullptr ? *same : make_feed_row(row));
        base->read.push_back(row.read ? 1 : 0);
        tally.add(row.application, row.priority_text, !row.read);
    });
    if (!visited) return std::unexpected(std::move(visited.error()));
    base->counts = std::move(tally).finish();
    return std::shared_ptr<const FeedBase>(std::move(base));
}

std::optional<std::uint32_t> FeedPage::position_of(std::int64_t id) const {
    for (std::size_t day = 0; day < 3; ++day) {
        const auto first = entries.begin() + section_starts[day];
        const auto last = entries.begin() + section_starts[day + 1];
        // Newest id first within a day.
        const auto found = std::partition_point(
            first, last, [&](const FeedEntry& entry) { return base->rows[entry.base_index]->id > id; });
        if (found != last && base->rows[found->base_index]->id == id) {
            return static_cast<std::uint32_t>(found - entries.begin());
        }
    }
    return std::nullopt;
}

store::StoreResult<std::shared_ptr<const FeedPage>> filter_feed_page(
    std::shared_ptr<const FeedBase> base, const store::InboxFilter& filter,
    const std::optional<store::DayBoundaries>& boundaries, store::SnapshotReader& reader) {
    const bool searching = !filter.search.empty();
    if (searching && store::search_pattern_too_long(filter.search, reader.like_pattern_limit())) {
        return std::unexpected(store::StoreError{"LIKE or GLOB pattern too complex", std::nullopt});
    }
    const store::SearchMatcher matcher(filter.search);
    const std::vector<FeedRowHandle>& rows = base->rows;

    // Rows whose kept texts do not match but whose cut texts might: the store
    // decides those (rare: only texts beyond kFeedKeptText are cut).
    std::unordered_set<std::int64_t> matched_in_store;
    if (searching) {
        std::vector<std::int64_t> undecided;
        for (std::size_t i = 0; i < rows.size(); ++i) {
            const FeedRow& row = *rows[i];
            if (!row.any_cut() || !passes_choices(row, base->read[i] != 0, filter)) continue;
            if (!kept_texts_match(row, matcher)) undecided.push_back(row.id);
        }
        if (!undecided.empty()) {
            auto matching = store::ids_matching_search(reader, undecided, filter.search);
            if (!matching) return std::unexpected(std::move(matching.error()));
            matched_in_store.insert(matching->begin(), matching->end());
        }
    }

    std::array<std::vector<FeedEntry>, 3> days;
    std::uint64_t unread_listed = 0;
    for (std::size_t i = 0; i < rows.size(); ++i) {
        const FeedRow& row = *rows[i];
        const bool read = base->read[i] != 0;
        if (!passes_choices(row, read, filter)) continue;
        if (searching && !kept_texts_match(row, matcher) && !matched_in_store.contains(row.id)) continue;
        const DaySection day = store::inbox_day_of(row.date, boundaries);
        days[static_cast<std::size_t>(day)].push_back(FeedEntry{static_cast<std::uint32_t>(i), read, day});
        if (!read) ++unread_listed;
    }

    auto page = std::make_shared<FeedPage>();
    page->entries.reserve(days[0].size() + days[1].size() + days[2].size());
    for (std::size_t day = 0; day < 3; ++day) {
        page->section_starts[day] = static_cast<std::uint32_t>(page->entries.size());
        page->entries.insert(page->entries.end(), days[day].begin(), days[day].end());
    }
    page->section_starts[3] = static_cast<std::uint32_t>(page->entries.size());
    page->boundaries = boundaries;

    store::InboxPage& summary = page->summary;
    summary.filter = filter;
    summary.facets = store::inbox_facets_from_counts(filter, base->counts);
    summary.unread_listed = unread_listed;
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
    summary.content = store::inbox_content_for(filter, !page->entries.empty(), summary.total);
    page->base = std::move(base);
    return std::shared_ptr<const FeedPage>(std::move(page));
}

Rendered rendered_feed_entry(const FeedPage& page, std::uint32_t position, const DayFrame& frame) {
    const FeedEntry& entry = page.entries[position];
    return rendered_from_source(page.row(position).source(entry.read), entry.section, frame);
}

FeedDiff diff_feed_pages(const FeedPage& from, const DayFrame& from_frame, const FeedPage& to,
                         const DayFrame& to_frame) {
    FeedDiff diff;
    // Every time text may change in another zone: nothing is worth keeping.
    const bool zone_changed = from_frame.time_zone.identifier() != to_frame.time_zone.identifier();

    std::optional<Splice> open;
    bool wide_replacement = false;
    const auto widen = [&](std::uint32_t position) {
        if (!open) open = Splice{position, 0, 0};
    };
    const auto close = [&] {
        if (!open) return;
        if (open->removed > 0 && open->added > kMaxReplacingRows) wide_replacement = true;
        diff.splices.push_back(*open);
        open.reset();
    };

    bool rows_equal = from.size() == to.size();
    std::uint32_t i = 0;
    std::uint32_t j = 0;
    while (i < from.size() || j < to.size()) {
        if (i < from.size() && j < to.size()) {
            const FeedEntry& old_entry = from.entries[i];
            const FeedEntry& new_entry = to.entries[j];
            const FeedRow& old_row = from.row(i);
            const FeedRow& new_row = to.row(j);
            if (old_entry.section == new_entry.section && old_row.id == new_row.id) {
                const bool same_notification = &old_row == &new_row || same_feed_row(old_row, new_row);
                const bool same_entry = same_notification && old_entry.read == new_entry.read;
                if (!same_entry) rows_equal = false;
                const bool same_time =
                    !zone_changed &&
                    std::strcmp(time_format_msgid(old_entry.section, from_frame, old_row.date),
                                time_format_msgid(new_entry.section, to_frame, new_row.date)) == 0;
                if (same_entry && same_time) {
                    close();
                } else {
                    widen(j);
                    ++open->removed;
                    ++open->added;
                }
                ++i;
                ++j;
                continue;
            }
            rows_equal = false;
            if (comes_before(old_entry.section, old_row.id, new_entry.section, new_row.id)) {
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
    close();
    diff.rows_equal = rows_equal;
    if (zone_changed && (from.size() > 0 || to.size() > 0)) {
        diff.splices.clear();
        diff.replace = true;
    } else if (diff.splices.size() > kMaxSplices || wide_replacement) {
        diff.splices.clear();
        diff.replace = true;
    }
    return diff;
}

// ---- the worker ------------------------------------------------------------------

InboxFeed::InboxFeed(store::StoreHandle store, store::InboxHandle inbox, Deliver deliver)
    : store_(std::move(store)), inbox_(std::move(inbox)), deliver_(std::move(deliver)) {
    // Any thread may tell of a change; the next run reads the store again.
    store_subscription_ = store::store_subscribe(*store_, [flag = store_changed_] { flag->store(true); });
    thread_ = std::jthread([this](const std::stop_token& stop) { run(stop); });
}

InboxFeed::~InboxFeed() {
    thread_.request_stop();
    {
        const std::lock_guard lock(mutex_);
        if (reader_) reader_->interrupt();
    }
    wake_.notify_all();
    thread_.join();
}

void InboxFeed::request(std::shared_ptr<const DayFrame> frame) {
    {
        const std::lock_guard lock(mutex_);
        requested_ = true;
        requested_frame_ = std::move(frame);
    }
    wake_.notify_one();
}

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

bool InboxFeed::busy() {
    const std::lock_guard lock(mutex_);
    return requested_ || working_;
}

void InboxFeed::run(const std::stop_token& stop) {
    {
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
            released.swap(released_);
            if (requested_) {
                requested_ = false;
                working_ = true;
                frame = std::move(requested_frame_);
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
    const std::lock_guard lock(mutex_);
    released_.clear();
    reader_.reset();
}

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
        auto loaded = load_feed_base(*store_, *reader_, base_.get());
        if (!loaded) {
            store_changed_->store(true);
            deliver_(std::move(update));
            return;
        }
        base_ = std::move(*loaded);
    }
    update.read_ms = elapsed_ms(started);

    started = std::chrono::steady_clock::now();
    auto page = filter_feed_page(base_, store::inbox_filter_snapshot(*inbox_),
                                 store::inbox_day_boundaries(*inbox_), *reader_);
    update.filter_ms = elapsed_ms(started);
    if (!page) {
        deliver_(std::move(update));
        return;
    }

    started = std::chrono::steady_clock::now();
    const FeedPage& from = shown_ ? *shown_ : empty_page();
    update.diff = diff_feed_pages(from, shown_frame_ ? *shown_frame_ : *frame, **page, *frame);
    update.diff_ms = elapsed_ms(started);
    update.page = *page;
    shown_ = *page;
    shown_frame_ = frame;
    deliver_(std::move(update));
}

}  // namespace vorna::ui
