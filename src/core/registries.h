#pragma once

// The core's listener registries and their subscribe operations. Every
// subscription holds only a weak reference to the core: dropping it after the
// core is gone does nothing, and a listener never keeps the core alive
// through its subscription. Listeners are called on the thread that caused
// the change, outside every lock, on a snapshot (so one removed during a
// round is still told that once).

#include <cstdint>
#include <functional>
#include <memory>

#include "base/listener_registry.h"
#include "core/alert_payload.h"

namespace vorna::core {

struct Vorna;

using AlertCallback = std::function<void(const AlertPayload&)>;
using AlertRegistry = base::ListenerRegistry<const AlertCallback>;

// Told about pending deletions by the notification writes; the detail model
// implements it.
class HistoryListener {
  public:
    virtual ~HistoryListener() = default;
    // A deletion of notification `id` started (true) or ended without success (false).
    virtual void notification_pending(std::int64_t id, bool pending) = 0;
    // A clear-all started (true) or ended without success (false).
    virtual void clear_all_pending(bool pending) = 0;
};
using HistoryRegistry = base::ListenerRegistry<HistoryListener>;

base::Subscription subscribe_activity(Vorna& core, base::Callback callback);
base::Subscription subscribe_account_changes(Vorna& core, base::Callback callback);
base::Subscription subscribe_settings_save_status(Vorna& core, base::Callback callback);
base::Subscription subscribe_destination_changes(Vorna& core, base::Callback callback);
// Also wakes `alert_topic_waker`: whether any alert listener exists decides
// the live channel's alert topic. Dropping the subscription wakes nothing.
base::Subscription subscribe_alerts(Vorna& core, AlertCallback callback);
base::Subscription subscribe_history(Vorna& core, std::shared_ptr<HistoryListener> listener);

// Hands every alert listener its own copy of the payload.
void deliver_alert(Vorna& core, AlertPayload payload);
void notify_notification_pending(Vorna& core, std::int64_t id, bool pending);
void notify_clear_all_pending(Vorna& core, bool pending);

}  // namespace vorna::core
