// The window owns the inbox selection: the list pane reports it, and the
// window decides what the detail column shows, whether the detail page of
// the narrow layout is pushed or popped, and which actions follow it.
// Openings that arrive before sign-in wait for it.

#include <utility>

#include "ui/detail_pane.h"
#include "ui/inbox_pane.h"
#include "ui/window_private.h"

namespace vorna::ui {

namespace {

// Whether the narrow layout's detail page is on screen (being popped counts).
bool detail_page_on_screen(VornaWindow* window) {
    if (!adw_navigation_split_view_get_collapsed(window->inbox_split)) return false;
    AdwNavigationPage* page = adw_navigation_split_view_get_content(window->inbox_split);
    return page != nullptr && gtk_widget_get_mapped(GTK_WIDGET(page));
}

}  // namespace

void set_selection(VornaWindow* window, std::vector<std::int64_t> ids) {
    SelectionState& selection = state_of(window).selection;
    if (ids != selection.ids) {
        selection.ids = std::move(ids);
        const bool empty = selection.ids.empty();
        if (empty && detail_page_on_screen(window)) {
            // The detail page is being popped and keeps its content until
            // it is hidden.
            selection.pending_detail = true;
        } else {
            // Without animations the split view hides the page before it
            // tells that "show-content" changed: waiting for "hidden" then
            // would leave the last notification in the column for good.
            show_detail(window);
        }
    }
    const bool any = !state_of(window).selection.ids.empty();
    window_set_action_enabled(window, "close-detail",
                              any && state_of(window).layout.tier != ShellTier::Narrow);
    refresh_delete_actions(window);
    push_selection_to_pane(window);
}

void push_selection_to_pane(VornaWindow* window) {
    std::vector<std::int64_t> ids = state_of(window).selection.ids;
    const bool shown = state_of(window).layout.tier != ShellTier::Narrow;
    inbox_pane_select_rows_by_id(window->inbox_pane, ids);
    inbox_pane_set_selection_marks(window->inbox_pane, std::move(ids), shown);
}

void show_detail(VornaWindow* window) {
    // Whatever was pending, the column now follows the selection.
    state_of(window).selection.pending_detail = false;
    const std::vector<std::int64_t> ids = state_of(window).selection.ids;
    if (ids.size() == 1) {
        // Without the core or a day frame yet, the column stays empty.
        adw_bin_set_child(window->detail_body, build_detail_for(window, ids.front()));
    } else if (ids.empty()) {
        adw_bin_set_child(window->detail_body, no_selection_placeholder());
    } else {
        adw_bin_set_child(window->detail_body,
                          selection_count_placeholder(static_cast<std::int64_t>(ids.size())));
    }
}

void open_notification(VornaWindow* window, std::int64_t id) {
    set_selection(window, {id});
    adw_navigation_split_view_set_show_content(window->inbox_split, TRUE);
}

void close_detail(VornaWindow* window) {
    adw_navigation_split_view_set_show_content(window->inbox_split, FALSE);
    // The split view tells only a change of "show-content". Beside the list
    // it is often false already (a row picked with Ctrl or the keyboard
    // never set it), and then its handler would leave the selection as it is.
    if (!state_of(window).selection.ids.empty()) set_selection(window, {});
}

void open_notification_from_alert(VornaWindow* window, std::int64_t id) {
    if (window_is_wired(window)) suppress_tour_offer(window);
    close_held_dialog(window, &DialogSlots::tour);
    GAction* action = g_action_map_lookup_action(G_ACTION_MAP(window), "open-notification");
    if (action != nullptr && g_action_get_enabled(action)) {
        open_notification(window, id);
        return;
    }
    const host::SessionView& view = state_of(window).session.view;
    if (view.is<host::SessionView::Starting>() || view.is<host::SessionView::Locked>()) {
        state_of(window).selection.pending_open = id;
    }
}

void on_show_content_changed(VornaWindow* window) {
    if (!adw_navigation_split_view_get_show_content(window->inbox_split)) set_selection(window, {});
}

void on_detail_page_hidden(VornaWindow* window) {
    SelectionState& selection = state_of(window).selection;
    if (!selection.pending_detail) return;
    selection.pending_detail = false;
    show_detail(window);
}

}  // namespace vorna::ui
