/*
 * Builds the widget tree of one inbox row and refills it for whichever notification the row is
 * bound to. `build_inbox_row` has to come first: it makes the widgets and stores their pointers in
 * the GObject's private data, which `bind_inbox_row` and the accessors read. Binding turns a
 * `Rendered` into texts, style classes and visibility for the wanted density and text scale, and
 * remembers the notification's id. `apply_selection_mark` looks that id up in the marks and writes
 * the result to the row's parent, so it can run on its own after a selection change without
 * binding again.
 */
#include "ui/inbox_row.h"

#include <adwaita.h>

#include <array>
#include <memory>
#include <new>
#include <optional>
#include <string>

#include "ui/inbox_meta_fit.h"
#include "ui/inbox_meta_line.h"

struct _VornaInboxRow {
    GtkBox parent_instance;
};

namespace {

// GObject hands out this memory as raw bytes, so the C++ members live from the placement new in
// `vorna_inbox_row_init` to the `destroy_at` in `vorna_inbox_row_finalize`.
struct VornaInboxRowPrivate {
    // Empty from instance creation until `build_inbox_row` fills it, and set once after that.
    std::optional<vorna::ui::InboxRowParts> parts;
    // The id of the notification bound last, 0 before the first bind. `apply_selection_mark` looks
    // it up in the marks.
    std::int64_t bound_id = 0;
};

}  // namespace

G_DEFINE_FINAL_TYPE_WITH_PRIVATE(VornaInboxRow, vorna_inbox_row, GTK_TYPE_BOX)

