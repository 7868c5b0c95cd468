#pragma once

// Interface texts are message ids of the program's gettext domain; the
// English catalogue gives their English texts.

#include <glib/gi18n-lib.h>

namespace vorna::ui {

// The translation of `message_id`, or the id itself without one.
inline const char* tr(const char* message_id) {
    return g_dgettext(GETTEXT_PACKAGE, message_id);
}

}  // namespace vorna::ui
