#include "ui/tour_dialog.h"

#include <utility>

#include "ui/translate.h"

namespace vorna::ui {

namespace {

constexpr const char* kNavigatorKey = "vorna-tour-navigator";

void on_tour_dialog_closed(AdwDialog* /*dialog*/, gpointer data) {
    host::TourState& state = **static_cast<std::shared_ptr<host::TourState>*>(data);
    // A copy: recording the pages must not read the list it changes.
    const host::TourPages pages = state.release_pages();
    host::consume_tour_pages(state, pages);
}

}  // namespace

AdwDialog* tour_dialog_new(const host::TourPages& pages) {
    TourCards cards = build_tour_cards(pages);
    gtk_widget_add_controller(cards.root, tour_shortcuts(cards));

    GtkWidget* view = adw_toolbar_view_new();
    adw_toolbar_view_add_top_bar(ADW_TOOLBAR_VIEW(view), adw_header_bar_new());
    adw_toolbar_view_set_content(ADW_TOOLBAR_VIEW(view), cards.root);

    AdwDialog* dialog = adw_dialog_new();
    adw_dialog_set_title(dialog, tr("tour_title"));
    adw_dialog_set_content_width(dialog, 640);
    adw_dialog_set_content_height(dialog, 620);
    adw_dialog_set_child(dialog, view);
    if (cards.next != nullptr) adw_dialog_set_focus(dialog, cards.next);
    g_object_set_data_full(
        G_OBJECT(dialog), kNavigatorKey, new std::shared_ptr<TourNavigator>(cards.navigator),
        +[](gpointer data) { delete static_cast<std::shared_ptr<TourNavigator>*>(data); });
    return dialog;
}

std::shared_ptr<TourNavigator> tour_dialog_navigator(AdwDialog* dialog) {
    if (dialog == nullptr) return nullptr;
    auto* held =
        static_cast<std::shared_ptr<TourNavigator>*>(g_object_get_data(G_OBJECT(dialog), kNavigatorKey));
    return held != nullptr ? *held : nullptr;
}

void connect_tour_dialog_closed(AdwDialog* dialog, std::shared_ptr<host::TourState> state) {
    g_signal_connect_data(
        dialog, "closed", G_CALLBACK(on_tour_dialog_closed),
        new std::shared_ptr<host::TourState>(std::move(state)),
        +[](gpointer data, GClosure* /*closure*/) {
            delete static_cast<std::shared_ptr<host::TourState>*>(data);
        },
        G_CONNECT_DEFAULT);
}

}  // namespace vorna::ui