namespace {

using vorna::ui::InboxRowParts;

VornaInboxRowPrivate* private_of(VornaInboxRow* self) {
    return static_cast<VornaInboxRowPrivate*>(vorna_inbox_row_get_instance_private(self));
}

// `g_error` ends the process, so the dereference below it is reached only with parts present. A
// row made by a bare `g_object_new` has none and stops here.
const InboxRowParts& parts_of(VornaInboxRow* self) {
    auto* priv = private_of(self);
    if (!priv->parts) g_error("%s", "an inbox row's parts are made by build_inbox_row");
    return *priv->parts;
}

// Gives the address of each field, so that `build_parts` can take a reference through it and
// finalize can clear it. A field added to `InboxRowParts` has to be listed here too, with the
// array size raised, or the row holds no reference to it. A size larger than the list would leave
// null entries that both loops dereference.
std::array<GtkWidget**, 19> part_fields(InboxRowParts& p) {
    return {&p.rail,
            &p.dot,
            &p.column,
            &p.header_line,
            &p.title_mark,
            &p.title_mark_glyph,
            &p.title_label,
            &p.time_label,
            &p.body_label,
            &p.meta_line,
            &p.application_label,
            &p.first_separator,
            &p.priority_clause,
            &p.meta_mark,
            &p.meta_mark_glyph,
            &p.priority_label,
            &p.second_separator,
            &p.link_clause,
            &p.host_label};
}

GtkWidget* new_box(GtkOrientation orientation, int spacing) {
    return gtk_box_new(orientation, spacing);
}

// The role is passed at construction because GTK does not let an accessible role change once it is
// set.
GtkWidget* new_label(GtkAccessibleRole role) {
    return GTK_WIDGET(g_object_new(GTK_TYPE_LABEL, "accessible-role", role, nullptr));
}

// The small dimmed label shared by the clauses of the meta line. Baseline alignment keeps the
// clauses' texts level with the priority glyph and the link icon beside them.
GtkWidget* caption_label(GtkAccessibleRole role) {
    GtkWidget* label = new_label(role);
    gtk_label_set_xalign(GTK_LABEL(label), 0);
    gtk_label_set_ellipsize(GTK_LABEL(label), PANGO_ELLIPSIZE_END);
    gtk_widget_set_valign(label, GTK_ALIGN_BASELINE_CENTER);
    gtk_widget_add_css_class(label, "caption");
    gtk_widget_add_css_class(label, "dim-label");
    return label;
}

// Adding a class that is there or removing one that is not does nothing in GTK, so a bind can call
// this without knowing the row's earlier state.
void set_class(GtkWidget* widget, const char* css_class, bool present) {
    if (present) {
        gtk_widget_add_css_class(widget, css_class);
    } else {
        gtk_widget_remove_css_class(widget, css_class);
    }
}

// Line count and wrapping of a label: it wraps exactly when it may take more
// than one line (-1: as many as it needs). A label with as many lines as it
// needs has nothing to cut: with an ellipsis allowed it would ask for a
// single line's height only, and beside the compact priority mark (aligned
// on the baseline) that is all it got.
void set_lines(GtkWidget* label, int lines) {
    gtk_label_set_lines(GTK_LABEL(label), lines);
    gtk_label_set_wrap(GTK_LABEL(label), lines != 1);
    gtk_label_set_ellipsize(GTK_LABEL(label), lines < 0 ? PANGO_ELLIPSIZE_NONE : PANGO_ELLIPSIZE_END);
}

void set_accessible_label(GtkWidget* widget, const std::string& text) {
    gtk_accessible_update_property(GTK_ACCESSIBLE(widget), GTK_ACCESSIBLE_PROPERTY_LABEL, text.c_str(), -1);
}

// Makes the tree once: rail, dot and column side by side; in the column the header line, the body
// and the meta line. What depends on density, text scale or content is left to `bind_inbox_row`;
// only fixed properties are set here.
InboxRowParts build_parts(VornaInboxRow* row) {
    InboxRowParts p{};
    GtkWidget* row_widget = GTK_WIDGET(row);

    p.rail = new_box(GTK_ORIENTATION_HORIZONTAL, 0);
    // An empty box has no width of its own, so the request is what makes the rail visible. The
    // height of -1 asks for nothing, and the default fill alignment stretches the rail over the
    // row's height.
    gtk_widget_set_size_request(p.rail, 3, -1);
    p.dot = new_box(GTK_ORIENTATION_HORIZONTAL, 0);
    gtk_widget_set_size_request(p.dot, 8, 8);
    gtk_widget_set_valign(p.dot, GTK_ALIGN_START);
    p.column = new_box(GTK_ORIENTATION_VERTICAL, 0);
    gtk_widget_set_hexpand(p.column, TRUE);
    gtk_widget_set_margin_end(p.column, 6);

    p.header_line = new_box(GTK_ORIENTATION_HORIZONTAL, 8);
    // The mark and the title share a box of their own, so they stay side by side when a bind with
    // large text turns the header line vertical and the time moves below. The box is not among the
    // parts because nothing changes it later.
    GtkWidget* title_line = new_box(GTK_ORIENTATION_HORIZONTAL, 6);
    gtk_widget_set_hexpand(title_line, TRUE);
    p.title_mark = vorna::ui::build_priority_mark(&p.title_mark_glyph);
    p.title_label = new_label(GTK_ACCESSIBLE_ROLE_LABEL);
    gtk_label_set_xalign(GTK_LABEL(p.title_label), 0);
    gtk_label_set_ellipsize(GTK_LABEL(p.title_label), PANGO_ELLIPSIZE_END);
    gtk_widget_set_hexpand(p.title_label, TRUE);
    // Takes effect once `set_lines` turns wrapping on. It also lets a word break inside when it is
    // wider than the line, as a long path can be.
    gtk_label_set_wrap_mode(GTK_LABEL(p.title_label), PANGO_WRAP_WORD_CHAR);
    gtk_widget_set_valign(p.title_label, GTK_ALIGN_BASELINE_CENTER);
    gtk_widget_add_css_class(p.title_label, "heading");
    gtk_box_append(GTK_BOX(title_line), p.title_mark);
    gtk_box_append(GTK_BOX(title_line), p.title_label);

    p.time_label = new_label(GTK_ACCESSIBLE_ROLE_LABEL);
    gtk_label_set_xalign(GTK_LABEL(p.time_label), 1);
    gtk_label_set_ellipsize(GTK_LABEL(p.time_label), PANGO_ELLIPSIZE_END);
    // Keeps the time at the height of the first line when the title takes two.
    gtk_widget_set_valign(p.time_label, GTK_ALIGN_START);
    gtk_widget_add_css_class(p.time_label, "caption");
    gtk_widget_add_css_class(p.time_label, "dim-label");
    gtk_box_append(GTK_BOX(p.header_line), title_line);
    gtk_box_append(GTK_BOX(p.header_line), p.time_label);

    p.body_label = new_label(GTK_ACCESSIBLE_ROLE_LABEL);
    gtk_label_set_xalign(GTK_LABEL(p.body_label), 0);
    gtk_label_set_ellipsize(GTK_LABEL(p.body_label), PANGO_ELLIPSIZE_END);
    gtk_label_set_wrap(GTK_LABEL(p.body_label), TRUE);
    gtk_label_set_wrap_mode(GTK_LABEL(p.body_label), PANGO_WRAP_WORD_CHAR);
    gtk_widget_add_css_class(p.body_label, "body");
    gtk_widget_add_css_class(p.body_label, "dim-label");

    p.meta_line = vorna::ui::inbox_meta_line_new();
    gtk_widget_set_layout_manager(p.meta_line, vorna::ui::inbox_meta_fit_new());

    const std::string separator = vorna::ui::meta_separator_text();
    p.application_label = caption_label(GTK_ACCESSIBLE_ROLE_LABEL);
    // When it wraps (the compact excerpt with large text), it asks for the
    // whole line: the toolkit's natural width for a wrapping label is a
    // balanced shape, which broke a short excerpt in the middle of an empty
    // line.
    gtk_label_set_natural_wrap_mode(GTK_LABEL(p.application_label), GTK_NATURAL_WRAP_NONE);
    // Each separator sits at the end of the clause before it, so when the clauses wrap, a line can
    // end with a separator but does not start with one.
    p.first_separator = caption_label(GTK_ACCESSIBLE_ROLE_PRESENTATION);
    gtk_label_set_text(GTK_LABEL(p.first_separator), separator.c_str());
    GtkWidget* application_clause = new_box(GTK_ORIENTATION_HORIZONTAL, 6);
    gtk_box_append(GTK_BOX(application_clause), p.application_label);
    gtk_box_append(GTK_BOX(application_clause), p.first_separator);

    p.priority_clause = new_box(GTK_ORIENTATION_HORIZONTAL, 6);
    p.meta_mark = vorna::ui::build_priority_mark(&p.meta_mark_glyph);
    // Presentational, like the glyph beside it: the mark's box carries the priority as its
    // accessible name, and a readable label inside would say it twice.
    p.priority_label = caption_label(GTK_ACCESSIBLE_ROLE_PRESENTATION);
    gtk_box_append(GTK_BOX(p.meta_mark), p.priority_label);
    p.second_separator = caption_label(GTK_ACCESSIBLE_ROLE_PRESENTATION);
    gtk_label_set_text(GTK_LABEL(p.second_separator), separator.c_str());
    gtk_box_append(GTK_BOX(p.priority_clause), p.meta_mark);
    gtk_box_append(GTK_BOX(p.priority_clause), p.second_separator);

    p.link_clause = new_box(GTK_ORIENTATION_HORIZONTAL, 5);
    gtk_widget_set_margin_start(p.link_clause, 3);
    GtkWidget* link_icon =
        GTK_WIDGET(g_object_new(GTK_TYPE_IMAGE, "accessible-role", GTK_ACCESSIBLE_ROLE_PRESENTATION,
                                "icon-name", "adw-external-link-symbolic", "pixel-size", 12, nullptr));
    gtk_widget_set_valign(link_icon, GTK_ALIGN_BASELINE_CENTER);
    gtk_widget_add_css_class(link_icon, "dim-label");
    p.host_label = caption_label(GTK_ACCESSIBLE_ROLE_PRESENTATION);
    gtk_box_append(GTK_BOX(p.link_clause), link_icon);
    gtk_box_append(GTK_BOX(p.link_clause), p.host_label);

    // The three clauses are the wrap box's children, so a line break falls between clauses and not
    // between a separator and its text. The spacing of 3 is between clauses; inside them the boxes
    // have their own.
    GtkWidget* clauses = adw_wrap_box_new();
    adw_wrap_box_set_child_spacing(ADW_WRAP_BOX(clauses), 3);
    adw_wrap_box_set_line_spacing(ADW_WRAP_BOX(clauses), 2);
    adw_wrap_box_append(ADW_WRAP_BOX(clauses), application_clause);
    adw_wrap_box_append(ADW_WRAP_BOX(clauses), p.priority_clause);
    adw_wrap_box_append(ADW_WRAP_BOX(clauses), p.link_clause);
    vorna::ui::meta_line_set_parts(VORNA_INBOX_META_LINE(p.meta_line), clauses, p.host_label,
                                   p.priority_label);

    gtk_box_append(GTK_BOX(p.column), p.header_line);
    gtk_box_append(GTK_BOX(p.column), p.body_label);
    gtk_box_append(GTK_BOX(p.column), p.meta_line);

    gtk_box_append(GTK_BOX(row_widget), p.rail);
    gtk_box_append(GTK_BOX(row_widget), p.dot);
    gtk_box_append(GTK_BOX(row_widget), p.column);

    // By now each part has a parent that owns it. The extra reference keeps the pointer valid even
    // if the widget is taken out of the tree, and is dropped in finalize.
    for (GtkWidget** field : part_fields(p)) g_object_ref(*field);
    return p;
}

}  // namespace

