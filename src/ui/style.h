#pragma once

// The program's style sheet, and the one rule made at run time from the
// desktop's text scale.

#include <gdk/gdk.h>

#include <string>

namespace vorna::ui {

// Adds the bundled style sheet to the default display, once per process.
// Without a display the chance is spent: the theme's look stays.
void install_style_sheet();

// Caps text of class "vorna-pinned-type" at 1.5 times its unscaled size
// when `scale` is above 1.5; otherwise the rule is empty.
void set_pinned_type_scale(GdkDisplay* display, double scale);

// The rule's text for `scale` (C-locale number, four decimals).
std::string pinned_type_rule(double scale);

}  // namespace vorna::ui
