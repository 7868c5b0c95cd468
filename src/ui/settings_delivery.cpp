// The upper half of the preferences: how this desktop is served as a
// delivery destination. Edits go into the dialog's settings model, which
// queues them to the core's settings save; the dialog follows the save's
// status and says so when the service refused an edit or a save kept failing.
// There is deliberately no control that pauses delivery: a pause is set on
// the web site or by the service, and here it can only be lifted.

#include <cstdint>
#include <string>
#include <utility>

#include "core/registration.h"
#include "core/settings_save.h"
#include "ui/settings_dialog_private.h"
#include "ui/translate.h"

namespace vorna::ui {

namespace {

constexpr guint kSaveRecheckMs = 3000;

const char* alert_message(host::SaveFailureNotice notice) {
    switch (notice) {
        case host::SaveFailureNotice::PauseRefused:
            return "settings_alert_pause_refused";
        case host::SaveFailureNotice::DestinationLimit:
            return "settings_alert_destination_limit";
        case host::SaveFailureNotice::SaveFailed:
            return "settings_alert_save_failed";
        case host::SaveFailureNotice::ResumeStillRetrying:
            return "settings_alert_resume_failed";
        case host::SaveFailureNotice::Nothing:
            return nullptr;
    }
    return nullptr;
}

// The UTC offset of the local time now, in whole minutes toward zero; 0 when
// GLib cannot tell the local time.
std::int64_t local_utc_offset_minutes() {
    GDateTime* now = g_date_time_new_now_local();
    if (now == nullptr) return 0;
    const GTimeSpan offset = g_date_time_get_utc_offset(now);
    g_date_time_unref(now);
    return offset / G_TIME_SPAN_MINUTE;
}

struct QuietTimeWidgets {
    GtkSpinButton* hour;
    GtkSpinButton* minute;
    AdwToggleGroup* meridiem;
};

QuietTimeWidgets quiet_time_widgets(VornaSettingsDialog* dialog, QuietTimeEnd which) {
    if (which == QuietTimeEnd::Start)
        return {dialog->start_hour, dialog->start_minute, dialog->start_meridiem};
    return {dialog->end_hour, dialog->end_minute, dialog->end_meridiem};
}

std::optional<Meridiem> quiet_meridiem(VornaSettingsDialog* dialog, QuietTimeEnd which) {
    if (state_of(dialog).hour_format != HourFormat::TwelveHour) return std::nullopt;
    switch (adw_toggle_group_get_active(quiet_time_widgets(dialog, which).meridiem)) {
        case 0:
            return Meridiem::Am;
        case 1:
            return Meridiem::Pm;
        default:
            return std::nullopt;
    }
}

void quiet_time_edited(VornaSettingsDialog* dialog, QuietTimeEnd which) {
    if (!takes_user_edits(dialog)) return;
    std::shared_ptr<host::SettingsModel> model = state_of(dialog).settings_model;
    if (!model) return;
    std::string text = quiet_time_edited_text(dialog, which);
    if (which == QuietTimeEnd::Start) {
        model->set_quiet_start(std::move(text));
    } else {
        model->set_quiet_end(std::move(text));
    }
}

// Handlers, connected with g_signal_connect_object to the dialog's own
// children: none runs once the dialog is gone.
gboolean on_time_spin_output(GtkSpinButton* spin, gpointer /*dialog*/) {
    const std::string text = time_spin_text(gtk_spin_button_get_value(spin));
    // Setting the same text again would move the cursor while the user types.
    if (text != gtk_editable_get_text(GTK_EDITABLE(spin)))
        gtk_editable_set_text(GTK_EDITABLE(spin), text.c_str());
    return TRUE;
}

void on_start_time_changed(GObject* /*widget*/, VornaSettingsDialog* dialog) {
    quiet_time_edited(dialog, QuietTimeEnd::Start);
}

void on_end_time_changed(GObject* /*widget*/, VornaSettingsDialog* dialog) {
    quiet_time_edited(dialog, QuietTimeEnd::End);
}

void on_start_meridiem_changed(GObject* /*group*/, GParamSpec* /*pspec*/, VornaSettingsDialog* dialog) {
    quiet_time_edited(dialog, QuietTimeEnd::Start);
}

void on_end_meridiem_changed(GObject* /*group*/, GParamSpec* /*pspec*/, VornaSettingsDialog* dialog) {
    quiet_time_edited(dialog, QuietTimeEnd::End);
}

// The model's flag `field` takes the switch's state when it differs, and
// only then is an edit submitted: a switch flipped back to what the model
// holds queues nothing.
void apply_flag(VornaSettingsDialog* dialog, AdwSwitchRow* row, bool host::SettingsModel::* field) {
    if (!takes_user_edits(dialog)) return;
    std::shared_ptr<host::SettingsModel> model = state_of(dialog).settings_model;
    if (!model) return;
    const bool value = adw_switch_row_get_active(row) != FALSE;
    if ((*model).*field == value) return;
    (*model).*field = value;
    model->submit_settings();
}

void on_dnd_changed(GObject* row, GParamSpec* /*pspec*/, VornaSettingsDialog* dialog) {
    apply_flag(dialog, ADW_SWITCH_ROW(row), &host::SettingsModel::dnd);
}

void on_quiet_changed(GObject* row, GParamSpec* /*pspec*/, VornaSettingsDialog* dialog) {
    apply_flag(dialog, ADW_SWITCH_ROW(row), &host::SettingsModel::quiet_enabled);
}

void on_emergency_changed(GObject* row, GParamSpec* /*pspec*/, VornaSettingsDialog* dialog) {
    apply_flag(dialog, ADW_SWITCH_ROW(row), &host::SettingsModel::allow_emergency);
}

void on_priority_changed(GObject* row, GParamSpec* /*pspec*/, VornaSettingsDialog* dialog) {
    if (!takes_user_edits(dialog)) return;
    std::shared_ptr<host::SettingsModel> model = state_of(dialog).settings_model;
    if (!model) return;
    const guint selected = adw_combo_row_get_selected(ADW_COMBO_ROW(row));
    // Nothing selected (GTK_INVALID_LIST_POSITION) changes nothing.
    if (selected > static_cast<guint>(api::Priority::Emergency)) return;
    const auto priority = static_cast<api::Priority>(selected);
    if (model->min_priority == priority) return;
    model->min_priority = priority;
    model->submit_settings();
}

void on_resume_clicked(GtkButton* /*button*/, VornaSettingsDialog* dialog) {
    if (dialog->state == nullptr || dialog->state->disposed) return;
    std::shared_ptr<host::SettingsModel> model = state_of(dialog).settings_model;
    if (!model) return;
    if (model->destination_known && !model->resume_requested) {
        model->resume_requested = true;
        model->operations.submit_pause(false);
    }
    // The button stays insensitive until the save settles.
    render_delivery_state(dialog);
}

gboolean on_save_recheck_elapsed(gpointer data) {
    const auto* weak = static_cast<const WeakSettingsDialog*>(data);
    g_autoptr(VornaSettingsDialog) dialog = weak->get();
    if (dialog == nullptr) return G_SOURCE_REMOVE;
    // The source ends with this call: it must not be removed again.
    state_of(dialog).recheck_timer = 0;
    if (std::shared_ptr<host::SettingsModel> model = state_of(dialog).settings_model) {
        model->retry_notice = false;
        const core::SettingsSaveStatus status = model->operations.status_source();
        if (status.activity == core::SaveActivity::Retrying &&
            model->last_outcome == host::SaveFailureNotice::Nothing) {
            model->last_outcome = model->resume_requested ? host::SaveFailureNotice::ResumeStillRetrying
                                                          : host::SaveFailureNotice::SaveFailed;
        }
    }
    render_delivery_state(dialog);
    return G_SOURCE_REMOVE;
}

void arm_save_recheck(VornaSettingsDialog* dialog) {
    cancel_save_recheck(dialog);
    state_of(dialog).recheck_timer = g_timeout_add_full(
        G_PRIORITY_DEFAULT, kSaveRecheckMs, on_save_recheck_elapsed, new WeakSettingsDialog(dialog),
        +[](gpointer data) { delete static_cast<WeakSettingsDialog*>(data); });
}

}  // namespace

std::shared_ptr<host::SettingsModel> settings_model_for(const core::VornaHandle& core) {
    // The model holds the core for as long as the dialog lives; the core holds
    // nothing of the dialog (its watches reach it weakly).
    return host::settings_model_new(host::SettingsOperations{
        .destination_source = [core] { return core::destination_settings_view(*core); },
        .status_source = [core] { return core::settings_save_status(*core); },
        .submit_edit =
            [core](core::SettingsEdit edit) { core::queue_destination_settings(*core, std::move(edit)); },
        .submit_pause = [core](bool paused) { core::set_pause_request(*core, paused); },
        .utc_offset_minutes = local_utc_offset_minutes,
    });
}

void connect_delivery_handlers(VornaSettingsDialog* dialog) {
    for (GtkSpinButton* spin :
         {dialog->start_hour, dialog->start_minute, dialog->end_hour, dialog->end_minute}) {
        g_signal_connect_object(spin, "output", G_CALLBACK(on_time_spin_output), dialog, G_CONNECT_DEFAULT);
    }
    for (GtkSpinButton* spin : {dialog->start_hour, dialog->start_minute}) {
        g_signal_connect_object(spin, "value-changed", G_CALLBACK(on_start_time_changed), dialog,
                                G_CONNECT_DEFAULT);
    }
    for (GtkSpinButton* spin : {dialog->end_hour, dialog->end_minute}) {
        g_signal_connect_object(spin, "value-changed", G_CALLBACK(on_end_time_changed), dialog,
                                G_CONNECT_DEFAULT);
    }
    g_signal_connect_object(dialog->start_meridiem, "notify::active", G_CALLBACK(on_start_meridiem_changed),
                            dialog, G_CONNECT_DEFAULT);
    g_signal_connect_object(dialog->end_meridiem, "notify::active", G_CALLBACK(on_end_meridiem_changed),
                            dialog, G_CONNECT_DEFAULT);
    g_signal_connect_object(dialog->dnd_row, "notify::active", G_CALLBACK(on_dnd_changed), dialog,
                            G_CONNECT_DEFAULT);
    g_signal_connect_object(dialog->quiet_row, "notify::active", G_CALLBACK(on_quiet_changed), dialog,
                            G_CONNECT_DEFAULT);
    g_signal_connect_object(dialog->emergency_row, "notify::active", G_CALLBACK(on_emergency_changed), dialog,
                            G_CONNECT_DEFAULT);
    g_signal_connect_object(dialog->priority_row, "notify::selected", G_CALLBACK(on_priority_changed), dialog,
                            G_CONNECT_DEFAULT);
    g_signal_connect_object(dialog->resume_button, "clicked", G_CALLBACK(on_resume_clicked), dialog,
                            G_CONNECT_DEFAULT);
}

void apply_hour_format(VornaSettingsDialog* dialog, HourFormat format) {
    RefreshingScope refreshing(dialog);
    state_of(dialog).hour_format = format;
    const bool twelve = format == HourFormat::TwelveHour;
    // A narrower range clamps the value shown (0 becomes 1); the render that
    // follows puts the stored time back.
    for (GtkSpinButton* hour : {dialog->start_hour, dialog->end_hour}) {
        gtk_spin_button_set_range(hour, twelve ? 1 : 0, twelve ? 12 : 23);
    }
    gtk_widget_set_visible(GTK_WIDGET(dialog->start_meridiem), twelve);
    gtk_widget_set_visible(GTK_WIDGET(dialog->end_meridiem), twelve);
}

void show_quiet_time(VornaSettingsDialog* dialog, QuietTimeEnd which, const std::string& text) {
    const std::optional<QuietTimeShown> shown = quiet_time_shown(text, state_of(dialog).hour_format);
    if (!shown) return;
    RefreshingScope refreshing(dialog);
    const QuietTimeWidgets widgets = quiet_time_widgets(dialog, which);
    gtk_spin_button_set_value(widgets.hour, shown->hour);
    gtk_spin_button_set_value(widgets.minute, shown->minute);
    // After the spins: the toggle's own handler reads them.
    if (shown->meridiem) adw_toggle_group_set_active(widgets.meridiem, static_cast<guint>(*shown->meridiem));
}

std::string quiet_time_edited_text(VornaSettingsDialog* dialog, QuietTimeEnd which) {
    const QuietTimeWidgets widgets = quiet_time_widgets(dialog, which);
    return quiet_time_text(gtk_spin_button_get_value(widgets.hour), gtk_spin_button_get_value(widgets.minute),
                           quiet_meridiem(dialog, which));
}

void render_delivery_state(VornaSettingsDialog* dialog) {
    if (dialog->state == nullptr || dialog->state->disposed) return;
    std::shared_ptr<host::SettingsModel> model = state_of(dialog).settings_model;
    if (!model) return;
    {
        RefreshingScope refreshing(dialog);
        const host::QuietTimes times = model->quiet_times();
        const bool registered = model->destination_known;
        gtk_widget_set_sensitive(GTK_WIDGET(dialog->delivery_group), registered);
        gtk_widget_set_sensitive(GTK_WIDGET(dialog->quiet_group), registered);
        if (registered) {
            adw_preferences_group_set_description(dialog->delivery_group, nullptr);
        } else {
            const std::shared_ptr<host::CoreParts>& parts = state_of(dialog).parts;
            const char* id = parts && parts->has_device_identity() ? "settings_delivery_awaiting_registration"
                                                                   : "settings_delivery_unidentified";
            // Group descriptions are markup; the text is plain.
            g_autofree char* description = g_markup_escape_text(tr(id), -1);
            adw_preferences_group_set_description(dialog->delivery_group, description);
        }
        adw_switch_row_set_active(dialog->dnd_row, times.dnd);
        adw_combo_row_set_selected(dialog->priority_row, static_cast<guint>(times.min_priority));
        adw_switch_row_set_active(dialog->quiet_row, times.quiet_enabled);
        adw_switch_row_set_active(dialog->emergency_row, times.allow_emergency);
        show_quiet_time(dialog, QuietTimeEnd::Start, times.start);
        show_quiet_time(dialog, QuietTimeEnd::End, times.end);
        gtk_widget_set_visible(GTK_WIDGET(dialog->paused_group), model->paused);
        adw_action_row_set_subtitle(dialog->paused_row, tr("settings_paused_body"));
        gtk_widget_set_sensitive(GTK_WIDGET(dialog->resume_button), registered && !model->resume_requested);
    }
    if (state_of(dialog).parts) render_web_rows(dialog);
    // An alert is shown once: it leaves the model before the toast.
    const host::SaveFailureNotice notice =
        std::exchange(model->last_outcome, host::SaveFailureNotice::Nothing);
    if (const char* message = alert_message(notice)) settings_toast(dialog, message);
}

void follow_save_status(VornaSettingsDialog* dialog) {
    if (dialog->state == nullptr || dialog->state->disposed) return;
    std::shared_ptr<host::SettingsModel> model = state_of(dialog).settings_model;
    if (!model) return;
    switch (model->poll_save_outcome()) {
        case host::SavePollAnswer::ArmRetryNotice:
            arm_save_recheck(dialog);
            break;
        case host::SavePollAnswer::RetryNoticeEnded:
            cancel_save_recheck(dialog);
            break;
        case host::SavePollAnswer::NothingToDo:
            break;
    }
    render_delivery_state(dialog);
}

void cancel_save_recheck(VornaSettingsDialog* dialog) {
    if (const guint source = std::exchange(state_of(dialog).recheck_timer, 0); source != 0)
        g_source_remove(source);
}

bool settings_dialog_recheck_armed(VornaSettingsDialog* dialog) {
    return dialog->state != nullptr && dialog->state->recheck_timer != 0;
}

}  // namespace vorna::ui
