#pragma once

// The layout manager of an inbox row's meta line. From the widths measured at
// bind it decides which of the host and priority names fit the line's width,
// and whether the clauses may keep their natural widths on a line. It decides
// when its height for a width is asked (the height depends on it) and again in
// allocation, and changes a widget only when the decision differs from what is
// shown, so a layout settles in one round.

#include <gtk/gtk.h>

G_BEGIN_DECLS

#define VORNA_TYPE_INBOX_META_FIT (vorna_inbox_meta_fit_get_type())
G_DECLARE_FINAL_TYPE(VornaInboxMetaFit, vorna_inbox_meta_fit, VORNA, INBOX_META_FIT, GtkLayoutManager)

G_END_DECLS

namespace vorna::ui {

GtkLayoutManager* inbox_meta_fit_new();

}  // namespace vorna::ui
