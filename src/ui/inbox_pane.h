#pragma once

// VornaInboxPane: the inbox list with its day sections, selection, context
// menu and empty states. It keeps no inbox data of its own: the window hands
// it pages of the inbox feed to show and tells it which rows are selected
// and drawn as selected; it tells the window when the user changes the
// selection, and asks the window's actions to open or delete notifications.

#include <adwaita.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

#include "ui/inbox_feed.h"
#include "ui/inbox_list_model.h"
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

// The desktop's text scale; rows are built and bound again when it changed.
void inbox_pane_set_text_scale(VornaInboxPane* pane, double scale);

// Rich or compact rows; rows are built and bound again when it changed.
void inbox_pane_set_compact(VornaInboxPane* pane, bool compact);

// The page the list shows (null before the first) and the frame its rows
// are drawn in.
std::shared_ptr<const FeedPage> inbox_pane_page(VornaInboxPane* pane);
std::shared_ptr<const DayFrame> inbox_pane_frame(VornaInboxPane* pane);

// Brings the list and its empty state in line with `page` shown in `frame`,
// through `diff` from the page shown now: only the rows the diff names are
// told to the list, so every other row keeps its widget. The keyboard focus
// and the scroll position are kept. Returns the page shown before, for the
// caller to let go of away from the main thread.
std::shared_ptr<const FeedPage> inbox_pane_fill(VornaInboxPane* pane, std::shared_ptr<const FeedPage> page,
                                                std::shared_ptr<const DayFrame> frame, const FeedDiff& diff);

// Puts `page` behind the rows shown, when its rows show exactly as the shown
// page's do: nothing is told to the list and no widget changes. Returns the
// page shown before.
std::shared_ptr<const FeedPage> inbox_pane_keep_rows(VornaInboxPane* pane,
                                                     std::shared_ptr<const FeedPage> page);

// Makes the list's selection exactly the rows of `ids` that it shows.
void inbox_pane_select_rows_by_id(VornaInboxPane* pane, const std::vector<std::int64_t>& ids);

// Which rows are drawn as selected, and whether any are.
void inbox_pane_set_selection_marks(VornaInboxPane* pane, std::vector<std::int64_t> ids, bool shown);

// For tests and the benchmark: the list, its model, the empty-state page,
// and how many times a row was bound.
GtkListView* inbox_pane_list(VornaInboxPane* pane);
VornaInboxListModel* inbox_pane_model(VornaInboxPane* pane);
AdwStatusPage* inbox_pane_empty_page(VornaInboxPane* pane);
GtkStack* inbox_pane_content(VornaInboxPane* pane);
GtkPopover* inbox_pane_row_menu(VornaInboxPane* pane);
std::uint64_t inbox_pane_bind_count(VornaInboxPane* pane);
// How many row widgets the pane has made (a row whose list item went is
// kept for another; tests count them).
std::uint64_t inbox_pane_rows_built(VornaInboxPane* pane);
// Whether a new list is still being told part by part.
bool inbox_pane_growing(VornaInboxPane* pane);

}  // namespace vorna::ui
