#include "desktop/notifications.h"

#include <cstdlib>
#include <mutex>
#include <string_view>

#include "base/log.h"
#include "config.h"
#include "desktop/bus_names.h"

namespace vorna::desktop {

namespace {

constexpr const char* kOpenNotification = "open-notification";

bool server_reads_markup(GDBusConnection* bus) {
    GVariant* reply =
        g_dbus_connection_call_sync(bus, "org.freedesktop.Notifications", "/org/freedesktop/Notifications",
                                    "org.freedesktop.Notifications", "GetCapabilities", nullptr,
                                    G_VARIANT_TYPE("(as)"), G_DBUS_CALL_FLAGS_NONE, 1000, nullptr, nullptr);
    if (reply == nullptr) return false;
    bool markup = false;
    GVariantIter* capabilities = nullptr;
    const gchar* capability = nullptr;
    g_variant_get(reply, "(as)", &capabilities);
    while (g_variant_iter_loop(capabilities, "&s", &capability)) {
        if (std::string_view(capability) == "body-markup") markup = true;
    }
    g_variant_iter_free(capabilities);
    g_variant_unref(reply);
    return markup;
}

// Mirrors GIO's choice: the portal inside a sandbox (or when asked for),
// the gtk server when its name is owned, the freedesktop server otherwise;
// GNOTIFICATION_BACKEND picks among those that are available.
bool decide_body_escaping() {
    const char* use_portals = std::getenv("GIO_USE_PORTALS");
    if ((use_portals != nullptr && std::string_view(use_portals) == "1") ||
        g_file_test("/.flatpak-info", G_FILE_TEST_EXISTS)) {
        return false;
    }
    GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
    if (bus == nullptr) return false;
    const char* chosen = std::getenv("GNOTIFICATION_BACKEND");
    const bool forced_freedesktop = chosen != nullptr && std::string_view(chosen) == "freedesktop";
    bool escape = false;
    if (forced_freedesktop || !name_has_owner(bus, "org.gtk.Notifications")) {
        escape = server_reads_markup(bus);
    }
    g_object_unref(bus);
    return escape;
}

// The application the notifier posts through, or null once it is gone.
class ApplicationRef {
  public:
    explicit ApplicationRef(GApplication* application) { g_weak_ref_init(&ref_, application); }
    ~ApplicationRef() { g_weak_ref_clear(&ref_); }
    ApplicationRef(const ApplicationRef&) = delete;
    ApplicationRef& operator=(const ApplicationRef&) = delete;

    // A strong reference for one call; release it with g_object_unref.
    GApplication* get() { return static_cast<GApplication*>(g_weak_ref_get(&ref_)); }

  private:
    GWeakRef ref_;
};

class GioNotifier final : public Notifier {
  public:
    GioNotifier(GApplication* application, std::string app_id)
        : application_(application), app_id_(std::move(app_id)) {}

    bool has_desktop_entry() const override {
        const std::string wanted = app_id_ + ".desktop";
        bool found = false;
        GList* all = g_app_info_get_all();
        for (GList* item = all; item != nullptr; item = item->next) {
            const char* id = g_app_info_get_id(G_APP_INFO(item->data));
            if (id != nullptr && wanted == id) found = true;
        }
        g_list_free_full(all, g_object_unref);
        return found;
    }

    void post_desktop_alert(const DesktopAlert& alert) override {
        GApplication* application = application_.get();
        if (application == nullptr) {
            log_warning("no application to post an alert through");
            return;
        }
        GNotification* notification = g_notification_new(alert.title.c_str());
        if (!alert.body.empty()) {
            // Service text is plain text: a server that reads markup would
            // otherwise render tags and choke on a bare "&".
            if (notification_body_needs_escaping()) {
                gchar* escaped = g_markup_escape_text(alert.body.c_str(), -1);
                g_notification_set_body(notification, escaped);
                g_free(escaped);
            } else {
                g_notification_set_body(notification, alert.body.c_str());
            }
        }
        g_notification_set_priority(notification, notification_priority(alert.priority));
        g_notification_set_default_action_and_target_value(notification, "app.open-notification",
                                                           g_variant_new_int64(alert.notification_id));
        g_application_send_notification(application, alert.desktop_id.c_str(), notification);
        g_object_unref(notification);
        g_object_unref(application);
    }

    void withdraw_desktop_alert(const std::string& desktop_id) override {
        if (GApplication* application = application_.get()) {
            g_application_withdraw_notification(application, desktop_id.c_str());
            g_object_unref(application);
        }
    }

  private:
    ApplicationRef application_;
    std::string app_id_;
};

struct OpenActionData {
    GWeakRef application;
    OpenInWindow open_in_window;
};

void free_open_action_data(gpointer data, GClosure*) {
    auto* state = static_cast<OpenActionData*>(data);
    g_weak_ref_clear(&state->application);
    delete state;
}

void on_open_notification(GSimpleAction*, GVariant* parameter, gpointer data) {
    auto* state = static_cast<OpenActionData*>(data);
    if (parameter == nullptr || !g_variant_is_of_type(parameter, G_VARIANT_TYPE_INT64)) return;
    auto* application = static_cast<GApplication*>(g_weak_ref_get(&state->application));
    if (application == nullptr) return;
    const std::int64_t id = g_variant_get_int64(parameter);
    g_application_activate(application);
    if (state->open_in_window) state->open_in_window(application, id);
    g_object_unref(application);
}

}  // namespace

DesktopAlert desktop_alert_for(std::int64_t notification_id, std::string title,
                               const std::optional<std::string>& body, api::Priority priority) {
    return DesktopAlert{"notification-" + std::to_string(notification_id), std::move(title),
                        body.value_or(""), notification_id, priority};
}

GNotificationPriority notification_priority(api::Priority priority) {
    switch (priority) {
        case api::Priority::VeryLow:
            return G_NOTIFICATION_PRIORITY_LOW;
        case api::Priority::Moderate:
        case api::Priority::Normal:
            return G_NOTIFICATION_PRIORITY_NORMAL;
        case api::Priority::High:
            return G_NOTIFICATION_PRIORITY_HIGH;
        case api::Priority::Emergency:
            return G_NOTIFICATION_PRIORITY_URGENT;
    }
    return G_NOTIFICATION_PRIORITY_NORMAL;
}

bool notification_body_needs_escaping() {
    static std::once_flag once;
    static bool escape = false;
    std::call_once(once, [] { escape = decide_body_escaping(); });
    return escape;
}

std::shared_ptr<Notifier> notifier_new(GApplication* application, std::string app_id) {
    return std::make_shared<GioNotifier>(application, std::move(app_id));
}

std::shared_ptr<Notifier> notifier_new(GApplication* application) {
    return notifier_new(application, VORNA_APP_ID);
}

void add_open_notification_action(GApplication* application, OpenInWindow open_in_window) {
    GSimpleAction* action = g_simple_action_new(kOpenNotification, G_VARIANT_TYPE_INT64);
    auto* state = new OpenActionData{};
    g_weak_ref_init(&state->application, application);
    state->open_in_window = std::move(open_in_window);
    g_signal_connect_data(action, "activate", G_CALLBACK(on_open_notification), state, free_open_action_data,
                          GConnectFlags{});
    g_action_map_add_action(G_ACTION_MAP(application), G_ACTION(action));
    g_object_unref(action);
}

}  // namespace vorna::desktop
