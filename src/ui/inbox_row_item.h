#pragma once

// The list model's item for one inbox row: it carries the row's `Rendered`
// through the list, set when the item is made and never changed. A changed
// notification gets a new item, so GTK rebinds exactly the rows that changed.

#include <glib-object.h>

#include <functional>

#include "ui/row_text.h"

G_BEGIN_DECLS

#define VORNA_TYPE_INBOX_ROW_ITEM (vorna_inbox_row_item_get_type())
G_DECLARE_FINAL_TYPE(VornaInboxRowItem, vorna_inbox_row_item, VORNA, INBOX_ROW_ITEM, GObject)

G_END_DECLS

namespace vorna::ui {

VornaInboxRowItem* inbox_row_item_new(Rendered rendered);

// An item whose record is worked out by `make` when it is first read. The
// inbox list hands the toolkit items for rows it may never show (it looks
// for rows it tracks among the ones a change adds); only bound rows pay for
// their texts.
VornaInboxRowItem* inbox_row_item_new_deferred(std::function<Rendered()> make);

// The item's record; an item always holds one (reading one that does not is
// a fatal programming error).
const Rendered& inbox_row_item_rendered(VornaInboxRowItem* item);

}  // namespace vorna::ui
