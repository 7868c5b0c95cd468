#pragma once

// The session wiring: after a successful core bootstrap it connects the core
// parts to the main window and to the desktop (the rejection listener,
// residency, the sign-in actions, the drivers with their watchdog and the
// network restart, the launcher badge, the update check, desktop alerting,
// the window's clocks and feeds, the first session view and the check of the
// stored session). The only code that knows both the window and the host.
//
// When the bootstrap failed, show_core_failure fills the window's
// core-failure page instead; the window is never wired in that run.

#include <memory>
#include <string>

#include "host/core_parts.h"
#include "ui/window.h"

namespace vorna::app {

// Runs once per process, for the first window. Everything it connects lives
// as long as the application (kept on the GApplication); handlers on the
// window hold weak references and do nothing once their target is gone.
void session_wiring(VornaWindow* window, const std::shared_ptr<host::CoreParts>& parts);

void show_core_failure(VornaWindow* window, const std::string& error_text);

}  // namespace vorna::app
