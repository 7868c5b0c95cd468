#include "host/alerter.h"

#include <glib.h>

#include <string>
#include <utility>
#include <vector>

#include "base/log.h"
#include "core/registries.h"
#include "host/core_parts.h"
#include "host/window_port.h"
#include "store/notification_queries.h"

namespace vorna::host {

namespace {

ClockTime monotonic_now(const desktop::Clock& clock) {
    const desktop::ClockStamp stamp = clock.now();
    return ClockTime{stamp.monotonic_seconds, stamp.monotonic_nanoseconds};
}

std::string desktop_id_of(std::int64_t notification_id) {
    return "notification-" + std::to_string(notification_id);
}

bool is_present(AlertStatus status) {
    return status == AlertStatus::PresentUnread || status == AlertStatus::PresentRead;
}

// Whether a posted notification is due for withdrawal. A clock reading
// earlier than the posting counts as no time passed.
bool should_withdraw(AlertStatus status, const PostedAlert& entry, ClockTime now) {
    switch (status) {
        case AlertStatus::PresentUnread:
        case AlertStatus::LookupFailed:
            return false;
        case AlertStatus::PresentRead:
            return true;
        case AlertStatus::Absent:
            return entry.marked ||
                   clock_difference(now, entry.posted_at).seconds >= kUnstoredAlertLifetimeSeconds;
    }
    return false;
}

void withdraw_all(desktop::Notifier& notifier, const std::vector<std::int64_t>& ids) {
    for (const std::int64_t id : ids) notifier.withdraw_desktop_alert(desktop_id_of(id));
}

// One alert on its way from the listener to the main loop.
struct PendingAlert {
    std::shared_ptr<Alerter> alerter;
    core::AlertPayload alert;
};

gboolean run_pending_alert(gpointer data) {
    auto* pending = static_cast<PendingAlert*>(data);
    post_alert(*pending->alerter, pending->alert);
    return G_SOURCE_REMOVE;
}

void release_pending_alert(gpointer data) {
    delete static_cast<PendingAlert*>(data);
}

}  // namespace

Alerter::Alerter(store::StoreHandle store, std::shared_ptr<desktop::Notifier> notifier,
                 std::shared_ptr<desktop::Clock> clock, bool allowed)
    : store_(std::move(store)), notifier_(std::move(notifier)), clock_(std::move(clock)), allowed_(allowed) {}

std::map<std::int64_t, PostedAlert> Alerter::posted() const {
    const std::lock_guard lock(posted_mutex_);
    return posted_;
}

AlertStatus alert_status(store::Store& store, std::int64_t notification_id) {
    const auto row = store::read_notification(store, notification_id);
    if (!row) return AlertStatus::LookupFailed;
    if (!row->has_value()) return AlertStatus::Absent;
    return (*row)->read ? AlertStatus::PresentRead : AlertStatus::PresentUnread;
}

AlertingHandle alerter_new(CoreWatch store_watch, core::Vorna& core, store::StoreHandle store,
                           std::shared_ptr<desktop::Notifier> notifier, std::shared_ptr<desktop::Clock> clock,
                           bool allowed) {
    auto alerter =
        std::make_shared<Alerter>(std::move(store), std::move(notifier), std::move(clock), allowed);

    // The watch's listener lives in the store's own registry and the alerter
    // holds the store, so the watch reaches the alerter weakly: a strong
    // reference there would keep the store alive through itself.
    bind_callback(store_watch,
                  make_weak_hop<Alerter>(alerter, [](Alerter& target) { reconcile_alerts(target); }));

    // The core may tell its listeners from any thread; posting happens on the
    // main loop, after pending input and drawing.
    base::Subscription subscription =
        core::subscribe_alerts(core, [alerter](const core::AlertPayload& alert) {
            g_idle_add_full(G_PRIORITY_DEFAULT_IDLE, run_pending_alert, new PendingAlert{alerter, alert},
                            release_pending_alert);
        });

    return AlertingHandle{std::move(store_watch), std::move(subscription), std::move(alerter)};
}

void post_alert(Alerter& alerter, const core::AlertPayload& alert) {
    if (!alerter.allowed_.load()) return;
    const AlertStatus status = alert_status(*alerter.store_, alert.id);
    const ClockTime now = monotonic_now(*alerter.clock_);
    {
        const std::lock_guard lock(alerter.posted_mutex_);
        // A repeated alert keeps the first posting time: the age counts from
        // when the notification first showed.
        auto [entry, inserted] = alerter.posted_.try_emplace(alert.id, PostedAlert{now, false});
        if (is_present(status)) entry->second.marked = true;
    }
    alerter.notifier_->post_desktop_alert(
        desktop::desktop_alert_for(alert.id, alert.title, alert.body, alert.priority));
}

void reconcile_alerts(Alerter& alerter) {
    const ClockTime now = monotonic_now(*alerter.clock_);
    std::vector<std::int64_t> withdrawn;
    {
        const std::lock_guard lock(alerter.posted_mutex_);
        for (auto it = alerter.posted_.begin(); it != alerter.posted_.end();) {
            const AlertStatus status = alert_status(*alerter.store_, it->first);
            if (status == AlertStatus::PresentUnread) it->second.marked = true;
            if (should_withdraw(status, it->second, now)) {
                withdrawn.push_back(it->first);
                it = alerter.posted_.erase(it);
            } else {
                ++it;
            }
        }
    }
    withdraw_all(*alerter.notifier_, withdrawn);
}

void set_alerting_allowed(Alerter& alerter, bool allowed) {
    alerter.allowed_.exchange(allowed);
    if (allowed) return;
    std::map<std::int64_t, PostedAlert> taken;
    {
        const std::lock_guard lock(alerter.posted_mutex_);
        taken.swap(alerter.posted_);
    }
    std::vector<std::int64_t> ids;
    ids.reserve(taken.size());
    for (const auto& entry : taken) ids.push_back(entry.first);
    withdraw_all(*alerter.notifier_, ids);
}

void set_alerting_allowed(AlertingHandle& handle, bool allowed) {
    set_alerting_allowed(*handle.alerter, allowed);
}

bool update_alerting(WindowPort& window, CoreParts& parts, std::shared_ptr<desktop::Notifier> notifier,
                     std::shared_ptr<desktop::Clock> clock) {
    const bool signed_in =
        parts.session_controller && parts.session_controller->session_view().is<SessionView::SignedIn>();
    const bool present = notifier->has_desktop_entry();
    const DesktopEntrySeen previous = parts.desktop_entry_seen;
    parts.desktop_entry_seen = present ? DesktopEntrySeen::Present : DesktopEntrySeen::Absent;

    if (present && !parts.alerting) {
        CoreWatch watch = watch_store_changes(*parts.store);
        parts.alerting = alerter_new(std::move(watch), *parts.core, parts.store, std::move(notifier),
                                     std::move(clock), signed_in);
    }
    // Said once when the entry is found missing, not on every later check
    // that still finds it missing. An alerter built earlier keeps working.
    if (!present && previous != DesktopEntrySeen::Absent) {
        log_warning("no desktop entry for this app id; alerting is off");
    }
    window.set_alerts_off(!present);
    return present;
}

}  // namespace vorna::host
