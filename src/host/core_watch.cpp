/*
 * Carries change notifications from whatever thread raises them to the main loop. Each watch
 * function subscribes a listener through watch_with; a notification makes idle_waker post an idle
 * source holding its own slot reference, and run_slot_callback later runs whatever callback the
 * slot holds by then. The slot's mutex covers only pointer swaps, copies and checks. A new watch
 * has an empty slot, so notifications run nothing until bind_callback fills it.
 */
#include "host/core_watch.h"

#include <glib.h>

namespace vorna::host {

void UiSlot::bind(UiCallback callback) {
    auto fresh = std::make_shared<const UiCallback>(std::move(callback));
    {
        const std::lock_guard lock(mutex_);
        callback_.swap(fresh);
    }
    // `fresh` now holds the old callback and goes here, outside the lock.
}

void UiSlot::clear() {
    // Declared before the lock's scope, so the old callback's destructor runs after the unlock and
    // may use this slot.
    std::shared_ptr<const UiCallback> old;
    {
        const std::lock_guard lock(mutex_);
        callback_.swap(old);
    }
}

void UiSlot::run() const {
    std::shared_ptr<const UiCallback> current;
    {
        const std::lock_guard lock(mutex_);
        // The copy keeps this callback alive while it runs, even if it rebinds or clears the slot
        // itself.
        current = callback_;
    }
    // The second test skips a bound but empty std::function, which would throw when called;
    // empty() still reports such a slot as filled.
    if (current && *current) (*current)();
}

bool UiSlot::empty() const {
    const std::lock_guard lock(mutex_);
    return callback_ == nullptr;
}

namespace {

void release_slot_reference(gpointer data) {
    // Frees the heap-held pointer, dropping one reference; the slot itself lives on while a watch,
    // listener or other pending idle holds it.
    delete static_cast<std::shared_ptr<UiSlot>*>(data);
}

}  // namespace

void idle_waker(const std::shared_ptr<UiSlot>& slot) {
    // g_idle_add_full attaches to the global default context, which is the
    // main loop's, whatever thread calls it.
    g_idle_add_full(G_PRIORITY_DEFAULT_IDLE, run_slot_callback, new std::shared_ptr<UiSlot>(slot),
                    release_slot_reference);
}

gboolean run_slot_callback(gpointer data) {
    const auto& slot = *static_cast<std::shared_ptr<UiSlot>*>(data);
    slot->run();
    return G_SOURCE_REMOVE;
}

CoreWatch watch_store_changes(store::Store& store) {
    // Capturing by reference is enough: watch_with calls this lambda before it returns.
    return watch_with(
        [&store](base::Callback callback) { return store::store_subscribe(store, std::move(callback)); });
}

CoreWatch watch_inbox_changes(store::Inbox& inbox) {
    return watch_with(
        [&inbox](base::Callback callback) { return store::inbox_subscribe(inbox, std::move(callback)); });
}

CoreWatch watch_detail(const std::shared_ptr<core::DetailModel>& detail) {
    return watch_with(
        [&detail](base::Callback callback) { return core::detail_subscribe(detail, std::move(callback)); });
}

CoreWatch watch_destination_changes(core::Vorna& core) {
    return watch_with([&core](base::Callback callback) {
        return core::subscribe_destination_changes(core, std::move(callback));
    });
}

CoreWatch watch_settings_feed(core::Vorna& core) {
    return watch_with([&core](base::Callback callback) {
        return core::subscribe_account_changes(core, std::move(callback));
    });
}

CoreWatch watch_settings_save_status(core::Vorna& core) {
    return watch_with([&core](base::Callback callback) {
        return core::subscribe_settings_save_status(core, std::move(callback));
    });
}

CoreWatch watch_activity(core::Vorna& core) {
    return watch_with(
        [&core](base::Callback callback) { return core::subscribe_activity(core, std::move(callback)); });
}

void bind_callback(const CoreWatch& watch, UiCallback callback) {
    watch.slot()->bind(std::move(callback));
}

namespace detail {

void abort_off_thread_callback() {
    log_critical("a view callback ran on a thread other than the one that made it");
    std::abort();
}

}  // namespace detail

}  // namespace vorna::host
