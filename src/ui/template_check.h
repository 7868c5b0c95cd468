#pragma once

// Templates are compiled into the program, so a bound child that is missing
// or of another type is a defect of the build: stop at once, naming it.

#include <glib-object.h>

namespace vorna::ui {

// Aborts the program when `child` is null or not an instance of `declared`.
inline void verify_template_child(GObject* owner, const char* id, gpointer child, GType declared) {
    if (child == nullptr) {
        g_error("template of %s: child \"%s\" is missing (declared %s)", G_OBJECT_TYPE_NAME(owner), id,
                g_type_name(declared));
    }
    if (!G_TYPE_CHECK_INSTANCE_TYPE(child, declared)) {
        g_error("template of %s: child \"%s\" is a %s, declared %s", G_OBJECT_TYPE_NAME(owner), id,
                G_OBJECT_TYPE_NAME(child), g_type_name(declared));
    }
}

}  // namespace vorna::ui
