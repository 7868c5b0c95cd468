/*
 * Builds the preferences dialog, keeps its widgets in step with stored settings and the core, and
 * passes the user's changes on. Creation runs instance init (state, port, template), then
 * constructed (models, toggles, handlers), and bind_settings_dialog then attaches the core, the
 * watches and the first values. Row changes reach their handlers through notify signals, which
 * also fire when code sets a widget, so handlers ask takes_user_edits first, and code writing
 * values raises the shared refreshing count. Density and the quit confirmation are stored
 * directly, while background running, autostart and sign-out go to detached tasks. Tasks answer
 * through the port, which finds the dialog weakly. Dispose marks the state and drops the watches;
 * finalize frees the state.
 */
#include "ui/settings_dialog.h"

#include <algorithm>
#include <string>
#include <utility>

#include "async/spawn.h"
#include "config.h"
#include "desktop/preferences.h"
#include "host/residency.h"
#include "host/sign_in_tasks.h"
#include "ui/settings_dialog_private.h"
#include "ui/template_check.h"
#include "ui/translate.h"
#include "ui/window_private.h"

// The macro declares the init and class_init functions defined at the end and the parent_class
// pointer that constructed, dispose and finalize chain up through.
G_DEFINE_FINAL_TYPE(VornaSettingsDialog, vorna_settings_dialog, ADW_TYPE_PREFERENCES_DIALOG)

namespace vorna::ui {

namespace {

// The host's way to this dialog. It holds the dialog weakly: once the dialog
// is gone (or disposed) every method does nothing.
class SettingsDialogPortImpl final : public host::SettingsDialogPort {
  public:
    // Called from instance init, when the state exists but the template children are not yet
    // filled in.
    explicit SettingsDialogPortImpl(VornaSettingsDialog* dialog) : dialog_(dialog) {}

    // Raises or lowers the same count that RefreshingScope uses, so a task can keep the handlers
    // quiet across several calls.
    void set_refreshing(bool refreshing) override {
        // The weak reference yields a strong one, which g_autoptr drops on return, so the dialog
        // cannot be finalized halfway through the method.
        g_autoptr(VornaSettingsDialog) dialog = dialog_.get();
        if (dialog == nullptr) return;
        // Set and cleared in pairs by the residency task.
        int& depth = state_of(dialog).refreshing;
        // Example: true takes 0 to 1, a render in between goes to 2 and back to 1, and false
        // returns to 0. A further false stays at 0; at -1, takes_user_edits would refuse every
        // edit, since it tests for exactly 0.
        depth = refreshing ? depth + 1 : std::max(0, depth - 1);
    }

    // Setting a row emits notify::active at once, so the caller raises set_refreshing(true)
    // beforehand. Otherwise the change would count as the user's and start another residency
    // request.
    void set_residency_switch(host::ResidencySwitch which, bool active) override {
        g_autoptr(VornaSettingsDialog) dialog = dialog_.get();
        if (dialog == nullptr) return;
        adw_switch_row_set_active(
            which == host::ResidencySwitch::Background ? dialog->background_row : dialog->autostart_row,
            active);
    }

    // request_residency_change greys both rows before it spawns its task and does not enable them
    // again itself; this is the task's way to do so.
    void set_residency_switches_sensitive(bool sensitive) override {
        g_autoptr(VornaSettingsDialog) dialog = dialog_.get();
        if (dialog == nullptr) return;
        gtk_widget_set_sensitive(GTK_WIDGET(dialog->background_row), sensitive);
        gtk_widget_set_sensitive(GTK_WIDGET(dialog->autostart_row), sensitive);
    }

    void show_toast(std::string_view message_id) override {
        g_autoptr(VornaSettingsDialog) dialog = dialog_.get();
        if (dialog != nullptr) settings_toast(dialog, message_id);
    }

    // The window is borrowed: no reference is added for the caller, and the dialog's own reference
    // is dropped on return. Null also when the dialog is not inside a window.
    GtkWindow* parent_window() override {
        g_autoptr(VornaSettingsDialog) dialog = dialog_.get();
        return dialog != nullptr ? settings_dialog_parent_window(dialog) : nullptr;
    }

