// The inbox presentation cycle: when the window takes a new snapshot of the
// inbox, what one render updates and in which order, the status line, the
// facets toggle, how filter and search choices reach the inbox model, and
// the day frame with the timer that moves "today" at local midnight.

#include <sys/timerfd.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <string>
#include <utility>

#include "base/log.h"
#include "core/vorna.h"
#include "host/core_parts.h"
#include "host/text_helpers.h"
#include "store/inbox.h"
#include "ui/facet_pane.h"
#include "ui/inbox_feed.h"
#include "ui/inbox_pane.h"
#include "ui/translate.h"
#include "ui/window_private.h"

namespace vorna::ui {

namespace {

// Read once, when wire_day_frame_refreshes makes the monitor. A path set through
// set_localtime_path after that does not move a monitor that already exists.
std::string& localtime_path() {
    static std::string path = "/etc/localtime";
    return path;
}

// The cases follow the numeric values of the core's activity status, which activity_of casts
// without translating. Zero and any value not listed read as offline, so a new status needs its
// own case here.
const char* status_message_id(std::uint8_t activity) {
    switch (activity) {
        case 1:
            return "inbox_status_connecting";
        case 2:
            return "inbox_status_syncing";
        case 3:
            return "inbox_status_live";
        default:
            return "inbox_status_offline";
    }
}

// Without an opened core the result is 0, which status_message_id turns into the offline text.
std::uint8_t activity_of(VornaWindow* window) {
    auto parts = window_parts(window);
    return parts && parts->core ? static_cast<std::uint8_t>(core::activity_status(*parts->core)) : 0;
}

// Null counts as empty text. The model takes the text first, because the render only requests a
// page and the request must see the new search. When that page arrives, render_snapshot leaves the
// entry alone if its text already matches.
void set_search_text(VornaWindow* window, const char* text) {
    InboxState& inbox = state_of(window).inbox;
    if (!inbox.inbox) return;
    store::inbox_set_search_text(*inbox.inbox, text != nullptr ? text : "");
    render_inbox(window);
}

void on_search_changed(GtkSearchEntry* entry, gpointer data) {
    set_search_text(VORNA_WINDOW(data), gtk_editable_get_text(GTK_EDITABLE(entry)));
}

void on_search_mode_notify(GObject* bar, GParamSpec* /*pspec*/, gpointer data) {
    auto* window = VORNA_WINDOW(data);
    // Closing the bar ends the search; opening it changes nothing by itself.
    if (gtk_search_bar_get_search_mode(GTK_SEARCH_BAR(bar))) return;
    // The model is cleared directly, since the entry's own "search-changed" may arrive after a
    // delay.
    set_search_text(window, "");
}

// The order matters: the render request carries the frame just computed, and the timer takes its
// target from that frame's "tomorrow". Arming first would aim at the midnight already passed.
void day_frame_refresh(VornaWindow* window) {
    update_day_frame(window);
    render_inbox(window);
    arm_rollover_timer(window);
}

void on_localtime_changed(GFileMonitor* /*monitor*/, GFile* /*file*/, GFile* /*other*/,
                          GFileMonitorEvent /*event*/, gpointer data) {
    day_frame_refresh(VORNA_WINDOW(data));
}

void on_active_notify(GObject* object, GParamSpec* /*pspec*/, gpointer /*data*/) {
    auto* window = VORNA_WINDOW(object);
    // The property also notifies when the window loses focus; only gaining it refreshes. This path
    // still corrects the dates when the monitor or the timer could not be made.
    if (gtk_window_is_active(GTK_WINDOW(window))) day_frame_refresh(window);
}

}  // namespace

void set_localtime_path(std::string path) {
    localtime_path() = std::move(path);
}

void wire_search(VornaWindow* window) {
    gtk_search_bar_connect_entry(window->search_bar, GTK_EDITABLE(window->search_entry));
    gtk_search_bar_set_key_capture_widget(window->search_bar, GTK_WIDGET(window->inbox_page));
    g_signal_connect(window->search_entry, "search-changed", G_CALLBACK(on_search_changed), window);
    g_signal_connect(window->search_bar, "notify::search-mode-enabled", G_CALLBACK(on_search_mode_notify),
                     window);
}

void wire_day_frame_refreshes(VornaWindow* window) {
    // Connected before the monitor is tried, so a failure below still leaves the refresh on focus.
    g_signal_connect(window, "notify::is-active", G_CALLBACK(on_active_notify), nullptr);
    InboxState& inbox = state_of(window).inbox;
    if (inbox.localtime_monitor != nullptr) return;
    g_autoptr(GFile) file = g_file_new_for_path(localtime_path().c_str());
    g_autoptr(GError) error = nullptr;
    GFileMonitor* monitor = g_file_monitor_file(file, G_FILE_MONITOR_WATCH_MOVES, nullptr, &error);
    if (monitor == nullptr) {
        log_warning(std::format("no zone watch ({}); dates refresh on focus", error->message));
        return;
    }
    inbox.localtime_monitor = monitor;
    // Connecting with the window as object drops the handler when the window is finalized, so the
    // monitor cannot call back with a dead pointer.
    g_signal_connect_object(monitor, "changed", G_CALLBACK(on_localtime_changed), window, G_CONNECT_DEFAULT);
}

// Without a clock or a clock format the previous frame stays, or none if there was none yet, and
// render_inbox then does nothing. The model's day boundaries and the stored frame change together
// here; handle_feed_update compares a page against both before it shows it.
void update_day_frame(VornaWindow* window) {
    WiringState& wiring = state_of(window).wiring;
    if (!wiring.local_clock || !wiring.clock_format) return;
    desktop::DateTimePtr now = wiring.local_clock->now();
    const bool clock_24h = wiring.clock_format->format() == desktop::ClockFormat::TwentyFourHour;
    DayFrame frame = compute_day_frame(now.get(), clock_24h);
    if (InboxState& inbox = state_of(window).inbox; inbox.inbox) {
        store::inbox_set_day_boundaries(*inbox.inbox, frame.today_start, frame.yesterday_start);
    }
    state_of(window).inbox.day_frame = std::move(frame);
}

namespace {

void on_rollover(VornaWindow* window, desktop::TimerOutcome outcome) {
    // A failed timer is not armed again from here; the next focus or zone change does that through
    // day_frame_refresh. Every other outcome recomputes the frame and arms the timer for the next
    // midnight.
    if (outcome == desktop::TimerOutcome::Failed) return;
    day_frame_refresh(window);
}

}  // namespace

// Creates the timer descriptor and its source on the first call and only sets a new expiry on
// later ones. Needs a day frame, so update_day_frame has to run first.
void arm_rollover_timer(VornaWindow* window) {
    InboxState& inbox = state_of(window).inbox;
    if (!inbox.day_frame) return;
    const api::UtcInstant now_plus_one{inbox.day_frame->now.seconds + 1, inbox.day_frame->now.nanos};
    // At least one second after the frame's own time. With now at 1000 s and tomorrow at 5000 s
    // the target is 5000 s; were tomorrow 1000 s or less, it would be 1001 s, so a refresh cannot
    // arm a timer for its own instant.
    const api::UtcInstant target = std::max(now_plus_one, inbox.day_frame->tomorrow);
    if (inbox.timer_fd < 0) {
        // The target is wall-clock time, hence CLOCK_REALTIME. Non-blocking, so a read with no
        // expiry pending cannot stall the main loop.
        const int fd = timerfd_create(CLOCK_REALTIME, TFD_CLOEXEC | TFD_NONBLOCK);
        if (fd < 0) {
            log_warning(std::format("no clock watch ({}); dates refresh on focus", g_strerror(errno)));
            return;
        }
        inbox.timer_fd = fd;
        GSource* source =
            desktop::timerfd_source(fd, [weak = WeakWindow(window)](desktop::TimerOutcome outcome) {
                g_autoptr(VornaWindow) target_window = weak.get();
                if (target_window != nullptr) on_rollover(target_window, outcome);
            });
        // The id is kept for release_inbox_resources. g_source_remove looks only in the default
        // main context, so the first call has to come from the main thread with no other context
        // pushed. The context holds its own reference, which is why ours is dropped next.
        inbox.timer_source = g_source_attach(source, g_main_context_get_thread_default());
        g_source_unref(source);
    }
    struct timespec current{};
    clock_gettime(CLOCK_REALTIME, &current);
    // The frame's time comes from local_clock, which may differ from the system clock. An absolute
    // expiry in the past fires at once, and on_rollover would arm it again in a tight loop. With
    // the target at 5000 s and 0 ns and the system at 5000 s and 200 ns, the target is not later
    // and nothing is armed.
    const bool later = target.seconds > current.tv_sec || (target.seconds == current.tv_sec &&
                                                           static_cast<long>(target.nanos) > current.tv_nsec);
    if (!later) {
        log_debug("rollover is behind the system clock");
        return;
    }
    struct itimerspec spec{};
    spec.it_value.tv_sec = static_cast<time_t>(target.seconds);
    spec.it_value.tv_nsec = static_cast<long>(target.nanos);
    // The expiry is absolute, so time spent suspended counts. TFD_TIMER_CANCEL_ON_SET also wakes
    // the reader when the system clock is set discontinuously, so a jump across midnight is
    // noticed without waiting for the old target.
    if (timerfd_settime(inbox.timer_fd, TFD_TIMER_ABSTIME | TFD_TIMER_CANCEL_ON_SET, &spec, nullptr) != 0) {
        log_warning(std::format("clock watch not armed ({})", g_strerror(errno)));
    }
}

std::string compose_inbox_subtitle(const store::InboxPage& page, std::uint8_t activity) {
    std::vector<std::optional<std::string>> parts;
    parts.emplace_back(tr(status_message_id(activity)));
    // The count covers the unread rows listed on this page. With none, the line is the activity
    // text alone; with activity 3 and two unread rows it is the live text joined to the plural
    // count.
    if (page.unread_listed > 0) {
        parts.emplace_back(host::ngettext_count("inbox_unread_count", "inbox_unread_count_plural",
                                                static_cast<std::int64_t>(page.unread_listed)));
    }
    return host::join_with_separator(parts, true);
}

namespace {

// The window, held weakly by the feed's deliveries from the worker thread.
struct FeedTarget {
    explicit FeedTarget(VornaWindow* window) { g_weak_ref_init(&window_ref, window); }
    // GLib registers the address of a GWeakRef, so the object must not be copied or moved. The
    // feed's callback and the posted updates share one through a shared_ptr; the last of them may
    // go on either thread, which GWeakRef allows.
    FeedTarget(const FeedTarget&) = delete;
    FeedTarget& operator=(const FeedTarget&) = delete;
    ~FeedTarget() { g_weak_ref_clear(&window_ref); }
    GWeakRef window_ref;
};

// Owned by the idle source, whose destroy notify deletes it, whether or not the callback ever ran.
struct PostedUpdate {
    std::shared_ptr<FeedTarget> target;
    FeedUpdate update;
};

void handle_feed_update(VornaWindow* window, FeedUpdate update);

gboolean run_posted_update(gpointer data) {
    auto* posted = static_cast<PostedUpdate*>(data);
    // Yields a strong reference or null in one atomic step, so the window cannot be finalized
    // while the update is handled. If it is already gone, the update is dropped with its record.
    g_autoptr(VornaWindow) window = static_cast<VornaWindow*>(g_weak_ref_get(&posted->target->window_ref));
    if (window != nullptr) handle_feed_update(window, std::move(posted->update));
    return G_SOURCE_REMOVE;
}

// Does nothing once a feed exists, and leaves it unset while the model or the store is missing;
// the next render_inbox then tries again. The callback captures the shared counter and the weak
// target, so the worker does not touch the window's state.
void ensure_feed(VornaWindow* window) {
    InboxState& inbox = state_of(window).inbox;
    if (inbox.feed || !inbox.inbox) return;
    auto parts = window_parts(window);
    if (!parts || !parts->store) return;
    auto target = std::make_shared<FeedTarget>(window);
    // Runs on the worker: the update goes to the main loop, where the
    // window (if it is still there) takes it.
    inbox.feed = std::make_shared<InboxFeed>(
        parts->store, inbox.inbox, [target, posted = inbox.figures.posted](FeedUpdate update) {
            // Counted before it is queued. The other way round, inbox_cycle_settled could find
            // both counters equal while an update was still waiting in the main loop.
            posted->fetch_add(1);
            g_idle_add_full(G_PRIORITY_DEFAULT_IDLE, run_posted_update,
                            new PostedUpdate{target, std::move(update)},
                            [](gpointer data) { delete static_cast<PostedUpdate*>(data); });
        });
}

// The steps of a render after the snapshot: title, status line, list,
// selection, detail, sidebar, search text and action states, in that order.
void render_snapshot(VornaWindow* window, const FeedUpdate& update, InboxFeed& feed) {
    // Copies: every step below may re-enter the window.
    const InboxSnapshot snapshot = *state_of(window).inbox.snapshot;

    adw_window_title_set_title(
        window->inbox_title,
        tr(snapshot.page.filter.folder == store::InboxFolder::Unread ? "sidebar_folder_unread"
                                                                     : "sidebar_folder_inbox"));
    adw_window_title_set_subtitle(window->inbox_title,
                                  compose_inbox_subtitle(snapshot.page, activity_of(window)).c_str());
    const auto filling = std::chrono::steady_clock::now();
    // Takes the rows from the update's page, since the snapshot's sections are empty. What the
    // pane returns goes to the feed for release, like the pages in handle_feed_update.
    feed.release(inbox_pane_fill(window->inbox_pane, update.page, update.frame, update.diff));
    state_of(window).inbox.figures.last_fill_ms =
        std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - filling).count();
    // After the fill, so that the selection is applied to the new rows.
    push_selection_to_pane(window);
    render_detail_frame(window, snapshot.frame);
    facet_pane_render(window->facet_pane, snapshot.page.facets);
    render_facets_toggle(window, snapshot.page.facets);
    const char* entry_text = gtk_editable_get_text(GTK_EDITABLE(window->search_entry));
    // Written only when it differs, which spares the cursor and a needless "search-changed" while
    // typing. After reset_inbox_filter this is what empties the entry.
    if (snapshot.page.filter.search != (entry_text != nullptr ? entry_text : "")) {
        gtk_editable_set_text(GTK_EDITABLE(window->search_entry), snapshot.page.filter.search.c_str());
    }
    window_set_action_enabled(window, "mark-all-read", snapshot.page.unread_total > 0);
    window_set_action_enabled(window, "clear-all", snapshot.page.total > 0);
}

// Takes one finished page on the main thread. An update ends in one of three ways: it is stale and
// a new run is requested, it matches what is shown and only the page behind the rows is swapped,
// or it becomes the new snapshot and is rendered.
void handle_feed_update(VornaWindow* window, FeedUpdate update) {
    const auto started = std::chrono::steady_clock::now();
    InboxState& inbox = state_of(window).inbox;
    // Before any early return, so that dropped updates also balance the posted count that
    // inbox_cycle_settled compares.
    ++inbox.figures.handled;
    // A copy, so the feed outlives a handler that releases the window's inbox resources during the
    // render. It is declared before the release guard, which uses it on the way out.
    const std::shared_ptr<InboxFeed> feed = inbox.feed;
    if (!feed) return;
    // Whatever happens below, the pages go back to the worker to be freed.
    struct Release {
        InboxFeed& feed;
        FeedUpdate& update;
        ~Release() {
            feed.release(std::move(update.page));
            feed.release(std::move(update.from));
        }
    } release{*feed, update};

    // A page that could not be read changes nothing.
    if (!update.page || !inbox.day_frame || !inbox.inbox) return;
    const std::shared_ptr<const FeedPage> shown = inbox_pane_page(window->inbox_pane);
    // The diff fits only the very page it was worked out from, hence the comparison by pointer.
    // The rest checks that nothing was chosen meanwhile: if the user picks the unread folder while
    // a run for the whole inbox is under way, the filters differ and this page is discarded.
    const bool current = update.from == shown &&
                         update.page->summary.filter == store::inbox_filter_snapshot(*inbox.inbox) &&
                         update.page->boundaries == store::inbox_day_boundaries(*inbox.inbox) &&
                         day_frame_eq(*update.frame, *inbox.day_frame);
    if (!current) {
        // Worked out from another page than the one shown, or the filter or
        // the day moved on during the run (and asked for another): the next
        // run starts from what the list shows.
        feed->resync(shown, inbox_pane_frame(window->inbox_pane));
        feed->request(std::make_shared<const DayFrame>(*inbox.day_frame));
        return;
    }
    // The summary carries no rows, so it can be equal while a row's content changed; rows_equal
    // covers that case.
    if (inbox.snapshot && inbox.snapshot->page == update.page->summary && update.diff.rows_equal &&
        day_frame_eq(inbox.snapshot->frame, *update.frame)) {
        // The same page and day: nothing is rendered. The list keeps its
        // items and the frame they were drawn in; only the page behind them
        // is the newer one.
        feed->release(inbox_pane_keep_rows(window->inbox_pane, update.page));
        // The next diff must start from the page the pane now holds, but with the pane's own
        // frame, because its rows were drawn in that one.
        feed->resync(update.page, inbox_pane_frame(window->inbox_pane));
    } else {
        // Stored before the render, which reads its copy from the window's state.
        inbox.snapshot = InboxSnapshot{update.page->summary, *update.frame};
        ++inbox.figures.renders;
        render_snapshot(window, update, *feed);
    }
    // Looked up again, since the render may have re-entered the window. Stale and unreadable
    // updates return earlier and leave the timings of the last accepted one.
    InboxCycleFigures& figures = state_of(window).inbox.figures;
    figures.last_update_ms =
        std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - started).count();
    figures.last_read_ms = update.read_ms;
    figures.last_filter_ms = update.filter_ms;
    figures.last_diff_ms = update.diff_ms;
}

}  // namespace

