// The session surfaces: the window only mirrors where the session stands.
// Whoever changes the session hands the window a view here, and this one
// operation brings pages, texts, focus and action enabling in line with it.

#include <string>
#include <string_view>
#include <utility>

#include "host/text_helpers.h"
#include "ui/detail_pane.h"
#include "ui/translate.h"
#include "ui/window_private.h"

namespace vorna::ui {

namespace {

using host::SessionView;

const char* surface_page(const SessionView& view) {
    if (view.is<SessionView::Locked>()) return "locked";
    if (view.is<SessionView::SignedOut>() || view.is<SessionView::Authorizing>()) return "signed-out";
    if (view.is<SessionView::SignedIn>()) return "signed-in";
    if (view.is<SessionView::Unavailable>()) return "unavailable";
    return "starting";
}

void clear_label_selections(GtkWidget* root) {
    for (GtkWidget* child = gtk_widget_get_first_child(root); child != nullptr;
         child = gtk_widget_get_next_sibling(child)) {
        if (GTK_IS_LABEL(child)) gtk_label_select_region(GTK_LABEL(child), 0, 0);
        clear_label_selections(child);
    }
}

// The prompt's own copy: what the user copies (the code, to type it on
// another device, or the address) carries none of the isolates.
void on_prompt_copy(GtkLabel* label, gpointer /*data*/) {
    g_signal_stop_emission_by_name(label, "copy-clipboard");
    copy_label_selection(label, host::without_isolates);
}

void show_prompt(VornaWindow* window, const SessionView& view) {
    const auto* authorizing = view.get_if<SessionView::Authorizing>();
    if (authorizing != nullptr && authorizing->prompt) {
        const std::string text = tr("session_authorizing_approve_elsewhere");
        const core::DevicePrompt& prompt = *authorizing->prompt;
        gtk_label_set_text(
            window->waiting_label,
            host::fill_sign_in_prompt(text, prompt.user_code, prompt.verification_uri).c_str());
        // Screen readers get the code and address without isolates.
        std::string spoken = text;
        if (auto at = spoken.find("{code}"); at != std::string::npos) spoken.replace(at, 6, prompt.user_code);
        if (auto at = spoken.find("{address}"); at != std::string::npos) {
            spoken.replace(at, 9, prompt.verification_uri);
        }
        gtk_accessible_update_property(GTK_ACCESSIBLE(window->waiting_label), GTK_ACCESSIBLE_PROPERTY_LABEL,
                                       spoken.c_str(), -1);
        // The code has to be read and typed elsewhere: full contrast.
        gtk_widget_remove_css_class(GTK_WIDGET(window->waiting_label), "dim-label");
        return;
    }
    const char* waiting = tr("session_authorizing_waiting");
    gtk_widget_add_css_class(GTK_WIDGET(window->waiting_label), "dim-label");
    gtk_label_set_text(window->waiting_label, waiting);
    gtk_accessible_update_property(GTK_ACCESSIBLE(window->waiting_label), GTK_ACCESSIBLE_PROPERTY_LABEL,
                                   waiting, -1);
}

// What the window does when the session leaves the signed-in state: nothing
// of one account's inbox may show for the next.
void leave_signed_in(VornaWindow* window, const SessionView& view) {
    close_held_dialog(window, &DialogSlots::tour);
    close_held_dialog(window, &DialogSlots::preferences);
    adw_navigation_split_view_set_show_content(window->inbox_split, FALSE);
    // The handler of show-content empties the selection only when the value
    // changed; in the wide layout it may already be false.
    set_selection(window, {});
    forget_write_failure(window);
    gtk_search_bar_set_search_mode(window->search_bar, FALSE);
    reset_inbox_filter(window);
    if (!view.is<SessionView::Starting>() && !view.is<SessionView::Locked>()) {
        state_of(window).selection.pending_open.reset();
    }
}

}  // namespace

void window_mirror_session_state(VornaWindow* window, const SessionView& given) {
    // Signing out may close a window hidden to the background, and that can
    // drop its last reference while this runs: hold one until the end.
    g_autoptr(VornaWindow) held = VORNA_WINDOW(g_object_ref(window));
    const SessionView old = std::exchange(state_of(window).session.view, SessionView(given));
    // A copy: the steps below call into GTK, whose handlers may mirror again.
    const SessionView view = state_of(window).session.view;
    const bool signed_out = view.is<SessionView::SignedOut>();
    const bool authorizing = view.is<SessionView::Authorizing>();
    const bool signed_in = view.is<SessionView::SignedIn>();

    // Before the pages change, so that the focus lands on a sensitive button.
    if (signed_out) window_set_action_enabled(window, "log-in", true);
    if (authorizing) refresh_cancel_log_in(window);

    gtk_stack_set_visible_child_name(window->surfaces, surface_page(view));
    gtk_stack_set_visible_child_name(window->footer, authorizing ? "waiting" : "sign-in");

    if (old.value.index() != view.value.index()) focus_session_control(window);

    const auto* out = view.get_if<SessionView::SignedOut>();
    if (out != nullptr && out->notice) {
        const std::string notice(*out->notice);
        gtk_label_set_text(window->notice_label, tr(notice.c_str()));
        gtk_widget_set_visible(GTK_WIDGET(window->notice_label), TRUE);
    } else {
        gtk_widget_set_visible(GTK_WIDGET(window->notice_label), FALSE);
    }

    show_prompt(window, view);
    gtk_stack_set_visible_child_name(window->retry_content, "idle");

    window_set_action_enabled(window, "log-in", signed_out);
    refresh_cancel_log_in(window);
    window_set_action_enabled(window, "retry-unlock", view.is<SessionView::Locked>());

    if (!signed_in) leave_signed_in(window, view);

    allow_alerts(window, signed_in);
    apply_residency_signed_in(window, signed_in);

    for (const char* name : {"open-notification", "find", "toggle-filters", "preferences"}) {
        window_set_action_enabled(window, name, signed_in);
    }
    refresh_count_actions(window);

    if (signed_in) {
        if (auto pending = std::exchange(state_of(window).selection.pending_open, std::nullopt)) {
            open_notification(window, *pending);
        }
        post_tour_offer(window);
    }
}

void wire_prompt_copy(VornaWindow* window) {
    g_signal_connect(window->waiting_label, "copy-clipboard", G_CALLBACK(on_prompt_copy), nullptr);
}

void refresh_cancel_log_in(VornaWindow* window) {
    // Escape is the action's accelerator and GTK handles accelerators before
    // the focused widget: while a dialog is shown over the window, Escape
    // must close that dialog, not cancel the sign-in behind it. The action
    // itself stays enabled, so that its button keeps the focus the dialog
    // hands back when it closes.
    const bool authorizing = state_of(window).session.view.is<SessionView::Authorizing>();
    const bool dialog_shown =
        adw_application_window_get_visible_dialog(ADW_APPLICATION_WINDOW(window)) != nullptr;
    window_set_action_enabled(window, "cancel-log-in", authorizing);
    apply_cancel_log_in_accel(window, !dialog_shown);
}

void focus_session_control(VornaWindow* window) {
    clear_label_selections(GTK_WIDGET(window->introduction));
    const SessionView& view = state_of(window).session.view;
    if (view.is<SessionView::SignedOut>()) {
        gtk_widget_grab_focus(GTK_WIDGET(window->sign_in_button));
    } else if (view.is<SessionView::Authorizing>()) {
        gtk_widget_grab_focus(GTK_WIDGET(window->cancel_sign_in_button));
    }
}

void on_window_map(VornaWindow* window) {
    focus_session_control(window);
    post_tour_offer(window);
}

namespace {

gboolean restore_focus_idle(gpointer data) {
    auto* weak = static_cast<WeakWindow*>(data);
    g_autoptr(VornaWindow) window = weak->get();
    if (window != nullptr) {
        GtkWidget* focus = gtk_root_get_focus(GTK_ROOT(window));
        if (focus == nullptr || !gtk_widget_get_mapped(focus)) focus_session_control(window);
    }
    return G_SOURCE_REMOVE;
}

}  // namespace

void on_visible_dialog_changed(VornaWindow* window) {
    refresh_cancel_log_in(window);
    if (adw_application_window_get_visible_dialog(ADW_APPLICATION_WINDOW(window)) != nullptr) return;
    g_idle_add_full(G_PRIORITY_DEFAULT_IDLE, restore_focus_idle, new WeakWindow(window),
                    [](gpointer data) { delete static_cast<WeakWindow*>(data); });
    post_tour_offer(window);
}

bool window_session_signed_in(VornaWindow* window) {
    return state_of(window).session.view.is<SessionView::SignedIn>();
}

}  // namespace vorna::ui

