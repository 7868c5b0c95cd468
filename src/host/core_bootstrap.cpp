#include "host/core_bootstrap.h"

#include <glib.h>

#include <filesystem>
#include <type_traits>
#include <utility>
#include <variant>

#include "base/log.h"
#include "config.h"
#include "core/core_config.h"
#include "core/live_channel.h"
#include "core/registration.h"
#include "core/registration_types.h"
#include "core/session.h"
#include "core/settings_save.h"
#include "desktop/background_portal.h"
#include "desktop/clock.h"
#include "desktop/preferences.h"
#include "host/crash_reporting.h"
#include "host/device_identity.h"
#include "host/session_controller.h"
#include "host/tour_state.h"
#include "host/translations.h"
#include "host/update_check.h"
#include "store/inbox.h"
#include "store/store_opening.h"
#include "transport/http.h"
#include "transport/runtime.h"
#include "transport/sleeper.h"
#include "transport/transport_error.h"
#include "transport/ws_connection.h"
#include "transport/ws_types.h"

namespace vorna::host {

namespace {

constexpr std::string_view kApplicationId = "com.vornaapp.Vorna";

// The store's outcome as one log line; the store itself, or the failure text.
std::expected<store::StoreHandle, std::string> settle_store_opening(store::StoreOpening opening) {
    return std::visit(
        [](auto&& outcome) -> std::expected<store::StoreHandle, std::string> {
            using Outcome = std::decay_t<decltype(outcome)>;
            if constexpr (std::is_same_v<Outcome, store::Opened>) {
                log_message("store opened");
                return std::move(outcome.store);
            } else if constexpr (std::is_same_v<Outcome, store::WipedAndReopened>) {
                log_warning("store was corrupt; wiped and reopened, the offline cache is gone (" +
                            outcome.reason + ")");
                return std::move(outcome.store);
            } else if constexpr (std::is_same_v<Outcome, store::InMemory>) {
                log_critical("store degraded to in-memory; nothing will persist past this session (" +
                             outcome.reason + ")");
                return std::move(outcome.store);
            } else {
                return std::unexpected(outcome.error.display());
            }
        },
        std::move(opening));
}

// The three long-running services, each holding its own reference to the
// core; "sync" also wakes every service on each restart sweep, so their
// back-offs end at once when the machine wakes or the network returns.
std::vector<DriverSpec> core_drivers(const core::VornaHandle& core) {
    std::vector<DriverSpec> drivers;
    drivers.push_back(with_restart_hook(
        driver_spec_new("sync", [core] { return driver_outcome_of(core::run_sync_service(core)); }), core));
    drivers.push_back(driver_spec_new(
        "registration", [core] { return driver_outcome_of(core::run_registration_service(core)); }));
    drivers.push_back(driver_spec_new(
        "settings-save", [core] { return driver_outcome_of(core::run_settings_save_service(core)); }));
    return drivers;
}

}  // namespace

std::expected<store::StoreHandle, std::string> open_store(const std::string& data_dir,
                                                          std::string_view file_name) {
    const std::filesystem::path directory = std::filesystem::path(data_dir) / "vorna";
    if (auto made = store::create_private_directory(directory); !made) {
        // The directory is no store yet: its failure is the system's, not the
        // store's.
        return std::unexpected(made.error().message);
    }
    return settle_store_opening(store::open_store_with_recovery((directory / file_name).string()));
}

desktop::PackagingKind update_packaging_kind(const HostEnvironment& environment) {
    if (environment.env_var_nonempty("FLATPAK_ID")) return desktop::PackagingKind::Flatpak;
    if (environment.env_var_nonempty("APPIMAGE")) return desktop::PackagingKind::AppImage;
    return desktop::PackagingKind::Other;
}

std::expected<CoreParts, std::string> core_bootstrap(std::shared_ptr<desktop::UriOpener> uri_opener,
                                                     BootstrapOptions options) {
    const std::string data_dir = options.data_dir ? *options.data_dir : std::string(g_get_user_data_dir());

    auto store = open_store(data_dir, kStoreFileName);
    if (!store) return std::unexpected(std::move(store.error()));

    desktop::FileCredentialStoreOptions credential_options;
    credential_options.data_dir = data_dir;
    credential_options.limits = options.secret_limits;
    // A failed credential operation is worth hearing about: the sentence
    // naming the operation groups the reports, the failure's kind is the
    // detail. The failure text itself stays out of the report.
    credential_options.report_failure = [capture = options.capture](std::string message, std::string kind) {
        if (capture) {
            capture(std::move(message), std::move(kind));
        } else {
            capture_crash_message(message, kind);
        }
    };
    auto credentials = std::make_shared<desktop::FileCredentialStore>(std::move(credential_options));

    // The HTTP client and the WebSocket connector both run on the runtime, so
    // it comes first.
    auto runtime = transport::shared_runtime();
    if (!runtime) return std::unexpected(std::move(runtime.error().message));
    const std::string extra_ca_file = options.extra_ca_file ? *options.extra_ca_file : VORNA_EXTRA_CA_FILE;
    transport::HttpClientOptions http_options;
    http_options.extra_ca_file = extra_ca_file;
    auto http = transport::http_transport_new(*runtime, std::move(http_options));
    if (!http) return std::unexpected(transport::transport_error_text(http.error()));
    transport::WsConnectorOptions websocket_options;
    websocket_options.extra_ca_file = extra_ca_file;
    auto websocket = transport::websocket_connector_new(*runtime, std::move(websocket_options));
    if (!websocket) return std::unexpected(transport::ws_error_text(websocket.error()));

    core::CoreConfig config = core::core_config_default();
    config.accept_language = accept_language();
    if (options.api_base) config.api_base = *options.api_base;

    std::shared_ptr<transport::HttpTransport> http_transport = std::move(*http);
    auto core = core::new_vorna(
        std::move(config), http_transport, credentials, *store,
        options.sleeper ? options.sleeper : std::make_shared<transport::RuntimeSleeper>(*runtime),
        std::move(*websocket));

    desktop::BackgroundPortalOptions background_options;
    background_options.timeouts = options.background_timeouts;
    background_options.flatpak_info_path = options.flatpak_info_path;
    auto background = std::make_shared<desktop::PortalBackground>(std::move(background_options));

    auto settings = desktop::settings_store_open();

    auto update_checker = update_checker_new(http_transport, update_packaging_kind(HostEnvironment{}));

    DeviceIdentityPaths identity_paths;
    identity_paths.data_dir = data_dir;
    identity_paths.machine_id_path = options.machine_id_path;
    identity_paths.flatpak_info_path = options.flatpak_info_path;
    DeviceIdentity identity = device_identity(kApplicationId, identity_paths);
    // Without a device id this machine registers nothing: an id made up for
    // one run would leave a new destination behind on every start.
    if (identity.device_id) {
        core::set_registration_identity(*core, *identity.device_id, core::kLinuxDeviceKind,
                                        identity.host_name);
    }

    auto inbox = store::inbox_new(*store);
    auto drivers = core_drivers(core);

    std::shared_ptr<desktop::Clock> clock = desktop::system_clock();
    const ClockTime boot_reading = boottime_of(clock->now());

    // Needs the resource bundle registered, as the program does before it
    // activates; without it the run simply has no tours.
    auto tour_state = load_tour_state(settings);

    auto controller = std::make_shared<SessionController>(core::session_new());

    CoreParts parts;
    parts.drivers = std::move(drivers);
    parts.device_identity = std::move(identity);
    parts.core = std::move(core);
    parts.store = std::move(*store);
    parts.inbox = std::move(inbox);
    parts.clock = std::move(clock);
    parts.last_forced_reregistration = boot_reading;
    parts.credential_store = std::move(credentials);
    parts.uri_opener = std::move(uri_opener);
    parts.background_portal = std::move(background);
    parts.settings = std::move(settings);
    parts.session_controller = std::move(controller);
    parts.tour_state = std::move(tour_state);
    parts.update_checker = std::move(update_checker);
    parts.residency = std::make_shared<Residency>();
    parts.web_links = std::make_shared<WebLinks>();
    return parts;
}

}  // namespace vorna::host
