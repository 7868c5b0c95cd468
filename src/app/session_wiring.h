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

#include <gio/gio.h>

#include <chrono>
#include <memory>
#include <string>

#include "async/sleeper.h"
#include "host/core_parts.h"
#include "ui/window.h"

namespace vorna::app {

// What the wiring waits with and listens to. The program takes the
// defaults; tests hand in virtual time and a monitor of their own.
struct SessionWiringOptions {
    // The suspend watchdog's ticks and the daily update check's waits; GLib
    // timers on the main context when null.
    std::shared_ptr<async::Sleeper> sleeper;
    // Whose "network-changed" restarts the drivers; the default monitor
    // when null.
    GNetworkMonitor* network_monitor = nullptr;
    // How long the alert banner's install watches for the desktop entry.
    std::chrono::milliseconds entry_watch = std::chrono::seconds(30);
};

// Runs once per process, for the first window. Everything it connects lives
// as long as the application (kept on the GApplication); handlers on the
// window hold weak references and do nothing once their target is gone.
void session_wiring(VornaWindow* window, const std::shared_ptr<host::CoreParts>& parts,
                    SessionWiringOptions options = {});

// What the wiring keeps goes now, as when the application is released: the
// watchdog, the update checks and a running sign-in end. The drivers are the
// core's and run on.
void release_session_wiring(GApplication* application);

void show_core_failure(VornaWindow* window, const std::string& error_text);

}  // namespace vorna::app
