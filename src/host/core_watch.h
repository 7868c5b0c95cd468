#pragma once

// The bridge from change listeners to the interface.
//
// The core, the store and the read models tell their listeners from whatever
// thread the change happened on, without a payload. Widgets may only be
// touched on the main thread. A CoreWatch subscribes one listener to one
// registry; every notification posts its own idle callback (priority
// G_PRIORITY_DEFAULT_IDLE) on the default main context, and there the
// callback currently bound in the watch's UiSlot runs. There is no
// coalescing: a consumer that wants fewer updates debounces on its own side.
//
// Dropping a CoreWatch removes its listener; an idle that was already posted
// keeps the slot alive and still runs what the slot holds once. That is safe
// because every callback that reaches a widget resolves a weak reference
// first (make_object_hop, make_weak_hop) and does nothing when its target is
// gone.

#include <glib-object.h>

#include <cstdlib>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <utility>

#include "base/listener_registry.h"
#include "base/log.h"
#include "core/notification_detail.h"
#include "core/registries.h"
#include "store/inbox.h"
#include "store/store.h"

namespace vorna::host {

// A view update: no arguments, no result, run on the main loop.
using UiCallback = std::function<void()>;

// The one callback a watch runs. Shared (atomically counted) by the watch,
// its listener and every idle callback still pending.
class UiSlot {
  public:
    UiSlot() = default;
    UiSlot(const UiSlot&) = delete;
    UiSlot& operator=(const UiSlot&) = delete;

    // Replaces the callback; the old one is released after the lock is let
    // go, so its destructor may touch this slot again. Does not run it.
    void bind(UiCallback callback);
    // Empties the slot.
    void clear();
    // Runs the current callback, if any, outside the lock: a callback may
    // bind a new one without deadlock.
    void run() const;
    bool empty() const;

  private:
    mutable std::mutex mutex_;
    std::shared_ptr<const UiCallback> callback_;
};

// The listener's call: posts one idle callback holding a new reference to the
// slot. Safe from any thread.
void idle_waker(const std::shared_ptr<UiSlot>& slot);

// The idle callback that idle_waker posts (data: a heap std::shared_ptr<UiSlot>,
// released by the destroy notification). Runs the slot once, returns false.
gboolean run_slot_callback(gpointer data);

// One subscription and the slot its notifications run. Move-only; dropping it
// removes the listener.
class CoreWatch {
  public:
    CoreWatch(std::shared_ptr<UiSlot> slot, base::Subscription guard)
        : slot_(std::move(slot)), guard_(std::move(guard)) {}
    CoreWatch(CoreWatch&&) noexcept = default;
    CoreWatch& operator=(CoreWatch&&) noexcept = default;
    CoreWatch(const CoreWatch&) = delete;
    CoreWatch& operator=(const CoreWatch&) = delete;

    const std::shared_ptr<UiSlot>& slot() const noexcept { return slot_; }
    // Whether the listener is registered (false when the watched object was
    // already gone at subscription).
    bool subscribed() const noexcept { return static_cast<bool>(guard_); }

  private:
    std::shared_ptr<UiSlot> slot_;
    base::Subscription guard_;
};

// Makes an empty slot, subscribes a listener that calls idle_waker with it
// through `subscribe` (base::Callback -> base::Subscription), and keeps the
// guard. Every registry-specific constructor below is this.
template <typename Subscribe>
CoreWatch watch_with(Subscribe&& subscribe) {
    auto slot = std::make_shared<UiSlot>();
    base::Callback listener = [slot] { idle_waker(slot); };
    base::Subscription guard = std::forward<Subscribe>(subscribe)(std::move(listener));
    return CoreWatch(std::move(slot), std::move(guard));
}

// The offline store's changes (the launcher badge and the alerter each keep one).
CoreWatch watch_store_changes(store::Store& store);
// The inbox model's changes (the window's inbox views).
CoreWatch watch_inbox_changes(store::Inbox& inbox);

// One notification's detail model (the detail pane, while it shows that
// notification). The subscription holds the model only weakly.
CoreWatch watch_detail(const std::shared_ptr<core::DetailModel>& detail);

// The core's registries: the registered destination and the account (the
// settings dialog), the settings-save status (the settings dialog), the
// service activity (the window's status line).
CoreWatch watch_destination_changes(core::Vorna& core);
CoreWatch watch_settings_feed(core::Vorna& core);
CoreWatch watch_settings_save_status(core::Vorna& core);
CoreWatch watch_activity(core::Vorna& core);

// Installs `callback` into the watch's slot (the generic binder; the window's
// and the badge's binders are this with their own callbacks).
void bind_callback(const CoreWatch& watch, UiCallback callback);

namespace detail {
// A widget reached from another thread is a broken invariant: log and abort.
[[noreturn]] void abort_off_thread_callback();
}  // namespace detail

// A callback that updates a GObject target (a window, a pane): it keeps a
// weak reference to the target and the identity of the thread that made it.
// When run it checks the thread (aborting on any other), resolves the weak
// reference and calls update(target) while holding a strong one; a target
// that is gone makes it do nothing.
template <typename Object>
UiCallback make_object_hop(Object* target, std::function<void(Object*)> update) {
    struct Hop {
        explicit Hop(gpointer object) { g_weak_ref_init(&ref, object); }
        Hop(const Hop&) = delete;
        Hop& operator=(const Hop&) = delete;
        ~Hop() { g_weak_ref_clear(&ref); }
        GWeakRef ref;
        std::thread::id owner = std::this_thread::get_id();
    };
    auto hop = std::make_shared<Hop>(target);
    return [hop, update = std::move(update)] {
        if (std::this_thread::get_id() != hop->owner) detail::abort_off_thread_callback();
        gpointer strong = g_weak_ref_get(&hop->ref);
        if (strong == nullptr) return;
        update(static_cast<Object*>(strong));
        g_object_unref(strong);
    };
}

// The same for a target owned by shared_ptr (the badge refresher, the alerter).
template <typename Target>
UiCallback make_weak_hop(std::weak_ptr<Target> target, std::function<void(Target&)> update) {
    return [target = std::move(target), update = std::move(update), owner = std::this_thread::get_id()] {
        if (std::this_thread::get_id() != owner) detail::abort_off_thread_callback();
        if (const auto strong = target.lock()) update(*strong);
    };
}

}  // namespace vorna::host
