#include "ui/inbox_pane.h"

#include <algorithm>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "config.h"
#include "ui/inbox_row.h"
#include "ui/inbox_row_item.h"
#include "ui/style.h"
#include "ui/template_check.h"
#include "ui/translate.h"

namespace {

// The 96 dpi of an unscaled desktop, in GTK's units of 1/1024 dot per inch.
constexpr double kUnscaledDpi = 98304.0;

struct InboxPaneState {
    vorna::ui::SelectionHandler selection_handler;
    double text_scale = 1.0;
    bool compact = false;
    vorna::ui::SelectionMarks marks{std::make_shared<const std::vector<std::int64_t>>(), false};
    // Owned by the selection, which the list owns.
    VornaInboxListModel* model = nullptr;
    GtkSelectionModel* selection = nullptr;
    // Parented to the list; unparented in dispose.
    GtkWidget* row_menu = nullptr;
    bool built = false;
    bool bind_fixup_pending = false;
    bool scrolled_to_top = false;
    bool suppress_selection_signal = false;
    std::uint64_t binds = 0;
    std::uint64_t rows_built = 0;
    // Every row widget the pane made, up to kMostRows, each with a
    // reference of the pane's. A row whose list item went (the toolkit
    // destroys the list items it no longer needs) is left without a parent
    // and serves the next list item that needs one: a filter or search
    // change replaces every list item the view keeps (up to about 200), and
    // building and destroying that many rows costs more than a frame. A list
    // item that is only bound to another item keeps its row where it is.
    std::vector<GtkWidget*> rows;
    // The rows the window last had selected: rows of a page still being told
    // are selected as they come.
    std::vector<std::int64_t> wanted_selection;
    // The tick that tells the rest of a page told part by part; 0 when none.
    guint grow_tick = 0;
};

// More rows than the view ever keeps list items for are not worth their
// memory once their list items went.
constexpr std::size_t kMostRows = 320;

}  // namespace

struct _VornaInboxPane {
    AdwBin parent_instance;

    GtkStack* content;
    GtkListView* list;
    AdwStatusPage* empty;

    InboxPaneState* state;
};

G_DEFINE_FINAL_TYPE(VornaInboxPane, vorna_inbox_pane, ADW_TYPE_BIN)