    // Hands the account to the model only; drawing it is a separate call to render_delivery_state.
    void replace_account(store::CachedAccount account) override {
        g_autoptr(VornaSettingsDialog) dialog = dialog_.get();
        if (dialog != nullptr) state_of(dialog).account.replace_account(std::move(account));
    }

    void render_delivery_state() override {
        g_autoptr(VornaSettingsDialog) dialog = dialog_.get();
        // The qualification is needed: inside the class the bare name finds this method, which
        // takes no argument.
        if (dialog != nullptr) ui::render_delivery_state(dialog);
    }

  private:
    // Weak because the dialog's state owns the port; a strong reference back would be a cycle, and
    // finalize would never run.
    WeakSettingsDialog dialog_;
};

// Anything but TwelveHour becomes 24 hours, so the result is never HourFormat::Unset.
HourFormat hour_format_of(desktop::ClockFormat format) {
    return format == desktop::ClockFormat::TwelveHour ? HourFormat::TwelveHour : HourFormat::TwentyFourHour;
}

// Group titles and descriptions are read as markup by libadwaita; ours are
// plain translations.
void set_group_texts(AdwPreferencesGroup* group, const char* title_id, const char* description_id) {
    g_autofree char* title = g_markup_escape_text(tr(title_id), -1);
    adw_preferences_group_set_title(group, title);
    // A null id leaves the group's description as it was.
    if (description_id != nullptr) {
        g_autofree char* description = g_markup_escape_text(tr(description_id), -1);
        adw_preferences_group_set_description(group, description);
    }
}

// The group takes over the new toggle, so nothing is unreferenced here. The order of the calls
// gives each toggle its index, starting from 0, and the handlers rely on it.
void add_toggle(AdwToggleGroup* group, const std::string& label) {
    AdwToggle* toggle = adw_toggle_new();
    adw_toggle_set_label(toggle, label.c_str());
    adw_toggle_group_add(group, toggle);
}

// The locale's AM or PM word; a locale without them (a 24-hour one whose
// desktop is set to 12 hours) still gets readable toggles.
std::string meridiem_word(bool pm) {
    std::string word = desktop::meridiem_label(pm);
    if (word.empty()) word = pm ? "PM" : "AM";
    return word;
}

// What the idle callback needs to put a switch back. The value is the one to restore, not the one
// the user chose. The idle source owns the struct and deletes it through its destroy function.
struct SwitchRevert {
    WeakSettingsDialog dialog;
    host::ResidencySwitch which;
    bool value;
};

// Start-up switches: the desktop must agree to both, so a change goes to the
// residency task, which sets the switch to what was kept.
void request_residency_change(VornaSettingsDialog* dialog, host::ResidencySwitch which, bool value) {
    // Copies of the shared pointers, not references into the state, because the GTK calls below
    // can re-enter the dialog.
    std::shared_ptr<host::CoreParts> parts = state_of(dialog).parts;
    std::shared_ptr<host::Residency> residency = state_of(dialog).residency;
    if (!parts || !residency || !parts->background_portal || !parts->settings) {
        // Nothing can ask the desktop: the switch goes back, rather than show
        // a choice that was neither asked for nor stored. Not from inside
        // this notification: the row and its switch are still passing the
        // new state between them.
        g_idle_add_full(
            G_PRIORITY_DEFAULT,
            +[](gpointer data) -> gboolean {
                const auto* revert = static_cast<const SwitchRevert*>(data);
                g_autoptr(VornaSettingsDialog) target = revert->dialog.get();
                // Returning early leaks nothing: the source is removed either way, and its destroy
                // function deletes the data.
                if (target == nullptr) return G_SOURCE_REMOVE;
                // Without the guard the revert would count as a new edit. Turning a switch on
                // would revert it to off, that change would be refused in turn and revert it to
                // on, and so on without end.
                RefreshingScope refreshing(target);
                adw_switch_row_set_active(revert->which == host::ResidencySwitch::Background
                                              ? target->background_row
                                              : target->autostart_row,
                                          revert->value);
                return G_SOURCE_REMOVE;
            },
            new SwitchRevert{WeakSettingsDialog(dialog), which, !value},
            +[](gpointer data) { delete static_cast<SwitchRevert*>(data); });
        return;
    }
    // Greyed before the task is spawned, so that if the task enables the rows again, these lines
    // cannot undo it. Both are greyed, whichever was changed, so no second request starts from the
    // other one meanwhile.
    gtk_widget_set_sensitive(GTK_WIDGET(dialog->background_row), FALSE);
    gtk_widget_set_sensitive(GTK_WIDGET(dialog->autostart_row), FALSE);
    // Stays empty when the dialog's root is not the application's own window type. Being weak, it
    // does not keep the window's port alive while the task runs.
    std::weak_ptr<host::WindowPort> window;
    if (GtkRoot* root = gtk_widget_get_root(GTK_WIDGET(dialog)); VORNA_IS_WINDOW(root)) {
        window = window_port(VORNA_WINDOW(root));
    }
    // The move empties only the local copy of the residency pointer; the dialog's state keeps its
    // own.
    host::ResidencyParts residency_parts{std::move(residency), parts->background_portal, parts->settings,
                                         std::move(window)};
    // Detached because nothing here waits for the outcome; the task reports back through the port.
    async::spawn_local(
        host::change_residency(std::move(residency_parts), state_of(dialog).port, which, value))
        .detach();
}

// Runs after the switch has changed, so the row is read for the new value. The comparison with
// FALSE turns GLib's integer boolean into a bool.
void on_background_changed(GObject* row, GParamSpec* /*pspec*/, VornaSettingsDialog* dialog) {
    if (!takes_user_edits(dialog)) return;
    request_residency_change(dialog, host::ResidencySwitch::Background,
                             adw_switch_row_get_active(ADW_SWITCH_ROW(row)) != FALSE);
}

void on_autostart_changed(GObject* row, GParamSpec* /*pspec*/, VornaSettingsDialog* dialog) {
    if (!takes_user_edits(dialog)) return;
    request_residency_change(dialog, host::ResidencySwitch::Autostart,
                             adw_switch_row_get_active(ADW_SWITCH_ROW(row)) != FALSE);
}

// The inbox follows the stored density through its own watch; the dialog
// does not render again.
void on_density_changed(GObject* group, GParamSpec* /*pspec*/, VornaSettingsDialog* dialog) {
    if (!takes_user_edits(dialog)) return;
    // Parts need no null check here, as takes_user_edits has just required them; the settings
    // store may still be missing.
    std::shared_ptr<desktop::SettingsStore> settings = state_of(dialog).parts->settings;
    if (!settings) return;
    // The indexes follow the order in which setup_settings_dialog adds the toggles: 0 is rich and
    // stores false, 1 is compact and stores true. refresh_settings_dialog maps them back the same
    // way, so all three places change together.
    switch (adw_toggle_group_get_active(ADW_TOGGLE_GROUP(group))) {
        case 0:
            settings->store_row_density(false);
            break;
        case 1:
            settings->store_row_density(true);
            break;
        default:
            // No active toggle: nothing to store.
            break;
    }
}

// Needs no consent from the desktop, so unlike the two start-up switches it is stored at once.
void on_confirm_quit_changed(GObject* row, GParamSpec* /*pspec*/, VornaSettingsDialog* dialog) {
    if (!takes_user_edits(dialog)) return;
    std::shared_ptr<desktop::SettingsStore> settings = state_of(dialog).parts->settings;
    if (settings)
        settings->store_confirm_before_quitting(adw_switch_row_get_active(ADW_SWITCH_ROW(row)) != FALSE);
}

void sign_out_from_settings(VornaSettingsDialog* dialog) {
    // This copy keeps the parts alive for the task, whatever happens to the dialog once it closes.
    std::shared_ptr<host::CoreParts> parts = state_of(dialog).parts;
    if (!parts) return;
    // Taken before the close: a closed dialog is no longer in the window's tree.
    std::weak_ptr<host::WindowPort> window;
    if (GtkRoot* root = gtk_widget_get_root(GTK_WIDGET(dialog)); VORNA_IS_WINDOW(root)) {
        window = window_port(VORNA_WINDOW(root));
    }
    // The dialog is not touched after this line; the task works from the parts and the window
    // taken above.
    adw_dialog_close(ADW_DIALOG(dialog));
    async::spawn_local(host::sign_out_task(parts, std::move(window))).detach();
}

// Any response other than "sign-out" ends here, including the "cancel" sent when the alert is
// dismissed. The data is the weak reference allocated in confirm_sign_out; the signal connection
// owns it, so it is not deleted here.
void on_sign_out_response(AdwAlertDialog* /*alert*/, const char* response, gpointer data) {
    if (g_strcmp0(response, "sign-out") != 0) return;
    g_autoptr(VornaSettingsDialog) dialog = static_cast<const WeakSettingsDialog*>(data)->get();
    if (dialog != nullptr) sign_out_from_settings(dialog);
}

// Asks only whether the dialog is alive, not takes_user_edits: a click is never caused by writing
// values into widgets, so the refreshing count does not matter.
void confirm_sign_out(GtkButton* /*button*/, VornaSettingsDialog* dialog) {
    if (dialog->state == nullptr || dialog->state->disposed) return;
    AdwDialog* alert =
        adw_alert_dialog_new(tr("settings_sign_out_confirm_title"), tr("settings_sign_out_confirm_body"));
    auto* alert_dialog = ADW_ALERT_DIALOG(alert);
    add_alert_response(alert_dialog, "cancel", tr("settings_sign_out_confirm_cancel"));
    add_alert_response(alert_dialog, "sign-out", tr("settings_sign_out_button"));
    adw_alert_dialog_set_response_appearance(alert_dialog, "sign-out", ADW_RESPONSE_DESTRUCTIVE);
    // Enter picks the harmless choice, and the close response below gives Escape the same result.
    adw_alert_dialog_set_default_response(alert_dialog, "cancel");
    adw_alert_dialog_set_close_response(alert_dialog, "cancel");
    // The answer may come after the dialog is gone, so the handler gets a weak reference on the
    // heap. It is deleted when the connection goes away, whether or not a response came.
    g_signal_connect_data(
        alert, "response", G_CALLBACK(on_sign_out_response), new WeakSettingsDialog(dialog),
        +[](gpointer data, GClosure* /*closure*/) { delete static_cast<WeakSettingsDialog*>(data); },
        G_CONNECT_DEFAULT);
    adw_dialog_present(alert, GTK_WIDGET(dialog));
}

// The row shows its choice through the items of its list factory, and a
// screen reader meets those items, not the labels inside them: each item
// carries its choice as its name.
void name_priority_item(GtkSignalListItemFactory* /*factory*/, GObject* object, gpointer /*data*/) {
    GtkListItem* item = GTK_LIST_ITEM(object);
    gpointer choice = gtk_list_item_get_item(item);
    gtk_list_item_set_accessible_label(
        item, GTK_IS_STRING_OBJECT(choice) ? gtk_string_object_get_string(GTK_STRING_OBJECT(choice)) : "");
}

// Construction, inside g_object_new: models and toggles first (setting them
// notifies), then the handlers. Nothing is bound yet, so every handler finds
// no core and ignores the change anyway.
void setup_settings_dialog(VornaSettingsDialog* dialog) {
    // The position in this list is the row's selected index, from 0 for very low to 4 for
    // emergency, so reordering the ids changes what a selection means.
    GtkStringList* priorities = gtk_string_list_new(nullptr);
    for (const char* id : {"priority_very_low", "priority_moderate", "priority_normal", "priority_high",
                           "priority_emergency"}) {
        gtk_string_list_append(priorities, tr(id));
    }
    adw_combo_row_set_model(dialog->priority_row, G_LIST_MODEL(priorities));
    // The row holds its own reference to the model, so the one from creation is dropped.
    g_object_unref(priorities);
    // The factory is borrowed from the row. Only a signal factory has a "bind" signal, hence the
    // type check before connecting.
    GtkListItemFactory* factory = adw_combo_row_get_factory(dialog->priority_row);
    if (GTK_IS_SIGNAL_LIST_ITEM_FACTORY(factory)) {
        // Connected to run after the factory's ordinary bind handlers, so it adds the name without
        // getting ahead of the row's own set-up of the item.
        g_signal_connect_after(factory, "bind", G_CALLBACK(name_priority_item), nullptr);
    }

    add_toggle(dialog->density_toggles, tr("inbox_density_rich"));
    add_toggle(dialog->density_toggles, tr("inbox_density_compact"));
    // AM is index 0 and PM index 1 in both groups.
    for (AdwToggleGroup* meridiem : {dialog->start_meridiem, dialog->end_meridiem}) {
        add_toggle(meridiem, meridiem_word(false));
        add_toggle(meridiem, meridiem_word(true));
    }
    // Hour, separator and minute keep their order in right-to-left locales.
    gtk_widget_set_direction(GTK_WIDGET(dialog->start_time), GTK_TEXT_DIR_LTR);
    gtk_widget_set_direction(GTK_WIDGET(dialog->end_time), GTK_TEXT_DIR_LTR);

    set_group_texts(dialog->delivery_group, "settings_delivery_title", nullptr);
    // The appearance group has no field of its own, so it is found as the ancestor of its density
    // row. The template was built in instance init, so the widget tree is already in place.
    if (GtkWidget* appearance =
            gtk_widget_get_ancestor(GTK_WIDGET(dialog->density_row), ADW_TYPE_PREFERENCES_GROUP)) {
        set_group_texts(ADW_PREFERENCES_GROUP(appearance), "settings_appearance_title", nullptr);
    }
    set_group_texts(dialog->startup_group, "settings_startup_title", nullptr);
    set_group_texts(dialog->web_group, "settings_account_title", "settings_account_body");

    build_web_rows(dialog);

    connect_delivery_handlers(dialog);
    // Connecting through g_signal_connect_object ends the connection when the dialog is finalized.
    // With default flags the dialog arrives as the last argument, as the handlers' signatures
    // expect.
    g_signal_connect_object(dialog->density_toggles, "notify::active", G_CALLBACK(on_density_changed), dialog,
                            G_CONNECT_DEFAULT);
    g_signal_connect_object(dialog->background_row, "notify::active", G_CALLBACK(on_background_changed),
                            dialog, G_CONNECT_DEFAULT);
    g_signal_connect_object(dialog->autostart_row, "notify::active", G_CALLBACK(on_autostart_changed), dialog,
                            G_CONNECT_DEFAULT);
    g_signal_connect_object(dialog->confirm_quit_row, "notify::active", G_CALLBACK(on_confirm_quit_changed),
                            dialog, G_CONNECT_DEFAULT);
    g_signal_connect_object(dialog->sign_out_button, "clicked", G_CALLBACK(confirm_sign_out), dialog,
                            G_CONNECT_DEFAULT);
}

// The desktop switched between 12 and 24 hours while the dialog is open:
// the quiet hours are shown in the new form at once, and nothing is sent.
void follow_clock_format(VornaSettingsDialog* dialog, desktop::ClockFormat format) {
    // The format goes first because the spins' ranges depend on it, and the render then writes the
    // times into them. A stored 22:00, for example, needs hour 10 with PM in the 12-hour form.
    apply_hour_format(dialog, hour_format_of(format));
    render_delivery_state(dialog);
}

}  // namespace

// Null while the dialog is not yet presented or is already closed, since it then has no root
// window. The result is borrowed.
GtkWindow* settings_dialog_parent_window(VornaSettingsDialog* dialog) {
    GtkRoot* root = gtk_widget_get_root(GTK_WIDGET(dialog));
    return GTK_IS_WINDOW(root) ? GTK_WINDOW(root) : nullptr;
}

// The parts and their core must not be null, as both are dereferenced without a check; the clock
// watcher may be null. The order matters: state first, then watches, then the values to show.
VornaSettingsDialog* bind_settings_dialog(std::shared_ptr<host::CoreParts> parts,
                                          std::shared_ptr<desktop::ClockFormatWatcher> clock_format) {
    // Init and constructed have both run when this returns, so the state, the template children
    // and the handlers exist.
    auto* dialog = VORNA_SETTINGS_DIALOG(g_object_new(VORNA_TYPE_SETTINGS_DIALOG, nullptr));
    // Copied out first, because the parts are moved into the state below while the core is still
    // needed after that.
    const core::VornaHandle core = parts->core;
    {
        // The reference is confined to this block, so none is held across the refresh and renders
        // that follow.
        SettingsDialogState& state = state_of(dialog);
        state.residency = parts->residency;
        if (clock_format) {
            // The watcher keeps its listeners for its own life; this one does
            // nothing once the dialog is gone.
            clock_format->add_clock_format_listener(
                [weak = WeakSettingsDialog(dialog)](desktop::ClockFormat format) {
                    g_autoptr(VornaSettingsDialog) target = weak.get();
                    if (target != nullptr) follow_clock_format(target, format);
                });
        }
        state.clock_format = std::move(clock_format);
        state.settings_model = settings_model_for(core);
        state.parts = std::move(parts);

        state.destination_watch.emplace(host::watch_destination_changes(*core));
        host::bind_callback(
            *state.destination_watch,
            host::make_object_hop<VornaSettingsDialog>(dialog, [](VornaSettingsDialog* target) {
                // A disposed dialog can still be in memory while someone holds a reference, so
                // being reachable is not enough.
                if (target->state == nullptr || target->state->disposed) return;
                // The model rereads the core's destination.
                if (auto model = target->state->settings_model) model->refresh_settings_model();
                render_delivery_state(target);
            }));
        state.save_status_watch.emplace(host::watch_settings_save_status(*core));
        host::bind_callback(*state.save_status_watch,
                            host::make_object_hop<VornaSettingsDialog>(dialog, follow_save_status));
    }

    // Needs the parts already stored in the state; without them it would return before reading
    // anything.
    refresh_settings_dialog(dialog);
    state_of(dialog).settings_model->refresh_settings_model();
    follow_save_status(dialog);
    // Subscribes to the account's changes and loads it once now.
    state_of(dialog).account_watch.emplace(host::watch_account_for_dialog(core, state_of(dialog).port));
    render_delivery_state(dialog);
    return dialog;
}

// Does nothing for a disposed or unbound dialog. A missing clock watcher or settings store skips
// only its own widgets, and the delivery state is still rendered.
void refresh_settings_dialog(VornaSettingsDialog* dialog) {
    if (dialog->state == nullptr || dialog->state->disposed) return;
    std::shared_ptr<host::CoreParts> parts = state_of(dialog).parts;
    if (!parts) return;
    {
        // Without the guard, setting these widgets would run their handlers: the density just read
        // would be stored again, and a start-up switch would send a request to the desktop. The
        // block ends the guard before the render.
        RefreshingScope refreshing(dialog);
        if (std::shared_ptr<desktop::ClockFormatWatcher> clock = state_of(dialog).clock_format) {
            apply_hour_format(dialog, hour_format_of(clock->format()));
        }
        if (std::shared_ptr<desktop::SettingsStore> settings = parts->settings) {
            adw_toggle_group_set_active(dialog->density_toggles, settings->row_density_compact() ? 1 : 0);
            adw_switch_row_set_active(dialog->background_row, settings->background_enabled());
            adw_switch_row_set_active(dialog->autostart_row, settings->autostart_enabled());
            adw_switch_row_set_active(dialog->confirm_quit_row, settings->confirm_before_quitting());
        }
    }
    render_delivery_state(dialog);
}

AdwToast* settings_toast(VornaSettingsDialog* dialog, std::string_view message_id) {
    // A string_view need not end in a null character, while the translation lookup takes a C
    // string.
    const std::string id(message_id);
    AdwToast* toast = adw_toast_new(tr(id.c_str()));
    // Translations are plain text, so an ampersand in one must not be parsed as markup.
    adw_toast_set_use_markup(toast, FALSE);
    if (dialog->state != nullptr && dialog->state->toast_observer) {
        // A copy: the observer may replace itself.
        const SettingsToastObserver observer = dialog->state->toast_observer;
        // Called before the toast is handed over, while the reference from its creation is still
        // held here, so the observer gets a live toast.
        observer(toast, message_id);
    }
    adw_preferences_dialog_add_toast(ADW_PREFERENCES_DIALOG(dialog), toast);
    // Borrowed: the dialog took over the toast in the line above, so a caller that keeps it must
    // add a reference of its own.
    return toast;
}

// Replaces the observer set before; an empty function turns observing off, as settings_toast tests
// for one.
void settings_dialog_observe_toasts(VornaSettingsDialog* dialog, SettingsToastObserver observer) {
    state_of(dialog).toast_observer = std::move(observer);
}

}  // namespace vorna::ui