// Only requests a page: on return the snapshot and the widgets are still the old ones. Without a
// day frame, a model or a feed the call does nothing.
void render_inbox(VornaWindow* window) {
    InboxState& inbox = state_of(window).inbox;
    if (!inbox.day_frame || !inbox.inbox) return;
    ensure_feed(window);
    if (!inbox.feed) return;
    // The page is worked out off the main thread; its update renders.
    inbox.feed->request(std::make_shared<const DayFrame>(*inbox.day_frame));
}

bool inbox_cycle_settled(VornaWindow* window) {
    InboxState& inbox = state_of(window).inbox;
    if (!inbox.feed) return true;
    // The feed is asked first: whatever it posted before going idle is then already in the
    // counter. A list still growing counts as unsettled too.
    return !inbox.feed->busy() && inbox.figures.posted->load() == inbox.figures.handled &&
           !inbox_pane_growing(window->inbox_pane);
}

// Refreshes the status line alone, pairing the current activity with the unread count of the last
// snapshot. The page is copied because setting the subtitle may re-enter the window.
void render_inbox_subtitle(VornaWindow* window) {
    const InboxState& inbox = state_of(window).inbox;
    if (!inbox.inbox || !inbox.snapshot) return;
    const store::InboxPage page = inbox.snapshot->page;
    adw_window_title_set_subtitle(window->inbox_title,
                                  compose_inbox_subtitle(page, activity_of(window)).c_str());
}

