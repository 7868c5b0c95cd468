#pragma once

// The application's one holder of the core parts.
//
// The first activation builds the window and then brings the core up: the
// bootstrap runs once per process and its parts move into this holder, which
// the application keeps (attached to the GApplication, released with it).
// Everything else shares the parts from here: the session wiring strongly,
// tasks and signal handlers that may outlive the window weakly. A failed
// bootstrap is not retried: the window keeps its core-failure page for the
// rest of the run. Main thread only.

#include <gio/gio.h>

#include <memory>
#include <optional>
#include <string>

#include "host/core_bootstrap.h"
#include "host/core_parts.h"

namespace vorna::app {

struct CoreHolder {
    // The bootstrap has run (whatever it gave).
    bool attempted = false;
    // The parts of a successful bootstrap; null before it and after a failure.
    std::shared_ptr<host::CoreParts> parts;
    // The failure's text, when the bootstrap failed.
    std::optional<std::string> failure;
};

// The application's holder; made empty on first use.
CoreHolder& core_holder(GApplication* application);

// The first call runs the core bootstrap and keeps its parts in the holder,
// or logs CRITICAL "nothing can run without the core ({text})" and keeps the
// failure; every later call only answers. The answer is the held parts, null
// when the bootstrap failed.
std::shared_ptr<host::CoreParts> bring_core_up(GApplication* application,
                                               std::shared_ptr<desktop::UriOpener> uri_opener,
                                               host::BootstrapOptions options = {});

}  // namespace vorna::app
