#include "store/store.h"

#include <utility>

namespace vorna::store {

Store::Store(Passkey, Connection writer, Connection reader) noexcept
    : reader_(std::move(reader)), writer_(std::move(writer)) {}

Store::~Store() {
    // The reader goes first so that the writer is the last connection on the
    // file: closing it checkpoints the write-ahead log and removes it.
    reader_.close();
    writer_.close();
}

StoreHandle store_new(Connection writer, Connection reader) {
    auto store = std::make_shared<Store>(Store::Passkey{}, std::move(writer), std::move(reader));
    store->self_ = store;
    return store;
}

core::Subscription store_subscribe(Store& store, core::Callback callback) {
    return core::Subscription::add(
        store.weak_self(), [](Store& observed) -> core::CallbackRegistry& { return observed.listeners(); },
        std::make_shared<const core::Callback>(std::move(callback)));
}

void notify_store_listeners(Store& store) {
    core::notify_callbacks(store.listeners());
}

}  // namespace vorna::store