namespace {

using vorna::ui::SelectionMarks;

// A weak reference to the pane for callbacks on longer-lived objects
// (factories, idle sources, gestures).
GWeakRef* weak_pane(VornaInboxPane* pane) {
    auto* ref = g_new0(GWeakRef, 1);
    g_weak_ref_init(ref, pane);
    return ref;
}

void free_weak_pane(gpointer data) {
    auto* ref = static_cast<GWeakRef*>(data);
    g_weak_ref_clear(ref);
    g_free(ref);
}

VornaInboxPane* resolve(gpointer data) {
    return static_cast<VornaInboxPane*>(g_weak_ref_get(static_cast<GWeakRef*>(data)));
}

double text_scale_of_settings() {
    GtkSettings* settings = gtk_settings_get_default();
    if (settings == nullptr) return 1.0;
    int dpi = 0;
    g_object_get(settings, "gtk-xft-dpi", &dpi, nullptr);
    if (dpi < 1) return 1.0;
    return static_cast<double>(dpi) / kUnscaledDpi;
}

VornaInboxRow* row_of_list_child(GtkWidget* child) {
    GtkWidget* first = gtk_widget_get_first_child(child);
    return first != nullptr && VORNA_IS_INBOX_ROW(first) ? VORNA_INBOX_ROW(first) : nullptr;
}

// Draws every row the list has a widget for by the current marks; a heading
// is never drawn selected (a Shift click may take one into the selection).
void apply_marks_to_rows(VornaInboxPane* pane) {
    const SelectionMarks marks = pane->state->marks;
    for (GtkWidget* child = gtk_widget_get_first_child(GTK_WIDGET(pane->list)); child != nullptr;
         child = gtk_widget_get_next_sibling(child)) {
        if (VornaInboxRow* row = row_of_list_child(child)) {
            vorna::ui::apply_selection_mark(row, marks);
        } else if (gtk_widget_has_css_class(child, "vorna-inbox-heading")) {
            gtk_widget_unset_state_flags(child, GTK_STATE_FLAG_SELECTED);
        }
    }
}

std::vector<std::int64_t> selected_row_ids(VornaInboxPane* pane) {
    std::vector<std::int64_t> ids;
    if (pane->state->selection == nullptr) return ids;
    GtkBitset* selected = gtk_selection_model_get_selection(pane->state->selection);
    GtkBitsetIter iter;
    guint position = 0;
    for (bool more = gtk_bitset_iter_init_first(&iter, selected, &position) != FALSE; more;
         more = gtk_bitset_iter_next(&iter, &position) != FALSE) {
        if (auto id = vorna::ui::inbox_list_model_id_at(pane->state->model, position)) ids.push_back(*id);
    }
    gtk_bitset_unref(selected);
    return ids;
}

void hand_selection_out(VornaInboxPane* pane, std::vector<std::int64_t> ids) {
    // A copy of the handler: it re-enters the pane.
    const vorna::ui::SelectionHandler handler = pane->state->selection_handler;
    if (handler) handler(std::move(ids));
}

void on_selection_changed(GtkSelectionModel* /*model*/, guint /*position*/, guint /*n_items*/,
                          gpointer data) {
    auto* pane = VORNA_INBOX_PANE(data);
    if (pane->state->suppress_selection_signal) return;
    pane->state->wanted_selection = selected_row_ids(pane);
    hand_selection_out(pane, pane->state->wanted_selection);
}

void open_notification(VornaInboxPane* pane, std::int64_t id) {
    gtk_widget_activate_action(GTK_WIDGET(pane->list), "win.open-notification", "x", static_cast<gint64>(id));
}

// The row under (x, y) of the list: the first of the list's rows whose
// bounds hold y.
std::optional<std::int64_t> row_under(VornaInboxPane* pane, double y) {
    for (GtkWidget* child = gtk_widget_get_first_child(GTK_WIDGET(pane->list)); child != nullptr;
         child = gtk_widget_get_next_sibling(child)) {
        VornaInboxRow* row = row_of_list_child(child);
        if (row == nullptr || !gtk_widget_get_mapped(child)) continue;
        graphene_rect_t bounds;
        if (!gtk_widget_compute_bounds(child, GTK_WIDGET(pane->list), &bounds)) continue;
        if (bounds.origin.y <= y && y < bounds.origin.y + bounds.size.height) {
            return vorna::ui::inbox_row_bound_id(row);
        }
    }
    return std::nullopt;
}

void show_row_menu(VornaInboxPane* pane, GdkRectangle at) {
    if (pane->state->row_menu == nullptr || selected_row_ids(pane).empty()) return;
    gtk_popover_set_pointing_to(GTK_POPOVER(pane->state->row_menu), &at);
    gtk_popover_popup(GTK_POPOVER(pane->state->row_menu));
}

void on_list_activate(GtkListView* /*list*/, guint position, gpointer data) {
    auto* pane = VORNA_INBOX_PANE(data);
    if (auto id = vorna::ui::inbox_list_model_id_at(pane->state->model, position))
        open_notification(pane, *id);
}

void on_primary_released(GtkGestureClick* gesture, int n_press, double /*x*/, double y, gpointer data) {
    g_autoptr(VornaInboxPane) pane = resolve(data);
    if (pane == nullptr || n_press != 1) return;
    const GdkModifierType state = gtk_event_controller_get_current_event_state(GTK_EVENT_CONTROLLER(gesture));
    // Shift and Control clicks only change the selection.
    if ((state & (GDK_SHIFT_MASK | GDK_CONTROL_MASK)) != 0) return;
    if (auto id = row_under(pane, y)) open_notification(pane, *id);
}

void on_secondary_pressed(GtkGestureClick* gesture, int /*n_press*/, double x, double y, gpointer data) {
    g_autoptr(VornaInboxPane) pane = resolve(data);
    if (pane == nullptr) return;
    gtk_gesture_set_state(GTK_GESTURE(gesture), GTK_EVENT_SEQUENCE_CLAIMED);
    const std::optional<std::int64_t> id = row_under(pane, y);
    if (!id) return;
    const std::vector<std::int64_t> selected = selected_row_ids(pane);
    if (std::ranges::find(selected, *id) == selected.end()) hand_selection_out(pane, {*id});
    show_row_menu(pane, GdkRectangle{static_cast<int>(x), static_cast<int>(y), 1, 1});
}

gboolean on_menu_key(GtkWidget* widget, GVariant* /*args*/, gpointer data) {
    g_autoptr(VornaInboxPane) pane = resolve(data);
    if (pane == nullptr) return TRUE;
    GdkRectangle at{0, 0, 1, 1};
    GtkRoot* root = gtk_widget_get_root(widget);
    GtkWidget* focus = root != nullptr ? gtk_root_get_focus(root) : nullptr;
    if (focus != nullptr && gtk_widget_is_ancestor(focus, GTK_WIDGET(pane->list))) {
        graphene_rect_t bounds;
        if (gtk_widget_compute_bounds(focus, GTK_WIDGET(pane->list), &bounds)) {
            at = GdkRectangle{static_cast<int>(bounds.origin.x), static_cast<int>(bounds.origin.y),
                              static_cast<int>(bounds.size.width), static_cast<int>(bounds.size.height)};
        }
    }
    show_row_menu(pane, at);
    return TRUE;
}

gboolean run_bind_fixup(gpointer data) {
    g_autoptr(VornaInboxPane) pane = resolve(data);
    if (pane == nullptr) return G_SOURCE_REMOVE;
    pane->state->bind_fixup_pending = false;
    apply_marks_to_rows(pane);
    return G_SOURCE_REMOVE;
}

// Gives a list item that has no row one: a row of a list item that went,
// when there is one.
GtkWidget* give_row(VornaInboxPane* pane, GtkListItem* list_item) {
    auto& rows = pane->state->rows;
    const auto spare =
        std::ranges::find_if(rows, [](GtkWidget* row) { return gtk_widget_get_parent(row) == nullptr; });
    if (spare != rows.end()) {
        gtk_list_item_set_child(list_item, *spare);
        return *spare;
    }
    ++pane->state->rows_built;
    GtkWidget* row = GTK_WIDGET(vorna::ui::build_inbox_row());
    if (rows.size() < kMostRows) rows.push_back(GTK_WIDGET(g_object_ref_sink(row)));
    gtk_list_item_set_child(list_item, row);
    return row;
}

// A heading entry is drawn as a heading, not as a row: its row container
// gets no padding, fill or selection of its own.
constexpr const char* kHeadingContainerClass = "vorna-inbox-heading";

GtkWidget* heading_label() {
    GtkWidget* label = gtk_label_new(nullptr);
    gtk_label_set_xalign(GTK_LABEL(label), 0);
    gtk_label_set_ellipsize(GTK_LABEL(label), PANGO_ELLIPSIZE_END);
    gtk_widget_set_margin_end(label, 12);
    gtk_widget_set_margin_top(label, 10);
    gtk_widget_set_margin_bottom(label, 2);
    gtk_widget_add_css_class(label, "heading");
    gtk_widget_add_css_class(label, "dim-label");
    return label;
}

const char* heading_message_id(vorna::store::DaySection section) {
    switch (section) {
        case vorna::store::DaySection::Today:
            return "inbox_section_today";
        case vorna::store::DaySection::Yesterday:
            return "inbox_section_yesterday";
        default:
            return "inbox_section_earlier";
    }
}

void bind_heading(VornaInboxPane* pane, GtkListItem* list_item, VornaInboxHeading* heading) {
    GtkWidget* child = gtk_list_item_get_child(list_item);
    // The list item last showed a row: it shows a heading from now on (rows
    // far outnumber headings, so items are made with rows).
    if (child == nullptr || !GTK_IS_LABEL(child)) {
        child = heading_label();
        gtk_list_item_set_child(list_item, child);
    }
    gtk_list_item_set_selectable(list_item, FALSE);
    gtk_list_item_set_activatable(list_item, FALSE);
    if (GtkWidget* container = gtk_widget_get_parent(child)) {
        gtk_widget_add_css_class(container, kHeadingContainerClass);
        gtk_widget_unset_state_flags(container, GTK_STATE_FLAG_SELECTED);
    }
    gtk_widget_set_margin_start(child, pane->state->compact ? 27 : 32);
    const char* text = vorna::ui::tr(heading_message_id(vorna::ui::inbox_heading_section(heading)));
    gtk_label_set_text(GTK_LABEL(child), text);
    // A screen reader meets the list's items, not the widgets inside them:
    // the item itself carries what it says.
    gtk_list_item_set_accessible_label(list_item, text);
    gtk_list_item_set_accessible_description(list_item, "");
}

void on_item_bind(GtkSignalListItemFactory* /*factory*/, GObject* object, gpointer data) {
    g_autoptr(VornaInboxPane) pane = resolve(data);
    if (pane == nullptr) return;
    GtkListItem* list_item = GTK_LIST_ITEM(object);
    gpointer item = gtk_list_item_get_item(list_item);
    if (item != nullptr && VORNA_IS_INBOX_HEADING(item)) {
        bind_heading(pane, list_item, VORNA_INBOX_HEADING(item));
        return;
    }
    if (item == nullptr || !VORNA_IS_INBOX_ROW_ITEM(item)) return;
    GtkWidget* child = gtk_list_item_get_child(list_item);
    if (child == nullptr || !VORNA_IS_INBOX_ROW(child)) {
        child = give_row(pane, list_item);
    }
    gtk_list_item_set_selectable(list_item, TRUE);
    gtk_list_item_set_activatable(list_item, TRUE);
    if (GtkWidget* container = gtk_widget_get_parent(child))
        gtk_widget_remove_css_class(container, kHeadingContainerClass);
    InboxPaneState& state = *pane->state;
    ++state.binds;
    const SelectionMarks marks = state.marks;
    const vorna::ui::Rendered& rendered = vorna::ui::inbox_row_item_rendered(VORNA_INBOX_ROW_ITEM(item));
    vorna::ui::bind_inbox_row(VORNA_INBOX_ROW(child), rendered, state.compact, marks, state.text_scale);
    // The keyboard focus sits on the item around the row, so the item is
    // what a screen reader names when the arrows move through the list.
    gtk_list_item_set_accessible_label(list_item, rendered.title.c_str());
    gtk_list_item_set_accessible_description(list_item, rendered.announcement.c_str());
    if (!state.bind_fixup_pending) {
        // The binds of one frame share one pass: the toolkit draws its own
        // selection on the rows it binds, and the marks must have the last word.
        state.bind_fixup_pending = true;
        g_idle_add_full(G_PRIORITY_DEFAULT_IDLE, run_bind_fixup, weak_pane(pane), free_weak_pane);
    }
}

// Enough entries to fill the list's height: a row is at least 40 pixels
// tall (a compact one at the normal text size), and a page has at most three
// headings.
std::uint32_t first_part_size(VornaInboxPane* pane) {
    const int height = std::max(gtk_widget_get_height(GTK_WIDGET(pane->list)), 0);
    return static_cast<std::uint32_t>(height / 40 + 5);
}

// Entries told on each frame after the first part: each needs a row bound and
// laid out (about 1 ms, most of it shaping the row's texts), and the frame
// has the rest of the list to lay out and paint.
constexpr std::uint32_t kEntriesPerFrame = 6;
// The list keeps row widgets for the 200 or so entries from the one it is
// anchored on; entries past those cost nothing to tell, and are told at once.
constexpr std::uint32_t kEntriesWithWidgets = 256;

gboolean grow_on_frame(GtkWidget* /*list*/, GdkFrameClock* /*clock*/, gpointer data) {
    g_autoptr(VornaInboxPane) pane = resolve(data);
    if (pane == nullptr) return G_SOURCE_REMOVE;
    VornaInboxListModel* model = pane->state->model;
    const guint told = g_list_model_get_n_items(G_LIST_MODEL(model));
    const bool more =
        vorna::ui::inbox_list_model_grow(model, told < kEntriesWithWidgets ? kEntriesPerFrame : UINT32_MAX);
    vorna::ui::inbox_pane_select_rows_by_id(pane, pane->state->wanted_selection);
    if (more) return G_SOURCE_CONTINUE;
    pane->state->grow_tick = 0;
    return G_SOURCE_REMOVE;
}

// More entries than a few frames' worth coming where the list keeps row
// widgets.
constexpr std::uint32_t kManyAtTheTop = 4 * kEntriesPerFrame;

// How many entries a diff adds among the first kEntriesWithWidgets.
std::uint32_t entries_added_near_top(const vorna::ui::FeedDiff& diff) {
    std::uint32_t added = 0;
    for (const vorna::ui::Splice& splice : diff.splices) {
        if (splice.position >= kEntriesWithWidgets) break;
        added += std::min(splice.added, kEntriesWithWidgets - splice.position);
    }
    return added;
}

void start_growing(VornaInboxPane* pane) {
    if (pane->state->grow_tick != 0) return;
    pane->state->grow_tick =
        gtk_widget_add_tick_callback(GTK_WIDGET(pane->list), grow_on_frame, weak_pane(pane), free_weak_pane);
}

// A list off screen gets no frames: what is left is told at once.
void finish_growing(VornaInboxPane* pane) {
    if (const guint tick = std::exchange(pane->state->grow_tick, 0U)) {
        gtk_widget_remove_tick_callback(GTK_WIDGET(pane->list), tick);
        vorna::ui::inbox_list_model_grow(pane->state->model, UINT32_MAX);
        vorna::ui::inbox_pane_select_rows_by_id(pane, pane->state->wanted_selection);
    }
}

void rebuild_inbox_factories(VornaInboxPane* pane) {
    GtkListItemFactory* items = gtk_signal_list_item_factory_new();
    // Rows are made when a list item is first bound to a row (give_row).
    g_signal_connect_data(
        items, "bind", G_CALLBACK(on_item_bind), weak_pane(pane),
        reinterpret_cast<GClosureNotify>(+[](gpointer data, GClosure*) { free_weak_pane(data); }),
        G_CONNECT_DEFAULT);
    gtk_list_view_set_factory(pane->list, items);
    g_object_unref(items);
}

gboolean scroll_to_top(gpointer data) {
    g_autoptr(VornaInboxPane) pane = resolve(data);
    if (pane == nullptr) return G_SOURCE_REMOVE;
    GtkAdjustment* adjustment = gtk_scrollable_get_vadjustment(GTK_SCROLLABLE(pane->list));
    if (adjustment != nullptr) gtk_adjustment_set_value(adjustment, gtk_adjustment_get_lower(adjustment));
    return G_SOURCE_REMOVE;
}

void on_vadjustment_changed(GtkAdjustment* adjustment, gpointer data) {
    auto* pane = VORNA_INBOX_PANE(data);
    InboxPaneState& state = *pane->state;
    if (state.scrolled_to_top) return;
    if (gtk_adjustment_get_page_size(adjustment) < gtk_adjustment_get_upper(adjustment)) {
        state.scrolled_to_top = true;
        g_idle_add_full(G_PRIORITY_DEFAULT_IDLE, scroll_to_top, weak_pane(pane), free_weak_pane);
    }
}

// Construction: the models, factories, menu and controllers, once.
void build_inbox_list(VornaInboxPane* pane) {
    InboxPaneState& state = *pane->state;
    if (state.built) g_error("%s", "the list is built once, from constructed");
    state.built = true;

    vorna::ui::install_style_sheet();
    state.text_scale = text_scale_of_settings();

    state.model = vorna::ui::inbox_list_model_new();
    state.selection = GTK_SELECTION_MODEL(gtk_multi_selection_new(G_LIST_MODEL(state.model)));
    gtk_list_view_set_model(pane->list, state.selection);
    g_object_unref(state.selection);
    // Connected after the list took the model: the list redraws its own
    // selection in its handler, and the window's marks come after it.
    g_signal_connect_object(state.selection, "selection-changed", G_CALLBACK(on_selection_changed), pane,
                            G_CONNECT_DEFAULT);
    rebuild_inbox_factories(pane);

    if (GtkAdjustment* adjustment = gtk_scrollable_get_vadjustment(GTK_SCROLLABLE(pane->list))) {
        g_signal_connect_object(adjustment, "changed", G_CALLBACK(on_vadjustment_changed), pane,
                                G_CONNECT_DEFAULT);
    }
    g_signal_connect_object(pane->list, "activate", G_CALLBACK(on_list_activate), pane, G_CONNECT_DEFAULT);
    g_signal_connect_object(pane->list, "unmap", G_CALLBACK(finish_growing), pane, G_CONNECT_SWAPPED);
    // Tab leaves the list after the focused row (the arrows move between
    // rows); by default Tab stepped through every row of the inbox, so the
    // keyboard never got past the list to the header or the sidebar.
    gtk_list_view_set_tab_behavior(pane->list, GTK_LIST_TAB_ITEM);

    GMenu* menu = g_menu_new();
    g_menu_append(menu, vorna::ui::tr("detail_delete"), "win.delete-selection");
    GtkWidget* popover = gtk_popover_menu_new_from_model(G_MENU_MODEL(menu));
    g_object_unref(menu);
    gtk_popover_set_has_arrow(GTK_POPOVER(popover), FALSE);
    gtk_widget_set_halign(popover, GTK_ALIGN_START);
    gtk_widget_set_parent(popover, GTK_WIDGET(pane->list));
    state.row_menu = popover;

    // Both clicks are seen before the rows' own handling: a row claims its
    // clicks for the list's selection.
    GtkGesture* secondary = gtk_gesture_click_new();
    gtk_gesture_single_set_button(GTK_GESTURE_SINGLE(secondary), GDK_BUTTON_SECONDARY);
    gtk_event_controller_set_propagation_phase(GTK_EVENT_CONTROLLER(secondary), GTK_PHASE_CAPTURE);
    g_signal_connect_data(
        secondary, "pressed", G_CALLBACK(on_secondary_pressed), weak_pane(pane),
        reinterpret_cast<GClosureNotify>(+[](gpointer data, GClosure*) { free_weak_pane(data); }),
        G_CONNECT_DEFAULT);
    gtk_widget_add_controller(GTK_WIDGET(pane->list), GTK_EVENT_CONTROLLER(secondary));

    GtkEventController* keys = gtk_shortcut_controller_new();
    gtk_shortcut_controller_set_scope(GTK_SHORTCUT_CONTROLLER(keys), GTK_SHORTCUT_SCOPE_LOCAL);
    for (const char* trigger : {"Menu", "<Shift>F10"}) {
        GtkShortcutAction* action = gtk_callback_action_new(on_menu_key, weak_pane(pane), free_weak_pane);
        gtk_shortcut_controller_add_shortcut(
            GTK_SHORTCUT_CONTROLLER(keys),
            gtk_shortcut_new(gtk_shortcut_trigger_parse_string(trigger), action));
    }
    gtk_shortcut_controller_add_shortcut(GTK_SHORTCUT_CONTROLLER(keys),
                                         gtk_shortcut_new(gtk_shortcut_trigger_parse_string("Delete"),
                                                          gtk_named_action_new("win.delete-selection")));
    gtk_widget_add_controller(GTK_WIDGET(pane->list), keys);

    GtkGesture* primary = gtk_gesture_click_new();
    gtk_gesture_single_set_button(GTK_GESTURE_SINGLE(primary), GDK_BUTTON_PRIMARY);
    gtk_event_controller_set_propagation_phase(GTK_EVENT_CONTROLLER(primary), GTK_PHASE_CAPTURE);
    g_signal_connect_data(
        primary, "released", G_CALLBACK(on_primary_released), weak_pane(pane),
        reinterpret_cast<GClosureNotify>(+[](gpointer data, GClosure*) { free_weak_pane(data); }),
        G_CONNECT_DEFAULT);
    gtk_widget_add_controller(GTK_WIDGET(pane->list), GTK_EVENT_CONTROLLER(primary));

    // The list's select-all key selects nothing.
    gtk_widget_action_set_enabled(GTK_WIDGET(pane->list), "list.select-all", FALSE);
}

struct EmptyState {
    const char* icon;
    const char* title;
    const char* description;
};

EmptyState empty_state_for(vorna::store::InboxContent content) {
    switch (content) {
        case vorna::store::InboxContent::NoMatches:
            return {"edit-find-symbolic", "inbox_empty_no_matches_title", "inbox_empty_no_matches_body"};
        case vorna::store::InboxContent::AllRead:
            return {"object-select-symbolic", "inbox_empty_all_read_title", "inbox_empty_all_read_body"};
        default:
            return {"emblem-important-symbolic", "inbox_empty_title", "inbox_empty_body"};
    }
}

void apply_empty_state(VornaInboxPane* pane, const vorna::ui::FeedPage& page) {
    if (page.size() > 0) {
        gtk_stack_set_visible_child_name(pane->content, "list");
        return;
    }
    const EmptyState empty = empty_state_for(page.summary.content);
    adw_status_page_set_icon_name(pane->empty, empty.icon);
    adw_status_page_set_title(pane->empty, vorna::ui::tr(empty.title));
    // The description is Pango markup; the text is not.
    g_autofree char* description = g_markup_escape_text(vorna::ui::tr(empty.description), -1);
    adw_status_page_set_description(pane->empty, description);
    gtk_stack_set_visible_child_name(pane->content, "empty");
}

}  // namespace

