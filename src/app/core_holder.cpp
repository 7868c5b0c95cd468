/*
 * Brings the core up at most once per application and remembers the outcome. The holder hangs on
 * the GApplication as keyed data, made on first lookup and deleted by GObject, so repeated calls
 * of bring_core_up read the same record: the parts, or null after a failure.
 */
#include "app/core_holder.h"

#include <utility>

#include "base/log.h"

namespace vorna::app {

namespace {

constexpr const char* kHolderKey = "vorna-core-holder";

void release_holder(gpointer data) {
    delete static_cast<CoreHolder*>(data);
}

}  // namespace

CoreHolder& core_holder(GApplication* application) {
    auto* holder = static_cast<CoreHolder*>(g_object_get_data(G_OBJECT(application), kHolderKey));
    if (holder == nullptr) {
        holder = new CoreHolder();
        g_object_set_data_full(G_OBJECT(application), kHolderKey, holder, release_holder);
    }
    return *holder;
}

std::shared_ptr<host::CoreParts> bring_core_up(GApplication* application,
                                               std::shared_ptr<desktop::UriOpener> uri_opener,
                                               host::BootstrapOptions options) {
    CoreHolder& holder = core_holder(application);
    if (holder.attempted) return holder.parts;
    // Set before the bootstrap, so a call made while it runs gets null instead of starting a
    // second one.
    holder.attempted = true;
    auto parts = host::core_bootstrap(std::move(uri_opener), std::move(options));
    if (!parts) {
        log_critical("nothing can run without the core (" + parts.error() + ")");
        holder.failure = std::move(parts.error());
        return nullptr;
    }
    holder.parts = std::make_shared<host::CoreParts>(std::move(*parts));
    return holder.parts;
}

}  // namespace vorna::app
