#pragma once

// The list model's item for one inbox row: it carries the row's `Rendered`
// through the list, set when the item is made and never changed. A changed
// notification gets a new item, so GTK rebinds exactly the rows that changed.

#include <glib-object.h>

#include "ui/row_text.h"

G_BEGIN_DECLS

#define VORNA_TYPE_INBOX_ROW_ITEM (vorna_inbox_row_item_get_type())
G_DECLARE_FINAL_TYPE(VornaInboxRowItem, vorna_inbox_row_item, VORNA, INBOX_ROW_ITEM, GObject)

G_END_DECLS

namespace vorna::ui {

VornaInboxRowItem* inbox_row_item_new(Rendered rendered);

// The item's record; an item always holds one (reading one that does not is
// a fatal programming error).
const Rendered& inbox_row_item_rendered(VornaInboxRowItem* item);

}  // namespace vorna::ui
