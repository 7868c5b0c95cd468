#pragma once

// VornaDetailPane: one notification in the detail column.

#include <adwaita.h>

G_BEGIN_DECLS

#define VORNA_TYPE_DETAIL_PANE (vorna_detail_pane_get_type())
G_DECLARE_FINAL_TYPE(VornaDetailPane, vorna_detail_pane, VORNA, DETAIL_PANE, AdwBin)

G_END_DECLS

namespace vorna::ui {

// Whether the pane shows a notification (not loading, gone or failed).
bool detail_pane_shows_notification(VornaDetailPane* pane);

}  // namespace vorna::ui
