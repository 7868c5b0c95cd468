#include "ui/style.h"

#include <gtk/gtk.h>

#include <cmath>

#include "config.h"

namespace vorna::ui {

void install_style_sheet() {
    static gsize once = 0;
    if (!g_once_init_enter(&once)) return;
    if (GdkDisplay* display = gdk_display_get_default()) {
        g_autoptr(GtkCssProvider) provider = gtk_css_provider_new();
        gtk_css_provider_load_from_resource(provider, VORNA_RESOURCE_BASE_PATH "/style.css");
        gtk_style_context_add_provider_for_display(display, GTK_STYLE_PROVIDER(provider),
                                                   GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
    }
    g_once_init_leave(&once, 1);
}

std::string pinned_type_rule(double scale) {
    if (std::isnan(scale) || !(scale > 1.5)) return {};
    char percent[G_ASCII_DTOSTR_BUF_SIZE];
    g_ascii_formatd(percent, sizeof percent, "%.4f", 1.5 / scale * 100.0);
    return std::string(".vorna-pinned-type { font-size: ") + percent + "%; }";
}

void set_pinned_type_scale(GdkDisplay* display, double scale) {
    thread_local GtkCssProvider* provider = nullptr;
    if (provider == nullptr) {
        provider = gtk_css_provider_new();
        gtk_style_context_add_provider_for_display(display, GTK_STYLE_PROVIDER(provider),
                                                   GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
    }
    gtk_css_provider_load_from_string(provider, pinned_type_rule(scale).c_str());
}

}  // namespace vorna::ui
