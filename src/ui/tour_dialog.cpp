#include "ui/tour_dialog.h"

#include <memory>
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

// Where the dialog opens with the focus, kept there until the user first
// presses a key, clicks or touches it.
struct OpeningFocus {
    OpeningFocus(AdwDialog* opened, GtkWidget* focus) {
        g_weak_ref_init(&dialog, opened);
        g_weak_ref_init(&widget, focus);
    }
    OpeningFocus(const OpeningFocus&) = delete;
    OpeningFocus& operator=(const OpeningFocus&) = delete;
    ~OpeningFocus() {
        g_weak_ref_clear(&dialog);
        g_weak_ref_clear(&widget);
    }

    GWeakRef dialog;
    GWeakRef widget;
    bool untouched = true;
    bool restore_posted = false;
};

std::shared_ptr<OpeningFocus>* opening_of(gpointer data) {
    return static_cast<std::shared_ptr<OpeningFocus>*>(data);
}

void free_opening(gpointer data, GClosure* /*closure*/) {
    delete opening_of(data);
}

gboolean restore_opening_focus(gpointer data) {
    OpeningFocus& opening = **opening_of(data);
    opening.restore_posted = false;
    g_autoptr(AdwDialog) dialog = static_cast<AdwDialog*>(g_weak_ref_get(&opening.dialog));
    g_autoptr(GtkWidget) wanted = static_cast<GtkWidget*>(g_weak_ref_get(&opening.widget));
    if (!opening.untouched || dialog == nullptr || wanted == nullptr) return G_SOURCE_REMOVE;
    GtkWidget* stray = adw_dialog_get_focus(dialog);
    if (stray == wanted || !gtk_widget_is_sensitive(wanted)) return G_SOURCE_REMOVE;
    // Taking the focus selected all of a selectable text.
    if (stray != nullptr && GTK_IS_LABEL(stray)) gtk_label_select_region(GTK_LABEL(stray), 0, 0);
    adw_dialog_set_focus(dialog, wanted);
    return G_SOURCE_REMOVE;
}

// Shown as a bottom sheet (in a narrow window), the dialog opens its sheet
// after it has put the focus on its focus widget, and opening the sheet
// moves the focus to the first widget of the cards that takes it: a
// selectable text, all of it selected. Until the user does something, the
// focus goes back where the dialog opens, once the toolkit is done moving
// it (an idle callback, not from inside its own reparenting).
void on_opening_focus_changed(GObject* /*dialog*/, GParamSpec* /*pspec*/, gpointer data) {
    OpeningFocus& opening = **opening_of(data);
    if (!opening.untouched || opening.restore_posted) return;
    opening.restore_posted = true;
    g_idle_add_full(
        G_PRIORITY_DEFAULT_IDLE, restore_opening_focus, new std::shared_ptr<OpeningFocus>(*opening_of(data)),
        +[](gpointer held) { delete opening_of(held); });
}

gboolean on_first_input(GtkEventControllerLegacy* /*controller*/, GdkEvent* event, gpointer data) {
    switch (gdk_event_get_event_type(event)) {
        case GDK_KEY_PRESS:
        case GDK_BUTTON_PRESS:
        case GDK_TOUCH_BEGIN:
            (*opening_of(data))->untouched = false;
            break;
        default:
            break;
    }
    return GDK_EVENT_PROPAGATE;
}

void keep_opening_focus(AdwDialog* dialog, GtkWidget* widget) {
    auto opening = std::make_shared<OpeningFocus>(dialog, widget);
    g_signal_connect_data(dialog, "notify::focus-widget", G_CALLBACK(on_opening_focus_changed),
                          new std::shared_ptr<OpeningFocus>(opening), free_opening, G_CONNECT_DEFAULT);
    GtkEventController* input = gtk_event_controller_legacy_new();
    gtk_event_controller_set_propagation_phase(input, GTK_PHASE_CAPTURE);
    g_signal_connect_data(input, "event", G_CALLBACK(on_first_input),
                          new std::shared_ptr<OpeningFocus>(opening), free_opening, G_CONNECT_DEFAULT);
    gtk_widget_add_controller(GTK_WIDGET(dialog), input);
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
    if (cards.next != nullptr) {
        adw_dialog_set_focus(dialog, cards.next);
        keep_opening_focus(dialog, cards.next);
    }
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
