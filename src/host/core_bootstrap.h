#pragma once

// The core bootstrap: everything the application keeps below its window,
// built once during the first activation, in a fixed order: the offline
// store, the credential store, the transports over the shared runtime, the
// service core, the desktop adapters, the update checker (AppImage builds
// only), the device identity handed to the core, the inbox, the drivers'
// run descriptions, the clock, the tour state (with the what's-new catalogue
// of the registered resource bundle), and the session controller.
//
// Nothing is started here: no driver runs, no timer is armed and no request
// is sent until the session wiring connects the parts to the window.
//
// Everything the program stores lies in "<user data dir>/vorna", made so
// that only the user can enter it (the cache holds the user's notifications
// and e-mail address, the credential file the sealed bearer).

#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "async/sleeper.h"
#include "desktop/file_credential_store.h"
#include "desktop/packaging.h"
#include "desktop/portal_request.h"
#include "desktop/uri_opener.h"
#include "host/core_parts.h"
#include "host/host_environment.h"
#include "host/supervisor.h"
#include "store/store.h"

namespace vorna::host {

// The program's store file inside the data directory.
inline constexpr std::string_view kStoreFileName = "store.sqlite";

// Where the bootstrapped core lives and whom it talks to. The defaults are
// the program's; only code sets anything else (tests point the core at a
// service on loopback and keep their files in a temporary directory). There
// is deliberately no way to permit addresses that are not https here: the
// core's allow_insecure stays off whatever this record says.
struct BootstrapOptions {
    // The service API's base address; the built-in one when unset.
    std::optional<std::string> api_base;
    // A CA certificate file both transports trust next to the system's; the
    // build's own (empty in a normal build: none) when unset.
    std::optional<std::string> extra_ca_file;
    // The user data directory; g_get_user_data_dir() when unset.
    std::optional<std::string> data_dir;
    // How long the credential store's Secret-portal conversation may take.
    desktop::SecretRetrievalLimits secret_limits;
    // The background portal's call and answer limits.
    desktop::PortalTimeouts background_timeouts;
    // Read by the background portal and the device identity to tell a
    // Flatpak sandbox.
    std::string flatpak_info_path = std::string(desktop::kFlatpakInfoPath);
    // The machine's id, from which the device identity derives a stable id
    // when no device-id file can be kept.
    std::string machine_id_path = "/etc/machine-id";
    // The core's timed waits (back-off, heartbeats, polling intervals); the
    // transport runtime's timers when unset. Tests hand in virtual time.
    std::shared_ptr<async::Sleeper> sleeper;
    // Where the credential store's failures are reported: the kind (the
    // failed operation's sentence) and the detail. Unset: crash reporting.
    CrashCapture capture;
};

// Creates "<data_dir>/vorna" (and missing parents; the directory itself with
// mode 0700), then opens `file_name` in it with recovery, logging one line
// by the outcome: MESSAGE "store opened"; WARNING "store was corrupt; wiped
// and reopened, the offline cache is gone ({reason})"; CRITICAL "store
// degraded to in-memory; nothing will persist past this session ({reason})".
// Fails with the I/O error's text when the directory cannot be made, and
// with the store error's text when not even a memory store opens.
std::expected<store::StoreHandle, std::string> open_store(const std::string& data_dir,
                                                          std::string_view file_name);

// The packaging kind that decides on the update check: a non-empty
// FLATPAK_ID makes it Flatpak, otherwise a non-empty APPIMAGE makes it
// AppImage, otherwise Other.
desktop::PackagingKind update_packaging_kind(const HostEnvironment& environment);

// Builds the parts, or gives the first failure's text: the data directory
// (its I/O text), the store (its display text), the shared runtime (its I/O
// text), the HTTP client or the WebSocket connector (their display texts).
// Whatever was built before a failure is released. `uri_opener` is the
// browser launcher the window's side made (this layer has no GTK); it goes
// into the parts as it is. Main thread only: the credential store keeps the
// thread-default main context for its portal conversations.
std::expected<CoreParts, std::string> core_bootstrap(std::shared_ptr<desktop::UriOpener> uri_opener,
                                                     BootstrapOptions options = {});

}  // namespace vorna::host