void render_facets_toggle(VornaWindow* window, const store::InboxFacets& facets) {
    std::int64_t count = 0;
    // With the sidebar shown the count stays 0 and the button is plain, whatever is selected. With
    // it hidden, two applications and one priority selected give 3, the filled icon and a label
    // stating that number.
    if (!adw_overlay_split_view_get_show_sidebar(window->facet_split)) {
        for (const store::FacetGroup& group : facets.groups) {
            for (const store::FacetEntry& entry : group.entries) count += entry.selected ? 1 : 0;
        }
    }
    GtkWidget* toggle = GTK_WIDGET(window->facets_toggle);
    if (count < 1) {
        gtk_widget_remove_css_class(toggle, "accent");
        gtk_button_set_icon_name(GTK_BUTTON(toggle), "funnel-outline-symbolic");
        gtk_accessible_update_property(GTK_ACCESSIBLE(toggle), GTK_ACCESSIBLE_PROPERTY_LABEL,
                                       tr("shell_facets_toggle"), -1);
    } else {
        gtk_widget_add_css_class(toggle, "accent");
        gtk_button_set_icon_name(GTK_BUTTON(toggle), "funnel-symbolic");
        const std::string label =
            host::ngettext_count("shell_facets_filtered", "shell_facets_filtered_plural", count);
        gtk_accessible_update_property(GTK_ACCESSIBLE(toggle), GTK_ACCESSIBLE_PROPERTY_LABEL, label.c_str(),
                                       -1);
    }
}

