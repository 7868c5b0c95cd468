#include "ui/inbox_meta_fit.h"

#include <algorithm>

#include "ui/inbox_meta_line.h"
#include "ui/row_text.h"

struct _VornaInboxMetaFit {
    GtkLayoutManager parent_instance;
};

G_DEFINE_FINAL_TYPE(VornaInboxMetaFit, vorna_inbox_meta_fit, GTK_TYPE_LAYOUT_MANAGER)

namespace {

using vorna::ui::set_visible_if_changed;
using vorna::ui::set_wrap_policy_if_changed;

GtkSizeRequestMode meta_fit_get_request_mode(GtkLayoutManager* /*manager*/, GtkWidget* widget) {
    GtkWidget* child = gtk_widget_get_first_child(widget);
    return child != nullptr ? gtk_widget_get_request_mode(child) : GTK_SIZE_REQUEST_CONSTANT_SIZE;
}

int largest_natural_width(GtkWidget* box) {
    int largest = 0;
    for (GtkWidget* child = gtk_widget_get_first_child(box); child != nullptr;
         child = gtk_widget_get_next_sibling(child)) {
        int natural = 0;
        gtk_widget_measure(child, GTK_ORIENTATION_HORIZONTAL, -1, nullptr, &natural, nullptr, nullptr);
        largest = std::max(largest, natural);
    }
    return largest;
}

// Decides what the line shows at `width`, touching only what changes, and
// answers whether anything changed.
bool fit_line(VornaInboxMetaLine* line, int width) {
    const vorna::ui::MetaLineFit fit = vorna::ui::meta_line_fit(line);
    GtkWidget* clauses = vorna::ui::meta_line_clauses(line);
    bool changed = false;
    if (fit.fitting) {
        const int stage = vorna::ui::meta_fit_stage(fit.full_width, fit.width_without_host, width);
        changed |= set_visible_if_changed(vorna::ui::meta_line_host_label(line), stage == 0);
        changed |= set_visible_if_changed(vorna::ui::meta_line_priority_label(line), stage <= 1);
    }
    AdwWrapPolicy policy = ADW_WRAP_MINIMUM;
    if (fit.rich && largest_natural_width(clauses) <= width) policy = ADW_WRAP_NATURAL;
    changed |= set_wrap_policy_if_changed(ADW_WRAP_BOX(clauses), policy);
    return changed;
}

gboolean resize_after_allocation(GtkWidget* widget, GdkFrameClock* /*clock*/, gpointer /*data*/) {
    gtk_widget_queue_resize(widget);
    return G_SOURCE_REMOVE;
}

// The height of the line depends on what it shows, and its parent asks for
// that height (for the width it will get) before it allocates the line: a
// change made only in allocation would leave the row as tall as the line was
// before, since GTK drops a resize queued by a widget while its ancestors are
// being allocated. So the decision is made when the height for a width is
// measured, and allocation only confirms it.
void meta_fit_measure(GtkLayoutManager* /*manager*/, GtkWidget* widget, GtkOrientation orientation,
                      int for_size, int* minimum, int* natural, int* minimum_baseline,
                      int* natural_baseline) {
    GtkWidget* child = gtk_widget_get_first_child(widget);
    if (child == nullptr) {
        if (minimum != nullptr) *minimum = 0;
        if (natural != nullptr) *natural = 0;
        if (minimum_baseline != nullptr) *minimum_baseline = -1;
        if (natural_baseline != nullptr) *natural_baseline = -1;
        return;
    }
    if (orientation == GTK_ORIENTATION_VERTICAL && for_size >= 0 && VORNA_IS_INBOX_META_LINE(widget)) {
        fit_line(VORNA_INBOX_META_LINE(widget), for_size);
    }
    gtk_widget_measure(child, orientation, for_size, minimum, natural, minimum_baseline, natural_baseline);
}

void meta_fit_allocate(GtkLayoutManager* /*manager*/, GtkWidget* widget, int width, int height,
                       int baseline) {
    // Normally the height was just measured for this width and nothing
    // changes here. When it does, the line's height is measured again on the
    // next frame.
    if (VORNA_IS_INBOX_META_LINE(widget) && fit_line(VORNA_INBOX_META_LINE(widget), width)) {
        gtk_widget_add_tick_callback(widget, resize_after_allocation, nullptr, nullptr);
    }
    GtkWidget* child = gtk_widget_get_first_child(widget);
    if (child == nullptr || !gtk_widget_should_layout(child)) return;
    // GTK asks that a widget is measured before it is allocated.
    gtk_widget_measure(child, GTK_ORIENTATION_HORIZONTAL, -1, nullptr, nullptr, nullptr, nullptr);
    gtk_widget_measure(child, GTK_ORIENTATION_VERTICAL, width, nullptr, nullptr, nullptr, nullptr);
    gtk_widget_allocate(child, width, height, baseline, nullptr);
}

}  // namespace

static void vorna_inbox_meta_fit_init(VornaInboxMetaFit* /*self*/) {}

static void vorna_inbox_meta_fit_class_init(VornaInboxMetaFitClass* klass) {
    GtkLayoutManagerClass* manager_class = GTK_LAYOUT_MANAGER_CLASS(klass);
    manager_class->get_request_mode = meta_fit_get_request_mode;
    manager_class->measure = meta_fit_measure;
    manager_class->allocate = meta_fit_allocate;
}

namespace vorna::ui {

GtkLayoutManager* inbox_meta_fit_new() {
    return GTK_LAYOUT_MANAGER(g_object_new(VORNA_TYPE_INBOX_META_FIT, nullptr));
}

}  // namespace vorna::ui
