#pragma once

// Vorna: the service core's one record, built once by new_vorna and shared
// for the life of the process. It holds the configuration, the transport
// objects, the store and the bearer holder, the services' shared state, and
// the listener registries through which the application observes it.
//
// Every structured value sits behind its own mutex, held for one operation
// and never across a wait, never two at once; counters and flags are atomics.

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>

#include "async/guarded.h"
#include "async/sleeper.h"
#include "async/wakeup.h"
#include "base/listener_registry.h"
#include "core/bearer.h"
#include "core/core_config.h"
#include "core/credential_store.h"
#include "core/registration_types.h"
#include "core/registries.h"
#include "core/settings_save_types.h"
#include "core/signals.h"
#include "store/store.h"
#include "transport/http.h"
#include "transport/ws_connection.h"

namespace vorna::core {

struct Vorna {
    struct Passkey {
        explicit Passkey() = default;
    };

    Vorna(Passkey, CoreConfig config, std::shared_ptr<transport::HttpTransport> http,
          std::shared_ptr<CredentialStore> credentials, store::StoreHandle store,
          std::shared_ptr<async::Sleeper> sleeper,
          std::shared_ptr<transport::WebSocketConnector> ws_connector, std::int64_t alert_destination_id);
    Vorna(const Vorna&) = delete;
    Vorna& operator=(const Vorna&) = delete;

    // A strong handle to this core, for operations that start work of their
    // own. The core is held in shared ownership for its whole life, so a
    // failure to upgrade is a broken invariant and aborts.
    std::shared_ptr<Vorna> strong_self() const;

    const CoreConfig config;
    const std::shared_ptr<transport::HttpTransport> http;
    BearerSlot bearer_slot;
    const store::StoreHandle store;
    const std::shared_ptr<async::Sleeper> sleeper;
    const std::shared_ptr<transport::WebSocketConnector> ws_connector;
    std::weak_ptr<Vorna> self_ref;

    // Sync.
    std::atomic<std::uint64_t> sync_requests{0};
    std::atomic<bool> sync_running{false};
    async::ServiceWakeup sync_wakeup;

    // Credentials.
    std::atomic<std::uint64_t> credential_generation{0};
    // Serialises cache writes against the credential-change wipe; guards no data.
    std::mutex cache_write_lock;
    async::WakerSlot credential_change_waker;
    async::WakerSlot bearer_ready_waker;

    // Registration.
    async::Guarded<std::optional<RegisteredDestination>> registered_destination;
    std::atomic<std::uint64_t> destination_revision{0};
    async::Guarded<std::optional<RegistrationIdentity>> registration_identity;
    async::ServiceWakeup registration_wakeup;
    std::atomic<bool> registration_forced{false};

    // Settings save. The pending work carries the credential generation it
    // was submitted under.
    async::Guarded<std::optional<PendingEdit>> pending_settings;
    async::Guarded<std::optional<PendingPause>> pause_request;
    async::ServiceWakeup settings_save_wakeup;
    async::Guarded<SettingsSaveStatus> save_status;
    base::CallbackRegistry settings_save_listeners;
    base::CallbackRegistry destination_listeners;

    // Alerts.
    AlertRegistry alert_listeners;
    async::WakerSlot alert_topic_waker;
    // 0 means none.
    std::atomic<std::int64_t> alert_destination_id;

    // Activity and the application's feeds.
    async::Guarded<ServiceActivity> activity;
    base::CallbackRegistry activity_listeners;
    base::CallbackRegistry account_listeners;
    HistoryRegistry history_listeners;
};

using VornaHandle = std::shared_ptr<Vorna>;

// Builds the core. Reads the alert destination id from the store (none, or
// any store failure, is 0); subscribes nothing and starts nothing. Cannot fail.
VornaHandle new_vorna(CoreConfig config, std::shared_ptr<transport::HttpTransport> http,
                      std::shared_ptr<CredentialStore> credentials, store::StoreHandle store,
                      std::shared_ptr<async::Sleeper> sleeper,
                      std::shared_ptr<transport::WebSocketConnector> ws_connector);

}  // namespace vorna::core
