// The detail column: the pane for one selected notification, and the hooks
// through which it reports back to the window.

#include "host/core_parts.h"
#include "ui/detail_pane.h"
#include "ui/window_private.h"

namespace vorna::ui {

GtkWidget* build_detail_for(VornaWindow* window, std::int64_t id) {
    std::shared_ptr<host::CoreParts> parts = window_parts(window);
    const std::optional<DayFrame> frame = state_of(window).inbox.day_frame;
    if (!parts || !parts->core || !frame) return nullptr;
    std::shared_ptr<desktop::UriOpener> opener = state_of(window).wiring.uri_opener;
    if (!opener) opener = parts->uri_opener;

    VornaDetailPane* pane = new_detail_pane(parts->core, std::move(opener), id, *frame);
    // Each hook holds the window weakly: a pane may outlive its place in the
    // column for as long as a callback still runs.
    detail_pane_connect_rendered(pane, [weak = WeakWindow(window)] {
        g_autoptr(VornaWindow) target = weak.get();
        if (target != nullptr) refresh_delete_actions(target);
    });
    detail_pane_connect_link_failed(pane, [weak = WeakWindow(window)] {
        g_autoptr(VornaWindow) target = weak.get();
        if (target != nullptr) window_show_toast(target, "detail_link_failed");
    });
    detail_pane_connect_gone(pane, [weak = WeakWindow(window)] {
        g_autoptr(VornaWindow) target = weak.get();
        if (target != nullptr) close_detail(target);
    });
    return GTK_WIDGET(pane);
}

void render_detail_frame(VornaWindow* window, const DayFrame& frame) {
    GtkWidget* child = adw_bin_get_child(window->detail_body);
    if (child == nullptr || !VORNA_IS_DETAIL_PANE(child)) return;
    // Held: the render may replace the column's child through a handler.
    g_autoptr(VornaDetailPane) pane = VORNA_DETAIL_PANE(g_object_ref(child));
    detail_pane_set_day_frame(pane, frame);
    render_detail(pane);
}

}  // namespace vorna::ui
