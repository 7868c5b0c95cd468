#pragma once

#include <adwaita.h>

G_BEGIN_DECLS

#define VORNA_TYPE_WINDOW (vorna_window_get_type())
G_DECLARE_FINAL_TYPE(VornaWindow, vorna_window, VORNA, WINDOW, AdwApplicationWindow)

G_END_DECLS

namespace vorna::ui {

// The main window, built from its template in the resource bundle.
VornaWindow* vorna_window_new(AdwApplication* application);

}  // namespace vorna::ui
