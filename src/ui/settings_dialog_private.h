#pragma once

// What the preferences dialog's files share: the instance structure with
// the template children, and the dialog's state. settings_dialog.cpp holds
// the class, the binding, the refresh, the port and the start-up, density
// and sign-out rows; settings_delivery.cpp the delivery and quiet-hours rows
// and the save follow-up; web_link_rows.cpp the account's web rows.
//
// Main thread only. GTK emits signals synchronously and handlers re-enter
// the dialog, so nothing holds a reference into the state across a call
// into GTK or another component.

#include <adwaita.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "desktop/clock.h"
#include "host/account_model.h"
#include "host/core_parts.h"
#include "host/core_watch.h"
#include "host/settings_model.h"
#include "host/web_links.h"
#include "host/window_port.h"
#include "ui/quiet_time.h"
#include "ui/settings_dialog.h"
#include "ui/weak_ref.h"

namespace vorna::ui {
struct SettingsDialogState;
}

G_BEGIN_DECLS

struct _VornaSettingsDialog {
    AdwPreferencesDialog parent_instance;

    // Template children, in binding order. The widget tree owns them.
    AdwPreferencesGroup* paused_group;
    AdwActionRow* paused_row;
    GtkButton* resume_button;
    AdwPreferencesGroup* delivery_group;
    AdwSwitchRow* dnd_row;
    AdwComboRow* priority_row;
    AdwPreferencesGroup* quiet_group;
    AdwSwitchRow* quiet_row;
    AdwActionRow* start_row;
    AdwActionRow* end_row;
    GtkBox* start_time;
    GtkBox* end_time;
    GtkSpinButton* start_hour;
    GtkSpinButton* start_minute;
    AdwToggleGroup* start_meridiem;
    GtkSpinButton* end_hour;
    GtkSpinButton* end_minute;
    AdwToggleGroup* end_meridiem;
    AdwSwitchRow* emergency_row;
    AdwActionRow* density_row;
    AdwToggleGroup* density_toggles;
    AdwPreferencesGroup* startup_group;
    AdwSwitchRow* background_row;
    AdwSwitchRow* autostart_row;
    AdwSwitchRow* confirm_quit_row;
    AdwPreferencesGroup* web_group;
    GtkButton* sign_out_button;

    // Everything else; made in init, freed in finalize.
    vorna::ui::SettingsDialogState* state;
};

G_END_DECLS

namespace vorna::ui {

// One of the account's web rows: the row, the bin holding its suffix, the
// page it opens, and which suffix the bin holds now.
struct WebRow {
    AdwActionRow* row = nullptr;
    AdwBin* suffix = nullptr;
    host::WebLinkKind kind = host::WebLinkKind::Account;
    std::optional<bool> showing_spinner;
};

// Which quiet time: the start or the end of the window.
enum class QuietTimeEnd : std::uint8_t { Start = 0, End = 1 };

struct SettingsDialogState {
    // The account last loaded for this dialog, for the account row.
    host::AccountModel account;
    // The wired core; refresh, the web rows and every write-back need it.
    std::shared_ptr<host::CoreParts> parts;
    // Background running and autostart as granted and chosen.
    std::shared_ptr<host::Residency> residency;
    std::shared_ptr<desktop::ClockFormatWatcher> clock_format;
    std::shared_ptr<host::SettingsModel> settings_model;
    std::vector<WebRow> web_rows;
    std::optional<host::CoreWatch> destination_watch;
    std::optional<host::CoreWatch> save_status_watch;
    std::optional<host::CoreWatch> account_watch;
    // The pending 3000 ms recheck of a save still retrying.
    guint recheck_timer = 0;
    HourFormat hour_format = HourFormat::Unset;
    // How many writers of values into the dialog's own widgets are running:
    // while above 0 no handler takes a widget change as the user's. A count,
    // so that a render inside a render does not end the outer one's guard.
    int refreshing = 0;
    // The one port through which the host's tasks reach this dialog; they
    // hold it weakly.
    std::shared_ptr<host::SettingsDialogPort> port;
    SettingsToastObserver toast_observer;
    bool disposed = false;
};

inline SettingsDialogState& state_of(VornaSettingsDialog* dialog) {
    return *dialog->state;
}

// While it lives, the dialog writes values into its own widgets.
class RefreshingScope {
  public:
    explicit RefreshingScope(VornaSettingsDialog* dialog) : dialog_(dialog) {
        ++state_of(dialog_).refreshing;
    }
    ~RefreshingScope() { --state_of(dialog_).refreshing; }
    RefreshingScope(const RefreshingScope&) = delete;
    RefreshingScope& operator=(const RefreshingScope&) = delete;

  private:
    VornaSettingsDialog* dialog_;
};

// Whether a widget change may be taken as the user's: the dialog is alive
// and bound, and is not writing values itself.
inline bool takes_user_edits(VornaSettingsDialog* dialog) {
    const SettingsDialogState* state = dialog->state;
    return state != nullptr && !state->disposed && state->refreshing == 0 && state->parts != nullptr;
}

// A weak reference to a dialog, for closures and timers that outlive a click.
class WeakSettingsDialog {
  public:
    explicit WeakSettingsDialog(VornaSettingsDialog* dialog) : ref_(dialog) {}

    // A strong reference, or null once the dialog is gone or disposed.
    VornaSettingsDialog* get() const {
        VornaSettingsDialog* dialog = ref_.get();
        if (dialog != nullptr && (dialog->state == nullptr || dialog->state->disposed)) {
            g_object_unref(dialog);
            return nullptr;
        }
        return dialog;
    }

  private:
    WeakRef<VornaSettingsDialog> ref_;
};

// settings_delivery.cpp
// The delivery rows' handlers, the spins' output and the resume button.
void connect_delivery_handlers(VornaSettingsDialog* dialog);
// The spins' ranges and the meridiem groups for the hour format.
void apply_hour_format(VornaSettingsDialog* dialog, HourFormat format);
// The model's delivery settings over the core.
std::shared_ptr<host::SettingsModel> settings_model_for(const core::VornaHandle& core);
// Polls the model, arms or cancels the recheck, renders.
void follow_save_status(VornaSettingsDialog* dialog);
void cancel_save_recheck(VornaSettingsDialog* dialog);
// Writes a stored time into the spins (and the meridiem toggles).
void show_quiet_time(VornaSettingsDialog* dialog, QuietTimeEnd which, const std::string& text);
// The time as the spins show it now, on the model's 24-hour clock.
std::string quiet_time_edited_text(VornaSettingsDialog* dialog, QuietTimeEnd which);

// web_link_rows.cpp
// Makes the three rows, adds them to web_group and keeps them in web_rows.
void build_web_rows(VornaSettingsDialog* dialog);
void render_web_rows(VornaSettingsDialog* dialog);

// settings_dialog.cpp
// The window the dialog is shown over, when that is a GtkWindow.
GtkWindow* settings_dialog_parent_window(VornaSettingsDialog* dialog);

}  // namespace vorna::ui
