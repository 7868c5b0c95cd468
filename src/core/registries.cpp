/*
 * Connects listeners to the registries held by the core and tells them about alerts and pending
 * deletions. Each subscribe function passes an accessor that finds its registry in a core, and
 * subscribe_to turns that into a subscription. The deliver and notify functions go the other way,
 * running a small call on the listeners of one registry.
 */
#include "core/registries.h"

#include <utility>

#include "core/vorna.h"

namespace vorna::core {

namespace {

template <class RegistryOf, class Listener>
base::Subscription subscribe_to(Vorna& core, RegistryOf registry_of, std::shared_ptr<Listener> listener) {
    // Gets the core's self reference and an accessor instead of the registry itself, so the
    // registry is looked up through a core that still exists.
    return base::Subscription::add(core.self_ref, registry_of, std::move(listener));
}

// The accessor is a plain function pointer, so the lambdas passed here must not capture anything.
// Each call wraps its callback in a new shared object, so subscribing the same callback twice
// makes two listeners.
base::Subscription subscribe_callback(Vorna& core, base::CallbackRegistry& (*registry_of)(Vorna&),
                                      base::Callback callback) {
    return subscribe_to(core, registry_of, std::make_shared<const base::Callback>(std::move(callback)));
}

}  // namespace

base::Subscription subscribe_activity(Vorna& core, base::Callback callback) {
    return subscribe_callback(
        core, [](Vorna& v) -> base::CallbackRegistry& { return v.activity_listeners; }, std::move(callback));
}

base::Subscription subscribe_account_changes(Vorna& core, base::Callback callback) {
    return subscribe_callback(
        core, [](Vorna& v) -> base::CallbackRegistry& { return v.account_listeners; }, std::move(callback));
}

base::Subscription subscribe_settings_save_status(Vorna& core, base::Callback callback) {
    return subscribe_callback(
        core, [](Vorna& v) -> base::CallbackRegistry& { return v.settings_save_listeners; },
        std::move(callback));
}

base::Subscription subscribe_destination_changes(Vorna& core, base::Callback callback) {
    return subscribe_callback(
        core, [](Vorna& v) -> base::CallbackRegistry& { return v.destination_listeners; },
        std::move(callback));
}

base::Subscription subscribe_alerts(Vorna& core, AlertCallback callback) {
    auto subscription = subscribe_to(
        core, [](Vorna& v) -> AlertRegistry& { return v.alert_listeners; },
        std::make_shared<const AlertCallback>(std::move(callback)));
    // Woken after the listener is added; the other way round, the woken side could look before the
    // listener is there.
    core.alert_topic_waker.wake();
    return subscription;
}

base::Subscription subscribe_history(Vorna& core, std::shared_ptr<HistoryListener> listener) {
    return subscribe_to(
        core, [](Vorna& v) -> HistoryRegistry& { return v.history_listeners; }, std::move(listener));
}

// The payload lives in this call's frame, so a listener that needs it later must copy it.
void deliver_alert(Vorna& core, AlertPayload payload) {
    // Listeners see the payload read-only, so one cannot change what the next sees.
    base::registry_tell(core.alert_listeners,
                        [&payload](const AlertCallback& listener) { listener(payload); });
}

// A deletion that fails is told twice, first with true and then with false; success is not
// announced here.
void notify_notification_pending(Vorna& core, std::int64_t id, bool pending) {
    base::registry_tell(core.history_listeners, [id, pending](HistoryListener& listener) {
        listener.notification_pending(id, pending);
    });
}

void notify_clear_all_pending(Vorna& core, bool pending) {
    base::registry_tell(core.history_listeners,
                        [pending](HistoryListener& listener) { listener.clear_all_pending(pending); });
}

}  // namespace vorna::core
