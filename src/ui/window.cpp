#include "ui/window.h"

#include "config.h"

struct _VornaWindow {
    AdwApplicationWindow parent_instance;
};

G_DEFINE_FINAL_TYPE(VornaWindow, vorna_window, ADW_TYPE_APPLICATION_WINDOW)

static void vorna_window_init(VornaWindow* self) {
    gtk_widget_init_template(GTK_WIDGET(self));
}

static void vorna_window_dispose(GObject* object) {
    gtk_widget_dispose_template(GTK_WIDGET(object), VORNA_TYPE_WINDOW);
    G_OBJECT_CLASS(vorna_window_parent_class)->dispose(object);
}

static void vorna_window_class_init(VornaWindowClass* klass) {
    G_OBJECT_CLASS(klass)->dispose = vorna_window_dispose;
    gtk_widget_class_set_template_from_resource(GTK_WIDGET_CLASS(klass),
                                                VORNA_RESOURCE_BASE_PATH "/window.ui");
}

namespace vorna::ui {

VornaWindow* vorna_window_new(AdwApplication* application) {
    return VORNA_WINDOW(g_object_new(VORNA_TYPE_WINDOW, "application", application, nullptr));
}

}  // namespace vorna::ui
