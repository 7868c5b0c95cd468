// The window object itself: its template, its one property, construction,
// the responsive layout, the desktop's text scale, toasts, action enabling
// and the dialogs it hosts. The session surfaces, actions, inbox cycle,
// selection, writes, quitting and wiring live in the window_*.cpp files.

#include "ui/window.h"

#include <cmath>
#include <cstring>
#include <limits>
#include <string>

#include "config.h"
#include "host/text_helpers.h"
#include "ui/facet_pane.h"
#include "ui/inbox_pane.h"
#include "ui/style.h"
#include "ui/template_check.h"
#include "ui/translate.h"
#include "ui/window_private.h"

// Registers the window type, whose class setup binds the template once for all instances. Each
// instance then passes through init (state allocated, children bound and checked), constructed
// (handlers wired, layout applied), dispose and finalize. Layout changes arrive from two sides: a
// write of the shell-tier property ends in apply_shell_tier, and a change of the desktop's font
// resolution ends in apply_text_scale. Both work from values kept in the window's state, which
// lives from init to finalize. Hosted dialogs sit in slots of that same state, each slot owning
// one reference.
G_DEFINE_FINAL_TYPE(VornaWindow, vorna_window, ADW_TYPE_APPLICATION_WINDOW)

namespace {

// GObject reserves property id 0, so ids start at 1 and slot 0 of window_properties stays null.
// PropCount is therefore the array's length, not the number of properties.
enum WindowProperty : guint {
    PropShellTier = 1,
    PropCount,
};

GParamSpec* window_properties[PropCount] = {};

// The 96 dpi of an unscaled desktop, in GTK's units of 1/1024 dot per inch.
constexpr double kUnscaledDpi = 98304.0;

// Bound children in binding order, with the type each must have.
struct WindowChild {
    const char* id;
    gsize offset;
    // A getter and not a GType value: GTypes are registered at run time, so the table stores the
    // function and init calls it.
    GType (*type)();
};

GType inbox_pane_type() {
    return VORNA_TYPE_INBOX_PANE;
}
GType facet_pane_type() {
    return VORNA_TYPE_FACET_PANE;
}

// The stringized name is the template id and the same name is the struct field, so the two must
// match: toasts gives the id "toasts" and the offset of VornaWindow::toasts.
#define VORNA_WINDOW_CHILD(name, type_getter) {#name, G_STRUCT_OFFSET(VornaWindow, name), type_getter}

// Read twice: class setup binds each entry, and init checks each bound pointer against its type. A
// new bound child needs the struct field, the template id and an entry here.
const WindowChild kBoundChildren[] = {
    VORNA_WINDOW_CHILD(toasts, adw_toast_overlay_get_type),
    VORNA_WINDOW_CHILD(surfaces, gtk_stack_get_type),
    VORNA_WINDOW_CHILD(footer, gtk_stack_get_type),
    VORNA_WINDOW_CHILD(introduction, adw_bin_get_type),
    VORNA_WINDOW_CHILD(sign_in_button, gtk_button_get_type),
    VORNA_WINDOW_CHILD(cancel_sign_in_button, gtk_button_get_type),
    VORNA_WINDOW_CHILD(notice_label, gtk_label_get_type),
    VORNA_WINDOW_CHILD(waiting_label, gtk_label_get_type),
    VORNA_WINDOW_CHILD(retry_content, gtk_stack_get_type),
    VORNA_WINDOW_CHILD(unavailable_detail, gtk_label_get_type),
    VORNA_WINDOW_CHILD(facet_split, adw_overlay_split_view_get_type),
    VORNA_WINDOW_CHILD(inbox_split, adw_navigation_split_view_get_type),
    VORNA_WINDOW_CHILD(detail_body, adw_bin_get_type),
    VORNA_WINDOW_CHILD(delete_button, gtk_button_get_type),
    VORNA_WINDOW_CHILD(inbox_title, adw_window_title_get_type),
    VORNA_WINDOW_CHILD(inbox_pane, inbox_pane_type),
    VORNA_WINDOW_CHILD(facet_pane, facet_pane_type),
    VORNA_WINDOW_CHILD(facets_toggle, gtk_toggle_button_get_type),
    VORNA_WINDOW_CHILD(inbox_page, adw_navigation_page_get_type),
    VORNA_WINDOW_CHILD(search_bar, gtk_search_bar_get_type),
    VORNA_WINDOW_CHILD(search_entry, gtk_search_entry_get_type),
    VORNA_WINDOW_CHILD(alert_banner, adw_banner_get_type),
    VORNA_WINDOW_CHILD(update_banner, adw_banner_get_type),
};

#undef VORNA_WINDOW_CHILD

// Rounds half away from zero and clamps to the int range; NaN gives 0.
int scaled_request(int base, double factor) {
    // For example, a base of 333 at a factor of 1.5 gives 499.5, which rounds to 500.
    const double value = std::round(static_cast<double>(base) * factor);
    // Tested first because NaN fails both range comparisons below and would reach the cast, where
    // converting it to int is undefined.
    if (std::isnan(value)) return 0;
    // The limits are compared as doubles before the cast, since casting a double outside the int
    // range is undefined.
    if (value >= static_cast<double>(std::numeric_limits<int>::max())) return std::numeric_limits<int>::max();
    if (value <= static_cast<double>(std::numeric_limits<int>::min())) return std::numeric_limits<int>::min();
    return static_cast<int>(value);
}

// Null while the split view has no content page, so callers test the result. The pointer is
// borrowed from the split view.
GtkWidget* detail_page(VornaWindow* window) {
    AdwNavigationPage* page = adw_navigation_split_view_get_content(window->inbox_split);
    return page != nullptr ? GTK_WIDGET(page) : nullptr;
}

void on_text_scale_changed(GtkSettings* /*settings*/, GParamSpec* /*pspec*/, gpointer data) {
    auto* window = VORNA_WINDOW(data);
    vorna::ui::apply_text_scale(window);
    // The pane is told separately: apply_text_scale covers the width requests and the display's
    // type scale only.
    vorna::ui::inbox_pane_set_text_scale(window->inbox_pane, vorna::ui::desktop_text_scale());
}

void on_show_content_notify(GObject* /*split*/, GParamSpec* /*pspec*/, gpointer data) {
    vorna::ui::on_show_content_changed(VORNA_WINDOW(data));
}

void on_detail_hidden(AdwNavigationPage* /*page*/, gpointer data) {
    vorna::ui::on_detail_page_hidden(VORNA_WINDOW(data));
}

// Runs for the user's changes and also for those apply_shell_tier makes. In the second case
// remember_facets_shown returns early because applying_tier is set, but the toggle is still
// refreshed.
void on_show_sidebar_notify(GObject* /*split*/, GParamSpec* /*pspec*/, gpointer data) {
    auto* window = VORNA_WINDOW(data);
    vorna::ui::remember_facets_shown(window);
    vorna::ui::refresh_facets_toggle(window);
}

gboolean on_close_request(GtkWindow* gtk_window, gpointer /*data*/) {
    // True stops the close: only a close the quit rule allows goes ahead.
    return !vorna::ui::confirm_quit_or_close(VORNA_WINDOW(gtk_window), vorna::ui::CloseTrigger::WindowClose);
}

void on_visible_dialog_notify(GObject* object, GParamSpec* /*pspec*/, gpointer /*data*/) {
    vorna::ui::on_visible_dialog_changed(VORNA_WINDOW(object));
}

void on_map(GtkWidget* widget, gpointer /*data*/) {
    vorna::ui::on_window_map(VORNA_WINDOW(widget));
}

void on_selection_reported(VornaWindow* window, std::vector<std::int64_t> ids) {
    vorna::ui::set_selection(window, std::move(ids));
}

// Step by step as the window's construction needs them: what later steps
// read must exist before them (the actions before the selection handler,
// the close handler before the search wiring).
void construct_window(VornaWindow* window) {
    // The last two words of the alert banner stay together on one line.
    const char* banner_title = adw_banner_get_title(window->alert_banner);
    adw_banner_set_title(window->alert_banner,
                         vorna::host::join_last_word(banner_title != nullptr ? banner_title : "").c_str());

    g_signal_connect(window->inbox_split, "notify::show-content", G_CALLBACK(on_show_content_notify), window);

    vorna::ui::add_window_actions(window);

    vorna::ui::inbox_pane_set_selection_handler(
        window->inbox_pane, [weak = vorna::ui::WeakWindow(window)](std::vector<std::int64_t> ids) {
            // The pane keeps this handler, so it holds the window weakly; a strong reference would
            // tie window and pane in a cycle. The reference taken here keeps the window alive
            // until the selection is handled.
            g_autoptr(VornaWindow) target = weak.get();
            if (target != nullptr) on_selection_reported(target, std::move(ids));
        });

    g_signal_connect(window, "close-request", G_CALLBACK(on_close_request), nullptr);

    vorna::ui::wire_search(window);

    g_signal_connect(window->facet_split, "notify::show-sidebar", G_CALLBACK(on_show_sidebar_notify), window);

    vorna::ui::add_toggle_filters_action(window);

    vorna::ui::WindowState& state = vorna::ui::state_of(window);
    // Records the template's unscaled width before apply_text_scale first runs below. Scaling
    // always starts from this base; starting from the current request would compound, 360 becoming
    // 450 and then 563 at a factor of 1.25.
    gtk_widget_get_size_request(GTK_WIDGET(window), &state.layout.window_width_request, nullptr);
    if (GtkWidget* page = detail_page(window)) {
        gtk_widget_get_size_request(page, &state.layout.detail_width_request, nullptr);
        g_signal_connect(page, "hidden", G_CALLBACK(on_detail_hidden), window);
    }

    if (GtkSettings* settings = gtk_settings_get_default()) {
        // Connected to the window as object, so it goes when the window goes.
        g_signal_connect_object(settings, "notify::gtk-xft-dpi", G_CALLBACK(on_text_scale_changed), window,
                                G_CONNECT_DEFAULT);
    }

    vorna::ui::wire_day_frame_refreshes(window);
    vorna::ui::wire_prompt_copy(window);

    vorna::ui::apply_text_scale(window);
    // Applied here once because no breakpoint need have written the property yet; an empty tier
    // text gives the wide layout.
    vorna::ui::apply_shell_tier(window);
    vorna::ui::refresh_delete_actions(window);
    vorna::ui::show_detail(window);
}

}  // namespace

