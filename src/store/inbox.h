#pragma once

// The inbox model: the one shared object through which the window reads the
// cached notifications. It keeps what the user chose (folder, applications,
// priorities, search text), the two local midnights that split the list into
// Today, Yesterday and Earlier, a cache of the sidebar's facets, and its own
// change listeners. Every committed store change drops the facet cache and
// tells the listeners; the window then loads a fresh page.
//
// Locks: the filter, boundary and facet-cache locks are each held only for
// their own step and never together. Only the facet-cache lock is held while
// the store's read lock is taken (to count facets); never the other way
// round. Listeners are called with no lock held, so a listener may load the
// page or change the filter from inside its call.

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "api/date_time.h"
#include "api/enums.h"
#include "base/listener_registry.h"
#include "store/notification_queries.h"
#include "store/notification_record.h"
#include "store/store.h"

namespace vorna::store {

enum class InboxFolder : std::uint8_t { All = 0, Unread = 1 };

struct InboxFilter {
    // In the order they were selected, without duplicates.
    std::vector<std::string> applications;
    std::vector<api::Priority> priorities;
    // As typed: never trimmed.
    std::string search;
    InboxFolder folder = InboxFolder::All;

    bool operator==(const InboxFilter&) const = default;
};

// One sidebar facet: an application name or a priority.
struct FacetKey {
    std::variant<std::string, api::Priority> value;

    static FacetKey application(std::string name) { return FacetKey{std::move(name)}; }
    static FacetKey priority(api::Priority priority) { return FacetKey{priority}; }

    bool operator==(const FacetKey&) const = default;
};

struct FolderEntry {
    std::int64_t count = 0;
    InboxFolder folder = InboxFolder::All;
    bool selected = false;

    bool operator==(const FolderEntry&) const = default;
};

struct FacetEntry {
    FacetKey key;
    std::int64_t count = 0;
    bool selected = false;

    bool operator==(const FacetEntry&) const = default;
};

enum class FacetKind : std::uint8_t { Application = 0, Priority = 1 };

struct FacetGroup {
    std::vector<FacetEntry> entries;
    FacetKind kind = FacetKind::Application;

    bool operator==(const FacetGroup&) const = default;
};

struct InboxFacets {
    // Always two: All, then Unread.
    std::vector<FolderEntry> folders;
    // The application group when it has entries, then the priority group
    // when it has entries.
    std::vector<FacetGroup> groups;

    bool operator==(const InboxFacets&) const = default;
};

enum class DaySection : std::uint8_t { Today = 0, Yesterday = 1, Earlier = 2 };

struct InboxSection {
    std::vector<NotificationRecord> rows;
    DaySection day = DaySection::Earlier;

    bool operator==(const InboxSection&) const = default;
};

// What the list area shows. The window's empty states are the first three;
// Rows means there is no empty state.
enum class InboxContent : std::uint8_t { Empty = 0, NoMatches = 1, AllRead = 2, Rows = 3 };

struct InboxPage {
    InboxFilter filter;
    // Today, Yesterday, Earlier, each only when it has rows.
    std::vector<InboxSection> sections;
    InboxFacets facets;
    // Rows of this page that are unread.
    std::uint64_t unread_listed = 0;
    // The Unread folder's count (all visible unread rows).
    std::int64_t unread_total = 0;
    // The All folder's count (all visible rows).
    std::int64_t total = 0;
    InboxContent content = InboxContent::Empty;

    bool operator==(const InboxPage&) const = default;
};

// The local midnights that began today and yesterday, as the day-frame code
// computes them (yesterday is not always 24 hours before today: a change of
// daylight-saving time makes a day of 23 or 25 hours).
struct DayBoundaries {
    api::UtcInstant today_start;
    api::UtcInstant yesterday_start;

    bool operator==(const DayBoundaries&) const = default;
};

class Inbox {
    struct Passkey {
        explicit Passkey() = default;
    };

  public:
    Inbox(Passkey, StoreHandle store) noexcept;
    Inbox(const Inbox&) = delete;
    Inbox& operator=(const Inbox&) = delete;

  private:
    friend std::shared_ptr<Inbox> inbox_new(const StoreHandle& store);
    friend base::Subscription inbox_subscribe(Inbox& inbox, base::Callback callback);
    friend void inbox_set_folder(Inbox& inbox, InboxFolder folder);
    friend void inbox_toggle_facet(Inbox& inbox, const FacetKey& key);
    friend void inbox_clear_filter(Inbox& inbox);
    friend void inbox_set_search_text(Inbox& inbox, std::string text);
    friend void inbox_set_day_boundaries(Inbox& inbox, api::UtcInstant today_start,
                                         api::UtcInstant yesterday_start);
    friend InboxFilter inbox_filter_snapshot(Inbox& inbox);

