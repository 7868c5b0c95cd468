/*
 * Runs the About dialog: its version line, diagnostics text, website and support links, the tour
 * row and the acknowledgements pages. A caller starts with render_about_version, which creates the
 * widget, fills its private state and renders the diagnostics; setup_whats_new_row and
 * about_dialog_record_desktop_entry adjust it afterwards. Row activations end either in
 * open_about_link, which hands an address to a detached task, or in a page pushed onto the
 * navigation view. Whatever can outlast the dialog, such as a link task or the closure of a row,
 * holds it weakly and checks that it is still there before touching it.
 */
#include "ui/about_dialog.h"

#include <format>
#include <utility>

#include "async/spawn.h"
#include "base/log.h"
#include "config.h"
#include "desktop/portal_request.h"
#include "host/translations.h"
#include "ui/template_check.h"
#include "ui/translate.h"
#include "ui/weak_ref.h"
#include "ui/window_private.h"

namespace {

// The C++ members live in an object of their own because GObject hands out zeroed instance memory
// and runs no constructors on it. vorna_about_dialog_init allocates it and
// vorna_about_dialog_finalize deletes it.
struct AboutDialogState {
    // Empty until render_about_version fills it; until then a refresh or a desktop entry update
    // does nothing.
    std::optional<vorna::ui::DiagnosticsInput> diagnostics_input;
    // The same text as the diagnostics label, kept so that the copy button and the support mail
    // use exactly what is shown.
    std::string diagnostics_text;
    std::vector<std::string> inventory_documents;
    // Null until render_about_version sets it, and open_about_link does nothing while it is null.
    std::shared_ptr<vorna::desktop::UriOpener> uri_opener;
    // Set on the first visit to the acknowledgements page, so that later visits do not append the
    // component rows a second time.
    bool acknowledgements_built = false;
    // May be empty; on_whats_new_activated checks before it calls.
    std::function<void(VornaAboutDialog*)> open_whats_new;
    // The row that takes the focus when the dialog opens, and the frames
    // counted since it was mapped (see settle_focus_tick).
    GtkWidget* focus_target = nullptr;
    // Counts only the frames on which the focus was not inside the dialog.
    int frames_since_map = 0;
};

}  // namespace

// GObject casts between this struct and its parent type, so parent_instance has to stay the first
// member.
struct _VornaAboutDialog {
    AdwDialog parent_instance;

    // Template children, in binding order. The widget tree owns them.
    AdwToastOverlay* toasts;
    AdwNavigationView* pages;
    GtkLabel* version;
    AdwActionRow* help_row;
    AdwActionRow* whats_new_row;
    AdwActionRow* support_row;
    AdwActionRow* terms_row;
    AdwActionRow* privacy_row;
    AdwActionRow* acknowledgements_row;
    GtkButton* copy_diagnostics;
    GtkLabel* diagnostics;
    GtkListBox* components;
    GtkLabel* components_empty;

    // Owned by this instance, and valid from init until finalize, so also while dispose runs.
    AboutDialogState* state;
};

// Generates the type registration and the vorna_about_dialog_parent_class pointer through which
// the overrides below chain up. It expects functions named vorna_about_dialog_init and
// vorna_about_dialog_class_init.
G_DEFINE_FINAL_TYPE(VornaAboutDialog, vorna_about_dialog, ADW_TYPE_DIALOG)

