#pragma once

// Asking the message bus about a well-known name.

#include <gio/gio.h>

namespace vorna::desktop {

// Whether some peer owns `name` on `bus` now; false when the bus does not
// answer within a second. Blocks the calling thread for that call.
bool name_has_owner(GDBusConnection* bus, const char* name);

}  // namespace vorna::desktop