// Redraws the toggle from the last snapshot without requesting a page. Before the first snapshot,
// empty facets give the plain button.
void refresh_facets_toggle(VornaWindow* window) {
    const InboxState& inbox = state_of(window).inbox;
    const store::InboxFacets facets = inbox.snapshot ? inbox.snapshot->page.facets : store::InboxFacets{};
    render_facets_toggle(window, facets);
}

// A folder replaces the current one, while an application or priority is toggled and so combines
// with the others. The kind is noted first because it also decides whether the sidebar closes.
void apply_facet_choice(VornaWindow* window, const FacetChoice& choice) {
    InboxState& inbox = state_of(window).inbox;
    if (!inbox.inbox) return;
    const bool folder = std::holds_alternative<store::InboxFolder>(choice.value);
    if (folder) {
        store::inbox_set_folder(*inbox.inbox, std::get<store::InboxFolder>(choice.value));
    } else if (const auto* name = std::get_if<std::string>(&choice.value)) {
        store::inbox_toggle_facet(*inbox.inbox, store::FacetKey::application(*name));
    } else {
        store::inbox_toggle_facet(*inbox.inbox,
                                  store::FacetKey::priority(std::get<api::Priority>(choice.value)));
    }
    render_inbox(window);
    // Outside the wide layout a folder choice closes the sidebar. Application and priority choices
    // leave it open, so several can be made in a row.
    if (folder && state_of(window).layout.tier != ShellTier::Wide) {
        adw_overlay_split_view_set_show_sidebar(window->facet_split, FALSE);
    }
}

