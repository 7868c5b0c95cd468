// The detail column: the pane for one selected notification.

#include "ui/window_private.h"

namespace vorna::ui {

GtkWidget* build_detail_for(VornaWindow* /*window*/, std::int64_t /*id*/) {
    return nullptr;
}

void render_detail_frame(VornaWindow* /*window*/, const DayFrame& /*frame*/) {}

}  // namespace vorna::ui