namespace vorna::ui {

namespace {

// The path has to bring its own leading slash, as nothing is put between it and the host.
std::string website_page(std::string_view path) {
    return std::string("https://") + VORNA_WEBSITE_HOST + std::string(path);
}

using WeakAboutDialog = WeakRef<VornaAboutDialog>;

// Declared ahead because the task below calls it when a link with a fallback could not be opened.
void show_support_fallback(VornaAboutDialog* dialog, const std::string& address);

// A coroutine, so its parameters are taken by value: they move into its frame and stay valid
// across the suspension, whatever the caller does meanwhile. The dialog is passed weakly, so a
// slow opener does not keep a closed dialog alive.
async::Task<void> open_about_link_task(std::shared_ptr<desktop::UriOpener> opener, std::string address,
                                       desktop::ObjectRef<GtkWindow> parent, WeakAboutDialog dialog,
                                       std::optional<std::string> fallback) {
    // The address is moved away here, which is why the text for the fallback travels as a
    // parameter of its own. The parent reference stays in the frame until the opener has answered.
    const desktop::UriOpenResult result = co_await opener->open(std::move(address), parent.get());
    if (result) co_return;
    // Only the error is logged, not the address: for a support mail that would be the whole mailto
    // URI with its body.
    log_warning(std::format("nothing opened the About link ({})", result.error()));
    if (!fallback) co_return;
    // Null if the dialog went away while the opener was busy. Otherwise this is a strong
    // reference, released at the end of the scope, so the dialog cannot vanish while the alert is
    // being put up.
    g_autoptr(VornaAboutDialog) alive = dialog.get();
    if (alive != nullptr) show_support_fallback(alive, *fallback);
}

// Data of the alert's response handler. It has its own copy of the address because the string
// given to show_support_fallback ends with the task.
struct SupportCopy {
    WeakAboutDialog dialog;
    std::string address;
};

// Any response other than "copy", closing the alert included, leaves the clipboard alone.
void on_support_copy_response(AdwAlertDialog* /*alert*/, const char* response, gpointer data) {
    const auto* copy = static_cast<const SupportCopy*>(data);
    if (g_strcmp0(response, "copy") != 0) return;
    g_autoptr(VornaAboutDialog) dialog = copy->dialog.get();
    if (dialog != nullptr) copy_with_toast(dialog, copy->address, "about_diagnostics_copied");
}

// Shows the support address in an alert when no mail program took the link, so that the user can
// still copy it.
void show_support_fallback(VornaAboutDialog* dialog, const std::string& address) {
    AdwDialog* alert = adw_alert_dialog_new(tr("about_support_unavailable"), nullptr);
    // The address is shown as typed, never read as markup.
    adw_alert_dialog_set_body_use_markup(ADW_ALERT_DIALOG(alert), FALSE);
    adw_alert_dialog_set_body(ADW_ALERT_DIALOG(alert), address.c_str());
    add_alert_response(ADW_ALERT_DIALOG(alert), "cancel", tr("about_support_cancel"));
    add_alert_response(ADW_ALERT_DIALOG(alert), "copy", tr("about_support_copy_address"));
    // Both Enter and Escape lead to "cancel", so the clipboard is overwritten only when the copy
    // button is chosen.
    adw_alert_dialog_set_default_response(ADW_ALERT_DIALOG(alert), "cancel");
    adw_alert_dialog_set_close_response(ADW_ALERT_DIALOG(alert), "cancel");
    // The closure owns the SupportCopy: the destroy notify deletes it when the handler is
    // disconnected, at the latest when the alert itself is destroyed.
    g_signal_connect_data(
        alert, "response", G_CALLBACK(on_support_copy_response),
        new SupportCopy{WeakAboutDialog(dialog), address},
        +[](gpointer data, GClosure* /*closure*/) { delete static_cast<SupportCopy*>(data); },
        G_CONNECT_DEFAULT);
    adw_dialog_present(alert, GTK_WIDGET(dialog));
}

// Signal handlers on the dialog's own children, connected with
// g_signal_connect_object so that none runs once the dialog is gone.
void on_help_activated(AdwActionRow* /*row*/, VornaAboutDialog* dialog) {
    // Without a fallback, a link that cannot be opened leaves only a log line and shows nothing to
    // the user. The terms and privacy rows work the same way.
    open_about_link(dialog, website_page("/help"), std::nullopt);
}

void on_terms_activated(AdwActionRow* /*row*/, VornaAboutDialog* dialog) {
    open_about_link(dialog, website_page("/terms"), std::nullopt);
}

void on_privacy_activated(AdwActionRow* /*row*/, VornaAboutDialog* dialog) {
    open_about_link(dialog, website_page("/privacy"), std::nullopt);
}

void on_support_activated(AdwActionRow* /*row*/, VornaAboutDialog* dialog) {
    send_support_mail(dialog);
}

void on_acknowledgements_activated(AdwActionRow* /*row*/, VornaAboutDialog* dialog) {
    show_acknowledgements_page(dialog);
}

void on_copy_diagnostics_clicked(GtkButton* /*button*/, VornaAboutDialog* dialog) {
    // A copy: the toast's handlers may refresh the stored text.
    const std::string text = dialog->state->diagnostics_text;
    copy_with_toast(dialog, text, "about_diagnostics_copied");
}

void on_whats_new_activated(AdwActionRow* /*row*/, VornaAboutDialog* dialog) {
    // A copy, so that the tour may set up the row again while it runs.
    const std::function<void(VornaAboutDialog*)> open = dialog->state->open_whats_new;
    // Empty when no tour was given to setup_whats_new_row, and calling an empty std::function
    // would throw.
    if (open) open(dialog);
}

// libadwaita moves the focus into a dialog a few frames after it is mapped,
// to the dialog's focus widget; but when the dialog turns into a bottom sheet
// while it opens (a narrow window), it forgets that widget on the way and
// focuses the first focusable child instead. So once the focus has arrived
// in the dialog, the dialog's own target takes it. A dialog the focus never
// reaches is left alone after a few frames.
gboolean settle_focus_tick(GtkWidget* widget, GdkFrameClock* /*clock*/, gpointer /*data*/) {
    static constexpr int kFramesToWait = 10;
    auto* dialog = VORNA_ABOUT_DIALOG(widget);
    GtkRoot* root = gtk_widget_get_root(widget);
    GtkWidget* focus = root != nullptr ? gtk_root_get_focus(root) : nullptr;
    // A widget is not its own ancestor, so focus on the dialog itself still counts as not arrived;
    // it has to be on something inside.
    if (focus == nullptr || !gtk_widget_is_ancestor(focus, widget)) {
        // The counter is raised before the comparison: from 0, the first nine ticks without focus
        // give 1 to 9 and continue, the tenth gives 10 and removes the callback.
        return ++dialog->state->frames_since_map < kFramesToWait ? G_SOURCE_CONTINUE : G_SOURCE_REMOVE;
    }
    GtkWidget* target = dialog->state->focus_target;
    // A target that is not mapped, such as a hidden row, is passed over and the focus stays where
    // libadwaita put it.
    if (target != nullptr && focus != target && gtk_widget_get_mapped(target)) {
        adw_dialog_set_focus(ADW_DIALOG(dialog), target);
    }
    // The callback ends with the first frame that finds focus in the dialog, whether or not it
    // moved it, so focus changes the user makes later are not undone.
    return G_SOURCE_REMOVE;
}

// Runs at each mapping, so the count starts again from zero; a leftover count would shorten the
// wait the next time the dialog is shown.
void on_dialog_map(GtkWidget* widget, gpointer /*data*/) {
    auto* dialog = VORNA_ABOUT_DIALOG(widget);
    dialog->state->frames_since_map = 0;
    gtk_widget_add_tick_callback(widget, settle_focus_tick, nullptr, nullptr);
}

// Data of one row in the component list. It shares ownership of the attribution, which therefore
// lives as long as the row's handler does.
struct ComponentRowClosure {
    WeakAboutDialog dialog;
    std::shared_ptr<const Attribution> entry;
};

void on_component_row_activated(AdwActionRow* /*row*/, gpointer data) {
    const auto* closure = static_cast<const ComponentRowClosure*>(data);
    g_autoptr(VornaAboutDialog) dialog = closure->dialog.get();
    if (dialog == nullptr) return;
    // The page is built anew for each activation. It was never added to the view beforehand, so
    // the navigation view drops it again once it is popped.
    adw_navigation_view_push(dialog->pages, build_component_page(dialog, *closure->entry));
}

// Holds the full address, since the row's subtitle shows it without the scheme and could not be
// opened as it stands.
struct LinkRowClosure {
    WeakAboutDialog dialog;
    std::string address;
};

void on_link_row_activated(AdwActionRow* /*row*/, gpointer data) {
    const auto* closure = static_cast<const LinkRowClosure*>(data);
    g_autoptr(VornaAboutDialog) dialog = closure->dialog.get();
    if (dialog != nullptr) open_about_link(dialog, closure->address, std::nullopt);
}

// The presentation role keeps a purely decorative icon out of what assistive technology announces.
// It is passed at construction because a widget's accessible role cannot be changed once set.
GtkWidget* presentation_image(const char* icon_name) {
    return GTK_WIDGET(g_object_new(GTK_TYPE_IMAGE, "icon-name", icon_name, "accessible-role",
                                   GTK_ACCESSIBLE_ROLE_PRESENTATION, nullptr));
}

GtkWidget* plain_row(const char* title, const char* subtitle, bool activatable) {
    GtkWidget* row = adw_action_row_new();
    // Markup is switched off before the texts go in, because rows parse them as Pango markup by
    // default: a component name or address containing "&" or "<" has to appear literally.
    adw_preferences_row_set_use_markup(ADW_PREFERENCES_ROW(row), FALSE);
    adw_preferences_row_set_title(ADW_PREFERENCES_ROW(row), title);
    if (subtitle != nullptr) adw_action_row_set_subtitle(ADW_ACTION_ROW(row), subtitle);
    gtk_list_box_row_set_activatable(GTK_LIST_BOX_ROW(row), activatable);
    return row;
}

// Adds one activatable row for an attribution: its names as title, its licence as subtitle and the
// version of its first component at the end. All reads of the entry have to come before it is
// moved into the closure.
void append_component_row(VornaAboutDialog* dialog, std::shared_ptr<const Attribution> entry) {
    const std::string names = component_names(*entry);
    GtkWidget* row = plain_row(names.c_str(), entry->license.c_str(), true);
    if (!entry->components.empty() && entry->components.front().version) {
        GtkWidget* version = gtk_label_new(entry->components.front().version->c_str());
        // Packaged versions run long ("1:1.3.dfsg+really1.3.1-1+deb13u1"):
        // where the row has no room for one it ends in an ellipsis rather
        // than widen the row past a phone's width; the component's page
        // shows it whole.
        gtk_label_set_ellipsize(GTK_LABEL(version), PANGO_ELLIPSIZE_END);
        gtk_label_set_xalign(GTK_LABEL(version), 1);
        gtk_widget_add_css_class(version, "dim-label");
        gtk_widget_add_css_class(version, "numeric");
        adw_action_row_add_suffix(ADW_ACTION_ROW(row), version);
    }
    // Suffixes are laid out in the order they are added, so the arrow comes after the version.
    adw_action_row_add_suffix(ADW_ACTION_ROW(row), presentation_image("go-next-symbolic"));
    g_signal_connect_data(
        row, "activated", G_CALLBACK(on_component_row_activated),
        new ComponentRowClosure{WeakAboutDialog(dialog), std::move(entry)},
        +[](gpointer data, GClosure* /*closure*/) { delete static_cast<ComponentRowClosure*>(data); },
        G_CONNECT_DEFAULT);
    gtk_list_box_append(dialog->components, row);
}

}  // namespace

std::string link_row_subtitle(const std::string& address) {
    const std::size_t scheme_end = address.find("://");
    const std::string shown = scheme_end == std::string::npos ? address : address.substr(scheme_end + 3);
    return "\u2066" + shown + "\u2069";
}

// Replaces each placeholder in the translated line. With "App {version}" and version "1.2" the
// match is at 4, the line becomes "App 1.2" and the search resumes at 7, behind the inserted text.
// Resuming at the match itself would loop forever if the version contained the placeholder. A line
// without a placeholder comes back unchanged.
std::string about_version_line(std::string line, const std::string& version) {
    static constexpr std::string_view placeholder = "{version}";
    for (std::size_t at = line.find(placeholder); at != std::string::npos;
         at = line.find(placeholder, at + version.size())) {
        line.replace(at, placeholder.size(), version);
    }
    return line;
}

// Creates the dialog and fills it, but does not present it. The widget is returned with its
// floating reference, which whoever takes it in will sink.
VornaAboutDialog* render_about_version(std::shared_ptr<desktop::UriOpener> uri_opener,
                                       bool desktop_entry_installed, const AboutDialogSources& sources) {
    const std::string version = VORNA_VERSION;
    // These are the versions of the libraries loaded at run time, not those of the headers the
    // program was built with.
    std::string toolkit = std::format(
        "GTK {}.{}.{}, libadwaita {}.{}.{}", gtk_get_major_version(), gtk_get_minor_version(),
        gtk_get_micro_version(), adw_get_major_version(), adw_get_minor_version(), adw_get_micro_version());
    // The diagnostics source is dereferenced unchecked, so the caller has to supply one. An
    // unknown message locale is passed on as an empty string.
    DiagnosticsInput input =
        build_diagnostics_input(sources.os_release_path, *sources.diagnostics, version, std::move(toolkit),
                                host::messages_locale().value_or(""), desktop_entry_installed);

    auto* dialog = VORNA_ABOUT_DIALOG(g_object_new(VORNA_TYPE_ABOUT_DIALOG, nullptr));
    dialog->state->uri_opener = std::move(uri_opener);
    // Documents given by the caller replace the built-in ones instead of adding to them. They are
    // only stored here; merging waits until the acknowledgements page is first opened.
    dialog->state->inventory_documents =
        sources.inventory_documents ? *sources.inventory_documents : builtin_inventory_documents();
    gtk_label_set_text(dialog->version, about_version_line(tr("about_version_line"), version).c_str());
    dialog->state->diagnostics_input = std::move(input);
    // Has to follow the assignment of the input, without which the refresh returns at once and the
    // label stays unfilled.
    refresh_about_diagnostics(dialog);
    return dialog;
}

// Shows the row only when there are release pages, and then makes it the first focus in place of
// the help row chosen at init. With zero pages the focus target is left as it was.
void setup_whats_new_row(VornaAboutDialog* dialog, std::size_t release_pages,
                         std::function<void(VornaAboutDialog*)> open_tour) {
    gtk_widget_set_visible(GTK_WIDGET(dialog->whats_new_row), release_pages > 0);
    if (release_pages > 0) {
        // The target is recorded twice: libadwaita uses its own focus widget when the dialog
        // opens, and settle_focus_tick uses this one if libadwaita lost track of it.
        dialog->state->focus_target = GTK_WIDGET(dialog->whats_new_row);
        adw_dialog_set_focus(ADW_DIALOG(dialog), GTK_WIDGET(dialog->whats_new_row));
    }
    dialog->state->open_whats_new = std::move(open_tour);
}

// Corrects the desktop entry state after the dialog was rendered. The text is rebuilt only if the
// value really changed.
void about_dialog_record_desktop_entry(VornaAboutDialog* dialog, bool installed) {
    std::optional<DiagnosticsInput>& input = dialog->state->diagnostics_input;
    if (!input || input->desktop_entry_installed == installed) return;
    input->desktop_entry_installed = installed;
    refresh_about_diagnostics(dialog);
}

void refresh_about_diagnostics(VornaAboutDialog* dialog) {
    if (!dialog->state->diagnostics_input) return;
    std::string text = build_diagnostics_text(*dialog->state->diagnostics_input);
    // The label copies the text, so it has to be set before the string is moved into the state.
    gtk_label_set_text(dialog->diagnostics, text.c_str());
    dialog->state->diagnostics_text = std::move(text);
}

// The reference points into the dialog's state: it must not be used after the dialog is finalized,
// and a refresh changes the string behind it. Copy it to keep a snapshot.
const std::string& about_dialog_diagnostics_text(VornaAboutDialog* dialog) {
    return dialog->state->diagnostics_text;
}

const std::optional<DiagnosticsInput>& about_dialog_diagnostics_input(VornaAboutDialog* dialog) {
    return dialog->state->diagnostics_input;
}

// Starts opening an address and returns at once. A failure is reported later by the task, which
// offers the fallback text in an alert if there is one.
void open_about_link(VornaAboutDialog* dialog, std::string address, std::optional<std::string> fallback) {
    // A shared copy, so the opener survives until the task is done even if the dialog and its
    // state are gone by then.
    std::shared_ptr<desktop::UriOpener> opener = dialog->state->uri_opener;
    if (!opener) return;
    GtkRoot* root = gtk_widget_get_root(GTK_WIDGET(dialog));
    // The root is null while the dialog is not in a window; the reference is then empty and the
    // opener is given no parent.
    auto parent = GTK_IS_WINDOW(root) ? desktop::ObjectRef<GtkWindow>::share(GTK_WINDOW(root))
                                      : desktop::ObjectRef<GtkWindow>();
    // Detached because nobody waits for the result: the task does its own logging and fallback.
    async::spawn_local(open_about_link_task(std::move(opener), std::move(address), std::move(parent),
                                            WeakAboutDialog(dialog), std::move(fallback)))
        .detach();
}

// Opens a mail draft with the diagnostics text worked into its body. The bare address goes along
// as the fallback, so the alert shows and copies just that and not the long mailto URI.
void send_support_mail(VornaAboutDialog* dialog) {
    const std::string address = VORNA_SUPPORT_ADDRESS;
    const std::string body = support_mail_body(dialog->state->diagnostics_text);
    open_about_link(dialog, build_mailto_uri(address, tr("about_support_subject"), body), address);
}

// Puts the text on the clipboard and confirms it with a toast. The overlay takes over the toast's
// reference, so the returned pointer is borrowed; a caller that needs it beyond the toast's
// dismissal has to take its own reference.
AdwToast* copy_with_toast(VornaAboutDialog* dialog, const std::string& text, const char* message_id) {
    gdk_clipboard_set_text(gtk_widget_get_clipboard(GTK_WIDGET(dialog)), text.c_str());
    AdwToast* toast = adw_toast_new(tr(message_id));
    adw_toast_set_use_markup(toast, FALSE);
    adw_toast_overlay_add_toast(dialog->toasts, toast);
    return toast;
}

// Fills the component list on the first visit only, which spares a dialog that is just opened and
// closed the merging of the inventory documents.
void show_acknowledgements_page(VornaAboutDialog* dialog) {
    if (!dialog->state->acknowledgements_built) {
        dialog->state->acknowledgements_built = true;
        std::vector<Attribution> entries = merge_acknowledgements(dialog->state->inventory_documents);
        // The placeholder label shows only if the merge gave no entries at all.
        gtk_widget_set_visible(GTK_WIDGET(dialog->components_empty), entries.empty());
        for (Attribution& entry : entries) {
            // Each entry is moved out of the vector, which is not used again after the loop.
            append_component_row(dialog, std::make_shared<const Attribution>(std::move(entry)));
        }
    }
    // Pushing by tag finds a page the navigation view already has and does not create one, so the
    // template has to contain a page with this tag.
    adw_navigation_view_push_by_tag(dialog->pages, "acknowledgements");
}

// Builds the detail page of one attribution: facts about its first component, then the licence
// name and its full text. The entry is only read during the call, as the widgets copy the strings
// and the link rows keep their own addresses. The caller has to push the page or otherwise take it
// over.
AdwNavigationPage* build_component_page(VornaAboutDialog* dialog, const Attribution& entry) {
    GtkWidget* box = gtk_box_new(GTK_ORIENTATION_VERTICAL, 18);
    gtk_widget_set_margin_top(box, 18);
    gtk_widget_set_margin_bottom(box, 24);
    gtk_widget_set_margin_start(box, 12);
    gtk_widget_set_margin_end(box, 12);

    GtkWidget* group = adw_preferences_group_new();
    if (!entry.components.empty()) {
        const AcknowledgedComponent& component = entry.components.front();
        if (component.version) {
            adw_preferences_group_add(
                ADW_PREFERENCES_GROUP(group),
                plain_row(tr("about_licence_version"), component.version->c_str(), false));
        }
        if (component.repository) {
            adw_preferences_group_add(
                ADW_PREFERENCES_GROUP(group),
                make_link_row(dialog, tr("about_licence_repository"), *component.repository));
        }
        // A homepage equal to the repository would give two rows with the same link, so it is left
        // out. If there is no repository the two optionals differ and the homepage is shown.
        if (component.homepage && component.homepage != component.repository) {
            adw_preferences_group_add(
                ADW_PREFERENCES_GROUP(group),
                make_link_row(dialog, tr("about_licence_homepage"), *component.homepage));
        }
    }
    gtk_box_append(GTK_BOX(box), group);

    GtkWidget* name = gtk_label_new(entry.name.c_str());
    gtk_label_set_xalign(GTK_LABEL(name), 0);
    gtk_label_set_wrap(GTK_LABEL(name), TRUE);
    gtk_widget_add_css_class(name, "heading");
    gtk_box_append(GTK_BOX(box), name);

    // A plain label, so angle brackets and ampersands in a licence text are not parsed as markup.
    GtkWidget* text = gtk_label_new(entry.text.c_str());
    gtk_label_set_xalign(GTK_LABEL(text), 0);
    gtk_label_set_wrap(GTK_LABEL(text), TRUE);
    // Long addresses and rules inside licence texts must not widen the page.
    gtk_label_set_wrap_mode(GTK_LABEL(text), PANGO_WRAP_WORD_CHAR);
    gtk_label_set_selectable(GTK_LABEL(text), TRUE);
    gtk_widget_add_css_class(text, "caption");
    gtk_widget_add_css_class(text, "monospace");
    gtk_box_append(GTK_BOX(box), text);

    GtkWidget* clamp = adw_clamp_new();
    adw_clamp_set_maximum_size(ADW_CLAMP(clamp), 600);
    adw_clamp_set_child(ADW_CLAMP(clamp), box);
    GtkWidget* scrolled = gtk_scrolled_window_new();
    // There is no horizontal scrolling, so the content's minimum width becomes the page's; this is
    // why the labels above have to wrap.
    gtk_scrolled_window_set_policy(GTK_SCROLLED_WINDOW(scrolled), GTK_POLICY_NEVER, GTK_POLICY_AUTOMATIC);
    gtk_scrolled_window_set_child(GTK_SCROLLED_WINDOW(scrolled), clamp);
    GtkWidget* toolbar = adw_toolbar_view_new();
    adw_toolbar_view_add_top_bar(ADW_TOOLBAR_VIEW(toolbar), adw_header_bar_new());
    adw_toolbar_view_set_content(ADW_TOOLBAR_VIEW(toolbar), scrolled);
    return adw_navigation_page_new(toolbar, component_names(entry).c_str());
}

// Makes a row that opens the address when activated. The subtitle is the shortened form, while the
// closure keeps the address unchanged for opening.
GtkWidget* make_link_row(VornaAboutDialog* dialog, const char* title, const std::string& address) {
    const std::string subtitle = link_row_subtitle(address);
    GtkWidget* row = plain_row(title, subtitle.c_str(), true);
    g_signal_connect_data(
        row, "activated", G_CALLBACK(on_link_row_activated),
        new LinkRowClosure{WeakAboutDialog(dialog), address},
        +[](gpointer data, GClosure* /*closure*/) { delete static_cast<LinkRowClosure*>(data); },
        G_CONNECT_DEFAULT);
    return row;
}

}  // namespace vorna::ui