static void vorna_window_set_property(GObject* object, guint property_id, const GValue* value,
                                      GParamSpec* pspec) {
    auto* window = VORNA_WINDOW(object);
    switch (property_id) {
        case PropShellTier: {
            const char* text = g_value_get_string(value);
            // A null string is stored as empty text, which parse_shell_tier reads as the wide
            // tier.
            vorna::ui::state_of(window).layout.tier_text = text != nullptr ? text : "";
            vorna::ui::apply_shell_tier(window);
            break;
        }
        default:
            G_OBJECT_WARN_INVALID_PROPERTY_ID(object, property_id, pspec);
    }
}

static void vorna_window_get_property(GObject* object, guint property_id, GValue* value, GParamSpec* pspec) {
    auto* window = VORNA_WINDOW(object);
    switch (property_id) {
        case PropShellTier:
            g_value_set_string(value, vorna::ui::state_of(window).layout.tier_text.c_str());
            break;
        default:
            G_OBJECT_WARN_INVALID_PROPERTY_ID(object, property_id, pspec);
    }
}

static void vorna_window_constructed(GObject* object) {
    G_OBJECT_CLASS(vorna_window_parent_class)->constructed(object);
    auto* window = VORNA_WINDOW(object);
    // Runs after the parent's constructed, and after init has bound the children that the wiring
    // uses.
    construct_window(window);
    g_signal_connect(window, "notify::visible-dialog", G_CALLBACK(on_visible_dialog_notify), nullptr);
    g_signal_connect(window, "map", G_CALLBACK(on_map), nullptr);
}

