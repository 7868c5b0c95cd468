// Wiring the window to the opened core, in one pass: the introduction, the
// clocks, the core watches, the settings listeners, the facet handler, the
// geometry and the first render. The window is built before the core exists,
// so everything here comes after construction, once per run.

#include <string>
#include <utility>

#include "base/log.h"
#include "host/alerter.h"
#include "host/core_parts.h"
#include "host/core_watch.h"
#include "host/residency.h"
#include "ui/facet_pane.h"
#include "ui/inbox_pane.h"
#include "ui/window_private.h"

namespace vorna::ui {

namespace {

// A GResource path inside the program's resources, for the image's "resource" property, not a file
// on disk.
constexpr const char* kIntroductionIcon = "/com/vornaapp/Vorna/hicolor/512x512/apps/com.vornaapp.Vorna.png";

// Takes the parts as an argument because it runs before they are stored in the window state, when
// window_parts() is still empty. If the pages cannot be built, the icon fills the same bin, so the
// window is not left blank and wiring goes on.
void show_introduction(VornaWindow* window, const host::CoreParts& parts) {
    if (GtkWidget* pages = build_introduction(window, parts)) {
        adw_bin_set_child(window->introduction, pages);
        return;
    }
    log_warning("the introduction is unavailable");
    // The role is fixed at construction: the icon is decoration.
    GtkWidget* icon =
        GTK_WIDGET(g_object_new(GTK_TYPE_IMAGE, "accessible-role", GTK_ACCESSIBLE_ROLE_PRESENTATION,
                                "resource", kIntroductionIcon, "pixel-size", 96, nullptr));
    gtk_widget_set_valign(icon, GTK_ALIGN_CENTER);
    adw_bin_set_child(window->introduction, icon);
}

void on_maximized_notify(GObject* object, GParamSpec* /*pspec*/, gpointer /*data*/) {
    auto* window = VORNA_WINDOW(object);
    auto parts = window_parts(window);
    if (parts && parts->settings)
        parts->settings->store_window_maximized(gtk_window_is_maximized(GTK_WINDOW(window)));
}

// A resize that changes both dimensions arrives here twice, once for each property.
void on_default_size_notify(GObject* object, GParamSpec* /*pspec*/, gpointer /*data*/) {
    note_window_size(VORNA_WINDOW(object));
}

// The handlers are connected last, so putting back the default size does not run
// on_default_size_notify. The size counts only as a pair: a stored 900 by 0 sets neither dimension
// and leaves the window's own default.
void restore_geometry(VornaWindow* window, const desktop::SettingsStore& settings) {
    const desktop::WindowGeometry geometry = settings.window_geometry();
    if (geometry.width > 0 && geometry.height > 0) {
        gtk_window_set_default_size(GTK_WINDOW(window), geometry.width, geometry.height);
    }
    if (geometry.maximized) gtk_window_maximize(GTK_WINDOW(window));
    g_signal_connect(window, "notify::default-width", G_CALLBACK(on_default_size_notify), nullptr);
    g_signal_connect(window, "notify::default-height", G_CALLBACK(on_default_size_notify), nullptr);
    g_signal_connect(window, "notify::maximized", G_CALLBACK(on_maximized_notify), nullptr);
}

}  // namespace

// The stored parts serve as the mark that wiring is done. They are set only after the watches and
// listeners exist and before the geometry and the first render, so window_is_wired() stays false
// through the first half of this function.
void restore_and_wire_window(VornaWindow* window, const std::shared_ptr<host::CoreParts>& parts,
                             std::shared_ptr<desktop::LocalClock> local_clock,
                             std::shared_ptr<desktop::ClockFormatWatcher> clock_format) {
    // A second call would leave the first call's listeners registered.
    if (state_of(window).wiring.parts) {
        g_critical("%s", "the window is wired once per run");
        return;
    }
    show_introduction(window, *parts);

    WiringState& wiring = state_of(window).wiring;
    wiring.local_clock = std::move(local_clock);
    wiring.clock_format = std::move(clock_format);

    InboxState& inbox = state_of(window).inbox;
    inbox.inbox = parts->inbox;
    inbox.watch.emplace(host::watch_inbox_changes(*parts->inbox));
    inbox.snapshot.reset();
    update_day_frame(window);
    host::bind_callback(*inbox.watch, host::make_object_hop<VornaWindow>(window, render_inbox));

    // The subtitle has a watch of its own, so a change of activity redraws the subtitle without
    // going through render_inbox.
    inbox.activity_watch.emplace(host::watch_activity(*parts->core));
    host::bind_callback(*inbox.activity_watch,
                        host::make_object_hop<VornaWindow>(window, render_inbox_subtitle));

    // The listener holds the window weakly, so the settings do not keep it alive. The strong
    // reference from get() lasts for one call and is dropped by g_autoptr.
    parts->settings->watch_row_density([weak = WeakWindow(window)](bool compact) {
        g_autoptr(VornaWindow) target = weak.get();
        if (target != nullptr) inbox_pane_set_compact(target->inbox_pane, compact);
    });
    // Goes through the state because the clock_format parameter was moved from above and is now
    // empty. The listener refreshes the day frame before rendering, the same order as the first
    // render.
    state_of(window).wiring.clock_format->add_clock_format_listener(
        [weak = WeakWindow(window)](desktop::ClockFormat /*format*/) {
            g_autoptr(VornaWindow) target = weak.get();
            if (target == nullptr) return;
            update_day_frame(target);
            render_inbox(target);
            arm_rollover_timer(target);
        });
    facet_pane_set_choice_handler(window->facet_pane, [weak = WeakWindow(window)](const FacetChoice& choice) {
        g_autoptr(VornaWindow) target = weak.get();
        if (target != nullptr) apply_facet_choice(target, choice);
    });

    // Must come before restore_geometry: on_maximized_notify finds the settings through
    // window_parts() and would drop a change while this is empty.
    state_of(window).wiring.parts = parts;

    restore_geometry(window, *parts->settings);

    const bool shown = parts->settings->facets_shown();
    // The stored choice is recorded even when the split is collapsed. A collapsed split shows its
    // sidebar as an overlay on top of the content, so there the choice is kept but not applied.
    state_of(window).layout.facets_shown = shown;
    if (!adw_overlay_split_view_get_collapsed(window->facet_split)) {
        adw_overlay_split_view_set_show_sidebar(window->facet_split, shown);
    }
    // The density listener above is for changes; the value already stored is applied here.
    inbox_pane_set_compact(window->inbox_pane, parts->settings->row_density_compact());

    render_inbox(window);
    render_inbox_subtitle(window);
    arm_rollover_timer(window);
}

// Returns a shared pointer by value, so the caller keeps the parts alive while using them. It is
// empty until the window is wired.
std::shared_ptr<host::CoreParts> window_parts(VornaWindow* window) {
    return state_of(window).wiring.parts;
}

core::VornaHandle window_core(VornaWindow* window) {
    auto parts = window_parts(window);
    return parts ? parts->core : nullptr;
}

bool window_is_wired(VornaWindow* window) {
    return static_cast<bool>(state_of(window).wiring.parts);
}

void persist_facets_shown(VornaWindow* window, bool shown) {
    auto parts = window_parts(window);
    if (parts && parts->settings) parts->settings->store_facets_shown(shown);
}

void allow_alerts(VornaWindow* window, bool allowed) {
    auto parts = window_parts(window);
    if (parts && parts->alerting) host::set_alerting_allowed(*parts->alerting, allowed);
}

// The flag is stored before hides_on_close reads the residency. It is kept even when the window
// has no application yet; only the application's close behaviour is then left alone.
void apply_residency_signed_in(VornaWindow* window, bool signed_in) {
    auto parts = window_parts(window);
    if (!parts || !parts->residency) return;
    parts->residency->signed_in = signed_in;
    if (GtkApplication* application = gtk_window_get_application(GTK_WINDOW(window))) {
        apply_hide_on_close(application, host::hides_on_close(*parts->residency));
    }
}

// Independent of the parts: restore_and_wire_window does not touch this field, so an opener set
// before wiring survives it.
void window_set_uri_opener(VornaWindow* window, std::shared_ptr<desktop::UriOpener> opener) {
    state_of(window).wiring.uri_opener = std::move(opener);
}

// Each pointer is swapped for null before its reference is dropped, so a repeated call finds
// nothing to release twice, and code run by the unref cannot reach the old object through the
// state.
void release_window_resources(VornaWindow* window) {
    if (window->state == nullptr) return;
    release_inbox_resources(window);
    release_size_save(window);
    for (DialogSlot slot :
         {&DialogSlots::preferences, &DialogSlots::about, &DialogSlots::shortcuts, &DialogSlots::tour}) {
        if (AdwDialog* dialog = std::exchange(state_of(window).dialogs.*slot, nullptr))
            g_object_unref(dialog);
    }
    if (AdwToast* toast = std::exchange(state_of(window).write_failures.toast, nullptr))
        g_object_unref(toast);
}

}  // namespace vorna::ui