// Instance init has already run at this point, so the template children are bound and can be
// connected to.
static void vorna_about_dialog_constructed(GObject* object) {
    G_OBJECT_CLASS(vorna_about_dialog_parent_class)->constructed(object);
    auto* dialog = VORNA_ABOUT_DIALOG(object);
    using namespace vorna::ui;
    g_signal_connect_object(dialog->help_row, "activated", G_CALLBACK(on_help_activated), dialog,
                            G_CONNECT_DEFAULT);
    g_signal_connect_object(dialog->terms_row, "activated", G_CALLBACK(on_terms_activated), dialog,
                            G_CONNECT_DEFAULT);
    g_signal_connect_object(dialog->privacy_row, "activated", G_CALLBACK(on_privacy_activated), dialog,
                            G_CONNECT_DEFAULT);
    g_signal_connect_object(dialog->support_row, "activated", G_CALLBACK(on_support_activated), dialog,
                            G_CONNECT_DEFAULT);
    g_signal_connect_object(dialog->acknowledgements_row, "activated",
                            G_CALLBACK(on_acknowledgements_activated), dialog, G_CONNECT_DEFAULT);
    g_signal_connect_object(dialog->copy_diagnostics, "clicked", G_CALLBACK(on_copy_diagnostics_clicked),
                            dialog, G_CONNECT_DEFAULT);
    g_signal_connect_object(dialog->whats_new_row, "activated", G_CALLBACK(on_whats_new_activated), dialog,
                            G_CONNECT_DEFAULT);
    // A plain connection is enough here: the dialog is the emitter itself, and the handler gets no
    // other object that could go away first.
    g_signal_connect(dialog, "map", G_CALLBACK(on_dialog_map), nullptr);
}