static void vorna_inbox_pane_constructed(GObject* object) {
    G_OBJECT_CLASS(vorna_inbox_pane_parent_class)->constructed(object);
    build_inbox_list(VORNA_INBOX_PANE(object));
}

static void vorna_inbox_pane_dispose(GObject* object) {
    auto* pane = VORNA_INBOX_PANE(object);
    if (pane->state != nullptr) {
        if (GtkWidget* menu = std::exchange(pane->state->row_menu, nullptr)) gtk_widget_unparent(menu);
        for (GtkWidget* row : std::exchange(pane->state->rows, {})) g_object_unref(row);
        if (const guint tick = std::exchange(pane->state->grow_tick, 0U))
            gtk_widget_remove_tick_callback(GTK_WIDGET(pane->list), tick);
    }
    G_OBJECT_CLASS(vorna_inbox_pane_parent_class)->dispose(object);
}

static void vorna_inbox_pane_finalize(GObject* object) {
    auto* pane = VORNA_INBOX_PANE(object);
    delete pane->state;
    pane->state = nullptr;
    G_OBJECT_CLASS(vorna_inbox_pane_parent_class)->finalize(object);
}

static void vorna_inbox_pane_class_init(VornaInboxPaneClass* klass) {
    GObjectClass* object_class = G_OBJECT_CLASS(klass);
    object_class->constructed = vorna_inbox_pane_constructed;
    object_class->dispose = vorna_inbox_pane_dispose;
    object_class->finalize = vorna_inbox_pane_finalize;
    GtkWidgetClass* widget_class = GTK_WIDGET_CLASS(klass);
    gtk_widget_class_set_template_from_resource(widget_class, VORNA_RESOURCE_BASE_PATH "/inbox.ui");
    gtk_widget_class_bind_template_child_full(widget_class, "content", FALSE,
                                              G_STRUCT_OFFSET(VornaInboxPane, content));
    gtk_widget_class_bind_template_child_full(widget_class, "list", FALSE,
                                              G_STRUCT_OFFSET(VornaInboxPane, list));
    gtk_widget_class_bind_template_child_full(widget_class, "empty", FALSE,
                                              G_STRUCT_OFFSET(VornaInboxPane, empty));
}

