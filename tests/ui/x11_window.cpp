#include "x11_window.h"

#include <gdk/x11/gdkx.h>

namespace vorna::test::ui {

std::string x11_window_id(GtkWidget* widget) {
    GtkNative* native = gtk_widget_get_native(widget);
    GdkSurface* surface = native != nullptr ? gtk_native_get_surface(native) : nullptr;
    if (surface == nullptr || !GDK_IS_X11_SURFACE(surface)) return {};
    // The X11 backend is deprecated as a whole in GTK 4.18; the tests run
    // under Xvfb all the same.
    G_GNUC_BEGIN_IGNORE_DEPRECATIONS
    const auto xid = gdk_x11_surface_get_xid(surface);
    G_GNUC_END_IGNORE_DEPRECATIONS
    return std::to_string(xid);
}

}  // namespace vorna::test::ui
