#pragma once

// Real key presses through the X server of a widget test (xdotool against
// the test's own DISPLAY): GTK 4 has no synthetic key events in process, and
// a keyboard-only user is best checked with the keys themselves.

#include <gtk/gtk.h>

#include <string>

namespace vorna::test::ui {

class X11Keys {
  public:
    // Gives `window` (presented, on the X11 backend) the input focus.
    explicit X11Keys(GtkWindow* window);

    // Presses `keys` (xdotool's key names, blank-separated: "Tab",
    // "ctrl+a 9 Return") and lets the toolkit handle them; false when
    // xdotool failed.
    bool press(const std::string& keys);

    // The window's focus widget now.
    GtkWidget* focus() const { return gtk_window_get_focus(window_); }

  private:
    GtkWindow* window_;
};

}  // namespace vorna::test::ui
