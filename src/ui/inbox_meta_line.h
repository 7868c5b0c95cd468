#pragma once

// The meta line under an inbox row's title: the application, the priority
// name and the link's host, as clauses of a wrap box. In the rich density at
// normal text size the line is fitted to its width: a narrow row drops the
// host name first, then the priority name (the icon and the arrow stay). The
// two widths that decide it are measured once after the row is bound, so
// that later allocations (VornaInboxMetaFit) only compare numbers.

#include <adwaita.h>

G_BEGIN_DECLS

#define VORNA_TYPE_INBOX_META_LINE (vorna_inbox_meta_line_get_type())
G_DECLARE_FINAL_TYPE(VornaInboxMetaLine, vorna_inbox_meta_line, VORNA, INBOX_META_LINE, AdwBin)

G_END_DECLS

namespace vorna::ui {

GtkWidget* inbox_meta_line_new();

// Gives the line its clauses box (as its child) and the two labels it may
// hide; once per line.
void meta_line_set_parts(VornaInboxMetaLine* line, GtkWidget* clauses, GtkWidget* host_label,
                         GtkWidget* priority_label);

// The bind step: the wrap policy of the density, and whether the line is
// fitted. Both labels are shown again; allocation hides what does not fit.
void meta_line_bind(VornaInboxMetaLine* line, bool rich, bool fitting);

struct MetaLineFit {
    int full_width = 0;
    int width_without_host = 0;
    bool fitting = false;
    bool rich = false;
};
// With `fitting`, the natural widths of the clauses with and without the
// host name, measured on the first call after a bind.
MetaLineFit meta_line_fit(VornaInboxMetaLine* line);

GtkWidget* meta_line_clauses(VornaInboxMetaLine* line);
GtkWidget* meta_line_host_label(VornaInboxMetaLine* line);
GtkWidget* meta_line_priority_label(VornaInboxMetaLine* line);

// Sets a widget's visibility or a wrap box's policy only when it differs
// (both queue a resize, and layout calls them); answers whether it did.
bool set_visible_if_changed(GtkWidget* widget, bool visible);
bool set_wrap_policy_if_changed(AdwWrapBox* box, AdwWrapPolicy policy);

}  // namespace vorna::ui
