#pragma once

// Verification of a template's bound children, for every templated class to
// run right after gtk_widget_init_template. The templates are compiled into
// the program, so a child that is missing or of another type than its field
// declares is a defect of the build: the program stops at once, naming the
// child's id, the type found and the type declared, instead of failing later
// on a null or mistyped pointer somewhere far from the cause.
//
//   vorna::ui::verify_template_children(VORNA_TYPE_INBOX_PANE, {
//       {"content", GTK_TYPE_STACK, priv->content},
//       {"list", GTK_TYPE_LIST_VIEW, priv->list},
//   });

#include <glib-object.h>

#include <initializer_list>
#include <optional>
#include <string>

namespace vorna::ui {

// One bound child: its id in the template, the type its field declares, and
// what the template put there (null when the template has no such id).
struct BoundChild {
    const char* id;
    GType declared;
    gpointer found;
};

// What is wrong with one child, or none when it is bound and of the declared
// type (or a subtype of it).
inline std::optional<std::string> template_child_fault(GType owner, const BoundChild& child) {
    const std::string where =
        std::string("template of ") + g_type_name(owner) + ": child \"" + child.id + "\"";
    if (child.found == nullptr) {
        return where + " is missing (declared " + g_type_name(child.declared) + ")";
    }
    const GType found = G_TYPE_FROM_INSTANCE(child.found);
    if (!g_type_is_a(found, child.declared)) {
        return where + " is a " + g_type_name(found) + ", declared " + g_type_name(child.declared);
    }
    return std::nullopt;
}

// Checks the children in binding order; the first fault stops the program.
inline void verify_template_children(GType owner, std::initializer_list<BoundChild> children) {
    for (const BoundChild& child : children) {
        if (auto fault = template_child_fault(owner, child)) g_error("%s", fault->c_str());
    }
}

}  // namespace vorna::ui
