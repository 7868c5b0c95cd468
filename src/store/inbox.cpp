/*
 * Holds the user's filter and the day boundaries, and turns them with the store's rows into a page
 * for the window. Setters change one piece of state under its own lock and then tell the
 * listeners, who are expected to load again. Loading takes a snapshot of the filter, gets the
 * facets (cached or counted), visits the matching rows and sorts them into days. A store change
 * takes the other way in: it drops the cached facets first and then tells the same listeners.
 */
#include "store/inbox.h"

#include <algorithm>
#include <array>
#include <utility>

namespace vorna::store {

Inbox::Inbox(Passkey, StoreHandle store) noexcept : store_(std::move(store)) {}

// The change works on a copy, so comparing it with the current filter shows whether anything
// differs; setting the same folder twice stays silent.
template <typename Change>
void Inbox::change_filter(Change&& change) {
    bool changed = false;
    {
        const std::lock_guard lock(filter_mutex_);
        InboxFilter updated = filter_;
        change(updated);
        changed = updated != filter_;
        if (changed) filter_ = std::move(updated);
    }
    // Called after the lock is released: filter_mutex_ is not recursive, and a listener that loads
    // a page locks it again.
    if (changed) notify_inbox_listeners(*this);
}

InboxHandle inbox_new(const StoreHandle& store) {
    auto inbox = std::make_shared<Inbox>(Inbox::Passkey{}, store);
    // Set before the inbox is handed out, because inbox_subscribe builds each subscription from
    // it. Being weak, it does not keep the inbox alive.
    inbox->self_ = inbox;
    std::weak_ptr<Inbox> weak = inbox;
    // The callback holds the inbox weakly: the store outlives no promise to
    // keep the inbox, and store changes may arrive from any thread.
    inbox->store_subscription_ = store_subscribe(*store, [weak] { inbox_store_changed(weak); });
    return inbox;
}

base::Subscription inbox_subscribe(Inbox& inbox, base::Callback callback) {
    return base::Subscription::add(
        inbox.self_, [](Inbox& observed) -> base::CallbackRegistry& { return observed.listeners_; },
        std::make_shared<const base::Callback>(std::move(callback)));
}

void inbox_set_folder(Inbox& inbox, InboxFolder folder) {
    inbox.change_filter([folder](InboxFilter& filter) { filter.folder = folder; });
}

namespace {

// Erasing keeps the order of the rest and adding goes to the end: toggling B in A, B, C leaves A,
// C, and toggling it again gives A, C, B. Since filters compare their lists in order, that counts
// as a different filter from the first. Only the first match is erased, which is enough while the
// list has no duplicates.
template <typename T>
void toggle(std::vector<T>& selected, const T& value) {
    if (const auto found = std::ranges::find(selected, value); found != selected.end()) {
        selected.erase(found);
    } else {
        selected.push_back(value);
    }
}

}  // namespace

void inbox_toggle_facet(Inbox& inbox, const FacetKey& key) {
    inbox.change_filter([&key](InboxFilter& filter) {
        if (const auto* application = std::get_if<std::string>(&key.value)) {
            toggle(filter.applications, *application);
        } else {
            toggle(filter.priorities, std::get<api::Priority>(key.value));
        }
    });
}

void inbox_clear_filter(Inbox& inbox) {
    inbox.change_filter([](InboxFilter& filter) {
        filter.applications.clear();
        filter.priorities.clear();
        filter.search.clear();
    });
}

void inbox_set_search_text(Inbox& inbox, std::string text) {
    // The text is moved out through a reference, which works because change_filter runs the lambda
    // once, before it returns.
    inbox.change_filter([&text](InboxFilter& filter) { filter.search = std::move(text); });
}

void inbox_set_day_boundaries(Inbox& inbox, api::UtcInstant today_start, api::UtcInstant yesterday_start) {
    const DayBoundaries boundaries{today_start, yesterday_start};
    bool changed = false;
    {
        const std::lock_guard lock(inbox.boundary_mutex_);
        // Without earlier boundaries the first call counts as a change, even though no row may
        // move to another day.
        changed = !inbox.boundaries_ || *inbox.boundaries_ != boundaries;
        inbox.boundaries_ = boundaries;
    }
    if (changed) notify_inbox_listeners(inbox);
}

InboxFilter inbox_filter_snapshot(Inbox& inbox) {
    const std::lock_guard lock(inbox.filter_mutex_);
    return inbox.filter_;
}

std::optional<DayBoundaries> inbox_day_boundaries(Inbox& inbox) {
    const std::lock_guard lock(inbox.boundary_mutex_);
    return inbox.boundaries_;
}

namespace {

bool contains(const auto& list, const auto& value) {
    return std::ranges::find(list, value) != list.end();
}

// Selected applications without a visible row: count 0, selected, by name in
// ascending byte order, after every counted application.
void facet_entries_from_names(const std::vector<std::string>& selected, const FacetCounts& counts,
                              std::vector<FacetEntry>& entries) {
    std::vector<std::string> missing;
    for (const auto& name : selected) {
        // A linear search per selected name; a name that has a count already got its entry, with
        // its selected flag, from the caller.
        const bool counted =
            std::ranges::any_of(counts.applications, [&](const auto& c) { return c.first == name; });
        if (!counted) missing.push_back(name);
    }
    std::ranges::sort(missing);
    for (auto& name : missing) entries.push_back(FacetEntry{FacetKey::application(std::move(name)), 0, true});
}

}  // namespace

// Selected keys stay in the sidebar even when they have no rows, so they can still be toggled off.
// With a count of 4 for "mail" and "zeta", "mail" and "alpha" selected, the applications come out
// as mail 4, alpha 0, zeta 0, all selected. The counts are taken as they are: the filter only adds
// zero entries and sets the selected flags, and its search text plays no part.
InboxFacets inbox_facets_from_counts(const InboxFilter& filter, const FacetCounts& counts) {
    InboxFacets facets;
    facets.folders = {
        FolderEntry{counts.total, InboxFolder::All, filter.folder == InboxFolder::All},
        FolderEntry{counts.unread, InboxFolder::Unread, filter.folder == InboxFolder::Unread},
    };

    std::vector<FacetEntry> applications;
    applications.reserve(counts.applications.size() + filter.applications.size());
    for (const auto& [name, count] : counts.applications)
        applications.push_back(
            FacetEntry{FacetKey::application(name), count, contains(filter.applications, name)});
    facet_entries_from_names(filter.applications, counts, applications);

    // Counted priorities plus the selected ones without rows, highest first;
    // the stable sort keeps the counted order among equal priorities.
    std::vector<std::pair<api::Priority, std::int64_t>> priority_counts = counts.priorities;
    // Added with count 0 at the end; the sort below moves them to their place by priority.
    for (const auto priority : filter.priorities) {
        const bool counted =
            std::ranges::any_of(counts.priorities, [&](const auto& c) { return c.first == priority; });
        if (!counted) priority_counts.emplace_back(priority, 0);
    }
    std::ranges::stable_sort(priority_counts, [](const auto& a, const auto& b) { return a.first > b.first; });
    std::vector<FacetEntry> priorities;
    priorities.reserve(priority_counts.size());
    for (const auto& [priority, count] : priority_counts)
        priorities.push_back(
            FacetEntry{FacetKey::priority(priority), count, contains(filter.priorities, priority)});

    if (!applications.empty())
        facets.groups.push_back(FacetGroup{std::move(applications), FacetKind::Application});
    if (!priorities.empty()) facets.groups.push_back(FacetGroup{std::move(priorities), FacetKind::Priority});
    return facets;
}

// Today is tested first, so the boundaries must be in order. A row dated in the future also lands
// in Today, since there is no upper limit.
DaySection inbox_day_of(const api::UtcInstant& date, const std::optional<DayBoundaries>& boundaries) {
    if (!boundaries) return DaySection::Earlier;
    if (date >= boundaries->today_start) return DaySection::Today;
    if (date >= boundaries->yesterday_start) return DaySection::Yesterday;
    return DaySection::Earlier;
}

// The order of the tests decides. With no rows in the Unread folder and 12 rows in total, an empty
// filter gives AllRead, but any search text gives NoMatches; with a total of 0 and no filter it is
// Empty. The folder alone does not count as a filter.
InboxContent inbox_content_for(const InboxFilter& filter, bool any_rows, std::int64_t total) {
    const bool filtered =
        !filter.applications.empty() || !filter.priorities.empty() || !filter.search.empty();
    if (any_rows) return InboxContent::Rows;
    if (filtered) return InboxContent::NoMatches;
    if (filter.folder == InboxFolder::Unread && total > 0) return InboxContent::AllRead;
    return InboxContent::Empty;
}

namespace {

// At most this many rows can match the filter: the facets count the whole
// cache by folder, application and priority. Only a capacity hint: a page
// committed since the facets were counted may make it too small.
std::size_t row_bound(const InboxFilter& filter, const InboxFacets& facets) {
    std::int64_t bound = 0;
    for (const auto& folder : facets.folders) {
        if (folder.folder == filter.folder) bound = folder.count;
    }
    for (const auto& group : facets.groups) {
        const bool narrows =
            group.kind == FacetKind::Application ? !filter.applications.empty() : !filter.priorities.empty();
        if (!narrows) continue;
        std::int64_t selected = 0;
        for (const auto& entry : group.entries)
            if (entry.selected) selected += entry.count;
        // The tightest limit wins: a folder of 500 rows, selected applications with 40 and 10, and
        // selected priorities with 120 give 50. A selected application without rows has an entry
        // of 0 and brings the bound to 0.
        bound = std::min(bound, selected);
    }
    return static_cast<std::size_t>(std::max<std::int64_t>(bound, 0));
}

}  // namespace

// The lock stays held while counting, so a second caller waits and can then use the cached result.
// inbox_store_changed needs the same lock, so a change reported during the count drops the result
// after it is stored, not before. A failed count leaves the earlier cache entry in place.
StoreResult<InboxFacets> inbox_facets(Inbox& inbox, const InboxFilter& filter) {
    const std::lock_guard lock(inbox.facet_mutex_);
    if (const auto& cache = inbox.facet_cache_; cache && cache->filter.folder == filter.folder &&
                                                cache->filter.applications == filter.applications &&
                                                cache->filter.priorities == filter.priorities) {
        return InboxFacets{cache->folders, cache->groups};
    }
    auto counts = facet_counts(*inbox.store_);
    if (!counts) return std::unexpected(std::move(counts.error()));
    InboxFacets facets = inbox_facets_from_counts(filter, *counts);
    inbox.facet_cache_ = Inbox::FacetCache{filter, facets.folders, facets.groups};
    return facets;
}

StoreResult<InboxPage> inbox_load_page(Inbox& inbox) {
    InboxPage page;
    // This one snapshot serves the facets, the query and the content state, so a setter running
    // meanwhile cannot mix two filters in one page.
    page.filter = inbox_filter_snapshot(inbox);

    auto facets = inbox_facets(inbox, page.filter);
    if (!facets) return std::unexpected(std::move(facets.error()));
    page.facets = std::move(*facets);

    // Copied out so that the lock is not held while the rows are visited; all rows of the page are
    // split by the same midnights.
    std::optional<DayBoundaries> boundaries;
    {
        const std::lock_guard lock(inbox.boundary_mutex_);
        boundaries = inbox.boundaries_;
    }

    NotificationQuery query;
    query.applications = page.filter.applications;
    query.priorities = page.filter.priorities;
    query.search = page.filter.search;
    query.unread_only = page.filter.folder == InboxFolder::Unread;

    // Rows go straight into their day as they are read (newest id first, so
    // each day keeps that order): a large inbox is read into memory once,
    // without a whole list in between. Most rows are older than yesterday.
    std::array<std::vector<NotificationRecord>, 3> days;
    auto& earlier = days[static_cast<std::size_t>(DaySection::Earlier)];
    const std::size_t bound = row_bound(page.filter, page.facets);
    // The bound covers all three days, yet only Earlier gets the reservation; the other two grow
    // as needed.
    earlier.reserve(bound);
    std::uint64_t unread_listed = 0;
    auto visited = visit_notifications(*inbox.store_, query, [&](NotificationRecord&& row) {
        // The flag and the date are read before push_back moves the row away. The array index is
        // the value of DaySection, so the enum and the array size must change together.
        if (!row.read) ++unread_listed;
        days[static_cast<std::size_t>(inbox_day_of(row.date, boundaries))].push_back(std::move(row));
    });
    if (!visited) return std::unexpected(std::move(visited.error()));
    // Give back a reservation the rows did not need (a search that matched
    // little, rows of today).
    if (earlier.capacity() - earlier.size() > 1024 && earlier.size() < bound / 2) earlier.shrink_to_fit();

    page.unread_listed = unread_listed;
    // The totals come from the facets and ignore the selected applications, priorities and search,
    // so unread_total can be larger than unread_listed.
    for (const auto& folder : page.facets.folders) {
        if (folder.folder == InboxFolder::Unread) {
            page.unread_total = folder.count;
            break;
        }
    }
    for (const auto& folder : page.facets.folders) {
        if (folder.folder == InboxFolder::All) {
            page.total = folder.count;
            break;
        }
    }

    // Must run before the sections are built, as that moves the rows out of the days.
    const bool any_rows = std::ranges::any_of(days, [](const auto& rows) { return !rows.empty(); });
    page.content = inbox_content_for(page.filter, any_rows, page.total);

    // Going by index puts the sections in the order Today, Yesterday, Earlier and leaves out empty
    // days.
    for (std::size_t day = 0; day < days.size(); ++day) {
        if (!days[day].empty())
            page.sections.push_back(InboxSection{std::move(days[day]), static_cast<DaySection>(day)});
    }
    return page;
}

void inbox_store_changed(const std::weak_ptr<Inbox>& weak) {
    // The strong pointer keeps the inbox alive until the listeners have been called; a change that
    // arrives after the inbox is gone does nothing.
    const auto inbox = weak.lock();
    if (!inbox) return;
    {
        // Dropped before the listeners are told, or a page loaded from inside a listener would
        // show the old counts.
        const std::lock_guard lock(inbox->facet_mutex_);
        inbox->facet_cache_.reset();
    }
    notify_inbox_listeners(*inbox);
}

void notify_inbox_listeners(Inbox& inbox) {
    base::notify_callbacks(inbox.listeners_);
}

}  // namespace vorna::store