    // A copy of the day boundaries; absent until they are first set.
    std::optional<DayBoundaries> inbox_day_boundaries(Inbox& inbox);

    // The pieces of a page that do not read the store, for readers that hold the
    // counts and rows already (the window's inbox list, which reads them away
    // from the main thread). Each is exactly what inbox_load_page uses.
    //
    // The sidebar for `filter` from the whole cache's counts.
    InboxFacets inbox_facets_from_counts(const InboxFilter& filter, const FacetCounts& counts);
    // The day a row dated `date` belongs to (Earlier without boundaries; a row
    // dated exactly at a boundary belongs to the later day).
    DaySection inbox_day_of(const api::UtcInstant& date, const std::optional<DayBoundaries>& boundaries);
    // What the list area shows for a page with or without rows; `total` is the
    // All folder's count.
    InboxContent inbox_content_for(const InboxFilter& filter, bool any_rows, std::int64_t total);
    friend std::optional<DayBoundaries> inbox_day_boundaries(Inbox& inbox);
    friend StoreResult<InboxFacets> inbox_facets(Inbox& inbox, const InboxFilter& filter);
    friend StoreResult<InboxPage> inbox_load_page(Inbox& inbox);
    friend void inbox_store_changed(const std::weak_ptr<Inbox>& inbox);
    friend void notify_inbox_listeners(Inbox& inbox);

    // Applies `change` to a copy of the filter under the filter lock, keeps
    // the result and tells the listeners when it differs from before.
    template <typename Change>
    void change_filter(Change&& change);

    struct FacetCache {
        InboxFilter filter;
        std::vector<FolderEntry> folders;
        std::vector<FacetGroup> groups;
    };

    StoreHandle store_;
    std::weak_ptr<Inbox> self_;
    base::Subscription store_subscription_;
    std::mutex filter_mutex_;
    InboxFilter filter_;
    std::mutex boundary_mutex_;
    std::optional<DayBoundaries> boundaries_;
    std::mutex facet_mutex_;
    std::optional<FacetCache> facet_cache_;
    base::CallbackRegistry listeners_;
};

using InboxHandle = std::shared_ptr<Inbox>;

// A new inbox over the store (empty filter, folder All, no day boundaries, no
// facet cache), already subscribed to the store's changes.
InboxHandle inbox_new(const StoreHandle& store);

// Adds a payload-free listener; it goes when the last copy of the returned
// subscription goes (nothing happens when the inbox is already gone).
base::Subscription inbox_subscribe(Inbox& inbox, base::Callback callback);

// The filter setters tell the listeners only when the filter changed.
void inbox_set_folder(Inbox& inbox, InboxFolder folder);
// Removes the application or priority when selected, else appends it; so it
// always changes the filter.
void inbox_toggle_facet(Inbox& inbox, const FacetKey& key);
// Empties applications, priorities and search; the folder stays.
void inbox_clear_filter(Inbox& inbox);
// The text as given, not trimmed.
void inbox_set_search_text(Inbox& inbox, std::string text);

// Stores the two local midnights; tells the listeners the first time and
// whenever either changed (to the nanosecond).
void inbox_set_day_boundaries(Inbox& inbox, api::UtcInstant today_start, api::UtcInstant yesterday_start);

InboxFilter inbox_filter_snapshot(Inbox& inbox);

// A copy of the day boundaries; absent until they are first set.
std::optional<DayBoundaries> inbox_day_boundaries(Inbox& inbox);

// The pieces of a page that do not read the store, for readers that hold the
// counts and rows already (the window's inbox list, which reads them away
// from the main thread). Each is exactly what inbox_load_page uses.
//
// The sidebar for `filter` from the whole cache's counts.
InboxFacets inbox_facets_from_counts(const InboxFilter& filter, const FacetCounts& counts);
// The day a row dated `date` belongs to (Earlier without boundaries; a row
// dated exactly at a boundary belongs to the later day).
DaySection inbox_day_of(const api::UtcInstant& date, const std::optional<DayBoundaries>& boundaries);
// What the list area shows for a page with or without rows; `total` is the
// All folder's count.
InboxContent inbox_content_for(const InboxFilter& filter, bool any_rows, std::int64_t total);

// The sidebar for the filter: from the cache when it was computed for the
// same folder, applications and priorities since the last store change
// (the search text does not matter), else counted afresh and cached.
StoreResult<InboxFacets> inbox_facets(Inbox& inbox, const InboxFilter& filter);

// One computed view: facets, matching rows by day, counts, content state.
StoreResult<InboxPage> inbox_load_page(Inbox& inbox);

// The store listener: drops the facet cache and tells the inbox's listeners.
void inbox_store_changed(const std::weak_ptr<Inbox>& inbox);

// Calls every listener once, in the order they were added, with no lock held.
void notify_inbox_listeners(Inbox& inbox);

}  // namespace vorna::store
