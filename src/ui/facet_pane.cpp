/*
 * Draws the sidebar's folder list and its foldable facet sections, and turns clicks on their rows
 * into a FacetChoice for the one choice handler. facet_pane_render compares the new facets with
 * the rows held in FacetPaneState: widgets are rebuilt only when folders, kinds or keys differ,
 * otherwise just changed counts and marks are redrawn. Clicks come back as row indexes, which are
 * mapped to a folder or key and passed to hand_over. Signal handlers hold the pane weakly and take
 * a strong reference while they run. Folding is stored by kind, apart from the sections, so it
 * outlasts a rebuild.
 */
#include "ui/facet_pane.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "config.h"
#include "host/text_helpers.h"
#include "ui/row_text.h"
#include "ui/template_check.h"
#include "ui/translate.h"

namespace {

using vorna::store::FacetKey;
using vorna::store::FacetKind;
using vorna::store::InboxFolder;

// A folder row as last drawn. The pointers are borrowed from the list box and are valid until
// render_folders clears the list.
struct FolderRow {
    GtkListBoxRow* row = nullptr;
    AdwBin* slot = nullptr;
    // The count last drawn; it means something only once `selected` is set.
    std::int64_t count = 0;
    // What the row shows; unset until first drawn.
    std::optional<bool> selected;
    InboxFolder folder = InboxFolder::All;
};

// A facet row as last drawn, with borrowed widgets. `key` is its identity: same_sections compares
// it to decide whether the row can stay.
struct FacetRow {
    FacetKey key;
    GtkListBoxRow* row = nullptr;
    AdwBin* slot = nullptr;
    std::int64_t count = 0;
    std::optional<bool> selected;
};

// One facet group on screen. Header and revealer are neighbours in the pane's box, which owns
// them; `rows` follows the order of the group's entries.
struct Section {
    std::vector<FacetRow> rows;
    GtkButton* header = nullptr;
    GtkImage* expander = nullptr;
    GtkRevealer* revealer = nullptr;
    FacetKind kind = FacetKind::Application;
};

// The pane's C++ state. It sits behind a pointer because GObject allocates the instance as zeroed
// memory and runs no C++ constructors or destructors for members.
struct FacetPaneState {
    vorna::ui::ChoiceHandler choice_handler;
    std::vector<FolderRow> folders;
    std::vector<Section> sections;
    // Folded sections; all start unfolded, and the choice lasts as long as
    // the pane.
    std::vector<FacetKind> collapsed;
};

}  // namespace

struct _VornaFacetPane {
    AdwBin parent_instance;

    // These three are filled in by gtk_widget_init_template and belong to the template, so they
    // are not released here.
    GtkListBox* folders;
    GtkBox* sections;
    GtkLabel* empty;

    // Owned: created in vorna_facet_pane_init, deleted in finalize.
    FacetPaneState* state;
};

// Supplies the type function and vorna_facet_pane_parent_class, and expects the class_init and
// init functions below under exactly these names.
G_DEFINE_FINAL_TYPE(VornaFacetPane, vorna_facet_pane, ADW_TYPE_BIN)

namespace {

using vorna::ui::FacetChoice;

// The closure data of a section's handlers: the pane and the list box held
// weakly, and the keys of the section's rows in row order.
struct SectionPick {
    // Weak, because the closures belong to widgets inside the pane; a strong reference from there
    // would be a cycle that keeps the pane alive.
    GWeakRef pane;
    GWeakRef list;
    // Shared by the two handlers of a section. A row's index in the list box is also its key's
    // index here.
    std::shared_ptr<const std::vector<FacetKey>> keys;