namespace vorna::ui {

namespace {

struct ActionClosure {
    std::function<void()> run;
};

void add_closure_action(VornaWindow* window, const char* name, std::function<void()> run) {
    GSimpleAction* action = g_simple_action_new(name, nullptr);
    g_signal_connect_data(
        action, "activate",
        G_CALLBACK(+[](GSimpleAction* /*action*/, GVariant* /*parameter*/, gpointer data) {
            // A copy: the action may be replaced while it runs.
            const std::function<void()> run = static_cast<ActionClosure*>(data)->run;
            if (run) run();
        }),
        new ActionClosure{std::move(run)},
        +[](gpointer data, GClosure* /*closure*/) { delete static_cast<ActionClosure*>(data); },
        G_CONNECT_DEFAULT);
    g_action_map_add_action(G_ACTION_MAP(window), G_ACTION(action));
    g_object_unref(action);
}

}  // namespace

void window_add_session_actions(VornaWindow* window, SessionActions actions) {
    add_closure_action(window, "log-in", std::move(actions.log_in));
    add_closure_action(window, "cancel-log-in", std::move(actions.cancel_log_in));
    add_closure_action(window, "retry-unlock", std::move(actions.retry_unlock));
}

void window_show_unlock_busy(VornaWindow* window) {
    gtk_stack_set_visible_child_name(window->retry_content, "busy");
    window_set_action_enabled(window, "retry-unlock", false);
}

void window_show_core_failure(VornaWindow* window, const std::string& error_text) {
    gtk_label_set_text(window->unavailable_detail, error_text.c_str());
    window_mirror_session_state(window, SessionView{SessionView::Unavailable{}});
}

}  // namespace vorna::ui