// The parent class finishes its own construction before the dialog's rows are filled and
// connected.
static void vorna_settings_dialog_constructed(GObject* object) {
    G_OBJECT_CLASS(vorna_settings_dialog_parent_class)->constructed(object);
    vorna::ui::setup_settings_dialog(VORNA_SETTINGS_DIALOG(object));
}

static void vorna_settings_dialog_dispose(GObject* object) {
    auto* dialog = VORNA_SETTINGS_DIALOG(object);
    // Dispose may run more than once; the timer and the watches go once.
    if (dialog->state != nullptr && !dialog->state->disposed) {
        // Set before anything is torn down, so a handler or port call arriving meanwhile already
        // finds the dialog closed to it. The state itself stays until finalize, because calls can
        // still reach a disposed dialog and read this flag.
        dialog->state->disposed = true;
        vorna::ui::cancel_save_recheck(dialog);
        dialog->state->destination_watch.reset();
        dialog->state->save_status_watch.reset();
        dialog->state->account_watch.reset();
    }
    // Clears the template child fields, so after this no code may use them; the disposed flag is
    // what keeps the handlers and the port away.
    gtk_widget_dispose_template(GTK_WIDGET(object), VORNA_TYPE_SETTINGS_DIALOG);
    G_OBJECT_CLASS(vorna_settings_dialog_parent_class)->dispose(object);
}

