// Quitting and closing go through one decision; the window's size is saved
// (debounced) and restored; running in the background is done by hiding the
// window on close, never by holding the application.

#include <utility>

#include "desktop/preferences.h"
#include "host/core_parts.h"
#include "host/residency.h"
#include "ui/translate.h"
#include "ui/window_private.h"

namespace vorna::ui {

namespace {

// Decides whether a quit or close may go ahead at once or must first be put to the user, and keeps
// the window's last normal size in the settings. A request passes through confirm_quit_or_close,
// which either lets the caller proceed or presents a dialog; the dialog's response then finishes
// the job through apply_quit_response. Size changes gather in the window's size_save state, which
// a one-shot timer empties into the settings. Timer and dialog callbacks reach the window through
// a WeakWindow, so they do nothing once it is gone.
constexpr guint kSizeSaveDelayMs = 400;

enum class QuitBody : std::uint8_t { None, Staying, Leaving };

// Background running counts only when it is both granted and switched on. With confirm on and a
// signed-in user, granted but not background gives Leaving for either trigger; with both set,
// QuitAction gives Staying and a plain close gives None, since nothing stops.
QuitBody quit_confirmation_due(const host::Residency& residency, bool confirm, CloseTrigger trigger) {
    const bool in_force = residency.granted && residency.background;
    if (!confirm || !residency.signed_in) return QuitBody::None;
    if (in_force) return trigger == CloseTrigger::QuitAction ? QuitBody::Staying : QuitBody::None;
    return QuitBody::Leaving;
}

struct QuitResponseData {
    WeakWindow window;
    // Borrowed: the dialog owns the check button as its extra child, so the pointer is good while
    // the dialog's response is handled.
    GtkCheckButton* remember;
};

void on_quit_confirm_response(AdwAlertDialog* /*dialog*/, const char* response, gpointer data) {
    auto* closure = static_cast<QuitResponseData*>(data);
    g_autoptr(VornaWindow) window = closure->window.get();
    if (window == nullptr) return;
    // The tick counts only together with "settings" or "quit"; "cancel" matches neither branch and
    // stores nothing.
    const bool remember = gtk_check_button_get_active(closure->remember);
    if (g_strcmp0(response, "settings") == 0) {
        apply_quit_response(window, remember, true, false);
    } else if (g_strcmp0(response, "quit") == 0) {
        apply_quit_response(window, remember, false, true);
    }
}

void present_quit_confirmation(VornaWindow* window, QuitBody body) {
    AdwDialog* dialog = adw_alert_dialog_new(
        tr("quit_confirm_title"),
        tr(body == QuitBody::Staying ? "quit_confirm_staying_body" : "quit_confirm_leaving_body"));
    auto* alert = ADW_ALERT_DIALOG(dialog);
    GtkWidget* remember = gtk_check_button_new_with_label(tr("quit_confirm_remember"));
    adw_alert_dialog_set_extra_child(alert, remember);
    add_alert_response(alert, "cancel", tr("dialog_cancel"));
    if (body == QuitBody::Leaving) add_alert_response(alert, "settings", tr("shell_preferences"));
    add_alert_response(alert, "quit", tr("shell_quit"));
    adw_alert_dialog_set_response_appearance(alert, "quit", ADW_RESPONSE_DESTRUCTIVE);
    adw_alert_dialog_set_default_response(alert, "cancel");
    adw_alert_dialog_set_close_response(alert, "cancel");
    g_signal_connect_data(
        dialog, "response", G_CALLBACK(on_quit_confirm_response),
        new QuitResponseData{WeakWindow(window), GTK_CHECK_BUTTON(remember)},
        +[](gpointer data, GClosure* /*closure*/) { delete static_cast<QuitResponseData*>(data); },
        G_CONNECT_DEFAULT);
    adw_dialog_present(dialog, GTK_WIDGET(window));
}

gboolean save_window_size(gpointer data) {
    g_autoptr(VornaWindow) window = static_cast<WeakWindow*>(data)->get();
    if (window == nullptr || window->state == nullptr) return G_SOURCE_REMOVE;
    SizeSaveState& save = state_of(window).size_save;
    // Cleared before the source ends, so that the next size change starts a new timer and
    // release_size_save does not remove an id that no longer exists.
    save.scheduled = false;
    save.timer = 0;
    const auto pending = std::exchange(save.pending, std::nullopt);
    auto parts = window_parts(window);
    if (pending && parts && parts->settings)
        parts->settings->store_window_size(pending->first, pending->second);
    return G_SOURCE_REMOVE;
}

}  // namespace

// True means the caller may proceed now. False means a dialog is up and its response takes over,
// so the caller must stop there.
bool confirm_quit_or_close(VornaWindow* window, CloseTrigger trigger) {
    if (!gtk_widget_get_visible(GTK_WIDGET(window))) return true;
    auto parts = window_parts(window);
    if (!parts || !parts->residency || !parts->settings) return true;
    const QuitBody body =
        quit_confirmation_due(*parts->residency, parts->settings->confirm_before_quitting(), trigger);
    if (body == QuitBody::None) return true;
    present_quit_confirmation(window, body);
    return false;
}

void quit_if_confirmed(GtkApplication* application) {
    for (GList* item = gtk_application_get_windows(application); item != nullptr; item = item->next) {
        if (VORNA_IS_WINDOW(item->data)) {
            if (confirm_quit_or_close(VORNA_WINDOW(item->data), CloseTrigger::QuitAction)) {
                g_application_quit(G_APPLICATION(application));
            }
            // The first window of our type decides for the whole application; without one, the
            // loop falls through and quits unasked.
            return;
        }
    }
    g_application_quit(G_APPLICATION(application));
}

void apply_quit_response(VornaWindow* window, bool remember, bool open_preferences, bool quit) {
    auto parts = window_parts(window);
    if (remember && parts && parts->settings) parts->settings->store_confirm_before_quitting(false);
    if (open_preferences) g_action_group_activate_action(G_ACTION_GROUP(window), "preferences", nullptr);
    if (quit) {
        // Quits the application directly instead of going back through confirm_quit_or_close,
        // which could ask again.
        if (GApplication* application = G_APPLICATION(gtk_window_get_application(GTK_WINDOW(window)))) {
            g_application_quit(application);
        }
    }
}

void apply_hide_on_close(GtkApplication* application, bool hide) {
    // Copied first: closing a window removes it from the application's list.
    std::vector<GtkWindow*> windows;
    for (GList* item = gtk_application_get_windows(application); item != nullptr; item = item->next) {
        windows.push_back(GTK_WINDOW(g_object_ref(item->data)));
    }
    for (GtkWindow* window : windows) {
        // Must precede the close below: with hide-on-close still set, gtk_window_close would
        // merely hide the window again.
        gtk_window_set_hide_on_close(window, hide);
        // A window hidden earlier is closed for real once the program no
        // longer runs in the background. gtk_window_close leaves alone a
        // window never shown (the one of a start with "--hidden" is not
        // realized yet), so such a start keeps running.
        if (!hide && !gtk_widget_get_visible(GTK_WIDGET(window))) gtk_window_close(window);
        g_object_unref(window);
    }
}

void note_window_size(VornaWindow* window) {
    int width = 0;
    int height = 0;
    gtk_window_get_default_size(GTK_WINDOW(window), &width, &height);
    SizeSaveState& save = state_of(window).size_save;
    // While maximized or fullscreen, an earlier pending size is kept, so the restored size stays
    // the normal one.
    if (!gtk_window_is_maximized(GTK_WINDOW(window)) && !gtk_window_is_fullscreen(GTK_WINDOW(window)) &&
        width > 0 && height > 0) {
        save.pending = std::make_pair(width, height);
    }
    // A running timer is not restarted; later changes just replace the pending size. Changes at 0,
    // 100 and 300 ms lead to one save at about 400 ms, with the size from 300 ms.
    if (save.scheduled) return;
    save.scheduled = true;
    save.timer =
        g_timeout_add_full(G_PRIORITY_DEFAULT, kSizeSaveDelayMs, save_window_size, new WeakWindow(window),
                           [](gpointer data) { delete static_cast<WeakWindow*>(data); });
}

void release_size_save(VornaWindow* window) {
    SizeSaveState& save = state_of(window).size_save;
    // Removing the source also frees its WeakWindow through the destroy notify. Zeroing the id
    // makes a second call harmless.
    if (const guint timer = std::exchange(save.timer, 0U); timer != 0) g_source_remove(timer);
    save.scheduled = false;
}

}  // namespace vorna::ui
