// The tours: the introduction on the signed-out surface and the offer of
// the release tour to a signed-in user.

#include "host/core_parts.h"
#include "ui/window_private.h"

namespace vorna::ui {

GtkWidget* build_introduction(VornaWindow* /*window*/, const host::CoreParts& /*parts*/) {
    return nullptr;
}

void post_tour_offer(VornaWindow* /*window*/) {}

void suppress_tour_offer(VornaWindow* /*window*/) {}

}  // namespace vorna::ui
