// The tours: the introduction on the signed-out surface, the offer of the
// release tour to a signed-in user, and the same cards opened on request.
//
// The offer is posted whenever it may have become due (the window maps, its
// last dialog closes, it mirrors the signed-in view) and runs later on the
// main loop; the tour state decides, and it offers at most once per run. The
// window holds the offered dialog in its tour slot. Closing that dialog
// records its cards as seen only while the slot still holds it: when the
// window closes the dialog itself (the session left the signed-in state, or
// a desktop notification was opened), it empties the slot first, so nothing
// is recorded and the user meets the cards again in a later run.

#include <utility>

#include "host/core_parts.h"
#include "host/tour_state.h"
#include "ui/tour_cards.h"
#include "ui/tour_dialog.h"
#include "ui/window_private.h"

namespace vorna::ui {

namespace {

struct OfferedTour {
    host::TourPages pages;
    std::shared_ptr<host::TourState> state;
    WeakWindow window;
};

void on_offered_tour_closed(AdwDialog* dialog, gpointer data) {
    const auto* offered = static_cast<OfferedTour*>(data);
    g_autoptr(VornaWindow) window = offered->window.get();
    if (window == nullptr || window->state == nullptr) return;
    AdwDialog*& held = state_of(window).dialogs.tour;
    if (held != dialog) return;
    held = nullptr;
    g_object_unref(dialog);
    host::consume_tour_pages(*offered->state, offered->pages);
}

gboolean offer_whats_new_tour(gpointer data) {
    g_autoptr(VornaWindow) window = static_cast<WeakWindow*>(data)->get();
    if (window == nullptr || window->state == nullptr) return G_SOURCE_REMOVE;
    std::shared_ptr<host::CoreParts> parts = window_parts(window);
    if (!parts || !parts->tour_state) return G_SOURCE_REMOVE;

    host::TourOfferWindow seen;
    seen.mapped = gtk_widget_get_mapped(GTK_WIDGET(window));
    seen.view = state_of(window).session.view;
    seen.showing_dialog =
        adw_application_window_get_visible_dialog(ADW_APPLICATION_WINDOW(window)) != nullptr;
    host::TourPages pages = host::claim_tour_offer(*parts->tour_state, seen);
    if (pages.empty()) return G_SOURCE_REMOVE;

    AdwDialog* dialog = tour_dialog_new(pages);
    g_signal_connect_data(
        dialog, "closed", G_CALLBACK(on_offered_tour_closed),
        new OfferedTour{std::move(pages), parts->tour_state, WeakWindow(window)},
        +[](gpointer closure, GClosure* /*unused*/) { delete static_cast<OfferedTour*>(closure); },
        G_CONNECT_DEFAULT);
    close_held_dialog(window, &DialogSlots::tour);
    g_object_ref_sink(dialog);
    state_of(window).dialogs.tour = dialog;
    adw_dialog_present(dialog, GTK_WIDGET(window));
    return G_SOURCE_REMOVE;
}

}  // namespace

GtkWidget* build_introduction(VornaWindow* /*window*/, const host::CoreParts& parts) {
    if (!parts.tour_state || parts.tour_state->introduction_pages().empty()) return nullptr;
    TourCards cards = build_tour_cards(parts.tour_state->introduction_pages());
    // Global, so that the arrows step through the cards wherever the focus
    // is on the signed-out surface (the sign-in button has it at first).
    GtkEventController* keys = introduction_shortcuts(cards);
    gtk_shortcut_controller_set_scope(GTK_SHORTCUT_CONTROLLER(keys), GTK_SHORTCUT_SCOPE_GLOBAL);
    gtk_widget_add_controller(cards.root, keys);
    return cards.root;
}

void post_tour_offer(VornaWindow* window) {
    g_idle_add_full(G_PRIORITY_DEFAULT_IDLE, offer_whats_new_tour, new WeakWindow(window),
                    [](gpointer data) { delete static_cast<WeakWindow*>(data); });
}

void suppress_tour_offer(VornaWindow* window) {
    std::shared_ptr<host::CoreParts> parts = window_parts(window);
    if (parts && parts->tour_state) host::suppress_tour_offer(*parts->tour_state);
}

void show_whats_new(VornaWindow* window) {
    std::shared_ptr<host::CoreParts> parts = window_parts(window);
    if (!parts || !parts->tour_state || parts->tour_state->release_pages().empty()) return;
    AdwDialog* dialog = tour_dialog_new(parts->tour_state->release_pages());
    connect_tour_dialog_closed(dialog, parts->tour_state);
    // Over whatever dialog asked for it: the window stacks its dialogs.
    adw_dialog_present(dialog, GTK_WIDGET(window));
}

}  // namespace vorna::ui