    SectionPick(VornaFacetPane* owner, GtkListBox* box, std::shared_ptr<const std::vector<FacetKey>> row_keys)
        : keys(std::move(row_keys)) {
        g_weak_ref_init(&pane, owner);
        g_weak_ref_init(&list, box);
    }
    // GLib keeps track of a GWeakRef by its address, so the object must stay where it was
    // initialised and cannot be copied.
    SectionPick(const SectionPick&) = delete;
    SectionPick& operator=(const SectionPick&) = delete;
    ~SectionPick() {
        g_weak_ref_clear(&pane);
        g_weak_ref_clear(&list);
    }
};

// Runs when the closure is finalized, so the data lives as long as its signal connection may use
// it.
void free_section_pick(gpointer data, GClosure* /*closure*/) {
    delete static_cast<SectionPick*>(data);
}

// Returns a heap weak reference for use as signal data. It comes from g_new0, so it must go back
// through free_weak_pane, not delete.
GWeakRef* weak_pane(VornaFacetPane* pane) {
    auto* ref = g_new0(GWeakRef, 1);
    g_weak_ref_init(ref, pane);
    return ref;
}

void free_weak_pane(gpointer data, GClosure* /*closure*/) {
    auto* ref = static_cast<GWeakRef*>(data);
    g_weak_ref_clear(ref);
    g_free(ref);
}

// Gives a new strong reference, or null once the pane is gone. Callers keep it in a g_autoptr, so
// the pane outlives the whole handler even if the choice handler drops it.
VornaFacetPane* resolve_pane(GWeakRef* ref) {
    return static_cast<VornaFacetPane*>(g_weak_ref_get(ref));
}

void hand_over(VornaFacetPane* pane, FacetChoice choice) {
    // A copy: the handler renders the sidebar again.
    const vorna::ui::ChoiceHandler handler = pane->state->choice_handler;
    // With no handler set the pick is dropped.
    if (handler) handler(std::move(choice));
}

// A row index as a pick takes it: below 0 counts as 0; past the end is none.
std::optional<std::size_t> pick_index(int index, std::size_t size) {
    // The max comes before the cast, since -1 as size_t would be a huge number. With 3 rows, -1
    // gives 0, 2 gives 2 and 3 gives none; with no rows every index gives none.
    const auto at = static_cast<std::size_t>(std::max(index, 0));
    if (at >= size) return std::nullopt;
    return at;
}

// Turns a row index into a choice. A key holds either a name or a priority, and which one it holds
// decides the kind of FacetChoice.
void pick_key(VornaFacetPane* pane, const std::vector<FacetKey>& keys, int index) {
    const auto at = pick_index(index, keys.size());
    if (!at) return;
    const FacetKey& key = keys[*at];
    if (const auto* name = std::get_if<std::string>(&key.value)) {
        hand_over(pane, FacetChoice{*name});
    } else {
        hand_over(pane, FacetChoice{std::get<vorna::api::Priority>(key.value)});
    }
}

void on_folder_activated(GtkListBox* /*box*/, GtkListBoxRow* row, gpointer data) {
    g_autoptr(VornaFacetPane) pane = resolve_pane(static_cast<GWeakRef*>(data));
    if (pane == nullptr) return;
    // Rows are appended in the order of state->folders, so the row's index finds its folder. The
    // state is read at click time, which lets one connection serve every rebuild.
    const auto at = pick_index(gtk_list_box_row_get_index(row), pane->state->folders.size());
    if (!at) return;
    hand_over(pane, FacetChoice{pane->state->folders[*at].folder});
}

void on_facet_activated(GtkListBox* /*box*/, GtkListBoxRow* row, gpointer data) {
    auto* pick = static_cast<SectionPick*>(data);
    g_autoptr(VornaFacetPane) pane = resolve_pane(&pick->pane);
    if (pane == nullptr) return;
    // Looks the index up in the keys made with this list, not in the pane's current sections, so
    // index and keys belong together.
    pick_key(pane, *pick->keys, gtk_list_box_row_get_index(row));
}

// The list box activates a row on the first click of a multi-click only;
// each further click of it is one more pick.
void on_facet_released(GtkGestureClick* /*gesture*/, int n_press, double /*x*/, double y, gpointer data) {
    // The first click is left to on_facet_activated. A triple click thus makes three picks: one
    // there and two here.
    if (n_press < 2) return;
    auto* pick = static_cast<SectionPick*>(data);
    g_autoptr(VornaFacetPane) pane = resolve_pane(&pick->pane);
    g_autoptr(GtkListBox) box = static_cast<GtkListBox*>(g_weak_ref_get(&pick->list));
    if (pane == nullptr || box == nullptr) return;
    int at = 0;
    // Converting NaN or a value outside int's range to int is undefined. NaN therefore becomes 0
    // and the rest is clamped first; 41.7 becomes 41.
    if (!std::isnan(y)) {
        at = static_cast<int>(std::clamp(y, static_cast<double>(std::numeric_limits<std::int32_t>::min()),
                                         static_cast<double>(std::numeric_limits<std::int32_t>::max())));
    }
    GtkListBoxRow* row = gtk_list_box_get_row_at_y(box, at);
    // No row lies at that height, for instance below the last one.
    if (row == nullptr) return;
    pick_key(pane, *pick->keys, gtk_list_box_row_get_index(row));
}

// Brings revealer, arrow icon and accessible state of each section in line with `collapsed`. It
// must run after a toggle and after a rebuild, as new sections do not know the stored choice.
void apply_section_states(VornaFacetPane* pane) {
    const std::vector<FacetKind> collapsed = pane->state->collapsed;
    for (const Section& section : pane->state->sections) {
        const bool expanded = std::ranges::find(collapsed, section.kind) == collapsed.end();
        gtk_revealer_set_reveal_child(section.revealer, expanded);
        gtk_image_set_from_icon_name(section.expander, expanded ? "pan-down-symbolic" : "pan-end-symbolic");
        // The variable arguments are pairs of state and value; the -1 ends the list and must stay.
        gtk_accessible_update_state(GTK_ACCESSIBLE(section.header), GTK_ACCESSIBLE_STATE_EXPANDED, expanded,
                                    -1);
    }
}

// Folds or unfolds by kind. A kind is added only when absent, so it is listed at most once and one
// erase is enough to unfold it.
void toggle_facet_section(VornaFacetPane* pane, FacetKind kind) {
    std::vector<FacetKind>& collapsed = pane->state->collapsed;
    if (const auto found = std::ranges::find(collapsed, kind); found != collapsed.end()) {
        collapsed.erase(found);
    } else {
        collapsed.push_back(kind);
    }
    apply_section_states(pane);
}

struct SidebarRow {
    GtkListBoxRow* row;
    AdwBin* slot;
};

// Lays out the optional leading widget, the label and an empty slot in that order. The label
// expands and so pushes the slot to the row's end, where the render functions later put a count or
// a mark. The row is returned without a parent; the caller has to append it to a list box.
SidebarRow build_sidebar_row(const std::string& text, const std::string& accessible_label,
                             GtkWidget* leading) {
    GtkWidget* box = gtk_box_new(GTK_ORIENTATION_HORIZONTAL, 12);
    gtk_widget_set_margin_start(box, 12);
    gtk_widget_set_margin_end(box, 12);
    gtk_widget_set_margin_top(box, 8);
    gtk_widget_set_margin_bottom(box, 8);
    if (leading != nullptr) gtk_box_append(GTK_BOX(box), leading);
    GtkWidget* label = gtk_label_new(text.c_str());
    gtk_label_set_xalign(GTK_LABEL(label), 0);
    gtk_widget_set_hexpand(label, TRUE);
    gtk_label_set_ellipsize(GTK_LABEL(label), PANGO_ELLIPSIZE_END);
    gtk_box_append(GTK_BOX(box), label);
    GtkWidget* slot = adw_bin_new();
    gtk_box_append(GTK_BOX(box), slot);
    GtkWidget* row = gtk_list_box_row_new();
    gtk_list_box_row_set_child(GTK_LIST_BOX_ROW(row), box);
    // Set apart from the visible text, which may carry direction marks that do not belong in the
    // spoken name.
    gtk_accessible_update_property(GTK_ACCESSIBLE(row), GTK_ACCESSIBLE_PROPERTY_LABEL,
                                   accessible_label.c_str(), -1);
    return {GTK_LIST_BOX_ROW(row), ADW_BIN(slot)};
}

GtkWidget* count_label(std::int64_t count) {
    GtkWidget* label = gtk_label_new(std::to_string(count).c_str());
    gtk_widget_add_css_class(label, "caption");
    gtk_widget_add_css_class(label, "dim-label");
    gtk_widget_add_css_class(label, "numeric");
    return label;
}

// An image that assistive technology passes over. The role can be set only at construction, hence
// g_object_new in place of gtk_image_new.
GtkWidget* presentation_image(const char* icon_name) {
    return GTK_WIDGET(g_object_new(GTK_TYPE_IMAGE, "accessible-role", GTK_ACCESSIBLE_ROLE_PRESENTATION,
                                   "icon-name", icon_name, nullptr));
}

// Builds the row without its count or check mark. `selected` stays unset, which makes
// render_sections fill the slot on its first pass. `marks` may be null.
FacetRow build_facet_row(const vorna::store::FacetEntry& entry, GtkSizeGroup* marks) {
    FacetRow made{entry.key, nullptr, nullptr, 0, std::nullopt};
    SidebarRow row{};
    if (const auto* name = std::get_if<std::string>(&entry.key.value)) {
        const std::string cleaned = vorna::ui::collapse_whitespace(*name);
        const bool right_to_left = gtk_widget_get_default_direction() == GTK_TEXT_DIR_RTL;
        // The direction mark goes only into the visible text; the accessible label gets the
        // cleaned name alone.
        row =
            build_sidebar_row(vorna::host::wrap_in_direction_mark(cleaned, right_to_left), cleaned, nullptr);
    } else {
        const vorna::ui::PriorityMark& mark =
            vorna::ui::priority_mark(std::get<vorna::api::Priority>(entry.key.value));
        const std::string priority_name = vorna::ui::tr(mark.name);
        // Presentation role again: the row's label already says the priority, so the glyph must
        // not be announced as well.
        GtkWidget* glyph =
            GTK_WIDGET(g_object_new(GTK_TYPE_LABEL, "accessible-role", GTK_ACCESSIBLE_ROLE_PRESENTATION,
                                    "label", mark.glyph, nullptr));
        gtk_label_set_xalign(GTK_LABEL(glyph), 0.5F);
        gtk_widget_add_css_class(glyph, "vorna-priority-mark");
        gtk_widget_add_css_class(glyph, mark.style);
        // The group gives all glyphs one width, so the names after them start at the same place.
        if (marks != nullptr) gtk_size_group_add_widget(marks, glyph);
        row = build_sidebar_row(priority_name, priority_name, glyph);
    }
    made.row = row.row;
    made.slot = row.slot;
    return made;
}

// Builds a group's header button and its revealer with the list box inside. Both are returned
// without a parent for render_sections to append. A new revealer starts closed, so nothing shows
// until apply_section_states has run.
Section build_facet_section(VornaFacetPane* pane, const vorna::store::FacetGroup& group) {
    Section section;
    section.kind = group.kind;
    GtkWidget* title =
        gtk_label_new(vorna::ui::tr(group.kind == FacetKind::Application ? "sidebar_section_applications"
                                                                         : "sidebar_section_priorities"));
    gtk_label_set_xalign(GTK_LABEL(title), 0);
    gtk_widget_set_hexpand(title, TRUE);
    gtk_label_set_ellipsize(GTK_LABEL(title), PANGO_ELLIPSIZE_END);
    gtk_widget_add_css_class(title, "heading");
    gtk_widget_add_css_class(title, "dim-label");
    GtkWidget* expander = presentation_image("pan-down-symbolic");
    gtk_widget_add_css_class(expander, "dim-label");
    GtkWidget* header_box = gtk_box_new(GTK_ORIENTATION_HORIZONTAL, 6);
    gtk_box_append(GTK_BOX(header_box), title);
    gtk_box_append(GTK_BOX(header_box), expander);
    GtkWidget* header = gtk_button_new();
    gtk_button_set_child(GTK_BUTTON(header), header_box);
    gtk_widget_set_margin_start(header, 25);
    gtk_widget_set_margin_end(header, 25);
    gtk_widget_set_margin_top(header, 18);
    gtk_widget_set_margin_bottom(header, 4);
    gtk_widget_add_css_class(header, "flat");
    gtk_widget_add_css_class(header, "vorna-facet-heading");
    const FacetKind kind = group.kind;
    // The lambdas below become plain function pointers and cannot capture, so pane and kind travel
    // in this struct. The pane is weak because the header sits inside it.
    struct Toggle {
        GWeakRef pane;
        FacetKind kind;
    };
    auto* toggle = new Toggle{{}, kind};
    g_weak_ref_init(&toggle->pane, pane);
    g_signal_connect_data(
        header, "clicked", G_CALLBACK(+[](GtkButton*, gpointer data) {
            auto* held = static_cast<Toggle*>(data);
            g_autoptr(VornaFacetPane) target = resolve_pane(&held->pane);
            if (target != nullptr) toggle_facet_section(target, held->kind);
        }),
        toggle,
        +[](gpointer data, GClosure*) {
            // The weak reference has to be cleared before its memory is freed, or GLib would keep
            // a stale address.
            auto* held = static_cast<Toggle*>(data);
            g_weak_ref_clear(&held->pane);
            delete held;
        },
        G_CONNECT_DEFAULT);

    GtkWidget* revealer = gtk_revealer_new();
    gtk_revealer_set_transition_type(GTK_REVEALER(revealer), GTK_REVEALER_TRANSITION_TYPE_SLIDE_DOWN);
    GtkWidget* list = gtk_list_box_new();
    // Rows can still be activated without selection. What is chosen is shown by a check mark
    // instead, drawn in render_sections.
    gtk_list_box_set_selection_mode(GTK_LIST_BOX(list), GTK_SELECTION_NONE);
    gtk_widget_add_css_class(list, "navigation-sidebar");
    gtk_revealer_set_child(GTK_REVEALER(revealer), list);

    auto keys = std::make_shared<std::vector<FacetKey>>();
    // Same order as the rows appended below; the index lookup in pick_key depends on it.
    for (const auto& entry : group.entries) keys->push_back(entry.key);
    const bool any_priority = std::ranges::any_of(group.entries, [](const auto& entry) {
        return std::holds_alternative<vorna::api::Priority>(entry.key.value);
    });
    // Made only when there is a glyph to align; a group of names passes null to build_facet_row.
    GtkSizeGroup* marks = any_priority ? gtk_size_group_new(GTK_SIZE_GROUP_HORIZONTAL) : nullptr;
    for (const auto& entry : group.entries) {
        FacetRow row = build_facet_row(entry, marks);
        gtk_list_box_append(GTK_LIST_BOX(list), GTK_WIDGET(row.row));
        section.rows.push_back(std::move(row));
    }
    // The widgets hold the size group from here on.
    if (marks != nullptr) g_object_unref(marks);

    GtkGesture* clicks = gtk_gesture_click_new();
    gtk_gesture_single_set_button(GTK_GESTURE_SINGLE(clicks), GDK_BUTTON_PRIMARY);
    // Each connection gets its own SectionPick, because each closure deletes the one it holds.
    // Only the keys are shared.
    g_signal_connect_data(clicks, "released", G_CALLBACK(on_facet_released),
                          new SectionPick(pane, GTK_LIST_BOX(list), keys), free_section_pick,
                          G_CONNECT_DEFAULT);
    // The list box takes over the gesture, so there is no unref here.
    gtk_widget_add_controller(list, GTK_EVENT_CONTROLLER(clicks));
    g_signal_connect_data(list, "row-activated", G_CALLBACK(on_facet_activated),
                          new SectionPick(pane, GTK_LIST_BOX(list), keys), free_section_pick,
                          G_CONNECT_DEFAULT);

    section.header = GTK_BUTTON(header);
    section.expander = GTK_IMAGE(expander);
    section.revealer = GTK_REVEALER(revealer);
    return section;
}

// Tells whether the widgets can stay. Kinds and keys must match in the same order; counts and
// selection are left out, since those are redrawn in place. Keys A, B against B, A is a mismatch
// and leads to a rebuild.
bool same_sections(const std::vector<Section>& sections,
                   const std::vector<vorna::store::FacetGroup>& groups) {
    if (sections.size() != groups.size()) return false;
    for (std::size_t i = 0; i < sections.size(); ++i) {
        const Section& section = sections[i];
        const vorna::store::FacetGroup& group = groups[i];
        if (section.kind != group.kind || section.rows.size() != group.entries.size()) return false;
        for (std::size_t j = 0; j < section.rows.size(); ++j) {
            if (!(section.rows[j].key == group.entries[j].key)) return false;
        }
    }
    return true;
}

void render_folders(VornaFacetPane* pane, const std::vector<vorna::store::FolderEntry>& entries) {
    FacetPaneState& state = *pane->state;
    // The size is compared first, so the loop never indexes past either list; it stops at the
    // first difference.
    bool same = state.folders.size() == entries.size();
    for (std::size_t i = 0; same && i < entries.size(); ++i)
        same = state.folders[i].folder == entries[i].folder;
    if (!same) {
        // The stored pointers go before the widgets they point to, so a click handled in between
        // finds no row instead of a dead one.
        state.folders.clear();
        gtk_list_box_remove_all(pane->folders);
        for (const auto& entry : entries) {
            // Any folder other than All gets the unread label and the bell.
            const bool all = entry.folder == InboxFolder::All;
            const std::string label = vorna::ui::tr(all ? "sidebar_folder_inbox" : "sidebar_folder_unread");
            const SidebarRow row =
                build_sidebar_row(label, label, presentation_image(all ? "inbox-symbolic" : "bell-symbolic"));
            gtk_list_box_append(pane->folders, GTK_WIDGET(row.row));
            // Unset `selected` makes the loop below draw the new row's slot even when its count is
            // 0.
            pane->state->folders.push_back(FolderRow{row.row, row.slot, 0, std::nullopt, entry.folder});
        }
    }
    const std::size_t shown = std::min(pane->state->folders.size(), entries.size());
    for (std::size_t i = 0; i < shown; ++i) {
        FolderRow& row = pane->state->folders[i];
        const auto& entry = entries[i];
        // Redraws only what changed: a count going from 3 to 4 replaces the label, while 3 to 3
        // with the same selection leaves the slot alone.
        if (!row.selected || *row.selected != entry.selected || row.count != entry.count) {
            row.selected = entry.selected;
            row.count = entry.count;
            AdwBin* slot = row.slot;
            // A count of 0 empties the slot instead of showing "0". Setting a child also releases
            // the one before.
            adw_bin_set_child(slot, entry.count >= 1 ? count_label(entry.count) : nullptr);
        }
        // Selecting a row does not activate it: no folder is picked again.
        if (entry.selected) gtk_list_box_select_row(pane->folders, pane->state->folders[i].row);
    }
}

void render_sections(VornaFacetPane* pane, const std::vector<vorna::store::FacetGroup>& groups) {
    // When kinds and keys are unchanged the widgets stay, and with them a running fold animation
    // or the keyboard focus.
    if (!same_sections(pane->state->sections, groups)) {
        pane->state->sections.clear();
        // Each removal makes the next child the first, so this ends when the box is empty.
        while (GtkWidget* child = gtk_widget_get_first_child(GTK_WIDGET(pane->sections))) {
            gtk_box_remove(pane->sections, child);
        }
        std::vector<Section> built;
        // Header and revealer are appended as a pair, which keeps each list directly below its own
        // heading.
        for (const auto& group : groups) {
            Section section = build_facet_section(pane, group);
            gtk_box_append(pane->sections, GTK_WIDGET(section.header));
            gtk_box_append(pane->sections, GTK_WIDGET(section.revealer));
            built.push_back(std::move(section));
        }
        pane->state->sections = std::move(built);
        // Only now, because it walks state->sections, which was empty until the line above.
        apply_section_states(pane);
    }
    for (std::size_t i = 0; i < std::min(pane->state->sections.size(), groups.size()); ++i) {
        Section& section = pane->state->sections[i];
        const auto& entries = groups[i].entries;
        for (std::size_t j = 0; j < std::min(section.rows.size(), entries.size()); ++j) {
            FacetRow& row = section.rows[j];
            const auto& entry = entries[j];
            // An unset `selected` means never drawn, so a new row does not stop here even if its
            // count is 0.
            if (row.selected && *row.selected == entry.selected && row.count == entry.count) continue;
            row.selected = entry.selected;
            row.count = entry.count;
            GtkListBoxRow* list_row = row.row;
            AdwBin* slot = row.slot;
            // A selected row shows the check mark in place of its count. When it is deselected,
            // `selected` differs and the current count is drawn.
            adw_bin_set_child(slot, entry.selected ? presentation_image("object-select-symbolic")
                                                   : count_label(entry.count));
            // The list has no selection to report, so the choice is exposed as a checked state,
            // which takes a tristate value.
            gtk_accessible_update_state(
                GTK_ACCESSIBLE(list_row), GTK_ACCESSIBLE_STATE_CHECKED,
                entry.selected ? GTK_ACCESSIBLE_TRISTATE_TRUE : GTK_ACCESSIBLE_TRISTATE_FALSE, -1);
        }
    }
}

}  // namespace

