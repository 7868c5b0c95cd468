#include "ui/shortcuts_dialog.h"

#include <array>
#include <string>
#include <vector>

#include "ui/translate.h"

namespace {

// One line of the dialog: an action whose accelerators it shows, or a fixed
// accelerator text (space-separated alternatives).
struct ShortcutItem {
    const char* title;
    const char* action;
    const char* accelerators;
};

struct ShortcutSection {
    const char* title;
    std::vector<ShortcutItem> items;
};

const std::array<ShortcutSection, 3>& sections() {
    static const std::array<ShortcutSection, 3> all = {{
        {"shortcuts_section_general",
         {
             {"shell_preferences", "win.preferences", nullptr},
             {"shell_menu", nullptr, "F10"},
             {"shortcuts_title", "win.show-shortcuts", nullptr},
             {"shortcuts_help", "win.help", nullptr},
             {"shortcuts_close_window", "win.close-window", nullptr},
             {"shell_quit", "app.quit", nullptr},
         }},
        {"shell_inbox_title",
         {
             {"shell_search", "win.find", nullptr},
             {"shell_refresh", "win.refresh", nullptr},
             {"shell_facets_toggle", "win.toggle-filters", nullptr},
             {"detail_delete", nullptr, "Delete"},
             {"shortcuts_row_menu", nullptr, "Menu <Shift>F10"},
         }},
        {"shell_detail_title",
         {
             {"shortcuts_back", "win.close-detail", nullptr},
         }},
    }};
    return all;
}

struct RowKeys {
    const ShortcutItem* item;
    GtkBox* keys;
};

}  // namespace

struct _VornaShortcutsDialog {
    AdwDialog parent_instance;
    GtkApplication* application;  // weak: the application outlives its dialogs
    std::vector<RowKeys>* rows;
};

G_DEFINE_FINAL_TYPE(VornaShortcutsDialog, vorna_shortcuts_dialog, ADW_TYPE_DIALOG)

namespace {

std::vector<std::string> accelerators_of(VornaShortcutsDialog* dialog, const ShortcutItem& item) {
    std::vector<std::string> texts;
    if (item.action != nullptr) {
        if (dialog->application == nullptr) return texts;
        g_auto(GStrv) accels = gtk_application_get_accels_for_action(dialog->application, item.action);
        for (char** accel = accels; accel != nullptr && *accel != nullptr; ++accel)
            texts.emplace_back(*accel);
        return texts;
    }
    g_auto(GStrv) parts = g_strsplit(item.accelerators, " ", -1);
    for (char** part = parts; *part != nullptr; ++part) texts.emplace_back(*part);
    return texts;
}

// The accelerator as the keyboard shows it ("Ctrl+?"), or as written when
// it does not parse.
std::string keycap_label(const std::string& accelerator) {
    guint key = 0;
    GdkModifierType modifiers = static_cast<GdkModifierType>(0);
    if (!gtk_accelerator_parse(accelerator.c_str(), &key, &modifiers)) return accelerator;
    g_autofree char* label = gtk_accelerator_get_label(key, modifiers);
    return label != nullptr ? label : accelerator;
}

void fill_keys(VornaShortcutsDialog* dialog, const RowKeys& row) {
    while (GtkWidget* child = gtk_widget_get_first_child(GTK_WIDGET(row.keys))) {
        gtk_box_remove(row.keys, child);
    }
    for (const std::string& accelerator : accelerators_of(dialog, *row.item)) {
        // The theme draws keycaps inside a "shortcut" node.
        GtkWidget* shortcut = GTK_WIDGET(
            g_object_new(GTK_TYPE_BOX, "css-name", "shortcut", "valign", GTK_ALIGN_CENTER, nullptr));
        GtkWidget* cap = gtk_label_new(keycap_label(accelerator).c_str());
        gtk_widget_add_css_class(cap, "keycap");
        gtk_box_append(GTK_BOX(shortcut), cap);
        gtk_box_append(row.keys, shortcut);
    }
}

void refresh_keys(VornaShortcutsDialog* dialog) {
    for (const RowKeys& row : *dialog->rows) {
        if (row.item->action != nullptr) fill_keys(dialog, row);
    }
}

void on_map(GtkWidget* widget, gpointer /*data*/) {
    refresh_keys(VORNA_SHORTCUTS_DIALOG(widget));
}

void on_direction_changed(GtkWidget* widget, GtkTextDirection /*previous*/, gpointer /*data*/) {
    refresh_keys(VORNA_SHORTCUTS_DIALOG(widget));
}

void build(VornaShortcutsDialog* dialog) {
    GtkWidget* page = adw_preferences_page_new();
    for (const ShortcutSection& section : sections()) {
        GtkWidget* group = adw_preferences_group_new();
        // Group titles are markup; ours are plain translations.
        g_autofree char* title = g_markup_escape_text(vorna::ui::tr(section.title), -1);
        adw_preferences_group_set_title(ADW_PREFERENCES_GROUP(group), title);
        for (const ShortcutItem& item : section.items) {
            GtkWidget* row = adw_action_row_new();
            adw_preferences_row_set_use_markup(ADW_PREFERENCES_ROW(row), FALSE);
            adw_preferences_row_set_title(ADW_PREFERENCES_ROW(row), vorna::ui::tr(item.title));
            GtkWidget* keys = gtk_box_new(GTK_ORIENTATION_HORIZONTAL, 6);
            gtk_widget_set_valign(keys, GTK_ALIGN_CENTER);
            adw_action_row_add_suffix(ADW_ACTION_ROW(row), keys);
            adw_preferences_group_add(ADW_PREFERENCES_GROUP(group), row);
            dialog->rows->push_back(RowKeys{&item, GTK_BOX(keys)});
            fill_keys(dialog, dialog->rows->back());
        }
        adw_preferences_page_add(ADW_PREFERENCES_PAGE(page), ADW_PREFERENCES_GROUP(group));
    }
    GtkWidget* toolbar = adw_toolbar_view_new();
    adw_toolbar_view_add_top_bar(ADW_TOOLBAR_VIEW(toolbar), adw_header_bar_new());
    adw_toolbar_view_set_content(ADW_TOOLBAR_VIEW(toolbar), page);
    adw_dialog_set_child(ADW_DIALOG(dialog), toolbar);
}

}  // namespace

