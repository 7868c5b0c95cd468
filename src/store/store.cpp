#include "store/store.h"

#include <utility>

namespace vorna::store {

Store::Store(Passkey, Connection writer, Connection reader, std::string location) noexcept
    : location_(std::move(location)), reader_(std::move(reader)), writer_(std::move(writer)) {}

Store::~Store() {
    // The reader goes first so that the writer is the last connection on the
    // file: closing it checkpoints the write-ahead log and removes it.
    reader_.close();
    writer_.close();
}

StoreHandle store_new(Connection writer, Connection reader, std::string location) {
    auto store =
        std::make_shared<Store>(Store::Passkey{}, std::move(writer), std::move(reader), std::move(location));
    store->self_ = store;
    return store;
}

base::Subscription store_subscribe(Store& store, base::Callback callback) {
    return base::Subscription::add(
        store.weak_self(), [](Store& observed) -> base::CallbackRegistry& { return observed.listeners(); },
        std::make_shared<const base::Callback>(std::move(callback)));
}

void notify_store_listeners(Store& store) {
    base::notify_callbacks(store.listeners());
}

}  // namespace vorna::store