static void vorna_facet_pane_constructed(GObject* object) {
    G_OBJECT_CLASS(vorna_facet_pane_parent_class)->constructed(object);
    auto* pane = VORNA_FACET_PANE(object);
    // Connected once for the pane's life. The template children were bound in init, which runs
    // before constructed, so `folders` is already set.
    g_signal_connect_data(pane->folders, "row-activated", G_CALLBACK(on_folder_activated), weak_pane(pane),
                          free_weak_pane, G_CONNECT_DEFAULT);
}

// Only chains up. The state is kept until finalize, because dispose can run more than once and the
// handlers read pane->state without a null check.
static void vorna_facet_pane_dispose(GObject* object) {
    G_OBJECT_CLASS(vorna_facet_pane_parent_class)->dispose(object);
}

static void vorna_facet_pane_finalize(GObject* object) {
    auto* pane = VORNA_FACET_PANE(object);
    // No reference to the pane is left here, so no handler can still resolve it. The parent's
    // finalize comes last.
    delete pane->state;
    pane->state = nullptr;
    G_OBJECT_CLASS(vorna_facet_pane_parent_class)->finalize(object);
}

static void vorna_facet_pane_class_init(VornaFacetPaneClass* klass) {
    GObjectClass* object_class = G_OBJECT_CLASS(klass);
    object_class->constructed = vorna_facet_pane_constructed;
    object_class->dispose = vorna_facet_pane_dispose;
    object_class->finalize = vorna_facet_pane_finalize;
    GtkWidgetClass* widget_class = GTK_WIDGET_CLASS(klass);
    gtk_widget_class_set_template_from_resource(widget_class, VORNA_RESOURCE_BASE_PATH "/facets.ui");
    // The name must equal the child's id in facets.ui, and the offset tells GTK which struct field
    // to fill. The same holds for the two bindings below.
    gtk_widget_class_bind_template_child_full(widget_class, "folders", FALSE,
                                              G_STRUCT_OFFSET(VornaFacetPane, folders));
    gtk_widget_class_bind_template_child_full(widget_class, "sections", FALSE,
                                              G_STRUCT_OFFSET(VornaFacetPane, sections));
    gtk_widget_class_bind_template_child_full(widget_class, "empty", FALSE,
                                              G_STRUCT_OFFSET(VornaFacetPane, empty));
}