static void vorna_shortcuts_dialog_finalize(GObject* object) {
    auto* dialog = VORNA_SHORTCUTS_DIALOG(object);
    delete dialog->rows;
    if (dialog->application != nullptr) {
        g_object_remove_weak_pointer(G_OBJECT(dialog->application),
                                     reinterpret_cast<gpointer*>(&dialog->application));
    }
    G_OBJECT_CLASS(vorna_shortcuts_dialog_parent_class)->finalize(object);
}

static void vorna_shortcuts_dialog_class_init(VornaShortcutsDialogClass* klass) {
    G_OBJECT_CLASS(klass)->finalize = vorna_shortcuts_dialog_finalize;
}

static void vorna_shortcuts_dialog_init(VornaShortcutsDialog* dialog) {
    dialog->application = nullptr;
    dialog->rows = new std::vector<RowKeys>();
}

namespace vorna::ui {

AdwDialog* shortcuts_dialog_new(GtkApplication* application) {
    auto* dialog =
        VORNA_SHORTCUTS_DIALOG(g_object_new(VORNA_TYPE_SHORTCUTS_DIALOG, "title", tr("shortcuts_title"),
                                            "content-width", 480, "content-height", 640, nullptr));
    dialog->application = application;
    if (application != nullptr) {
        g_object_add_weak_pointer(G_OBJECT(application), reinterpret_cast<gpointer*>(&dialog->application));
    }
    build(dialog);
    g_signal_connect(dialog, "map", G_CALLBACK(on_map), nullptr);
    g_signal_connect(dialog, "direction-changed", G_CALLBACK(on_direction_changed), nullptr);
    return ADW_DIALOG(dialog);
}

std::vector<std::vector<std::string>> shortcuts_dialog_keycaps(VornaShortcutsDialog* dialog) {
    std::vector<std::vector<std::string>> all;
    for (const RowKeys& row : *dialog->rows) {
        std::vector<std::string>& caps = all.emplace_back();
        for (GtkWidget* shortcut = gtk_widget_get_first_child(GTK_WIDGET(row.keys)); shortcut != nullptr;
             shortcut = gtk_widget_get_next_sibling(shortcut)) {
            caps.emplace_back(gtk_label_get_text(GTK_LABEL(gtk_widget_get_first_child(shortcut))));
        }
    }
    return all;
}

}  // namespace vorna::ui