static void vorna_inbox_pane_init(VornaInboxPane* pane) {
    pane->state = new InboxPaneState();
    gtk_widget_init_template(GTK_WIDGET(pane));
    vorna::ui::verify_template_children(VORNA_TYPE_INBOX_PANE,
                                        {{"content", GTK_TYPE_STACK, pane->content},
                                         {"list", GTK_TYPE_LIST_VIEW, pane->list},
                                         {"empty", ADW_TYPE_STATUS_PAGE, pane->empty}});
}

namespace vorna::ui {

void inbox_pane_set_selection_handler(VornaInboxPane* pane, SelectionHandler handler) {
    if (!pane->state->selection_handler) pane->state->selection_handler = std::move(handler);
}

void inbox_pane_set_text_scale(VornaInboxPane* pane, double scale) {
    if (pane->state->text_scale == scale) return;
    pane->state->text_scale = scale;
    rebuild_inbox_factories(pane);
}

void inbox_pane_set_compact(VornaInboxPane* pane, bool compact) {
    if (pane->state->compact == compact) return;
    pane->state->compact = compact;
    rebuild_inbox_factories(pane);
}

std::shared_ptr<const FeedPage> inbox_pane_page(VornaInboxPane* pane) {
    return inbox_list_model_page(pane->state->model);
}

std::shared_ptr<const DayFrame> inbox_pane_frame(VornaInboxPane* pane) {
    return inbox_list_model_frame(pane->state->model);
}

std::shared_ptr<const FeedPage> inbox_pane_fill(VornaInboxPane* pane, std::shared_ptr<const FeedPage> page,
                                                std::shared_ptr<const DayFrame> frame, const FeedDiff& diff) {
    VornaInboxListModel* model = pane->state->model;

    // Keyboard focus: the focused row's notification and where it was.
    std::optional<std::pair<std::int64_t, guint>> focused;
    const bool focus_in_list = gtk_widget_get_focus_child(GTK_WIDGET(pane->list)) != nullptr;
    if (GtkWidget* focus_child = gtk_widget_get_focus_child(GTK_WIDGET(pane->list))) {
        if (VornaInboxRow* row = row_of_list_child(focus_child)) {
            const std::int64_t id = inbox_row_bound_id(row);
            if (auto position = inbox_list_model_position_of(model, id)) focused.emplace(id, *position);
        }
    }
    // The list keeps its scroll position: rows that come above the view push
    // the rows in view down, as rows replaced in place would.
    GtkAdjustment* adjustment = gtk_scrollable_get_vadjustment(GTK_SCROLLABLE(pane->list));
    const double scrolled = adjustment != nullptr ? gtk_adjustment_get_value(adjustment) : 0;

    const FeedPage& shown = *page;
    const bool at_top = adjustment == nullptr || scrolled <= gtk_adjustment_get_lower(adjustment);
    // A new list is told part by part while the list is on screen: first
    // the rows that fill the view, then a few more on each frame. Another
    // filter or search at the top of the list makes a new list too: the
    // rows it keeps are few and far between, and told as splices they would
    // still have every row in view made again at once. (Away from the top,
    // or with the keyboard in the list, the splices keep the view and the
    // focused row where they are.)
    //
    // So does a page that brings many rows into the top of the list (a sync
    // page of new notifications): told as splices, every one of them would be
    // made and laid out in one frame.
    FeedDiff told = diff;
    const std::shared_ptr<const FeedPage> showing = inbox_list_model_page(model);
    if (!told.replace && at_top && !focus_in_list && showing &&
        (!(showing->summary.filter == shown.summary.filter) ||
         entries_added_near_top(diff) > kManyAtTheTop)) {
        told = FeedDiff{.splices = {}, .rows_equal = false, .replace = true};
    }
    const bool in_parts = told.replace && gtk_widget_get_mapped(GTK_WIDGET(pane->list));
    std::shared_ptr<const FeedPage> before = inbox_list_model_show(
        model, std::move(page), std::move(frame), told, in_parts ? first_part_size(pane) : UINT32_MAX);
    if (in_parts) start_growing(pane);

    if (adjustment != nullptr && !told.replace && gtk_adjustment_get_value(adjustment) != scrolled) {
        gtk_adjustment_set_value(adjustment, scrolled);
    }
    // The list anchors its view on an item, so rows inserted before the
    // first one shown would slide in above the view unseen. At the top, the
    // newest rows are what the user expects to see (a first sync brings the
    // oldest page first): the view stays at the first row.
    // The keyboard focus goes along when it was on a heading (where the
    // list puts it first); on a row it stays, and the list keeps that row in
    // view.
    if (at_top && shown.size() > 0 && (!focus_in_list || !focused)) {
        gtk_list_view_scroll_to(pane->list, 0, focus_in_list ? GTK_LIST_SCROLL_FOCUS : GTK_LIST_SCROLL_NONE,
                                nullptr);
    }
    apply_empty_state(pane, shown);

    // Focus repair: the focused row went away; the row now in its place
    // takes the focus (and the selection, where rows are drawn selected).
    if (focused && gtk_widget_get_focus_child(GTK_WIDGET(pane->list)) == nullptr &&
        !inbox_list_model_position_of(model, focused->first) && shown.size() > 0) {
        const guint position = std::min<guint>(focused->second, shown.size() - 1);
        GtkListScrollFlags flags = GTK_LIST_SCROLL_FOCUS;
        if (pane->state->marks.shown) flags = static_cast<GtkListScrollFlags>(flags | GTK_LIST_SCROLL_SELECT);
        gtk_list_view_scroll_to(pane->list, position, flags, nullptr);
    }
    return before;
}

std::shared_ptr<const FeedPage> inbox_pane_keep_rows(VornaInboxPane* pane,
                                                     std::shared_ptr<const FeedPage> page) {
    VornaInboxListModel* model = pane->state->model;
    return inbox_list_model_show(model, std::move(page), inbox_list_model_frame(model), FeedDiff{});
}

void inbox_pane_select_rows_by_id(VornaInboxPane* pane, const std::vector<std::int64_t>& ids) {
    InboxPaneState& state = *pane->state;
    state.wanted_selection = ids;
    if (state.selection == nullptr) return;
    if (selected_row_ids(pane) == ids) return;
    GtkBitset* selected = gtk_bitset_new_empty();
    for (const std::int64_t id : ids) {
        if (auto position = inbox_list_model_position_of(state.model, id))
            gtk_bitset_add(selected, *position);
    }
    const guint size = g_list_model_get_n_items(G_LIST_MODEL(state.model));
    GtkBitset* mask = gtk_bitset_new_range(0, size);
    state.suppress_selection_signal = true;
    gtk_selection_model_set_selection(state.selection, selected, mask);
    pane->state->suppress_selection_signal = false;
    gtk_bitset_unref(mask);
    gtk_bitset_unref(selected);
}

void inbox_pane_set_selection_marks(VornaInboxPane* pane, std::vector<std::int64_t> ids, bool shown) {
    InboxPaneState& state = *pane->state;
    const bool unchanged = state.marks.shown == shown && state.marks.ids && *state.marks.ids == ids;
    state.marks = SelectionMarks{std::make_shared<const std::vector<std::int64_t>>(std::move(ids)), shown};
    if (unchanged) return;
    apply_marks_to_rows(pane);
}

GtkListView* inbox_pane_list(VornaInboxPane* pane) {
    return pane->list;
}

VornaInboxListModel* inbox_pane_model(VornaInboxPane* pane) {
    return pane->state->model;
}

AdwStatusPage* inbox_pane_empty_page(VornaInboxPane* pane) {
    return pane->empty;
}

GtkStack* inbox_pane_content(VornaInboxPane* pane) {
    return pane->content;
}

GtkPopover* inbox_pane_row_menu(VornaInboxPane* pane) {
    return pane->state->row_menu != nullptr ? GTK_POPOVER(pane->state->row_menu) : nullptr;
}

std::uint64_t inbox_pane_rows_built(VornaInboxPane* pane) {
    return pane->state->rows_built;
}

bool inbox_pane_growing(VornaInboxPane* pane) {
    return pane->state->grow_tick != 0;
}

std::uint64_t inbox_pane_bind_count(VornaInboxPane* pane) {
    return pane->state->binds;
}

}  // namespace vorna::ui