static void vorna_facet_pane_init(VornaFacetPane* pane) {
    // Created before the template, so the state exists for whatever runs from here on.
    pane->state = new FacetPaneState();
    gtk_widget_init_template(GTK_WIDGET(pane));
    // Has to follow gtk_widget_init_template, which sets the three pointers passed here.
    vorna::ui::verify_template_children(VORNA_TYPE_FACET_PANE, {{"folders", GTK_TYPE_LIST_BOX, pane->folders},
                                                                {"sections", GTK_TYPE_BOX, pane->sections},
                                                                {"empty", GTK_TYPE_LABEL, pane->empty}});
}

namespace vorna::ui {

// Can be called again with new facets at any time after construction. The note appears only when
// there are no groups; a group without entries still hides it.
void facet_pane_render(VornaFacetPane* pane, const store::InboxFacets& facets) {
    render_folders(pane, facets.folders);
    render_sections(pane, facets.groups);
    gtk_widget_set_visible(GTK_WIDGET(pane->empty), facets.groups.empty());
}

void facet_pane_set_choice_handler(VornaFacetPane* pane, ChoiceHandler handler) {
    // The first non-empty handler stays; later calls change nothing. Passing an empty one leaves
    // the place open.
    if (!pane->state->choice_handler) pane->state->choice_handler = std::move(handler);
}

// Returns a borrowed pointer, as do the two functions below: the pane keeps ownership and the
// caller must not unref it.
GtkListBox* facet_pane_folders(VornaFacetPane* pane) {
    return pane->folders;
}

GtkBox* facet_pane_sections(VornaFacetPane* pane) {
    return pane->sections;
}

GtkLabel* facet_pane_empty_note(VornaFacetPane* pane) {
    return pane->empty;
}

}  // namespace vorna::ui
