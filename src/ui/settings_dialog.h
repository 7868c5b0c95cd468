#pragma once

// VornaSettingsDialog: the preferences. How this desktop is served as a
// delivery destination (the pause with its resume button, do-not-disturb,
// the minimum priority, quiet hours with the emergency bypass), the inbox
// row density, running in the background, starting with the session, the
// quit confirmation, the account's pages on the web site and the sign-out.
//
// The window keeps at most one, made by bind_settings_dialog and refreshed
// when it is shown again. Everything runs on the main thread; work that
// outlives a click (the account load, the web links, the residency request,
// the sign-out) runs as tasks that reach the dialog only weakly, through its
// port, and show nothing once it is gone.

#include <adwaita.h>

#include <functional>
#include <memory>
#include <string_view>

G_BEGIN_DECLS

#define VORNA_TYPE_SETTINGS_DIALOG (vorna_settings_dialog_get_type())
G_DECLARE_FINAL_TYPE(VornaSettingsDialog, vorna_settings_dialog, VORNA, SETTINGS_DIALOG, AdwPreferencesDialog)

G_END_DECLS

namespace vorna::host {
struct CoreParts;
}

namespace vorna::desktop {
class ClockFormatWatcher;
}

namespace vorna::ui {

// A new dialog (floating), bound to the core and rendered, not presented:
// the delivery settings model over the core, the watches on the registered
// destination, the settings-save status and the account, the desktop's clock
// format (followed while the dialog lives), and the first account load.
VornaSettingsDialog* bind_settings_dialog(std::shared_ptr<host::CoreParts> parts,
                                          std::shared_ptr<desktop::ClockFormatWatcher> clock_format);

// Reads the clock format and the stored start-up and density choices again,
// then renders the delivery state. Writes nothing back.
void refresh_settings_dialog(VornaSettingsDialog* dialog);

// Writes the model's delivery values, the pause and the web-link rows into
// the widgets, and shows an alert the model holds. The one place model
// values reach the widgets; writes nothing back.
void render_delivery_state(VornaSettingsDialog* dialog);

// Shows the translation of `message_id` as a toast of the dialog, as plain
// text. The dialog's toast overlay owns the toast.
AdwToast* settings_toast(VornaSettingsDialog* dialog, std::string_view message_id);

// Called with every toast the dialog shows and its message id (tests look
// at what was said without waiting for toasts queued behind each other).
using SettingsToastObserver = std::function<void(AdwToast* toast, std::string_view message_id)>;
void settings_dialog_observe_toasts(VornaSettingsDialog* dialog, SettingsToastObserver observer);

// Whether the delayed notice of a save still retrying is armed.
bool settings_dialog_recheck_armed(VornaSettingsDialog* dialog);

}  // namespace vorna::ui
