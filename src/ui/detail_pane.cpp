#include "ui/detail_pane.h"

struct _VornaDetailPane {
    AdwBin parent_instance;
    bool shows_notification;
};

G_DEFINE_FINAL_TYPE(VornaDetailPane, vorna_detail_pane, ADW_TYPE_BIN)

static void vorna_detail_pane_class_init(VornaDetailPaneClass* /*klass*/) {}

static void vorna_detail_pane_init(VornaDetailPane* pane) {
    pane->shows_notification = false;
}

namespace vorna::ui {

bool detail_pane_shows_notification(VornaDetailPane* pane) {
    return pane->shows_notification;
}

}  // namespace vorna::ui