// Releases the template children, after which the bound child pointers are cleared. The state is
// left alone because dispose may run more than once and the instance can still be reached until
// finalize.
static void vorna_about_dialog_dispose(GObject* object) {
    gtk_widget_dispose_template(GTK_WIDGET(object), VORNA_TYPE_ABOUT_DIALOG);
    G_OBJECT_CLASS(vorna_about_dialog_parent_class)->dispose(object);
}

// Runs exactly once, after the last reference is gone, which makes it the place to delete the
// state. The parent's finalize comes last because it frees the instance memory.
static void vorna_about_dialog_finalize(GObject* object) {
    auto* dialog = VORNA_ABOUT_DIALOG(object);
    delete dialog->state;
    dialog->state = nullptr;
    G_OBJECT_CLASS(vorna_about_dialog_parent_class)->finalize(object);
}

static void vorna_about_dialog_class_init(VornaAboutDialogClass* klass) {
    GObjectClass* object_class = G_OBJECT_CLASS(klass);
    object_class->constructed = vorna_about_dialog_constructed;
    object_class->dispose = vorna_about_dialog_dispose;
    object_class->finalize = vorna_about_dialog_finalize;
    GtkWidgetClass* widget_class = GTK_WIDGET_CLASS(klass);
    gtk_widget_class_set_template_from_resource(widget_class, VORNA_RESOURCE_BASE_PATH "/about.ui");
    // Pairs each object id in the template with the struct field that receives it. The ids have to
    // match about.ui exactly.
    const struct {
        const char* id;
        glong offset;
    } children[] = {
        {"toasts", G_STRUCT_OFFSET(VornaAboutDialog, toasts)},
        {"pages", G_STRUCT_OFFSET(VornaAboutDialog, pages)},
        {"version", G_STRUCT_OFFSET(VornaAboutDialog, version)},
        {"help_row", G_STRUCT_OFFSET(VornaAboutDialog, help_row)},
        {"whats_new_row", G_STRUCT_OFFSET(VornaAboutDialog, whats_new_row)},
        {"support_row", G_STRUCT_OFFSET(VornaAboutDialog, support_row)},
        {"terms_row", G_STRUCT_OFFSET(VornaAboutDialog, terms_row)},
        {"privacy_row", G_STRUCT_OFFSET(VornaAboutDialog, privacy_row)},
        {"acknowledgements_row", G_STRUCT_OFFSET(VornaAboutDialog, acknowledgements_row)},
        {"copy_diagnostics", G_STRUCT_OFFSET(VornaAboutDialog, copy_diagnostics)},
        {"diagnostics", G_STRUCT_OFFSET(VornaAboutDialog, diagnostics)},
        {"components", G_STRUCT_OFFSET(VornaAboutDialog, components)},
        {"components_empty", G_STRUCT_OFFSET(VornaAboutDialog, components_empty)},
    };
    for (const auto& child : children) {
        // FALSE means the child is not exposed as an internal child to other templates. The offset
        // tells GTK where to store the pointer when an instance initializes its template.
        gtk_widget_class_bind_template_child_full(widget_class, child.id, FALSE, child.offset);
    }
}

