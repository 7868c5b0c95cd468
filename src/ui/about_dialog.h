#pragma once

// VornaAboutDialog: the application's icon, name and version; the release
// tour of what is new; the maker's help, terms and privacy pages and a
// support mail that carries the diagnostics; the acknowledgements of the
// software the build is made from, each with its licence; and the
// diagnostics card the user can copy.
//
// The window keeps at most one. Everything runs on the main thread; the one
// asynchronous step, opening an address with the desktop's handler, is a
// task that holds the dialog weakly and shows nothing once it is gone.

#include <adwaita.h>

#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "desktop/uri_opener.h"
#include "ui/acknowledgements.h"
#include "ui/diagnostics.h"

G_BEGIN_DECLS

#define VORNA_TYPE_ABOUT_DIALOG (vorna_about_dialog_get_type())
G_DECLARE_FINAL_TYPE(VornaAboutDialog, vorna_about_dialog, VORNA, ABOUT_DIALOG, AdwDialog)

G_END_DECLS

namespace vorna::ui {

// Where a dialog reads what it shows; the program uses the defaults, tests
// hand in their own.
struct AboutDialogSources {
    std::string os_release_path = std::string(kOsReleasePath);
    std::shared_ptr<const DiagnosticsSource> diagnostics = std::make_shared<ProcessDiagnosticsSource>();
    // None: the two inventories compiled into the program.
    std::optional<std::vector<std::string>> inventory_documents;
};

// A new dialog (floating), filled: the version line, the diagnostics read
// now from the environment and the os-release file, the inventories, and the
// opener its rows open addresses with.
VornaAboutDialog* render_about_version(std::shared_ptr<desktop::UriOpener> uri_opener,
                                       bool desktop_entry_installed, const AboutDialogSources& sources = {});

// The what's-new row: shown, and given the focus, when the release has pages
// (even all seen already); activating it calls `open_tour` with the dialog,
// which presents the release tour over it.
void setup_whats_new_row(VornaAboutDialog* dialog, std::size_t release_pages,
                         std::function<void(VornaAboutDialog*)> open_tour);

// The window recorded whether the desktop entry is installed: a change of
// the dialog's flag formats the diagnostics again; the same value changes
// nothing.
void about_dialog_record_desktop_entry(VornaAboutDialog* dialog, bool installed);

// Formats the dialog's diagnostics again and shows them; nothing before the
// dialog was filled.
void refresh_about_diagnostics(VornaAboutDialog* dialog);

// What the label shows, the copy button copies and the support mail carries.
const std::string& about_dialog_diagnostics_text(VornaAboutDialog* dialog);
const std::optional<DiagnosticsInput>& about_dialog_diagnostics_input(VornaAboutDialog* dialog);

// Opens `address` with the dialog's opener; when nothing opens it and the
// dialog still exists, a fallback address is offered to copy.
void open_about_link(VornaAboutDialog* dialog, std::string address, std::optional<std::string> fallback);
// The support mail with the diagnostics as its body.
void send_support_mail(VornaAboutDialog* dialog);

// Puts `text` on the clipboard and shows the translated message as a toast
// of the dialog, which the toast overlay holds.
AdwToast* copy_with_toast(VornaAboutDialog* dialog, const std::string& text, const char* message_id);

// The acknowledgements page, its list built on first use.
void show_acknowledgements_page(VornaAboutDialog* dialog);
// A new page for one acknowledgement entry: version, repository and
// homepage, the licence's name and its full text.
AdwNavigationPage* build_component_page(VornaAboutDialog* dialog, const Attribution& entry);
// A plain-text row that opens `address`; its subtitle is the address
// without its scheme, isolated left to right.
GtkWidget* make_link_row(VornaAboutDialog* dialog, const char* title, const std::string& address);

// The subtitle of a link row: U+2066, the address after its first "://"
// (the whole address without one), U+2069.
std::string link_row_subtitle(const std::string& address);
// `line` with every "{version}" replaced by `version`.
std::string about_version_line(std::string line, const std::string& version);

}  // namespace vorna::ui
