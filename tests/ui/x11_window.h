#pragma once

// The X11 window of a widget's toplevel, for tests that drive it with
// xdotool. Kept apart: Xlib's macros (None, Bool) clash with GoogleTest.

#include <gtk/gtk.h>

#include <string>

namespace vorna::test::ui {

// The X window id of `widget`'s surface, in decimal; empty when it has none.
std::string x11_window_id(GtkWidget* widget);

}  // namespace vorna::test::ui