// Allocates the state first, so it is there for whatever runs while the template is built, and
// reads the child pointers only after gtk_widget_init_template has set them.
static void vorna_about_dialog_init(VornaAboutDialog* dialog) {
    dialog->state = new AboutDialogState();
    gtk_widget_init_template(GTK_WIDGET(dialog));
    // Lists each child with the widget type its field is declared as. A new template child has to
    // be added in three places: the instance struct, the binding table in class init and this
    // list.
    vorna::ui::verify_template_children(
        VORNA_TYPE_ABOUT_DIALOG,
        {
            {"toasts", ADW_TYPE_TOAST_OVERLAY, dialog->toasts},
            {"pages", ADW_TYPE_NAVIGATION_VIEW, dialog->pages},
            {"version", GTK_TYPE_LABEL, dialog->version},
            {"help_row", ADW_TYPE_ACTION_ROW, dialog->help_row},
            {"whats_new_row", ADW_TYPE_ACTION_ROW, dialog->whats_new_row},
            {"support_row", ADW_TYPE_ACTION_ROW, dialog->support_row},
            {"terms_row", ADW_TYPE_ACTION_ROW, dialog->terms_row},
            {"privacy_row", ADW_TYPE_ACTION_ROW, dialog->privacy_row},
            {"acknowledgements_row", ADW_TYPE_ACTION_ROW, dialog->acknowledgements_row},
            {"copy_diagnostics", GTK_TYPE_BUTTON, dialog->copy_diagnostics},
            {"diagnostics", GTK_TYPE_LABEL, dialog->diagnostics},
            {"components", GTK_TYPE_LIST_BOX, dialog->components},
            {"components_empty", GTK_TYPE_LABEL, dialog->components_empty},
        });
    // The default first focus, which setup_whats_new_row replaces when there is a tour to show.
    dialog->state->focus_target = GTK_WIDGET(dialog->help_row);
}
