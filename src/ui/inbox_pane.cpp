#include "ui/inbox_pane.h"

#include <cmath>
#include <limits>
#include <utility>

#include "config.h"
#include "ui/style.h"
#include "ui/template_check.h"

struct _VornaInboxPane {
    AdwBin parent_instance;

    GtkStack* content;
    GtkListView* list;
    AdwStatusPage* empty;

    struct InboxPaneState* state;
};

struct InboxPaneState {
    vorna::ui::SelectionHandler selection_handler;
    double text_scale = 1.0;
    std::vector<std::int64_t> marked;
    bool marks_shown = false;
};

G_DEFINE_FINAL_TYPE(VornaInboxPane, vorna_inbox_pane, ADW_TYPE_BIN)

static void vorna_inbox_pane_constructed(GObject* object) {
    G_OBJECT_CLASS(vorna_inbox_pane_parent_class)->constructed(object);
    vorna::ui::install_style_sheet();
}

static void vorna_inbox_pane_dispose(GObject* object) {
    G_OBJECT_CLASS(vorna_inbox_pane_parent_class)->dispose(object);
}

static void vorna_inbox_pane_finalize(GObject* object) {
    auto* pane = VORNA_INBOX_PANE(object);
    delete pane->state;
    pane->state = nullptr;
    G_OBJECT_CLASS(vorna_inbox_pane_parent_class)->finalize(object);
}

static void vorna_inbox_pane_class_init(VornaInboxPaneClass* klass) {
    GObjectClass* object_class = G_OBJECT_CLASS(klass);
    object_class->constructed = vorna_inbox_pane_constructed;
    object_class->dispose = vorna_inbox_pane_dispose;
    object_class->finalize = vorna_inbox_pane_finalize;
    GtkWidgetClass* widget_class = GTK_WIDGET_CLASS(klass);
    gtk_widget_class_set_template_from_resource(widget_class, VORNA_RESOURCE_BASE_PATH "/inbox.ui");
    gtk_widget_class_bind_template_child_full(widget_class, "content", FALSE,
                                              G_STRUCT_OFFSET(VornaInboxPane, content));
    gtk_widget_class_bind_template_child_full(widget_class, "list", FALSE,
                                              G_STRUCT_OFFSET(VornaInboxPane, list));
    gtk_widget_class_bind_template_child_full(widget_class, "empty", FALSE,
                                              G_STRUCT_OFFSET(VornaInboxPane, empty));
}

static void vorna_inbox_pane_init(VornaInboxPane* pane) {
    pane->state = new InboxPaneState();
    gtk_widget_init_template(GTK_WIDGET(pane));
    vorna::ui::verify_template_children(VORNA_TYPE_INBOX_PANE,
                                        {{"content", GTK_TYPE_STACK, pane->content},
                                         {"list", GTK_TYPE_LIST_VIEW, pane->list},
                                         {"empty", ADW_TYPE_STATUS_PAGE, pane->empty}});
}

namespace vorna::ui {

void inbox_pane_set_selection_handler(VornaInboxPane* pane, SelectionHandler handler) {
    if (!pane->state->selection_handler) pane->state->selection_handler = std::move(handler);
}

void inbox_pane_set_text_scale(VornaInboxPane* pane, double scale) {
    pane->state->text_scale = scale;
}

void inbox_pane_fill(VornaInboxPane* /*pane*/, const store::InboxPage& /*page*/, const DayFrame& /*frame*/) {}

void inbox_pane_set_compact(VornaInboxPane* /*pane*/, bool /*compact*/) {}

void inbox_pane_select_rows_by_id(VornaInboxPane* /*pane*/, const std::vector<std::int64_t>& /*ids*/) {}

void inbox_pane_set_selection_marks(VornaInboxPane* pane, std::vector<std::int64_t> ids, bool shown) {
    pane->state->marked = std::move(ids);
    pane->state->marks_shown = shown;
}

}  // namespace vorna::ui
