#include "ui/inbox_meta_line.h"

#include <memory>
#include <new>

struct _VornaInboxMetaLine {
    AdwBin parent_instance;
};

namespace {

// The three part widgets are held (a reference each) until finalize, so that
// the line never reads a widget the tree has already dropped.
struct VornaInboxMetaLinePrivate {
    GtkWidget* clauses = nullptr;
    GtkWidget* host_label = nullptr;
    GtkWidget* priority_label = nullptr;
    vorna::ui::MetaLineFit fit;
    // The fit's two widths are still to be measured (after a bind).
    bool widths_pending = false;
};

}  // namespace

G_DEFINE_FINAL_TYPE_WITH_PRIVATE(VornaInboxMetaLine, vorna_inbox_meta_line, ADW_TYPE_BIN)

namespace {

VornaInboxMetaLinePrivate* private_of(VornaInboxMetaLine* self) {
    return static_cast<VornaInboxMetaLinePrivate*>(vorna_inbox_meta_line_get_instance_private(self));
}

VornaInboxMetaLinePrivate* built_private_of(VornaInboxMetaLine* self) {
    auto* priv = private_of(self);
    if (priv->clauses == nullptr) g_error("%s", "the meta line's clauses are built with the line");
    return priv;
}

int natural_width(GtkWidget* widget) {
    int natural = 0;
    gtk_widget_measure(widget, GTK_ORIENTATION_HORIZONTAL, -1, nullptr, &natural, nullptr, nullptr);
    return natural;
}

}  // namespace

static void vorna_inbox_meta_line_init(VornaInboxMetaLine* self) {
    new (private_of(self)) VornaInboxMetaLinePrivate();
}

static void vorna_inbox_meta_line_finalize(GObject* object) {
    auto* priv = private_of(VORNA_INBOX_META_LINE(object));
    g_clear_object(&priv->clauses);
    g_clear_object(&priv->host_label);
    g_clear_object(&priv->priority_label);
    std::destroy_at(priv);
    G_OBJECT_CLASS(vorna_inbox_meta_line_parent_class)->finalize(object);
}

static void vorna_inbox_meta_line_class_init(VornaInboxMetaLineClass* klass) {
    G_OBJECT_CLASS(klass)->finalize = vorna_inbox_meta_line_finalize;
}

namespace vorna::ui {

GtkWidget* inbox_meta_line_new() {
    return GTK_WIDGET(g_object_new(VORNA_TYPE_INBOX_META_LINE, nullptr));
}

void meta_line_set_parts(VornaInboxMetaLine* line, GtkWidget* clauses, GtkWidget* host_label,
                         GtkWidget* priority_label) {
    auto* priv = private_of(line);
    if (priv->clauses != nullptr) g_error("%s", "a fresh line has no clauses yet");
    priv->clauses = GTK_WIDGET(g_object_ref(clauses));
    priv->host_label = GTK_WIDGET(g_object_ref(host_label));
    priv->priority_label = GTK_WIDGET(g_object_ref(priority_label));
    adw_bin_set_child(ADW_BIN(line), clauses);
}

void meta_line_bind(VornaInboxMetaLine* line, bool rich, bool fitting) {
    auto* priv = built_private_of(line);
    priv->fit.rich = rich;
    set_wrap_policy_if_changed(ADW_WRAP_BOX(priv->clauses), rich ? ADW_WRAP_NATURAL : ADW_WRAP_MINIMUM);
    priv->fit.fitting = fitting;
    priv->fit.full_width = 0;
    priv->fit.width_without_host = 0;
    priv->widths_pending = fitting;
    set_visible_if_changed(priv->host_label, true);
    set_visible_if_changed(priv->priority_label, true);
}

MetaLineFit meta_line_fit(VornaInboxMetaLine* line) {
    auto* priv = built_private_of(line);
    if (priv->widths_pending) {
        // Measured once per bind, while both labels show (bind shows them,
        // and only the fit hides them, after this): the natural widths are
        // the ones layout measures anyway. Without the host name the line
        // is narrower by the name and the spacing before it.
        priv->widths_pending = false;
        priv->fit.full_width = natural_width(priv->clauses);
        GtkWidget* link_clause = gtk_widget_get_parent(priv->host_label);
        const int host_part =
            gtk_widget_get_visible(link_clause) != FALSE
                ? natural_width(priv->host_label) + gtk_box_get_spacing(GTK_BOX(link_clause))
                : 0;
        priv->fit.width_without_host = priv->fit.full_width - host_part;
    }
    return priv->fit;
}

GtkWidget* meta_line_clauses(VornaInboxMetaLine* line) {
    return built_private_of(line)->clauses;
}

GtkWidget* meta_line_host_label(VornaInboxMetaLine* line) {
    return built_private_of(line)->host_label;
}

GtkWidget* meta_line_priority_label(VornaInboxMetaLine* line) {
    return built_private_of(line)->priority_label;
}

bool set_visible_if_changed(GtkWidget* widget, bool visible) {
    if (static_cast<bool>(gtk_widget_get_visible(widget)) == visible) return false;
    gtk_widget_set_visible(widget, visible);
    return true;
}

bool set_wrap_policy_if_changed(AdwWrapBox* box, AdwWrapPolicy policy) {
    if (adw_wrap_box_get_wrap_policy(box) == policy) return false;
    adw_wrap_box_set_wrap_policy(box, policy);
    return true;
}

}  // namespace vorna::ui
