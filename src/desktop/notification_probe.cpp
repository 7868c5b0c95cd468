#include "desktop/notification_probe.h"

#include <cstdio>
#include <cstdlib>
#include <memory>

#include "desktop/bus_names.h"

namespace vorna::desktop {

namespace {

constexpr const char* kProbeId = "probe";

struct ProbeState {
    GWeakRef application;
    std::function<void(const std::string&)> print;
    ~ProbeState() { g_weak_ref_clear(&application); }
};

void add_probe_action(GApplication* application, const char* name, const GVariantType* parameter,
                      std::shared_ptr<ProbeState> state, GCallback handler) {
    GSimpleAction* action = g_simple_action_new(name, parameter);
    g_signal_connect_data(
        action, "activate", handler, new std::shared_ptr<ProbeState>(std::move(state)),
        [](gpointer data, GClosure*) { delete static_cast<std::shared_ptr<ProbeState>*>(data); },
        GConnectFlags{});
    g_action_map_add_action(G_ACTION_MAP(application), G_ACTION(action));
    g_object_unref(action);
}

void probe_default_fired(GSimpleAction*, GVariant*, gpointer data) {
    (*static_cast<std::shared_ptr<ProbeState>*>(data))->print("probe: DEFAULT ACTION fired");
}

void probe_button_fired(GSimpleAction*, GVariant* parameter, gpointer data) {
    std::string target = "None";
    if (parameter != nullptr) {
        gchar* text = g_variant_print(parameter, FALSE);
        target = text;
        g_free(text);
    }
    (*static_cast<std::shared_ptr<ProbeState>*>(data))->print("probe: BUTTON fired, target=" + target);
}

using Tick = std::function<void()>;

void add_seconds_timer(std::chrono::seconds after, Tick tick) {
    g_timeout_add_seconds_full(
        G_PRIORITY_DEFAULT, static_cast<guint>(after.count()),
        [](gpointer data) -> gboolean {
            (*static_cast<Tick*>(data))();
            return G_SOURCE_REMOVE;
        },
        new Tick(std::move(tick)), [](gpointer data) { delete static_cast<Tick*>(data); });
}

}  // namespace

std::string probe_debug_text(const char* value) {
    if (value == nullptr || !g_utf8_validate(value, -1, nullptr)) return "None";
    return std::string("Some(\"") + value + "\")";
}

void run_notification_probe(GApplication* application) {
    run_notification_probe(application, ProbeOptions{});
}

void run_notification_probe(GApplication* application, ProbeOptions options) {
    auto state = std::make_shared<ProbeState>();
    state->print = options.print ? std::move(options.print) : [](const std::string& line) {
        std::printf("%s\n", line.c_str());
        std::fflush(stdout);
    };
    g_application_hold(application);
    g_weak_ref_init(&state->application, application);

    state->print("probe: XDG_CURRENT_DESKTOP=" + probe_debug_text(std::getenv("XDG_CURRENT_DESKTOP")));

    if (GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr)) {
        for (const char* name :
             {"org.gtk.Notifications", "org.freedesktop.Notifications", "org.freedesktop.portal.Desktop"}) {
            state->print(std::string("probe: ") + name +
                         " present=" + (name_has_owner(bus, name) ? "true" : "false"));
        }
        g_object_unref(bus);
    } else {
        state->print("probe: no session bus");
    }

    add_probe_action(application, "probe-activate", nullptr, state, G_CALLBACK(probe_default_fired));
    add_probe_action(application, "probe-button", G_VARIANT_TYPE_STRING, state,
                     G_CALLBACK(probe_button_fired));

    GNotification* notification = g_notification_new("Vorna notification probe");
    g_notification_set_body(notification, "Click the body, then each button. Withdrawn shortly.");
    g_notification_set_priority(notification, G_NOTIFICATION_PRIORITY_HIGH);
    g_notification_set_default_action(notification, "app.probe-activate");
    g_notification_add_button_with_target_value(notification, "First", "app.probe-button",
                                                g_variant_new_string("first"));
    g_notification_add_button_with_target_value(notification, "Second", "app.probe-button",
                                                g_variant_new_string("second"));
    g_application_send_notification(application, kProbeId, notification);
    g_object_unref(notification);

    state->print(std::string("probe: sent (id=") + kProbeId + ", priority=High, 2 buttons)");
    state->print(
        "probe: watch the wire for a refusal \u2014 dbus-monitor --session "
        "\"interface='org.gtk.Notifications'\"");

    add_seconds_timer(options.withdraw_after, [state] {
        if (auto* app = static_cast<GApplication*>(g_weak_ref_get(&state->application))) {
            g_application_withdraw_notification(app, kProbeId);
            g_object_unref(app);
        }
        state->print("probe: withdrawn");
    });
    add_seconds_timer(options.quit_after, [state] {
        if (auto* app = static_cast<GApplication*>(g_weak_ref_get(&state->application))) {
            g_application_release(app);
            g_application_quit(app);
            g_object_unref(app);
        }
    });
}

}  // namespace vorna::desktop
