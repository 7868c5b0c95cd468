#pragma once

// What the window's own files share: the instance structure with the
// template children, and the window's state in groups. Each group belongs to
// one file, named beside it; other files read it, and change it only through
// the owning file's functions.
//
// Everything runs on the main thread. GTK emits signals synchronously and
// handlers re-enter the window, so no function holds a reference into a
// group across a call into GTK or another component: copy what is needed,
// then call out.

#include <adwaita.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/core_error.h"
#include "core/vorna.h"
#include "desktop/clock.h"
#include "desktop/uri_opener.h"
#include "host/core_watch.h"
#include "host/session_controller.h"
#include "store/inbox.h"
#include "ui/facet_pane.h"
#include "ui/inbox_pane.h"
#include "ui/row_text.h"
#include "ui/window.h"

namespace vorna::host {
struct CoreParts;
class WindowPort;
}  // namespace vorna::host

namespace vorna::ui {
struct WindowState;
class InboxFeed;
}  // namespace vorna::ui

G_BEGIN_DECLS

struct _VornaWindow {
    AdwApplicationWindow parent_instance;

    // Template children, in binding order. The widget tree owns them.
    AdwToastOverlay* toasts;
    GtkStack* surfaces;
    GtkStack* footer;
    AdwBin* introduction;
    GtkButton* sign_in_button;
    GtkButton* cancel_sign_in_button;
    GtkLabel* notice_label;
    GtkLabel* waiting_label;
    GtkStack* retry_content;
    GtkLabel* unavailable_detail;
    AdwOverlaySplitView* facet_split;
    AdwNavigationSplitView* inbox_split;
    AdwBin* detail_body;
    GtkButton* delete_button;
    AdwWindowTitle* inbox_title;
    VornaInboxPane* inbox_pane;
    VornaFacetPane* facet_pane;
    GtkToggleButton* facets_toggle;
    AdwNavigationPage* inbox_page;
    GtkSearchBar* search_bar;
    GtkSearchEntry* search_entry;
    AdwBanner* alert_banner;
    AdwBanner* update_banner;

    // Everything else; made in init, freed in finalize.
    vorna::ui::WindowState* state;
};

G_END_DECLS