// Starts the C++ lifetime of the private data with no parts and id 0.
static void vorna_inbox_row_init(VornaInboxRow* self) {
    new (private_of(self)) VornaInboxRowPrivate();
}

// The references go first, since they are reached through the private data that `destroy_at` then
// ends. The parent class comes last because it leads to the instance's memory being freed.
static void vorna_inbox_row_finalize(GObject* object) {
    auto* priv = private_of(VORNA_INBOX_ROW(object));
    if (priv->parts) {
        for (GtkWidget** field : part_fields(*priv->parts)) g_clear_object(field);
    }
    std::destroy_at(priv);
    G_OBJECT_CLASS(vorna_inbox_row_parent_class)->finalize(object);
}

static void vorna_inbox_row_class_init(VornaInboxRowClass* klass) {
    G_OBJECT_CLASS(klass)->finalize = vorna_inbox_row_finalize;
}

namespace vorna::ui {

// The mark comes back empty and with a floating reference, which the box it is appended to takes
// over. A row has two, one before the title and one in the meta line; `bind_inbox_row` gives both
// their glyph, style and accessible name and shows at most one of them.
GtkWidget* build_priority_mark(GtkWidget** glyph) {
    GtkWidget* mark =
        GTK_WIDGET(g_object_new(GTK_TYPE_BOX, "orientation", GTK_ORIENTATION_HORIZONTAL, "spacing", 1,
                                "accessible-role", GTK_ACCESSIBLE_ROLE_IMG, nullptr));
    gtk_widget_set_valign(mark, GTK_ALIGN_BASELINE_CENTER);
    GtkWidget* label = new_label(GTK_ACCESSIBLE_ROLE_PRESENTATION);
    gtk_widget_set_valign(label, GTK_ALIGN_BASELINE_CENTER);
    gtk_widget_add_css_class(label, "vorna-priority-mark");
    gtk_box_append(GTK_BOX(mark), label);
    *glyph = label;
    return mark;
}

// The returned row has a floating reference for its first container to take. Its texts are empty
// until the first `bind_inbox_row`.
VornaInboxRow* build_inbox_row() {
    auto* row = VORNA_INBOX_ROW(
        g_object_new(VORNA_TYPE_INBOX_ROW, "orientation", GTK_ORIENTATION_HORIZONTAL, "spacing", 0, nullptr));
    auto* priv = private_of(row);
    if (priv->parts) g_error("%s", "a fresh row has no parts yet");
    priv->parts = build_parts(row);
    return row;
}

// The order of the steps matters: the separators read the visibility set in steps 6 and 7, the
// meta line is measured once its texts and visibility stand, and the selection mark looks up the
// id stored in step 1. A condition added here needs its opposite branch too, or a recycled row
// keeps the state of the notification before.
void bind_inbox_row(VornaInboxRow* row, const Rendered& rendered, bool compact, const SelectionMarks& marks,
                    double text_scale) {
    const InboxRowParts& p = parts_of(row);
    const bool large = is_large_text(text_scale);
    const bool rich = !compact;
    const bool right_to_left = gtk_widget_get_default_direction() == GTK_TEXT_DIR_RTL;

    // 1. Title.
    private_of(row)->bound_id = rendered.id;
    gtk_label_set_text(GTK_LABEL(p.title_label), isolated(rendered.title).c_str());
    // At text scale 1.5 or more the title takes all the lines it needs in both densities. Below
    // that it gets two lines in the rich form and one, cut with an ellipsis, in the compact form.
    set_lines(p.title_label, large ? -1 : (rich ? 2 : 1));

    // 2. Time: beside the title, or under it with large text.
    gtk_label_set_text(GTK_LABEL(p.time_label), rendered.time.c_str());
    // With large text the header stacks the time under the title: the gap shrinks from 8 to 2 and
    // the time moves from the right edge to the left, in line with the title.
    gtk_orientable_set_orientation(GTK_ORIENTABLE(p.header_line),
                                   large ? GTK_ORIENTATION_VERTICAL : GTK_ORIENTATION_HORIZONTAL);
    gtk_box_set_spacing(GTK_BOX(p.header_line), large ? 2 : 8);
    gtk_label_set_xalign(GTK_LABEL(p.time_label), large ? 0 : 1);

    // 3. Column.
    const int column_margin = rich ? 6 : 3;
    gtk_box_set_spacing(GTK_BOX(p.column), rich ? 2 : 0);
    gtk_widget_set_margin_top(p.column, column_margin);
    gtk_widget_set_margin_bottom(p.column, column_margin);
    gtk_widget_set_margin_start(p.column, 12);

    // 4. Density: the application clause and the body excerpt.
    gtk_label_set_text(GTK_LABEL(p.application_label),
                       application_text(rendered, compact, right_to_left).c_str());
    // In the compact form this label also carries the excerpt, so large text gets it a second
    // line. The rich form shows the application name alone and keeps to one.
    set_lines(p.application_label, compact && large ? 2 : 1);
    const bool body_shown = rich && rendered.body.has_value();
    // A hidden body is emptied as well, so a recycled row does not keep the text of another
    // notification.
    gtk_label_set_text(GTK_LABEL(p.body_label), body_shown ? isolated(*rendered.body).c_str() : "");
    set_lines(p.body_label, 2);
    set_visible_if_changed(p.body_label, body_shown);

    // 5. Unread signal: the dot in the rich density, the rail in the compact one.
    gtk_widget_set_margin_top(p.dot, column_margin + 6);
    // The dot's top margin follows the column's, 6 + 6 = 12 in the rich form, which lowers it
    // towards the title's first line. The rail and dot boxes are shown by density alone; a read
    // notification loses the class but keeps the space, so titles stay aligned between read and
    // unread rows.
    set_visible_if_changed(p.rail, compact);
    set_visible_if_changed(p.dot, rich);
    set_class(p.rail, "vorna-unread-rail", rendered.unread);
    set_class(p.dot, "vorna-unread-dot", rendered.unread);

    // 6. Priority mark: in the meta line (rich) or before the title (compact).
    for (GtkWidget* styled : {p.meta_mark_glyph, p.title_mark_glyph, p.priority_label}) {
        // Cleared before the new style goes on: a row that showed an emergency and now shows a
        // high priority would otherwise carry both "error" and "warning".
        gtk_widget_remove_css_class(styled, "warning");
        gtk_widget_remove_css_class(styled, "error");
    }
    if (!rendered.mark) {
        gtk_widget_add_css_class(p.priority_label, "dim-label");
        gtk_label_set_text(GTK_LABEL(p.priority_label), "");
        set_visible_if_changed(p.priority_clause, false);
        set_visible_if_changed(p.title_mark, false);
    } else {
        const PriorityMark& mark = *rendered.mark;
        // Both marks are filled whatever the density, and the visibility below picks the one that
        // shows.
        for (GtkWidget* glyph : {p.meta_mark_glyph, p.title_mark_glyph}) {
            gtk_label_set_text(GTK_LABEL(glyph), mark.glyph);
            gtk_widget_add_css_class(glyph, mark.style);
        }
        set_accessible_label(p.meta_mark, rendered.priority);
        set_accessible_label(p.title_mark, rendered.priority);
        // The dimming goes while the label has the mark's colour; the branch without a mark puts
        // it back.
        gtk_widget_remove_css_class(p.priority_label, "dim-label");
        gtk_widget_add_css_class(p.priority_label, mark.style);
        gtk_label_set_text(GTK_LABEL(p.priority_label), rendered.priority.c_str());
        set_visible_if_changed(p.priority_clause, rich);
        set_visible_if_changed(p.title_mark, compact);
    }

    // 7. Link host, rich only.
    set_visible_if_changed(p.link_clause, rich && rendered.host.has_value());
    // A host name reads left to right in every language, so it is isolated with that direction and
    // not with one guessed from its text.
    gtk_label_set_text(GTK_LABEL(p.host_label),
                       rendered.host ? isolated_left_to_right(*rendered.host).c_str() : "");

    // 8. Separators between the clauses that show.
    const bool priority_shown = gtk_widget_get_visible(p.priority_clause) != FALSE;
    // This reads each clause's own visible flag, not whether it is on screen, so it works before
    // the row has a parent. With a mark and a host both separators show; with one of the two only
    // the first does; in the compact form neither does.
    const bool link_shown = gtk_widget_get_visible(p.link_clause) != FALSE;
    set_visible_if_changed(p.first_separator, priority_shown || link_shown);
    set_visible_if_changed(p.second_separator, priority_shown && link_shown);

    // 9. The meta line: its wrap policy, and its fit measured afresh.
    meta_line_bind(VORNA_INBOX_META_LINE(p.meta_line), rich, rich && !large);

    // 10. What a screen reader says for the row.
    gtk_accessible_update_property(GTK_ACCESSIBLE(row), GTK_ACCESSIBLE_PROPERTY_LABEL, rendered.title.c_str(),
                                   GTK_ACCESSIBLE_PROPERTY_DESCRIPTION, rendered.announcement.c_str(), -1);

    // 11. Selection marks.
    apply_selection_mark(row, marks);
}

// The state goes on the parent because that is the list's own widget for the item, the one the
// theme draws as selected. It writes the flag directly and leaves the list's selection model
// alone.
void apply_selection_mark(VornaInboxRow* row, const SelectionMarks& marks) {
    GtkWidget* container = gtk_widget_get_parent(GTK_WIDGET(row));
    if (container == nullptr) return;
    if (!marks.shown) {
        gtk_widget_unset_state_flags(container, GTK_STATE_FLAG_SELECTED);
        // With no marks shown the accessible state goes back to its default, which differs from
        // announcing the row as "not selected".
        gtk_accessible_reset_state(GTK_ACCESSIBLE(container), GTK_ACCESSIBLE_STATE_SELECTED);
        return;
    }
    const bool selected = marks.marks(private_of(row)->bound_id);
    if (selected) {
        // FALSE keeps the other state flags, so hover and focus survive the change.
        gtk_widget_set_state_flags(container, GTK_STATE_FLAG_SELECTED, FALSE);
    } else {
        gtk_widget_unset_state_flags(container, GTK_STATE_FLAG_SELECTED);
    }
    gtk_accessible_update_state(GTK_ACCESSIBLE(container), GTK_ACCESSIBLE_STATE_SELECTED,
                                selected ? TRUE : FALSE, -1);
}

// 0 before the first bind; afterwards the id bound last, even while the row is out of the list.
std::int64_t inbox_row_bound_id(VornaInboxRow* row) {
    return private_of(row)->bound_id;
}

// The reference points into the row's private data and is valid as long as the row lives.
const InboxRowParts& inbox_row_parts(VornaInboxRow* row) {
    return parts_of(row);
}

}  // namespace vorna::ui
