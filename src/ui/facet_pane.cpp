#include "ui/facet_pane.h"

#include <utility>

#include "config.h"
#include "ui/template_check.h"

struct _VornaFacetPane {
    AdwBin parent_instance;

    GtkListBox* folders;
    GtkBox* sections;
    GtkLabel* empty;

    struct FacetPaneState* state;
};

struct FacetPaneState {
    vorna::ui::ChoiceHandler choice_handler;
};

G_DEFINE_FINAL_TYPE(VornaFacetPane, vorna_facet_pane, ADW_TYPE_BIN)

static void vorna_facet_pane_dispose(GObject* object) {
    G_OBJECT_CLASS(vorna_facet_pane_parent_class)->dispose(object);
}

static void vorna_facet_pane_finalize(GObject* object) {
    auto* pane = VORNA_FACET_PANE(object);
    delete pane->state;
    pane->state = nullptr;
    G_OBJECT_CLASS(vorna_facet_pane_parent_class)->finalize(object);
}

static void vorna_facet_pane_class_init(VornaFacetPaneClass* klass) {
    GObjectClass* object_class = G_OBJECT_CLASS(klass);
    object_class->dispose = vorna_facet_pane_dispose;
    object_class->finalize = vorna_facet_pane_finalize;
    GtkWidgetClass* widget_class = GTK_WIDGET_CLASS(klass);
    gtk_widget_class_set_template_from_resource(widget_class, VORNA_RESOURCE_BASE_PATH "/facets.ui");
    gtk_widget_class_bind_template_child_full(widget_class, "folders", FALSE,
                                              G_STRUCT_OFFSET(VornaFacetPane, folders));
    gtk_widget_class_bind_template_child_full(widget_class, "sections", FALSE,
                                              G_STRUCT_OFFSET(VornaFacetPane, sections));
    gtk_widget_class_bind_template_child_full(widget_class, "empty", FALSE,
                                              G_STRUCT_OFFSET(VornaFacetPane, empty));
}

static void vorna_facet_pane_init(VornaFacetPane* pane) {
    pane->state = new FacetPaneState();
    gtk_widget_init_template(GTK_WIDGET(pane));
    vorna::ui::verify_template_children(VORNA_TYPE_FACET_PANE, {{"folders", GTK_TYPE_LIST_BOX, pane->folders},
                                                                {"sections", GTK_TYPE_BOX, pane->sections},
                                                                {"empty", GTK_TYPE_LABEL, pane->empty}});
}

namespace vorna::ui {

void facet_pane_render(VornaFacetPane* /*pane*/, const store::InboxFacets& /*facets*/) {}

void facet_pane_set_choice_handler(VornaFacetPane* pane, ChoiceHandler handler) {
    if (!pane->state->choice_handler) pane->state->choice_handler = std::move(handler);
}

}  // namespace vorna::ui