static void vorna_window_dispose(GObject* object) {
    auto* window = VORNA_WINDOW(object);
    // Each step takes its resource out before releasing it, so a second
    // dispose releases nothing more.
    vorna::ui::release_window_resources(window);
    // Sets the bound child fields to null, so release_window_resources has to run before it while
    // those fields still point at widgets.
    gtk_widget_dispose_template(GTK_WIDGET(window), VORNA_TYPE_WINDOW);
    G_OBJECT_CLASS(vorna_window_parent_class)->dispose(object);
}

static void vorna_window_finalize(GObject* object) {
    auto* window = VORNA_WINDOW(object);
    // Freed here and not in dispose, because dispose can run more than once and handlers may still
    // reach the state until the last reference goes.
    delete window->state;
    window->state = nullptr;
    G_OBJECT_CLASS(vorna_window_parent_class)->finalize(object);
}

static void vorna_window_class_init(VornaWindowClass* klass) {
    GObjectClass* object_class = G_OBJECT_CLASS(klass);
    // The accessors must be in place before the properties are installed: GObject refuses a
    // readable or writable property on a class without them.
    object_class->set_property = vorna_window_set_property;
    object_class->get_property = vorna_window_get_property;
    object_class->constructed = vorna_window_constructed;
    object_class->dispose = vorna_window_dispose;
    object_class->finalize = vorna_window_finalize;

    // Written only by the template's breakpoints; every write re-applies the
    // layout and notifies, also when the text did not change.
    window_properties[PropShellTier] =
        g_param_spec_string("shell-tier", nullptr, nullptr, nullptr,
                            static_cast<GParamFlags>(G_PARAM_READWRITE | G_PARAM_STATIC_STRINGS));
    g_object_class_install_properties(object_class, PropCount, window_properties);

    // The template names both panes by type name: register them first.
    g_type_ensure(VORNA_TYPE_INBOX_PANE);
    g_type_ensure(VORNA_TYPE_FACET_PANE);

    GtkWidgetClass* widget_class = GTK_WIDGET_CLASS(klass);
    // Has to come before the bindings below, which GTK accepts only on a class that already has a
    // template.
    gtk_widget_class_set_template_from_resource(widget_class, VORNA_RESOURCE_BASE_PATH "/window.ui");
    for (const WindowChild& child : kBoundChildren) {
        gtk_widget_class_bind_template_child_full(widget_class, child.id, FALSE,
                                                  static_cast<gssize>(child.offset));
    }
}

