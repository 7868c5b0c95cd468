#pragma once

// One inbox row: built once per list item, bound again whenever the item
// behind it changes. Two densities (rich: title, two-line body excerpt, a
// meta line with application, priority and link host, an unread dot; compact:
// one title line and one line of application and description, an unread rail,
// the priority mark before the title) and a large-text form (text scale 1.5
// and above). Service texts go in as plain text only, each isolated from the
// surrounding direction.

#include <gtk/gtk.h>

#include <cstdint>

#include "ui/row_text.h"

G_BEGIN_DECLS

#define VORNA_TYPE_INBOX_ROW (vorna_inbox_row_get_type())
G_DECLARE_FINAL_TYPE(VornaInboxRow, vorna_inbox_row, VORNA, INBOX_ROW, GtkBox)

G_END_DECLS

namespace vorna::ui {

// The row's parts, in building order. The row holds a reference to each
// until it is finalized.
struct InboxRowParts {
    GtkWidget* rail;
    GtkWidget* dot;
    GtkWidget* column;
    GtkWidget* header_line;
    GtkWidget* title_mark;
    GtkWidget* title_mark_glyph;
    GtkWidget* title_label;
    GtkWidget* time_label;
    GtkWidget* body_label;
    GtkWidget* meta_line;
    GtkWidget* application_label;
    GtkWidget* first_separator;
    GtkWidget* priority_clause;
    GtkWidget* meta_mark;
    GtkWidget* meta_mark_glyph;
    GtkWidget* priority_label;
    GtkWidget* second_separator;
    GtkWidget* link_clause;
    GtkWidget* host_label;
};

VornaInboxRow* build_inbox_row();

// Shows `rendered` in the row. Resets everything it sets conditionally
// (visibility, style classes, texts, line counts), since rows are recycled.
void bind_inbox_row(VornaInboxRow* row, const Rendered& rendered, bool compact, const SelectionMarks& marks,
                    double text_scale);

// Draws the row's list container as selected or not by the marks; nothing
// while the row has no parent.
void apply_selection_mark(VornaInboxRow* row, const SelectionMarks& marks);

std::int64_t inbox_row_bound_id(VornaInboxRow* row);
const InboxRowParts& inbox_row_parts(VornaInboxRow* row);

// A priority mark: a box with the image role holding its glyph label (the
// label is presentational; the box carries the name). Returns the box and
// stores the label in `glyph`.
GtkWidget* build_priority_mark(GtkWidget** glyph);

}  // namespace vorna::ui
