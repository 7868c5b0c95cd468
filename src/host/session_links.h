#pragma once

// The parts of the session wiring that need no widget: how a rejected
// credential reaches the session and the window, and the drivers' supervisor
// over the bootstrapped parts. The application's session wiring composes
// them with the window; test rigs use the same pieces.

#include <glib.h>

#include <memory>

#include "host/core_parts.h"
#include "host/supervisor.h"
#include "host/window_port.h"

namespace vorna::host {

// Installs the credential store's rejection listener. It may run on any
// thread: it logs MESSAGE "credentials rejected by the server ({kind})" and
// posts an idle (G_PRIORITY_DEFAULT_IDLE) to `context` (null: the global
// default context) that signs a signed-in session out as rejected and
// mirrors the session's view into the window, when both still exist.
void install_rejection_listener(CoreParts& parts, std::weak_ptr<WindowPort> window,
                                GMainContext* context = nullptr);

// The supervisor's record over the parts' drivers and clock; a forced
// re-registration goes to the core while it exists. Failures of the drivers
// go to `capture` (crash reporting when empty).
std::shared_ptr<Supervision> supervision_for(const CoreParts& parts, CrashCapture capture = {});

}  // namespace vorna::host