// Runs once, when the last reference is gone. A task may still hold the port after the state is
// deleted, and its weak reference then gives null.
static void vorna_settings_dialog_finalize(GObject* object) {
    auto* dialog = VORNA_SETTINGS_DIALOG(object);
    delete dialog->state;
    dialog->state = nullptr;
    G_OBJECT_CLASS(vorna_settings_dialog_parent_class)->finalize(object);
}

static void vorna_settings_dialog_class_init(VornaSettingsDialogClass* klass) {
    GObjectClass* object_class = G_OBJECT_CLASS(klass);
    object_class->constructed = vorna_settings_dialog_constructed;
    object_class->dispose = vorna_settings_dialog_dispose;
    object_class->finalize = vorna_settings_dialog_finalize;
    GtkWidgetClass* widget_class = GTK_WIDGET_CLASS(klass);
    gtk_widget_class_set_template_from_resource(widget_class, VORNA_RESOURCE_BASE_PATH "/settings.ui");
    // Pairs each object id in the template with the field that GTK fills with its pointer. A new
    // child needs a field in the instance structure, an entry here and an entry in the list
    // checked by vorna_settings_dialog_init.
    const struct {
        const char* id;
        glong offset;
    } children[] = {
        {"paused_group", G_STRUCT_OFFSET(VornaSettingsDialog, paused_group)},
        {"paused_row", G_STRUCT_OFFSET(VornaSettingsDialog, paused_row)},
        {"resume_button", G_STRUCT_OFFSET(VornaSettingsDialog, resume_button)},
        {"delivery_group", G_STRUCT_OFFSET(VornaSettingsDialog, delivery_group)},
        {"dnd_row", G_STRUCT_OFFSET(VornaSettingsDialog, dnd_row)},
        {"priority_row", G_STRUCT_OFFSET(VornaSettingsDialog, priority_row)},
        {"quiet_group", G_STRUCT_OFFSET(VornaSettingsDialog, quiet_group)},
        {"quiet_row", G_STRUCT_OFFSET(VornaSettingsDialog, quiet_row)},
        {"start_row", G_STRUCT_OFFSET(VornaSettingsDialog, start_row)},
        {"end_row", G_STRUCT_OFFSET(VornaSettingsDialog, end_row)},
        {"start_time", G_STRUCT_OFFSET(VornaSettingsDialog, start_time)},
        {"end_time", G_STRUCT_OFFSET(VornaSettingsDialog, end_time)},
        {"start_hour", G_STRUCT_OFFSET(VornaSettingsDialog, start_hour)},
        {"start_minute", G_STRUCT_OFFSET(VornaSettingsDialog, start_minute)},
        {"start_meridiem", G_STRUCT_OFFSET(VornaSettingsDialog, start_meridiem)},
        {"end_hour", G_STRUCT_OFFSET(VornaSettingsDialog, end_hour)},
        {"end_minute", G_STRUCT_OFFSET(VornaSettingsDialog, end_minute)},
        {"end_meridiem", G_STRUCT_OFFSET(VornaSettingsDialog, end_meridiem)},
        {"emergency_row", G_STRUCT_OFFSET(VornaSettingsDialog, emergency_row)},
        {"density_row", G_STRUCT_OFFSET(VornaSettingsDialog, density_row)},
        {"density_toggles", G_STRUCT_OFFSET(VornaSettingsDialog, density_toggles)},
        {"startup_group", G_STRUCT_OFFSET(VornaSettingsDialog, startup_group)},
        {"background_row", G_STRUCT_OFFSET(VornaSettingsDialog, background_row)},
        {"autostart_row", G_STRUCT_OFFSET(VornaSettingsDialog, autostart_row)},
        {"confirm_quit_row", G_STRUCT_OFFSET(VornaSettingsDialog, confirm_quit_row)},
        {"web_group", G_STRUCT_OFFSET(VornaSettingsDialog, web_group)},
        {"sign_out_button", G_STRUCT_OFFSET(VornaSettingsDialog, sign_out_button)},
    };
    for (const auto& child : children) {
        // FALSE means the child is not exposed as an internal child to other builder files.
        gtk_widget_class_bind_template_child_full(widget_class, child.id, FALSE, child.offset);
    }
}

