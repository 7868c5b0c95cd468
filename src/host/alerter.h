#pragma once

// The alerter: turns the live channel's alert pushes into desktop
// notifications and takes them away again.
//
// It posts only while the session is signed in, and it exists only once the
// desktop knows the program's desktop entry (without one, a notification
// could not be attributed or clicked back into the program). A posted
// notification is withdrawn when the offline store says it was read or
// deleted (here or on any other device), when it has not reached the store
// within 600 s of being posted, and all at once when the session leaves the
// signed-in state. There is no timer for the 600 s rule: the first store
// change after that age has passed withdraws it.
//
// Everything runs on the main thread: alerts reach post_alert through an idle
// callback, store changes reach reconcile_alerts through a store-change
// watch. The posted map has its own mutex, which is never held while the
// notifier is called; during a reconcile the store's read lock is taken
// inside it, never the other way round.

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>

#include "base/listener_registry.h"
#include "core/alert_payload.h"
#include "core/vorna.h"
#include "desktop/clock.h"
#include "desktop/notifications.h"
#include "host/core_watch.h"
#include "host/supervisor.h"
#include "store/store.h"

namespace vorna::host {

struct CoreParts;
class WindowPort;

// How long a posted notification may wait for its row in the store.
inline constexpr std::uint64_t kUnstoredAlertLifetimeSeconds = 600;

struct PostedAlert {
    // Monotonic reading of the first posting: suspend time does not age it.
    ClockTime posted_at;
    // The notification has been seen in the store while posted, so its
    // disappearance from the store means it was deleted.
    bool marked = false;

    friend bool operator==(const PostedAlert&, const PostedAlert&) = default;
};

// What the store says of one notification id.
enum class AlertStatus {
    PresentUnread,
    PresentRead,
    // No row, or a local deletion of it is pending.
    Absent,
    LookupFailed,
};

// Shared between the alert listener (and the idles it posts), the
// store-change watch and the alerting handle.
class Alerter {
  public:
    Alerter(store::StoreHandle store, std::shared_ptr<desktop::Notifier> notifier,
            std::shared_ptr<desktop::Clock> clock, bool allowed);
    Alerter(const Alerter&) = delete;
    Alerter& operator=(const Alerter&) = delete;

    // A copy of the posted map, for inspection.
    std::map<std::int64_t, PostedAlert> posted() const;
    bool allowed() const noexcept { return allowed_.load(); }

  private:
    friend void post_alert(Alerter& alerter, const core::AlertPayload& alert);
    friend void reconcile_alerts(Alerter& alerter);
    friend void set_alerting_allowed(Alerter& alerter, bool allowed);

    store::StoreHandle store_;
    std::shared_ptr<desktop::Notifier> notifier_;
    std::shared_ptr<desktop::Clock> clock_;
    mutable std::mutex posted_mutex_;
    std::map<std::int64_t, PostedAlert> posted_;
    std::atomic<bool> allowed_;
};

// What update_alerting keeps once an alerter is built. Dropping it removes
// both the store-change listener and the alert listener.
struct AlertingHandle {
    CoreWatch store_watch;
    base::Subscription alert_subscription;
    std::shared_ptr<Alerter> alerter;
};

// From read_notification: a row read or unread, no row (or one hidden by a
// pending delete) absent, a store error lookup failed.
AlertStatus alert_status(store::Store& store, std::int64_t notification_id);

// Builds the alerter with an empty map, binds its reconcile into the given
// store-change watch, and subscribes an alert listener on the core (which is
// what makes the live channel join the alert topic). Each alert posts an idle
// callback at G_PRIORITY_DEFAULT_IDLE that runs post_alert.
AlertingHandle alerter_new(CoreWatch store_watch, core::Vorna& core, store::StoreHandle store,
                           std::shared_ptr<desktop::Notifier> notifier, std::shared_ptr<desktop::Clock> clock,
                           bool allowed);

// Posts one alert (or drops it while not allowed) and records it; a second
// alert for the same id replaces the desktop notification and keeps the
// first posting time.
void post_alert(Alerter& alerter, const core::AlertPayload& alert);

// Withdraws, in ascending id order, what the store says is read or gone, and
// what has waited at least 600 s without reaching it.
void reconcile_alerts(Alerter& alerter);

// Follows whether the session is signed in. Every call with false withdraws
// every posted notification, in ascending id order, and empties the map.
void set_alerting_allowed(Alerter& alerter, bool allowed);
void set_alerting_allowed(AlertingHandle& handle, bool allowed);

// Checks the desktop entry through `notifier`, remembers what it found in
// `parts`, builds the alerter (once) when the entry exists, tells the window
// whether alerts are off and answers whether the entry exists. The alerter
// starts allowed when the session controller says the session is signed in.
// Called at wiring and again by the window (when it becomes active, after an
// entry install, on changes of the installed applications). The notifier
// (made for the application the alerts are posted through) and the clock
// are kept only when the alerter is built.
bool update_alerting(WindowPort& window, CoreParts& parts, std::shared_ptr<desktop::Notifier> notifier,
                     std::shared_ptr<desktop::Clock> clock);

}  // namespace vorna::host
