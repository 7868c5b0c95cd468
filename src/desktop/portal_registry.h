#pragma once

// Telling the portal frontend which application a host program is.
//
// A program outside a sandbox has no application id the frontend can see, so
// the frontend files everything it does for it (the autostart entry, stored
// permissions, the secret) under the empty id, shared with every other
// unregistered program. The frontend's host registry lets a connection name
// its id once, before its first portal call; the frontend accepts it only
// when a desktop file of that name is installed. Inside Flatpak the sandbox
// already tells the id, and nothing is registered.
//
// Registration is best effort: a refusal (an older frontend without the
// registry, no desktop file yet, a call that came too late) is logged once at
// debug level and the portal calls go on unregistered.

#include <gio/gio.h>

#include <optional>
#include <string>

#include "async/task.h"
#include "desktop/desktop_entry_installer.h"
#include "desktop/packaging.h"
#include "desktop/portal_request.h"

namespace vorna::desktop {

inline constexpr const char* kHostRegistryInterface = "org.freedesktop.host.portal.Registry";

struct HostRegistrationOptions {
    // The basename of our installed desktop file.
    std::string app_id{kDesktopApplicationId};
    std::string flatpak_info_path{kFlatpakInfoPath};
    int call_timeout_ms = 5'000;
    // Whether the call may start the portal frontend through D-Bus activation.
    // Start-up code passes false: where no frontend runs there is nothing to
    // register with, and starting one just for this would change what the
    // session runs.
    bool start_portal = true;
};

enum class HostRegistration {
    Registered,  // the frontend took the id for this connection
    Refused,     // the frontend said no, did not answer, or there was no connection
    NotNeeded,   // inside Flatpak: nothing was asked
    Pending,     // (sync only) another attempt on this connection has not finished
};

// Registers the application id on `connection`, once per connection: the
// first caller asks the frontend; callers that come while it asks wait for
// its answer; later callers get the first outcome without asking again.
// Await it before the connection's first portal call.
async::Task<HostRegistration> register_host_application(Connection connection,
                                                        HostRegistrationOptions options = {});

// The same step as a blocking call, for start-up code that runs before
// anything else on the connection may talk to the portal (toolkits read the
// Settings portal while they initialise). Shares the once-per-connection
// record with the task above.
HostRegistration register_host_application_sync(GDBusConnection* connection,
                                                const HostRegistrationOptions& options = {});

// What the first attempt on `connection` came to; nothing when none ended.
std::optional<HostRegistration> host_registration_outcome(GDBusConnection* connection);

}  // namespace vorna::desktop
