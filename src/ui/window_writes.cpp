// The user's writes to the inbox: mark all read, clear all (after asking),
// delete the shown notification, delete the selection. Each runs as a task
// that outlives the click; the inbox shows the expected result at once
// through the store's pending marks, so the window itself shows nothing while
// a write runs, and only a failure the user can act on becomes a toast.

#include <string>
#include <utility>
#include <vector>

#include "async/spawn.h"
#include "async/task.h"
#include "base/log.h"
#include "core/notification_writes.h"
#include "host/text_helpers.h"
#include "ui/detail_pane.h"
#include "ui/translate.h"
#include "ui/window_private.h"

namespace vorna::ui {

namespace {

// Gives a message id, not translated text. The switch has no default, so a compiler can warn when
// a new kind is left out; None falls through to the delete message.
const char* failure_message_id(WriteKind kind) {
    switch (kind) {
        case WriteKind::Delete:
            return "action_delete_failed";
        case WriteKind::MarkAllRead:
            return "action_mark_all_read_failed";
        case WriteKind::ClearAll:
            return "action_clear_all_failed";
        case WriteKind::None:
            break;
    }
    return "action_delete_failed";
}

// Allocated for each toast and owned by its signal connection, whose destroy notify deletes it.
// The serial tells apart two failures of the same kind.
struct ToastDismissal {
    WeakWindow window;
    std::uint64_t serial;
    WriteKind kind;
};

// Clears the records only if they still belong to this toast. With failures 4 and 5 both shown,
// dismissing 4 finds last_serial 5 and returns; dismissing 5 resets the kinds and drops our
// reference. The weak window can still resolve after its state is gone, hence the second null
// check.
void on_write_toast_dismissed(AdwToast* /*toast*/, gpointer data) {
    const auto* dismissal = static_cast<ToastDismissal*>(data);
    g_autoptr(VornaWindow) window = dismissal->window.get();
    if (window == nullptr || window->state == nullptr) return;
    WriteFailureState& failures = state_of(window).write_failures;
    // A dismissed older toast leaves a newer failure's records alone.
    if (failures.last_kind == WriteKind::None || failures.last_kind != dismissal->kind ||
        failures.last_serial != dismissal->serial) {
        return;
    }
    failures.last_kind = WriteKind::None;
    failures.toast_kind = WriteKind::None;
    g_clear_object(&failures.toast);
}

// The log line is written even when the window has gone; only the toast needs a window.
void report_write_failure(const WeakWindow& weak, const core::CoreError& error, WriteKind kind) {
    log_warning(std::format("a notification write was refused ({})", error.display()));
    g_autoptr(VornaWindow) window = weak.get();
    if (window != nullptr) show_write_failure_toast(window, error, kind);
}

// The task and the weak window are taken by value, so they live in the coroutine frame across the
// wait and not in the click handler's stack. A success needs no action here, and its value is
// dropped.
template <class T>
async::Task<void> notification_write_task(async::Task<core::CoreResult<T>> write, WeakWindow window,
                                          WriteKind kind) {
    core::CoreResult<T> result = co_await std::move(write);
    if (!result) report_write_failure(window, result.error(), kind);
}

async::Task<void> delete_selection_task(std::vector<std::int64_t> ids, core::VornaHandle core,
                                        WeakWindow window) {
    // Every delete starts before any is awaited, so they run side by side.
    std::vector<async::JoinHandle<core::CoreResult<void>>> deletes;
    deletes.reserve(ids.size());
    for (std::int64_t id : ids) deletes.push_back(async::spawn_local(core::delete_notification(core, id)));
    std::optional<core::CoreError> first_failure;
    for (auto& handle : deletes) {
        auto result = co_await handle;
        // Two layers: the outer result says whether the task was joined, the inner one whether the
        // delete succeeded. An unjoined task is passed over. "First" follows the order of the ids:
        // if 5 and 9 fail out of 3, 5 and 9, the error of 5 is reported, once, after all three
        // have been awaited.
        if (result && !*result && !first_failure) first_failure = result->error();
    }
    if (first_failure) report_write_failure(window, *first_failure, WriteKind::Delete);
}

// Anything but "clear" ends here, including the "cancel" that closing the dialog produces. The
// weak window belongs to the signal connection and must not be deleted here.
void on_clear_all_response(AdwAlertDialog* /*dialog*/, const char* response, gpointer data) {
    if (g_strcmp0(response, "clear") != 0) return;
    g_autoptr(VornaWindow) window = static_cast<WeakWindow*>(data)->get();
    if (window != nullptr) start_clear_all(window);
}

}  // namespace

// A string_view need not end in a zero byte, which the C function requires, so both texts are
// copied first.
void add_alert_response(AdwAlertDialog* dialog, std::string_view id, std::string_view label) {
    const std::string id_text(id);
    const std::string label_text(label);
    adw_alert_dialog_add_response(dialog, id_text.c_str(), label_text.c_str());
}

// Does nothing before the window is wired, when there is no core. Detaching lets the write go on
// after this function returns.
void start_mark_all_read(VornaWindow* window) {
    core::VornaHandle core = window_core(window);
    if (!core) return;
    async::spawn_local(
        notification_write_task(core::mark_all_read(core), WeakWindow(window), WriteKind::MarkAllRead))
        .detach();
}

// The total only words the question. start_clear_all passes no count and no ids, so what is
// cleared is not limited to the number shown from the last snapshot.
void confirm_clear_all(VornaWindow* window) {
    const std::int64_t total = last_snapshot_total(window);
    AdwDialog* dialog = adw_alert_dialog_new(
        tr("inbox_clear_all_confirm_title"),
        host::ngettext_count("inbox_clear_all_confirm_body", "inbox_clear_all_confirm_body_plural", total)
            .c_str());
    auto* alert = ADW_ALERT_DIALOG(dialog);
    add_alert_response(alert, "cancel", tr("dialog_cancel"));
    add_alert_response(alert, "clear", tr("inbox_clear_all_confirm_button"));
    adw_alert_dialog_set_response_appearance(alert, "clear", ADW_RESPONSE_DESTRUCTIVE);
    // Both the default response and closing the dialog mean "cancel", so clearing takes a
    // deliberate choice of the other button.
    adw_alert_dialog_set_default_response(alert, "cancel");
    adw_alert_dialog_set_close_response(alert, "cancel");
    g_signal_connect_data(
        dialog, "response", G_CALLBACK(on_clear_all_response), new WeakWindow(window),
        +[](gpointer data, GClosure* /*closure*/) { delete static_cast<WeakWindow*>(data); },
        G_CONNECT_DEFAULT);
    adw_dialog_present(dialog, GTK_WIDGET(window));
}

void start_clear_all(VornaWindow* window) {
    core::VornaHandle core = window_core(window);
    if (!core) return;
    async::spawn_local(notification_write_task(core::delete_all_notifications(core), WeakWindow(window),
                                               WriteKind::ClearAll))
        .detach();
}

// Acts on exactly one selected id; with none or several it returns. The id is copied out because
// ids refers to the live selection, which may change while the write runs.
void delete_selected_notification(VornaWindow* window) {
    const std::vector<std::int64_t>& ids = state_of(window).selection.ids;
    if (ids.size() != 1) return;
    core::VornaHandle core = window_core(window);
    if (!core) return;
    const std::int64_t id = ids.front();
    async::spawn_local(
        notification_write_task(core::delete_notification(core, id), WeakWindow(window), WriteKind::Delete))
        .detach();
}

void delete_selection(VornaWindow* window) {
    // A copy, not a reference: set_selection below replaces the list these ids come from. The
    // selection is cleared even if there turns out to be no core.
    std::vector<std::int64_t> ids = state_of(window).selection.ids;
    if (ids.empty()) return;
    set_selection(window, {});
    core::VornaHandle core = window_core(window);
    if (!core) return;
    async::spawn_local(delete_selection_task(std::move(ids), std::move(core), WeakWindow(window))).detach();
}

// A refused bearer leaves the records of an earlier failure as they were. Otherwise each failure
// takes the next serial, which goes both into the state and into the toast's own data, so that
// on_write_toast_dismissed can match them.
void show_write_failure_toast(VornaWindow* window, const core::CoreError& error, WriteKind kind) {
    // The session surfaces report a lost session themselves.
    if (core::is_bearer_refusal(error.kind)) return;
    WriteFailureState& failures = state_of(window).write_failures;
    const std::uint64_t serial = failures.next_serial++;
    failures.last_serial = serial;
    failures.last_kind = kind;
    AdwToast* toast = window_show_toast(window, failure_message_id(kind));
    // The older toast stays queued; only our reference to it goes.
    g_object_ref(toast);
    if (AdwToast* older = std::exchange(state_of(window).write_failures.toast, toast)) g_object_unref(older);
    state_of(window).write_failures.toast_serial = serial;
    state_of(window).write_failures.toast_kind = kind;
    g_signal_connect_data(
        toast, "dismissed", G_CALLBACK(on_write_toast_dismissed),
        new ToastDismissal{WeakWindow(window), serial, kind},
        +[](gpointer data, GClosure* /*closure*/) { delete static_cast<ToastDismissal*>(data); },
        G_CONNECT_DEFAULT);
}

// The kinds are reset before the dismissal because adw_toast_dismiss emits "dismissed": the
// handler then sees None and returns. The local pointer holds our reference until the dismissal is
// over.
void forget_write_failure(VornaWindow* window) {
    WriteFailureState& failures = state_of(window).write_failures;
    failures.last_kind = WriteKind::None;
    failures.toast_kind = WriteKind::None;
    AdwToast* toast = std::exchange(failures.toast, nullptr);
    if (toast != nullptr) {
        adw_toast_dismiss(toast);
        g_object_unref(toast);
    }
}

// The type check comes before the cast because the bin may hold another widget or none. With two
// ids selected and no notification in the detail pane, "delete-selection" is enabled while
// "delete-notification" is disabled and its button hidden.
void refresh_delete_actions(VornaWindow* window) {
    GtkWidget* child = adw_bin_get_child(window->detail_body);
    const bool showing = child != nullptr && VORNA_IS_DETAIL_PANE(child) &&
                         detail_pane_shows_notification(VORNA_DETAIL_PANE(child));
    window_set_action_enabled(window, "delete-notification", showing);
    gtk_widget_set_visible(GTK_WIDGET(window->delete_button), showing);
    window_set_action_enabled(window, "delete-selection", showing || !state_of(window).selection.ids.empty());
}

}  // namespace vorna::ui
