// Every command of the window is an action of its group ("win."), so that
// buttons, menus, the list's keys and the accelerators all take one path.
// The handlers hold no reference of their own: GTK calls them on the window
// that owns the action map, and an action map dies with its window.

#include <array>
#include <string>

#include "ui/window_private.h"

namespace vorna::ui {

namespace {

VornaWindow* window_of(gpointer data) {
    return VORNA_WINDOW(data);
}

void activate_open_notification(GSimpleAction* /*action*/, GVariant* parameter, gpointer data) {
    if (parameter == nullptr || !g_variant_is_of_type(parameter, G_VARIANT_TYPE_INT64)) return;
    open_notification(window_of(data), g_variant_get_int64(parameter));
}

void activate_close_detail(GSimpleAction* /*action*/, GVariant* /*parameter*/, gpointer data) {
    close_detail(window_of(data));
}

void activate_refresh(GSimpleAction* /*action*/, GVariant* /*parameter*/, gpointer data) {
    request_refresh(window_of(data));
}

void activate_find(GSimpleAction* /*action*/, GVariant* /*parameter*/, gpointer data) {
    start_search(window_of(data));
}

void activate_preferences(GSimpleAction* /*action*/, GVariant* /*parameter*/, gpointer data) {
    show_preferences(window_of(data));
}

void activate_about(GSimpleAction* /*action*/, GVariant* /*parameter*/, gpointer data) {
    show_about(window_of(data));
}

void activate_delete_notification(GSimpleAction* /*action*/, GVariant* /*parameter*/, gpointer data) {
    delete_selected_notification(window_of(data));
}

void activate_delete_selection(GSimpleAction* /*action*/, GVariant* /*parameter*/, gpointer data) {
    delete_selection(window_of(data));
}

void activate_mark_all_read(GSimpleAction* /*action*/, GVariant* /*parameter*/, gpointer data) {
    start_mark_all_read(window_of(data));
}

void activate_clear_all(GSimpleAction* /*action*/, GVariant* /*parameter*/, gpointer data) {
    confirm_clear_all(window_of(data));
}

void activate_show_shortcuts(GSimpleAction* /*action*/, GVariant* /*parameter*/, gpointer data) {
    show_shortcuts(window_of(data));
}

void activate_help(GSimpleAction* /*action*/, GVariant* /*parameter*/, gpointer data) {
    show_help(window_of(data));
}

void activate_close_window(GSimpleAction* /*action*/, GVariant* /*parameter*/, gpointer data) {
    // The close-request handler decides whether the close goes ahead.
    gtk_window_close(GTK_WINDOW(window_of(data)));
}

void activate_toggle_filters(GSimpleAction* /*action*/, GVariant* /*parameter*/, gpointer data) {
    AdwOverlaySplitView* split = window_of(data)->facet_split;
    adw_overlay_split_view_set_show_sidebar(split, !adw_overlay_split_view_get_show_sidebar(split));
}

// Added by construction in this order.
constexpr std::array<GActionEntry, 13> kWindowActions = {{
    {"open-notification", activate_open_notification, "x", nullptr, nullptr, {}},
    {"close-detail", activate_close_detail, nullptr, nullptr, nullptr, {}},
    {"refresh", activate_refresh, nullptr, nullptr, nullptr, {}},
    {"find", activate_find, nullptr, nullptr, nullptr, {}},
    {"preferences", activate_preferences, nullptr, nullptr, nullptr, {}},
    {"about", activate_about, nullptr, nullptr, nullptr, {}},
    {"delete-notification", activate_delete_notification, nullptr, nullptr, nullptr, {}},
    {"delete-selection", activate_delete_selection, nullptr, nullptr, nullptr, {}},
    {"mark-all-read", activate_mark_all_read, nullptr, nullptr, nullptr, {}},
    {"clear-all", activate_clear_all, nullptr, nullptr, nullptr, {}},
    {"show-shortcuts", activate_show_shortcuts, nullptr, nullptr, nullptr, {}},
    {"help", activate_help, nullptr, nullptr, nullptr, {}},
    {"close-window", activate_close_window, nullptr, nullptr, nullptr, {}},
}};

struct Accelerators {
    const char* action;
    std::array<const char*, 3> accels;
};

// Installed by new_window in this order; each row sets the only
// accelerators of its action.
constexpr std::array<Accelerators, 8> kAccelerators = {{
    {"win.show-shortcuts", {"<Control>question", nullptr, nullptr}},
    {"win.help", {"F1", nullptr, nullptr}},
    {"win.close-window", {"<Control>w", nullptr, nullptr}},
    {"win.toggle-filters", {"F9", nullptr, nullptr}},
    {"win.find", {"<Control>f", nullptr, nullptr}},
    {"win.preferences", {"<Control>comma", nullptr, nullptr}},
    {"win.refresh", {"<Control>r", "F5", nullptr}},
    {"win.cancel-log-in", {"Escape", nullptr, nullptr}},
}};

}  // namespace

void add_window_actions(VornaWindow* window) {
    g_action_map_add_action_entries(G_ACTION_MAP(window), kWindowActions.data(),
                                    static_cast<gint>(kWindowActions.size()), window);
}

void add_toggle_filters_action(VornaWindow* window) {
    static const GActionEntry entry = {
        "toggle-filters", activate_toggle_filters, nullptr, nullptr, nullptr, {}};
    g_action_map_add_action_entries(G_ACTION_MAP(window), &entry, 1, window);
}

void install_window_accels(VornaWindow* window) {
    GtkApplication* application = gtk_window_get_application(GTK_WINDOW(window));
    if (application == nullptr) return;
    for (const Accelerators& row : kAccelerators) {
        gtk_application_set_accels_for_action(application, row.action, row.accels.data());
    }
}

void apply_close_detail_accel(VornaWindow* window) {
    GtkApplication* application = gtk_window_get_application(GTK_WINDOW(window));
    if (application == nullptr) return;
    const bool right_to_left = gtk_widget_get_direction(GTK_WIDGET(window)) == GTK_TEXT_DIR_RTL;
    const char* accels[] = {right_to_left ? "<Alt>Right" : "<Alt>Left", nullptr};
    gtk_application_set_accels_for_action(application, "win.close-detail", accels);
}

}  // namespace vorna::ui