void reset_inbox_filter(VornaWindow* window) {
    InboxState& inbox = state_of(window).inbox;
    if (!inbox.inbox) return;
    // Applications, priorities and search: nothing of one account's filter
    // carries over to the next.
    store::inbox_clear_filter(*inbox.inbox);
    store::inbox_set_folder(*inbox.inbox, store::InboxFolder::All);
    // Requested once, after both changes, so no page is asked for with the filter half reset.
    render_inbox(window);
}

// No snapshot counts as an empty inbox, so both actions stay disabled until the first page has
// been rendered.
void refresh_count_actions(VornaWindow* window) {
    const bool signed_in = window_session_signed_in(window);
    const InboxState& inbox = state_of(window).inbox;
    const bool unread = inbox.snapshot && inbox.snapshot->page.unread_total > 0;
    const bool any = inbox.snapshot && inbox.snapshot->page.total > 0;
    window_set_action_enabled(window, "mark-all-read", signed_in && unread);
    window_set_action_enabled(window, "clear-all", signed_in && any);
}

std::int64_t last_snapshot_total(VornaWindow* window) {
    const InboxState& inbox = state_of(window).inbox;
    return inbox.snapshot ? inbox.snapshot->page.total : 0;
}

void start_search(VornaWindow* window) {
    // In the narrow layout an open detail covers the list, and the search bar with it. The list is
    // brought back first, so that the entry can be seen when it takes the focus.
    if (!state_of(window).selection.ids.empty() && state_of(window).layout.tier == ShellTier::Narrow) {
        adw_navigation_split_view_set_show_content(window->inbox_split, FALSE);
    }
    gtk_search_bar_set_search_mode(window->search_bar, TRUE);
    gtk_widget_grab_focus(GTK_WIDGET(window->search_entry));
}

// Each handle is swapped for its empty value before it is released, so a second call or a
// re-entrant one finds nothing left to free.
void release_inbox_resources(VornaWindow* window) {
    InboxState& inbox = state_of(window).inbox;
    // The source goes before the descriptor is closed; otherwise the main loop could poll a closed
    // descriptor, or an unrelated one that reused its number.
    if (const guint source = std::exchange(inbox.timer_source, 0U); source != 0) {
        g_source_remove(source);
    }
    if (const int fd = std::exchange(inbox.timer_fd, -1); fd >= 0) close(fd);
    if (GFileMonitor* monitor = std::exchange(inbox.localtime_monitor, nullptr)) {
        g_file_monitor_cancel(monitor);
        g_object_unref(monitor);
    }
    inbox.watch.reset();
    inbox.activity_watch.reset();
    // Stops the worker; a read under way is interrupted.
    inbox.feed.reset();
}

}  // namespace vorna::ui
