#include "desktop/launcher_badge.h"

#include <algorithm>

#include "base/log.h"
#include "store/notification_queries.h"

namespace vorna::desktop {

LauncherBadge::LauncherBadge(const std::string& app_id, GDBusConnection* bus)
    : uri_("application://" + app_id + ".desktop"), bus_(G_DBUS_CONNECTION(g_object_ref(bus))) {}

LauncherBadge::~LauncherBadge() {
    g_object_unref(bus_);
}

void LauncherBadge::send_launcher_badge(std::int64_t count) {
    GVariantBuilder properties;
    g_variant_builder_init(&properties, G_VARIANT_TYPE("a{sv}"));
    g_variant_builder_add(&properties, "{sv}", "count",
                          g_variant_new_int64(std::max<std::int64_t>(count, 0)));
    g_variant_builder_add(&properties, "{sv}", "count-visible", g_variant_new_boolean(count > 0));
    GError* error = nullptr;
    if (!g_dbus_connection_emit_signal(bus_, nullptr, "/com/canonical/Unity/LauncherEntry",
                                       "com.canonical.Unity.LauncherEntry", "Update",
                                       g_variant_new("(sa{sv})", uri_.c_str(), &properties), &error)) {
        log_debug(std::string("the launcher badge was not sent (") + error->message + ")");
        g_error_free(error);
    }
}

std::shared_ptr<LauncherBadge> launcher_badge_new(const std::string& app_id) {
    GError* error = nullptr;
    GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
    if (bus == nullptr) {
        log_debug(std::string("no session bus for the launcher badge (") + error->message + ")");
        g_error_free(error);
        return nullptr;
    }
    auto badge = std::make_shared<LauncherBadge>(app_id, bus);
    g_object_unref(bus);
    return badge;
}

DebounceTimer glib_debounce_timer() {
    return [](std::function<void()> fire) {
        auto* callback = new std::function<void()>(std::move(fire));
        GSource* source = g_timeout_source_new(100);
        g_source_set_priority(source, G_PRIORITY_DEFAULT);
        g_source_set_callback(
            source,
            [](gpointer data) -> gboolean {
                (*static_cast<std::function<void()>*>(data))();
                return G_SOURCE_REMOVE;
            },
            callback, [](gpointer data) { delete static_cast<std::function<void()>*>(data); });
        g_source_attach(source, g_main_context_get_thread_default());
        g_source_unref(source);
    };
}

BadgeRefresher::BadgeRefresher(std::shared_ptr<BadgeSink> sink, store::StoreHandle store, DebounceTimer timer)
    : sink_(std::move(sink)), store_(std::move(store)), timer_(std::move(timer)) {}

void BadgeRefresher::on_store_changed() {
    if (pending_.exchange(true)) return;  // a refresh is already armed
    // The timer holds the refresher, so a dropped wiring still lets it finish.
    timer_([self = shared_from_this()] { self->tick(); });
}

void BadgeRefresher::tick() {
    pending_ = false;
    if (live_) refresh();
}

void BadgeRefresher::refresh() {
    auto count = store::count_unread(*store_);
    if (!count) {
        log_debug("the badge count went unread (" + count.error().display() + ")");
        return;
    }
    sink_->send_launcher_badge(*count);
}

std::shared_ptr<BadgeRefresher> badge_refresher_new(store::StoreHandle store, std::shared_ptr<BadgeSink> sink,
                                                    DebounceTimer timer) {
    auto refresher = std::make_shared<BadgeRefresher>(std::move(sink), std::move(store), std::move(timer));
    refresher->refresh();
    return refresher;
}

void refresh_launcher_badge(BadgeRefresher& refresher) {
    refresher.refresh();
}

}  // namespace vorna::desktop
