#pragma once

// VornaInboxListModel: the inbox list as the toolkit sees it. A list model
// over one FeedPage of the inbox feed: it reads entries by position from the
// page and makes a list item only when the toolkit asks for one; a row's item
// works out the row's texts only when it is bound. Changing the page tells
// the toolkit exactly which entries changed, one splice at a time, so
// unchanged rows keep their items and widgets. While the splices are told,
// the model shows the page part by part (the new page up to the splice told
// last, the old one after it), so every question the toolkit asks in between
// gets a consistent answer.
//
// Its items are VornaInboxRowItems for rows and VornaInboxHeadings for the
// day headings.

#include <gtk/gtk.h>

#include <cstdint>
#include <memory>
#include <optional>

#include "ui/inbox_feed.h"
#include "ui/row_text.h"

G_BEGIN_DECLS

#define VORNA_TYPE_INBOX_LIST_MODEL (vorna_inbox_list_model_get_type())
G_DECLARE_FINAL_TYPE(VornaInboxListModel, vorna_inbox_list_model, VORNA, INBOX_LIST_MODEL, GObject)

#define VORNA_TYPE_INBOX_HEADING (vorna_inbox_heading_get_type())
G_DECLARE_FINAL_TYPE(VornaInboxHeading, vorna_inbox_heading, VORNA, INBOX_HEADING, GObject)

G_END_DECLS

namespace vorna::ui {

// An empty list.
VornaInboxListModel* inbox_list_model_new();

// The page shown (null before the first) and the frame its rows are drawn in.
std::shared_ptr<const FeedPage> inbox_list_model_page(VornaInboxListModel* model);
std::shared_ptr<const DayFrame> inbox_list_model_frame(VornaInboxListModel* model);

// Shows `page` in `frame`; `diff` leads from the page shown now. Returns the
// page shown before, for the caller to let go of away from the main thread.
//
// A page that replaces the list (diff.replace) is told only up to
// `first_part` entries; grow tells the rest. The toolkit makes and binds a
// widget for each of the first 200 or so entries at once, which for a whole
// new list takes several frames: told part by part, the first frame needs
// only the rows in view. Any other change of rows tells the rest of the page
// first.
std::shared_ptr<const FeedPage> inbox_list_model_show(VornaInboxListModel* model,
                                                      std::shared_ptr<const FeedPage> page,
                                                      std::shared_ptr<const DayFrame> frame,
                                                      const FeedDiff& diff,
                                                      std::uint32_t first_part = UINT32_MAX);

// Tells up to `rows` more entries of a page told part by part; answers
// whether some are still untold.
bool inbox_list_model_grow(VornaInboxListModel* model, std::uint32_t rows);

// The day a heading item heads.
store::DaySection inbox_heading_section(VornaInboxHeading* heading);

// The notification at `position`, when there is one (none for a heading).
std::optional<std::int64_t> inbox_list_model_id_at(VornaInboxListModel* model, guint position);
// The position of notification `id`, when the list shows it (not while it
// is still untold).
std::optional<guint> inbox_list_model_position_of(VornaInboxListModel* model, std::int64_t id);

// How many list items the model has made (tests count them).
std::uint64_t inbox_list_model_items_made(VornaInboxListModel* model);

}  // namespace vorna::ui