namespace vorna::ui {

// The layout tier the two breakpoints of the template select.
enum class ShellTier : std::uint8_t { Wide, Medium, Narrow };

// "narrow" and "medium" exactly; anything else is the wide layout.
ShellTier parse_shell_tier(std::string_view text) noexcept;

// window.cpp: layout, text scale and dialog slots.
struct LayoutState {
    // The "shell-tier" property as last written.
    std::string tier_text;
    ShellTier tier = ShellTier::Wide;
    // Whether the filter sidebar is wanted where it docks (the wide layout).
    bool facets_shown = true;
    // Set while apply_shell_tier itself changes the sidebar, whose handler
    // must not take that change as the user's.
    bool applying_tier = false;
    // The template's width requests, scaled by the desktop's text scale.
    int window_width_request = 0;
    int detail_width_request = 0;
};

struct DialogSlots {
    AdwDialog* preferences = nullptr;
    AdwDialog* about = nullptr;
    AdwDialog* shortcuts = nullptr;
    AdwDialog* tour = nullptr;
};

// window_session.cpp.
struct SessionGroup {
    host::SessionView view{host::SessionView::Starting{}};
};

// window_selection.cpp.
struct SelectionState {
    // In the order the inbox pane reported them.
    std::vector<std::int64_t> ids;
    // The selection was emptied while the detail page was being popped; the
    // detail column is re-rendered once the page is hidden.
    bool pending_detail = false;
    // A notification to open once the session is signed in.
    std::optional<std::int64_t> pending_open;
};

// window_banners.cpp.
enum class AlertsState : std::uint8_t { On = 0, Off = 1, Unknown = 2 };

struct BannerState {
    std::optional<std::string> available_update;
    AlertsState alerts = AlertsState::Unknown;
};

// window_inbox.cpp: the last render and what keeps it current.
struct InboxSnapshot {
    // The inbox page as last rendered, but for its rows: those are the
    // inbox pane's (inbox_pane_page), and its sections here stay empty.
    store::InboxPage page;
    DayFrame frame;
};

// What the inbox cycle did, for tests and the benchmark.
struct InboxCycleFigures {
    // Updates the feed posted and the window handled.
    std::shared_ptr<std::atomic<std::uint64_t>> posted = std::make_shared<std::atomic<std::uint64_t>>(0);
    std::uint64_t handled = 0;
    // Updates that changed what the window shows.
    std::uint64_t renders = 0;
    // Main-thread time of the last handled update, in milliseconds, and the
    // worker's time for it (reading the store, filtering, diffing).
    double last_update_ms = 0;
    // The part of it spent changing the list itself.
    double last_fill_ms = 0;
    double last_read_ms = 0;
    double last_filter_ms = 0;
    double last_diff_ms = 0;
};

struct InboxState {
    store::InboxHandle inbox;
    std::optional<host::CoreWatch> watch;
    std::optional<host::CoreWatch> activity_watch;
    std::optional<InboxSnapshot> snapshot;
    std::optional<DayFrame> day_frame;
    int timer_fd = -1;
    guint timer_source = 0;
    GFileMonitor* localtime_monitor = nullptr;
    // Works out the list's pages off the main thread; made at the first
    // render once the window is wired.
    std::shared_ptr<InboxFeed> feed;
    InboxCycleFigures figures;
};

// window_wiring.cpp: what the host hands the window.
struct WiringState {
    // Set once the core is open; the window is wired from then on.
    std::shared_ptr<host::CoreParts> parts;
    std::shared_ptr<desktop::LocalClock> local_clock;
    std::shared_ptr<desktop::ClockFormatWatcher> clock_format;
    // The core's opener, or one of the window's own on the core-failure path.
    std::shared_ptr<desktop::UriOpener> uri_opener;
    // The host's way to the window, made on first use; the host holds it
    // weakly.
    std::shared_ptr<host::WindowPort> port;
};

// window_writes.cpp.
enum class WriteKind : std::uint8_t { Delete = 0, MarkAllRead = 1, ClearAll = 2, None = 3 };

struct WriteFailureState {
    std::uint64_t next_serial = 0;
    std::uint64_t last_serial = 0;
    WriteKind last_kind = WriteKind::None;
    // The failure toast last shown (a reference of ours), its serial and kind.
    AdwToast* toast = nullptr;
    std::uint64_t toast_serial = 0;
    WriteKind toast_kind = WriteKind::None;
};

// window_quit.cpp.
struct SizeSaveState {
    std::optional<std::pair<int, int>> pending;
    bool scheduled = false;
    guint timer = 0;
};

struct WindowState {
    LayoutState layout;
    DialogSlots dialogs;
    SessionGroup session;
    SelectionState selection;
    BannerState banners;
    InboxState inbox;
    WiringState wiring;
    WriteFailureState write_failures;
    SizeSaveState size_save;
};

inline WindowState& state_of(VornaWindow* window) {
    return *window->state;
}

// window.cpp
void apply_shell_tier(VornaWindow* window);
void apply_text_scale(VornaWindow* window);
void remember_facets_shown(VornaWindow* window);
// The text scale of the desktop: "gtk-xft-dpi" / 98304, 1 when unset or
// below 1.
double desktop_text_scale();
// Which of the window's dialog slots a dialog sits in.
using DialogSlot = AdwDialog* DialogSlots::*;
// Presents the dialog held in `slot`; false when the slot is empty.
bool present_held_dialog(VornaWindow* window, DialogSlot slot);
// Keeps `dialog` (taking the floating reference) in `slot`, empties the slot
// when the dialog closes, and presents it over the window.
void host_dialog(VornaWindow* window, DialogSlot slot, AdwDialog* dialog);
// Closes the dialog held in `slot`, if any, and forgets it.
void close_held_dialog(VornaWindow* window, DialogSlot slot);

// window_actions.cpp
// The fourteen actions the window adds itself, but "toggle-filters", which
// construction adds later.
void add_window_actions(VornaWindow* window);
void add_toggle_filters_action(VornaWindow* window);
void install_window_accels(VornaWindow* window);
void apply_close_detail_accel(VornaWindow* window);
// Escape cancels a waiting sign-in only while no dialog is shown over the
// window; otherwise the key is the dialog's.
void apply_cancel_log_in_accel(VornaWindow* window, bool escape_cancels);

// window_inbox.cpp
// Connects the search bar, its entry and the search mode.
void wire_search(VornaWindow* window);
// The "/etc/localtime" monitor and the activation refresh of the day frame.
void wire_day_frame_refreshes(VornaWindow* window);
void refresh_facets_toggle(VornaWindow* window);
void render_facets_toggle(VornaWindow* window, const store::InboxFacets& facets);
void render_inbox(VornaWindow* window);
void render_inbox_subtitle(VornaWindow* window);
void update_day_frame(VornaWindow* window);
void arm_rollover_timer(VornaWindow* window);
void apply_facet_choice(VornaWindow* window, const FacetChoice& choice);
void start_search(VornaWindow* window);
// Leaving the signed-in state: no filter carries over to the next account.
void reset_inbox_filter(VornaWindow* window);
// "mark-all-read" and "clear-all" by the session and the last snapshot.
void refresh_count_actions(VornaWindow* window);
std::int64_t last_snapshot_total(VornaWindow* window);
void release_inbox_resources(VornaWindow* window);
// Whether the inbox cycle has nothing under way: no page being worked out
// and no update waiting for the main loop (tests and the benchmark wait for it).
bool inbox_cycle_settled(VornaWindow* window);
// The status line: activity, then the unread rows when there are any.
std::string compose_inbox_subtitle(const store::InboxPage& page, std::uint8_t activity);

// window_quit.cpp
enum class CloseTrigger : std::uint8_t { QuitAction, WindowClose };
// Whether the quit or close may go ahead now; false when a confirmation was
// presented instead (its answer then quits or closes).
bool confirm_quit_or_close(VornaWindow* window, CloseTrigger trigger);
void apply_quit_response(VornaWindow* window, bool remember, bool open_preferences, bool quit);
// Running in the background: every window hides on close, or none does and
// the hidden ones close.
void apply_hide_on_close(GtkApplication* application, bool hide);
void note_window_size(VornaWindow* window);
void release_size_save(VornaWindow* window);

// window_wiring.cpp
// Whether the window holds the opened core.
bool window_is_wired(VornaWindow* window);
std::shared_ptr<host::CoreParts> window_parts(VornaWindow* window);
core::VornaHandle window_core(VornaWindow* window);
void allow_alerts(VornaWindow* window, bool allowed);
void apply_residency_signed_in(VornaWindow* window, bool signed_in);
// Stores the sidebar choice once the window is wired.
void persist_facets_shown(VornaWindow* window, bool shown);
// Dispose: timers, monitors, core watches and held dialogs, each taken out
// before it is released.
void release_window_resources(VornaWindow* window);

// window_session.cpp
// The device-code prompt copies its text without the isolates around the
// code and the address.
void wire_prompt_copy(VornaWindow* window);
void focus_session_control(VornaWindow* window);
void on_window_map(VornaWindow* window);
void on_visible_dialog_changed(VornaWindow* window);
// "cancel-log-in" is enabled while authorizing; its Escape is off while a
// dialog is shown.
void refresh_cancel_log_in(VornaWindow* window);
bool window_session_signed_in(VornaWindow* window);

// window_selection.cpp
void set_selection(VornaWindow* window, std::vector<std::int64_t> ids);
void push_selection_to_pane(VornaWindow* window);
void show_detail(VornaWindow* window);
void open_notification(VornaWindow* window, std::int64_t id);
// Leaves the detail: pops the detail page and empties the selection ("close-detail",
// a notification that turned gone).
void close_detail(VornaWindow* window);
void on_show_content_changed(VornaWindow* window);
void on_detail_page_hidden(VornaWindow* window);
void open_notification_from_alert(VornaWindow* window, std::int64_t id);

// window_detail.cpp
// The detail pane for `id`, or null when the window is not wired or has no
// day frame yet.
GtkWidget* build_detail_for(VornaWindow* window, std::int64_t id);
// Re-renders a shown detail pane for a new day frame.
void render_detail_frame(VornaWindow* window, const DayFrame& frame);

// window_writes.cpp
void refresh_delete_actions(VornaWindow* window);
void start_mark_all_read(VornaWindow* window);
void confirm_clear_all(VornaWindow* window);
void start_clear_all(VornaWindow* window);
void delete_selected_notification(VornaWindow* window);
void delete_selection(VornaWindow* window);
void show_write_failure_toast(VornaWindow* window, const core::CoreError& error, WriteKind kind);
void forget_write_failure(VornaWindow* window);
// Adds one response; both texts are copied.
void add_alert_response(AdwAlertDialog* dialog, std::string_view id, std::string_view label);

// window_banners.cpp
void render_banners(VornaWindow* window);

// window_dialogs.cpp: the dialogs the window hosts, and the pages it opens.
void request_refresh(VornaWindow* window);
void show_preferences(VornaWindow* window);
void show_about(VornaWindow* window);
void show_shortcuts(VornaWindow* window);
void show_help(VornaWindow* window);
// Tells an open about dialog whether the desktop entry is installed.
void about_dialog_set_desktop_entry_installed(VornaWindow* window, bool installed);

// window_tours.cpp
// The introduction's cards, or null when the catalogue has none.
GtkWidget* build_introduction(VornaWindow* window, const host::CoreParts& parts);
// Posts the release-tour offer as an idle callback.
void post_tour_offer(VornaWindow* window);
// A notification was opened from a desktop alert: no offer in this run.
void suppress_tour_offer(VornaWindow* window);
// Opens every card of the latest release in a tour dialog over the window
// (and over any dialog it shows); closing it records them all as seen.
// Nothing without a wired core or without release cards.
void show_whats_new(VornaWindow* window);

}  // namespace vorna::ui
