#pragma once

// VornaShortcutsDialog: every keyboard shortcut of the window, by section.
// An AdwDialog of its own, so that it is hosted like the window's other
// dialogs ("closed", the visible dialog, focus restore).

#include <adwaita.h>

#include <string>
#include <vector>

G_BEGIN_DECLS

#define VORNA_TYPE_SHORTCUTS_DIALOG (vorna_shortcuts_dialog_get_type())
G_DECLARE_FINAL_TYPE(VornaShortcutsDialog, vorna_shortcuts_dialog, VORNA, SHORTCUTS_DIALOG, AdwDialog)

G_END_DECLS

namespace vorna::ui {

// The dialog for `application`'s accelerators; action rows read them again
// whenever the dialog is shown and when the text direction changes.
AdwDialog* shortcuts_dialog_new(GtkApplication* application);

// The accelerators a row shows, as the labels of its keycaps (for tests).
std::vector<std::vector<std::string>> shortcuts_dialog_keycaps(VornaShortcutsDialog* dialog);

}  // namespace vorna::ui
