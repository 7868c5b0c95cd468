/*
 * Holds the shared instantiation of the callback registry and the non-template calls on it and on
 * subscriptions.
 */
#include "base/listener_registry.h"

namespace vorna::base {

template class ListenerRegistry<const Callback>;

void notify_callbacks(const CallbackRegistry& registry) {
    registry_tell(registry, [](const Callback& callback) { callback(); });
}

ListenerId Subscription::id() const noexcept {
    // An empty subscription also answers 0, the first id a registry gives out.
    return guard_ ? guard_->id() : 0;
}

void Subscription::reset() noexcept {
    guard_.reset();
}

}  // namespace vorna::base
