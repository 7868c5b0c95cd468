/*
 * Builds the shared core record and lets it hand out strong handles to itself. new_vorna looks up
 * the saved alert destination, moves its parts into the record and sets self_ref last; strong_self
 * depends on that step, so it must not be called while the constructor runs.
 */
#include "core/vorna.h"

#include <cstdlib>
#include <utility>

#include "base/log.h"
#include "store/sync_state.h"

namespace vorna::core {

Vorna::Vorna(Passkey, CoreConfig config_in, std::shared_ptr<transport::HttpTransport> http_in,
             std::shared_ptr<CredentialStore> credentials, store::StoreHandle store_in,
             std::shared_ptr<async::Sleeper> sleeper_in,
             std::shared_ptr<transport::WebSocketConnector> ws_connector_in, std::int64_t alert_destination)
    : config(std::move(config_in)),
      http(std::move(http_in)),
      bearer_slot(std::move(credentials)),
      store(std::move(store_in)),
      sleeper(std::move(sleeper_in)),
      ws_connector(std::move(ws_connector_in)),
      alert_destination_id(alert_destination) {}

// The lock fails both before new_vorna has set self_ref and once the last owner has let go, so a
// call during destruction aborts as well.
std::shared_ptr<Vorna> Vorna::strong_self() const {
    auto strong = self_ref.lock();
    if (!strong) {
        log_critical("the service core is held in shared ownership for its whole lifetime, yet it is gone");
        std::abort();
    }
    return strong;
}

VornaHandle new_vorna(CoreConfig config, std::shared_ptr<transport::HttpTransport> http,
                      std::shared_ptr<CredentialStore> credentials, store::StoreHandle store,
                      std::shared_ptr<async::Sleeper> sleeper,
                      std::shared_ptr<transport::WebSocketConnector> ws_connector) {
    // A store that cannot answer leaves the core without an alert destination;
    // the live channel then simply joins no alert topic until one is set.
    std::int64_t alert_destination = 0;
    // Read before make_shared below, which moves `store` away.
    if (store) {
        // `stored` is false when the read failed and `*stored` when no id is saved.
        if (auto stored = store::read_alert_destination_id(*store); stored && *stored)
            alert_destination = **stored;
    }
    auto core = std::make_shared<Vorna>(Vorna::Passkey{}, std::move(config), std::move(http),
                                        std::move(credentials), std::move(store), std::move(sleeper),
                                        std::move(ws_connector), alert_destination);
    // Weak on purpose: a strong handle here would keep the core alive forever.
    core->self_ref = core;
    return core;
}

}  // namespace vorna::core
