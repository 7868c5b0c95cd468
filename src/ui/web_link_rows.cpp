// The account's pages on the service's web site: one row each for the
// account, the notification sources and the delivery destinations. A click
// asks the service for a one-time signed-in address and opens it in the
// browser; meanwhile the row shows a spinner and takes no second click, and
// a failure stays written under the row until it is clicked again. The rows'
// states are the run's, shared with every later dialog.

#include <array>
#include <string>

#include "host/text_helpers.h"
#include "ui/settings_dialog_private.h"
#include "ui/translate.h"

namespace vorna::ui {

namespace {

constexpr std::array kWebLinkKinds = {host::WebLinkKind::Account, host::WebLinkKind::Sources,
                                      host::WebLinkKind::Destinations};

const WebRow* web_row_of(VornaSettingsDialog* dialog, AdwActionRow* row) {
    for (const WebRow& web_row : state_of(dialog).web_rows) {
        if (web_row.row == row) return &web_row;
    }
    return nullptr;
}

// The dialog's handler of a row's activation (the host's task behind it is
// host::open_web_link).
void activate_web_row(VornaSettingsDialog* dialog, host::WebLinkKind kind) {
    if (dialog->state == nullptr || dialog->state->disposed) return;
    std::shared_ptr<host::CoreParts> parts = state_of(dialog).parts;
    if (!parts || !parts->web_links) return;
    // A row still opening ignores the click; otherwise the spinner shows at once.
    if (host::click_web_link(parts, state_of(dialog).port, parts->web_links, kind))
        render_delivery_state(dialog);
}

void on_web_row_activated(AdwActionRow* row, VornaSettingsDialog* dialog) {
    if (dialog->state == nullptr) return;
    if (const WebRow* web_row = web_row_of(dialog, row)) activate_web_row(dialog, web_row->kind);
}

bool right_to_left() {
    return gtk_widget_get_default_direction() == GTK_TEXT_DIR_RTL;
}

GtkWidget* row_suffix(bool spinner) {
    if (spinner) {
        GtkWidget* spinning = adw_spinner_new();
        gtk_widget_set_size_request(spinning, 16, 16);
        return spinning;
    }
    return GTK_WIDGET(g_object_new(GTK_TYPE_IMAGE, "icon-name", "adw-external-link-symbolic",
                                   "accessible-role", GTK_ACCESSIBLE_ROLE_PRESENTATION, nullptr));
}

}  // namespace

void build_web_rows(VornaSettingsDialog* dialog) {
    std::vector<WebRow> rows;
    for (const host::WebLinkKind kind : kWebLinkKinds) {
        GtkWidget* row = adw_action_row_new();
        adw_preferences_row_set_use_markup(ADW_PREFERENCES_ROW(row), FALSE);
        adw_preferences_row_set_title(ADW_PREFERENCES_ROW(row),
                                      tr(std::string(host::web_link_row_id(kind)).c_str()));
        adw_action_row_set_subtitle_lines(ADW_ACTION_ROW(row), 0);
        gtk_list_box_row_set_activatable(GTK_LIST_BOX_ROW(row), TRUE);
        GtkWidget* suffix = adw_bin_new();
        gtk_widget_set_valign(suffix, GTK_ALIGN_CENTER);
        adw_action_row_add_suffix(ADW_ACTION_ROW(row), suffix);
        g_signal_connect_object(row, "activated", G_CALLBACK(on_web_row_activated), dialog,
                                G_CONNECT_DEFAULT);
        adw_preferences_group_add(dialog->web_group, row);
        rows.push_back(WebRow{ADW_ACTION_ROW(row), ADW_BIN(suffix), kind, std::nullopt});
    }
    state_of(dialog).web_rows = std::move(rows);
}

void render_web_rows(VornaSettingsDialog* dialog) {
    const std::shared_ptr<host::CoreParts> parts = state_of(dialog).parts;
    const std::optional<std::string> name = state_of(dialog).account.account_name();
    const std::optional<std::string> subtitle = state_of(dialog).account.account_subtitle();
    // Copies: setting a row's text may re-enter the dialog.
    const std::vector<WebRow> rows = state_of(dialog).web_rows;
    for (std::size_t i = 0; i < rows.size(); ++i) {
        const WebRow& row = rows[i];
        const host::WebLinkState link =
            parts && parts->web_links ? parts->web_links->state(row.kind) : host::WebLinkState::LinkIdle;
        const bool spinner = link == host::WebLinkState::LinkOpening;
        if (row.showing_spinner != spinner) {
            adw_bin_set_child(row.suffix, row_suffix(spinner));
            state_of(dialog).web_rows[i].showing_spinner = spinner;
        }

        const bool account = row.kind == host::WebLinkKind::Account;
        // The account's own name is the service's text: isolated from the
        // row's direction, shown as typed.
        const std::string title = account && name
                                      ? host::wrap_in_direction_mark(*name, right_to_left())
                                      : std::string(tr(std::string(host::web_link_row_id(row.kind)).c_str()));
        adw_preferences_row_set_title(ADW_PREFERENCES_ROW(row.row), title.c_str());

        std::string shown_subtitle;
        if (link == host::WebLinkState::LinkFailed) {
            shown_subtitle = tr(host::kWebLinkFailedMessage);
        } else if (account && subtitle) {
            shown_subtitle = (right_to_left() ? "\u200f" : "\u200e") + *subtitle;
        }
        adw_action_row_set_subtitle(row.row, shown_subtitle.c_str());
    }
}

}  // namespace vorna::ui
