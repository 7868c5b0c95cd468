#pragma once

// The program's style sheet and the one rule made at run time: the
// signed-out footer's text size, pinned against large desktop text scales.

#include <gtk/gtk.h>

#include <string>

namespace vorna::ui {

// Adds "style.css" of the resource bundle to the default display at the
// application priority. Works once per process: later calls return at once,
// and a first call without a default display spends the chance all the same.
void install_style_sheet();

// Sets the run-time rule of "vorna-pinned-type" for `scale` (the desktop's
// text scale factor): the first call on a thread adds that thread's provider
// to `display`; every call replaces its whole content.
void set_pinned_type_scale(GdkDisplay* display, double scale);

// The rule `set_pinned_type_scale` loads: above 1.5 the font size that keeps
// the text at 1.5 times its unscaled size (four decimals, C locale); empty
// for 1.5 and below and for a scale that is not a number.
std::string pinned_type_rule(double scale);

// The installed sheet's provider; null while none is installed.
GtkCssProvider* installed_style_sheet();
// This thread's pinned-type provider; null before the first call.
GtkCssProvider* pinned_type_provider();

}  // namespace vorna::ui