static void vorna_window_init(VornaWindow* window) {
    // Allocated before the template is built, so that a property write or handler reached from
    // there finds the state.
    window->state = new vorna::ui::WindowState();
    g_type_ensure(VORNA_TYPE_INBOX_PANE);
    g_type_ensure(VORNA_TYPE_FACET_PANE);
    gtk_widget_init_template(GTK_WIDGET(window));
    for (const WindowChild& child : kBoundChildren) {
        // Reads back the pointer the template stored at the child's offset, together with the id
        // and type it should have. A fault ends the program through g_error, so a mismatched
        // template shows up at window creation and not at the first use of a wrong pointer.
        const vorna::ui::BoundChild bound{child.id, child.type(),
                                          G_STRUCT_MEMBER(gpointer, window, child.offset)};
        if (auto fault = vorna::ui::template_child_fault(VORNA_TYPE_WINDOW, bound))
            g_error("%s", fault->c_str());
    }
}

namespace vorna::ui {

VornaWindow* vorna_window_new(AdwApplication* application) {
    // GTK holds the toplevel's reference until the window is destroyed, so the returned pointer is
    // borrowed. The application is set by the time this call returns, ahead of the accelerator
    // setup.
    auto* window = VORNA_WINDOW(g_object_new(VORNA_TYPE_WINDOW, "application", application, nullptr));
    install_window_accels(window);
    // Applied once for the present text direction, then again by the handler below whenever the
    // direction changes.
    apply_close_detail_accel(window);
    g_signal_connect(window, "direction-changed",
                     G_CALLBACK(+[](GtkWidget* widget, GtkTextDirection /*previous*/, gpointer /*data*/) {
                         apply_close_detail_accel(VORNA_WINDOW(widget));
                     }),
                     nullptr);
    return window;
}

// Exact, case-sensitive match: anything but "narrow" and "medium", empty text included, is the
// wide tier.
ShellTier parse_shell_tier(std::string_view text) noexcept {
    if (text == "narrow") return ShellTier::Narrow;
    if (text == "medium") return ShellTier::Medium;
    return ShellTier::Wide;
}

double desktop_text_scale() {
    GtkSettings* settings = gtk_settings_get_default();
    // Without a default display there are no settings to read, so the text counts as unscaled.
    if (settings == nullptr) return 1.0;
    int dpi = 0;
    g_object_get(settings, "gtk-xft-dpi", &dpi, nullptr);
    // Unset (-1) or nonsense: an unscaled desktop. Real factors below 1 stay.
    if (dpi < 1) return 1.0;
    // For example, 120 dpi is stored as 122880, and 122880 / 98304 gives 1.25.
    return static_cast<double>(dpi) / kUnscaledDpi;
}

void apply_text_scale(VornaWindow* window) {
    const double factor = desktop_text_scale();
    const LayoutState& layout = state_of(window).layout;
    const int window_request = scaled_request(layout.window_width_request, factor);
    const int detail_request = scaled_request(layout.detail_width_request, factor);
    int height = -1;
    // Only the width is scaled. The current height request is read and written back as it is, -1
    // meaning none is set.
    gtk_widget_get_size_request(GTK_WIDGET(window), nullptr, &height);
    gtk_widget_set_size_request(GTK_WIDGET(window), window_request, height);
    if (GtkWidget* page = detail_page(window)) {
        gtk_widget_get_size_request(page, nullptr, &height);
        gtk_widget_set_size_request(page, detail_request, height);
    }
    if (GdkDisplay* display = gdk_display_get_default()) set_pinned_type_scale(display, factor);
}

void remember_facets_shown(VornaWindow* window) {
    LayoutState& layout = state_of(window).layout;
    // Only a change in the uncollapsed layout counts as the user's choice. Collapsed, the sidebar
    // is a passing overlay, and while applying_tier is set the change comes from apply_shell_tier
    // itself.
    if (layout.applying_tier || adw_overlay_split_view_get_collapsed(window->facet_split)) return;
    const bool shown = adw_overlay_split_view_get_show_sidebar(window->facet_split);
    if (shown == layout.facets_shown) return;
    layout.facets_shown = shown;
    persist_facets_shown(window, shown);
}

void apply_shell_tier(VornaWindow* window) {
    const ShellTier tier = parse_shell_tier(state_of(window).layout.tier_text);
    // Must precede the collapse below: it captures the sidebar's state while the outgoing layout
    // is still in place.
    remember_facets_shown(window);
    state_of(window).layout.tier = tier;

    const bool wide = tier == ShellTier::Wide;
    adw_overlay_split_view_set_min_sidebar_width(window->facet_split, wide ? 200 : 240);
    adw_overlay_split_view_set_max_sidebar_width(window->facet_split, wide ? 280 : 320);
    // The fraction gives the preferred width and the two limits above bound it. At unscaled text,
    // a wide split of 1000 gives 250 and one of 1400 stops at 280; collapsed, 360 gives 288.
    adw_overlay_split_view_set_sidebar_width_fraction(window->facet_split, wide ? 0.25 : 0.8);
    // Collapsing can hide the sidebar, which notifies at once. Without this flag
    // remember_facets_shown could store that as the user's choice and persist it.
    state_of(window).layout.applying_tier = true;
    adw_overlay_split_view_set_collapsed(window->facet_split, !wide);
    // Only the wide tier restores the remembered choice; in the other tiers the sidebar is left as
    // collapsing sets it.
    if (wide)
        adw_overlay_split_view_set_show_sidebar(window->facet_split, state_of(window).layout.facets_shown);
    state_of(window).layout.applying_tier = false;

    adw_navigation_split_view_set_collapsed(window->inbox_split, tier == ShellTier::Narrow);

    SelectionState& selection = state_of(window).selection;
    if (tier != ShellTier::Narrow && selection.pending_detail) {
        // Cleared before show_detail, so that a nested call into this function does not show the
        // detail a second time.
        selection.pending_detail = false;
        show_detail(window);
    }
    // Closing the detail needs a selection and a layout other than narrow. The state is read
    // afresh because show_detail may have changed the selection.
    window_set_action_enabled(window, "close-detail",
                              !state_of(window).selection.ids.empty() && tier != ShellTier::Narrow);
    push_selection_to_pane(window);
}

AdwToast* window_show_toast(VornaWindow* window, std::string_view message_id) {
    // A string_view need not end in a null character, which gettext requires, hence the copy.
    const std::string id(message_id);
    AdwToast* toast = adw_toast_new(tr(id.c_str()));
    // Titles are markup by default; ours are plain text.
    adw_toast_set_use_markup(toast, FALSE);
    adw_toast_overlay_add_toast(window->toasts, toast);
    // The overlay has taken over the toast's reference, so the caller gets a borrowed pointer.
    return toast;
}

void window_set_action_enabled(VornaWindow* window, std::string_view name, bool enabled) {
    const std::string action_name(name);
    GAction* action = g_action_map_lookup_action(G_ACTION_MAP(window), action_name.c_str());
    // An unknown name, or an action that is not a GSimpleAction, is passed over without a message.
    if (action != nullptr && G_IS_SIMPLE_ACTION(action)) {
        g_simple_action_set_enabled(G_SIMPLE_ACTION(action), enabled);
    }
}

bool present_held_dialog(VornaWindow* window, DialogSlot slot) {
    AdwDialog* held = state_of(window).dialogs.*slot;
    // False tells the caller that the slot is empty and a dialog still has to be made and given to
    // host_dialog.
    if (held == nullptr) return false;
    adw_dialog_present(held, GTK_WIDGET(window));
    return true;
}

namespace {

struct DialogSlotClosure {
    // Weak, because the closure lives as long as the dialog's handler and must not keep the window
    // alive.
    WeakWindow window;
    DialogSlot slot;
    AdwDialog* dialog;
};

void on_hosted_dialog_closed(AdwDialog* dialog, gpointer data) {
    auto* closure = static_cast<DialogSlotClosure*>(data);
    g_autoptr(VornaWindow) window = closure->window.get();
    if (window == nullptr || window->state == nullptr) return;
    AdwDialog*& held = state_of(window).dialogs.*(closure->slot);
    // Only the dialog still in the slot empties it: a newer one stays.
    if (held == dialog) {
        // Emptied before the reference is dropped, so nothing reached from the release finds the
        // old pointer in the slot.
        held = nullptr;
        g_object_unref(dialog);
    }
}

}  // namespace

void host_dialog(VornaWindow* window, DialogSlot slot, AdwDialog* dialog) {
    close_held_dialog(window, slot);
    // Turns a new dialog's floating reference into the slot's own. It is dropped once, by
    // on_hosted_dialog_closed or by close_held_dialog, whichever empties the slot.
    g_object_ref_sink(dialog);
    state_of(window).dialogs.*slot = dialog;
    auto* closure = new DialogSlotClosure{WeakWindow(window), slot, dialog};
    // Connected before the dialog is presented, so no close can be missed. The closure is freed
    // with the handler.
    g_signal_connect_data(
        dialog, "closed", G_CALLBACK(on_hosted_dialog_closed), closure,
        +[](gpointer data, GClosure* /*closure*/) { delete static_cast<DialogSlotClosure*>(data); },
        G_CONNECT_DEFAULT);
    adw_dialog_present(dialog, GTK_WIDGET(window));
}

void close_held_dialog(VornaWindow* window, DialogSlot slot) {
    // Emptying the slot first keeps the reference count right: when the close emits "closed",
    // on_hosted_dialog_closed no longer finds this dialog in the slot and leaves the reference to
    // the unref below. Otherwise both would drop it.
    AdwDialog* held = std::exchange(state_of(window).dialogs.*slot, nullptr);
    if (held == nullptr) return;
    // Closes even a dialog that is set to refuse closing; the reference taken from the slot keeps
    // it alive through the call.
    adw_dialog_force_close(held);
    g_object_unref(held);
}

}  // namespace vorna::ui
