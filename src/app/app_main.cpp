#include "app/app_main.h"

#include <adwaita.h>
#include <gtk/gtk.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <memory>

#include "app/core_holder.h"
#include "app/session_wiring.h"
#include "config.h"
#include "desktop/gtk/uri_launcher.h"
#include "desktop/notification_probe.h"
#include "desktop/notifications.h"
#include "desktop/portal_registry.h"
#include "host/crash_reporting.h"
#include "host/translations.h"
#include "ui/timing_probe.h"
#include "ui/window.h"
extern "C" {
#include "vorna-resources.h"
}

namespace vorna::app {

namespace {

constexpr std::string_view kVersionFlag = "--version";
constexpr std::string_view kHiddenFlag = "--hidden";
constexpr std::string_view kProbeNotificationFlag = "--probe-notification";
constexpr std::string_view kProbeLocaleFlag = "--probe-locale";

bool has_flag(const std::vector<std::string>& args, std::string_view flag) {
    return std::ranges::any_of(args, [flag](const std::string& arg) { return arg == flag; });
}

void register_resource_bundle() {
    vorna_register_resource();
    // A program without its bundle is a broken build, not a run-time state:
    // stop before anything tries to build a window from it.
    GResource* bundle = vorna_get_resource();
    if (bundle == nullptr || !g_resources_get_info(VORNA_RESOURCE_BASE_PATH "/window.ui",
                                                   G_RESOURCE_LOOKUP_FLAGS_NONE, nullptr, nullptr, nullptr)) {
        g_error("%s", "the resource bundle could not be registered");
    }
}

// Presents the window that already exists (also one hidden while running
// in the background), or builds it and then brings the core up: wired to the
// window, or the window shows why it cannot be. Once per process: a later
// activation only presents the window. Returns the window it built so the
// caller decides whether to show it.
GtkWindow* app_activate(GtkApplication* application) {
    if (GtkWindow* active = gtk_application_get_active_window(application)) {
        gtk_window_present(active);
        return nullptr;
    }
    VornaWindow* window = ui::vorna_window_new(ADW_APPLICATION(application));
    ui::timing_probe_attach(window);
    if (auto parts = bring_core_up(G_APPLICATION(application), desktop::gtk_uri_opener_new())) {
        session_wiring(window, parts);
    } else {
        show_core_failure(window, core_holder(G_APPLICATION(application)).failure.value_or(""));
    }
    return GTK_WINDOW(window);
}

// A desktop notification's default action: the application is activated
// (building or presenting the window), then the window opens the id.
void open_in_window(GApplication* application, std::int64_t notification_id) {
    GtkWindow* active = gtk_application_get_active_window(GTK_APPLICATION(application));
    if (active != nullptr && VORNA_IS_WINDOW(active)) {
        ui::open_notification_from_alert(VORNA_WINDOW(active), notification_id);
    }
}

void on_quit(GSimpleAction* /*action*/, GVariant* /*parameter*/, gpointer data) {
    ui::quit_if_confirmed(GTK_APPLICATION(data));
}

// The two start-up handlers: the application actions the desktop and the
// window rely on before any window exists.
void add_open_notification(GApplication* application, gpointer /*user_data*/) {
    desktop::add_open_notification_action(application, open_in_window);
}

void add_quit_action(GApplication* application, gpointer /*user_data*/) {
    const GActionEntry entry = {"quit", on_quit, nullptr, nullptr, nullptr, {}};
    g_action_map_add_action_entries(G_ACTION_MAP(application), &entry, 1, application);
    const char* accels[] = {"<Control>q", nullptr};
    gtk_application_set_accels_for_action(GTK_APPLICATION(application), "app.quit", accels);
}

void on_activate(GtkApplication* application, gpointer /*user_data*/) {
    if (GtkWindow* window = app_activate(application)) {
        gtk_window_present(window);
    }
}

void on_activate_hidden(GtkApplication* application, gpointer /*user_data*/) {
    app_activate(application);
}

void on_activate_probe(GApplication* application, gpointer /*user_data*/) {
    desktop::run_notification_probe(application);
}

}  // namespace

std::string version_line() {
    return std::string(VORNA_PROGRAM_NAME) + " " + VORNA_VERSION;
}

std::vector<std::string> strip_app_flags(const std::vector<std::string>& args) {
    std::vector<std::string> kept;
    kept.reserve(args.size());
    for (const std::string& arg : args) {
        if (arg != kHiddenFlag && arg != kProbeNotificationFlag) {
            kept.push_back(arg);
        }
    }
    return kept;
}

int app_main(int argc, char** argv) {
    std::vector<std::string> args(argv, argv + argc);

    if (has_flag(args, kVersionFlag)) {
        std::printf("%s\n", version_line().c_str());
        return 0;
    }

    host::i18n_init();
    if (has_flag(args, kProbeLocaleFlag)) {
        for (const std::string& line : host::probe_locale_lines()) std::printf("%s\n", line.c_str());
        return 0;
    }

    // Kept until the run has returned; closing it flushes pending reports.
    std::unique_ptr<host::CrashReportingHandle> crash_reporting = host::crash_reporting_init();

    register_resource_bundle();

    // The portal frontend files what it keeps for a program outside a sandbox
    // (its autostart entry, its secret) under the application id the
    // connection registers before its first portal call, and the toolkit may
    // make such a call while it starts: register first, on the shared bus the
    // toolkit and the portal clients use. Kept for the whole run, so the
    // registered connection is the one they get.
    GDBusConnection* session_bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
    if (session_bus != nullptr) {
        desktop::HostRegistrationOptions registration;
        registration.start_portal = false;
        desktop::register_host_application_sync(session_bus, registration);
    }

    AdwApplication* application = adw_application_new(VORNA_APP_ID, G_APPLICATION_DEFAULT_FLAGS);
    g_object_set(application, "resource-base-path", VORNA_RESOURCE_BASE_PATH, nullptr);

    if (has_flag(args, kProbeNotificationFlag)) {
        // A diagnostic run: no window, no core, no start-up actions.
        g_signal_connect(application, "activate", G_CALLBACK(on_activate_probe), nullptr);
    } else {
        g_signal_connect(application, "startup", G_CALLBACK(add_open_notification), nullptr);
        g_signal_connect(application, "startup", G_CALLBACK(add_quit_action), nullptr);
        const bool hidden = has_flag(args, kHiddenFlag);
        g_signal_connect(application, "activate",
                         hidden ? G_CALLBACK(on_activate_hidden) : G_CALLBACK(on_activate), nullptr);
    }

    std::vector<std::string> kept = strip_app_flags(args);
    std::vector<char*> run_argv;
    run_argv.reserve(kept.size() + 1);
    for (std::string& arg : kept) {
        run_argv.push_back(arg.data());
    }
    run_argv.push_back(nullptr);

    const int status =
        g_application_run(G_APPLICATION(application), static_cast<int>(kept.size()), run_argv.data());
    g_object_unref(application);
    if (session_bus != nullptr) g_object_unref(session_bus);
    crash_reporting->close();
    return status;
}

}  // namespace vorna::app
