#pragma once

// VornaInboxPane: the inbox list with its day sections, selection, context
// menu and empty states.

#include <adwaita.h>

#include <cstdint>
#include <functional>
#include <vector>

#include "store/inbox.h"
#include "ui/row_text.h"

G_BEGIN_DECLS

#define VORNA_TYPE_INBOX_PANE (vorna_inbox_pane_get_type())
G_DECLARE_FINAL_TYPE(VornaInboxPane, vorna_inbox_pane, VORNA, INBOX_PANE, AdwBin)

G_END_DECLS

namespace vorna::ui {

// Receives the selected notification ids, in list order.
using SelectionHandler = std::function<void(std::vector<std::int64_t>)>;

// The pane keeps the first handler it is given.
void inbox_pane_set_selection_handler(VornaInboxPane* pane, SelectionHandler handler);

// The desktop's text scale; rows are rebuilt when it really changed.
void inbox_pane_set_text_scale(VornaInboxPane* pane, double scale);

// Shows the page's rows by day section, or its empty state.
void inbox_pane_fill(VornaInboxPane* pane, const store::InboxPage& page, const DayFrame& frame);

// Rich or compact rows; the rows are rebuilt when it really changed.
void inbox_pane_set_compact(VornaInboxPane* pane, bool compact);

// Makes the list's selection exactly the rows of `ids`.
void inbox_pane_select_rows_by_id(VornaInboxPane* pane, const std::vector<std::int64_t>& ids);

// Which rows are drawn as selected, and whether any are.
void inbox_pane_set_selection_marks(VornaInboxPane* pane, std::vector<std::int64_t> ids, bool shown);

}  // namespace vorna::ui