static void vorna_settings_dialog_init(VornaSettingsDialog* dialog) {
    // Made before the template, so handlers and weak references that look at the state find it
    // from the start.
    dialog->state = new vorna::ui::SettingsDialogState();
    // One port for the dialog's whole life, shared by the account watch and the residency task.
    dialog->state->port = std::make_shared<vorna::ui::SettingsDialogPortImpl>(dialog);
    gtk_widget_init_template(GTK_WIDGET(dialog));
    // Comes after the template is built, since the child fields are null until then. Each entry
    // gives the id, the type its field is declared with and the pointer found.
    vorna::ui::verify_template_children(
        VORNA_TYPE_SETTINGS_DIALOG,
        {
            {"paused_group", ADW_TYPE_PREFERENCES_GROUP, dialog->paused_group},
            {"paused_row", ADW_TYPE_ACTION_ROW, dialog->paused_row},
            {"resume_button", GTK_TYPE_BUTTON, dialog->resume_button},
            {"delivery_group", ADW_TYPE_PREFERENCES_GROUP, dialog->delivery_group},
            {"dnd_row", ADW_TYPE_SWITCH_ROW, dialog->dnd_row},
            {"priority_row", ADW_TYPE_COMBO_ROW, dialog->priority_row},
            {"quiet_group", ADW_TYPE_PREFERENCES_GROUP, dialog->quiet_group},
            {"quiet_row", ADW_TYPE_SWITCH_ROW, dialog->quiet_row},
            {"start_row", ADW_TYPE_ACTION_ROW, dialog->start_row},
            {"end_row", ADW_TYPE_ACTION_ROW, dialog->end_row},
            {"start_time", GTK_TYPE_BOX, dialog->start_time},
            {"end_time", GTK_TYPE_BOX, dialog->end_time},
            {"start_hour", GTK_TYPE_SPIN_BUTTON, dialog->start_hour},
            {"start_minute", GTK_TYPE_SPIN_BUTTON, dialog->start_minute},
            {"start_meridiem", ADW_TYPE_TOGGLE_GROUP, dialog->start_meridiem},
            {"end_hour", GTK_TYPE_SPIN_BUTTON, dialog->end_hour},
            {"end_minute", GTK_TYPE_SPIN_BUTTON, dialog->end_minute},
            {"end_meridiem", ADW_TYPE_TOGGLE_GROUP, dialog->end_meridiem},
            {"emergency_row", ADW_TYPE_SWITCH_ROW, dialog->emergency_row},
            {"density_row", ADW_TYPE_ACTION_ROW, dialog->density_row},
            {"density_toggles", ADW_TYPE_TOGGLE_GROUP, dialog->density_toggles},
            {"startup_group", ADW_TYPE_PREFERENCES_GROUP, dialog->startup_group},
            {"background_row", ADW_TYPE_SWITCH_ROW, dialog->background_row},
            {"autostart_row", ADW_TYPE_SWITCH_ROW, dialog->autostart_row},
            {"confirm_quit_row", ADW_TYPE_SWITCH_ROW, dialog->confirm_quit_row},
            {"web_group", ADW_TYPE_PREFERENCES_GROUP, dialog->web_group},
            {"sign_out_button", GTK_TYPE_BUTTON, dialog->sign_out_button},
        });
}
