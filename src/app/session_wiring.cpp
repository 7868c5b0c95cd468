/*
 * Connects a window to the running core, or puts it on its failure page when there is no core.
 * session_wiring keeps its long-lived pieces in a Wiring attached to the GApplication and gives
 * the window closures that reach the core through weak pointers. The drivers start before alerts
 * and the window's feeds are wired, and the stored session is checked last. That check and the
 * retry action share one busy flag. release_session_wiring ends the timed tasks by deleting the
 * Wiring.
 */
#include "app/session_wiring.h"

#include <atomic>
#include <memory>
#include <utility>

#include "async/sleeper.h"
#include "async/spawn.h"
#include "config.h"
#include "desktop/clock.h"
#include "desktop/desktop_entry_installer.h"
#include "desktop/gtk/uri_launcher.h"
#include "desktop/launcher_badge.h"
#include "desktop/notifications.h"
#include "host/alerter.h"
#include "host/core_watch.h"
#include "host/residency.h"
#include "host/session_links.h"
#include "host/sign_in_tasks.h"
#include "host/supervisor.h"
#include "host/update_check.h"

namespace vorna::app {

namespace {

constexpr const char* kWiringKey = "vorna-session-wiring";

// What the wiring keeps for the life of the application.
struct Wiring {
    Wiring() = default;
    Wiring(const Wiring&) = delete;
    Wiring& operator=(const Wiring&) = delete;
    // Its timed tasks end with it: a detached watchdog would tick on for
    // nobody.
    ~Wiring() {
        // The body runs before the members are destroyed, so both tasks are aborted while the
        // supervision is still held here.
        watchdog.abort();
        update_checks.abort();
    }

    std::shared_ptr<host::SignInRunner> sign_in = std::make_shared<host::SignInRunner>();
    // Set while a stored-session check has not settled the stored credential.
    std::shared_ptr<std::atomic<bool>> unlock_busy = std::make_shared<std::atomic<bool>>(false);
    std::shared_ptr<host::Supervision> supervision;
    async::JoinHandle<void> watchdog;
    host::SignalConnection network_restart;
    async::JoinHandle<void> update_checks;
};

// The returned reference is good until release_session_wiring or the application's end. Storing
// under the key again deletes the earlier Wiring, so a second session_wiring call would abort the
// first one's watchdog and update checks.
Wiring& keep_wiring(GApplication* application) {
    auto* wiring = new Wiring();
    g_object_set_data_full(G_OBJECT(application), kWiringKey, wiring,
                           [](gpointer data) { delete static_cast<Wiring*>(data); });
    return *wiring;
}

// Whoever flips the flag from false to true starts the check. The call at startup finds false and
// goes on; a retry pressed while the flag is still set finds true and returns without touching the
// window. The flag is not cleared here: the task receives it along with the parts.
void verify_stored_session(VornaWindow* window, const std::shared_ptr<host::CoreParts>& parts,
                           const std::shared_ptr<std::atomic<bool>>& busy) {
    // A check that has not settled the stored credential yet is enough.
    if (busy->exchange(true)) return;
    ui::window_show_unlock_busy(window);
    async::spawn_local(host::verify_stored_session_task(parts, busy, ui::window_port(window))).detach();
}

// Runs `run` whenever the window has become active.
template <class Run>
void on_window_active(VornaWindow* window, Run run) {
    using Closure = std::function<void()>;
    // The signal fires on gaining and on losing activity, hence the test in the handler. The
    // closure lives on the heap and belongs to the connection: its destroy notify deletes it when
    // the handler is disconnected or the window goes.
    g_signal_connect_data(
        window, "notify::is-active", G_CALLBACK(+[](GtkWindow* target, GParamSpec* /*pspec*/, gpointer data) {
            if (gtk_window_is_active(target)) (*static_cast<Closure*>(data))();
        }),
        new Closure(std::move(run)),
        +[](gpointer data, GClosure* /*closure*/) { delete static_cast<Closure*>(data); }, G_CONNECT_DEFAULT);
}

// Without a badge it returns before touching parts.badge. Otherwise an earlier refresher is
// retired before the new one is made. The watch reaches the refresher only weakly, so both move
// into the parts together, and the badge lives with the core and not with the Wiring.
void wire_launcher_badge(host::CoreParts& parts) {
    std::shared_ptr<desktop::LauncherBadge> badge = desktop::launcher_badge_new(VORNA_APP_ID);
    if (!badge) return;
    if (parts.badge) parts.badge->refresher->retire();
    host::CoreWatch watch = host::watch_store_changes(*parts.store);
    std::shared_ptr<desktop::BadgeRefresher> refresher = desktop::badge_refresher_new(parts.store, badge);
    host::bind_callback(watch,
                        host::make_weak_hop<desktop::BadgeRefresher>(
                            refresher, [](desktop::BadgeRefresher& target) { target.on_store_changed(); }));
    parts.badge = host::BadgeWatch{std::move(watch), std::move(refresher)};
}

}  // namespace

void session_wiring(VornaWindow* window, const std::shared_ptr<host::CoreParts>& parts,
                    SessionWiringOptions options) {
    GtkApplication* application = gtk_window_get_application(GTK_WINDOW(window));
    std::shared_ptr<async::Sleeper> sleeper =
        options.sleeper ? std::move(options.sleeper) : std::make_shared<async::MainContextSleeper>();
    Wiring& wiring = keep_wiring(G_APPLICATION(application));
    std::shared_ptr<host::WindowPort> port = ui::window_port(window);
    std::weak_ptr<host::CoreParts> weak_parts = parts;
    std::weak_ptr<host::WindowPort> weak_port = port;

    host::install_rejection_listener(*parts, weak_port);

    // Residency: the stored choices asked of the desktop at session start.
    async::spawn_local(host::residency_at_start(host::ResidencyParts{
                           parts->residency, parts->background_portal, parts->settings, weak_port}))
        .detach();

    ui::window_add_session_actions(
        window, ui::SessionActions{
                    .log_in = [runner = wiring.sign_in, weak_parts,
                               weak_port] { runner->log_in(weak_parts, weak_port); },
                    .cancel_log_in = [runner = wiring.sign_in, weak_parts,
                                      weak_port] { runner->cancel_log_in(weak_parts, weak_port); },
                    .retry_unlock =
                        [weak_window = ui::WeakWindow(window), weak_parts, busy = wiring.unlock_busy] {
                            g_autoptr(VornaWindow) target = weak_window.get();
                            auto held = weak_parts.lock();
                            if (target != nullptr && held) verify_stored_session(target, held, busy);
                        },
                });

    wiring.supervision = host::supervision_for(*parts);
    host::start_drivers(*wiring.supervision);
    wiring.watchdog = host::start_suspend_watchdog(wiring.supervision, parts->clock, sleeper);
    wiring.network_restart = host::connect_network_restart(wiring.supervision, options.network_monitor);

    wire_launcher_badge(*parts);

    // Weak, so this handler, which lasts as long as the window, does not hold the supervision once
    // the Wiring has dropped it.
    on_window_active(window, [supervision = std::weak_ptr<host::Supervision>(wiring.supervision)] {
        host::restart_drivers_weak(supervision);
    });

    if (parts->update_checker) {
        ui::connect_update_banner(window);
        wiring.update_checks = host::schedule_update_checks(parts->update_checker, weak_port, sleeper);
    }

    auto installer = std::make_shared<desktop::DesktopEntryInstaller>();
    // Gives no value when the core or the window port is gone; otherwise update_alerting decides,
    // with a notifier obtained anew on each call.
    auto check_alerting = [weak_parts, weak_port, application]() -> std::optional<bool> {
        auto held = weak_parts.lock();
        auto target = weak_port.lock();
        if (!held || !target) return std::nullopt;
        return host::update_alerting(*target, *held, desktop::notifier_new(G_APPLICATION(application)),
                                     held->clock);
    };
    // The handler below fires only on a later change of activity, so the state at start is taken
    // here.
    check_alerting();
    on_window_active(window, [check_alerting] { check_alerting(); });
    ui::connect_alert_banner(window,
                             ui::AlertBannerHooks{
                                 .install = [installer] { return desktop::install_desktop_entry(installer); },
                                 .update_alerting = check_alerting,
                                 .entry_watch = options.entry_watch,
                             });

    ui::window_set_uri_opener(window, parts->uri_opener);
    std::shared_ptr<desktop::ClockFormatWatcher> clock_format = desktop::read_clock_format();
    ui::restore_and_wire_window(window, parts, desktop::system_local_clock(), std::move(clock_format));
    ui::window_mirror_session_state(window, parts->session_controller->session_view());
    verify_stored_session(window, parts, wiring.unlock_busy);
}

// Setting null removes the entry and runs the delete callback given in keep_wiring; with no entry
// nothing happens.
void release_session_wiring(GApplication* application) {
    g_object_set_data(G_OBJECT(application), kWiringKey, nullptr);
}

void show_core_failure(VornaWindow* window, const std::string& error_text) {
    ui::window_set_uri_opener(window, desktop::gtk_uri_opener_new());
    GtkApplication* application = gtk_window_get_application(GTK_WINDOW(window));
    // Without an application the test stops at the null check, so has_entry is false and the
    // window is told that alerts are off.
    const bool has_entry =
        application != nullptr && desktop::notifier_new(G_APPLICATION(application))->has_desktop_entry();
    ui::window_set_alerts_off(window, !has_entry);
    ui::window_show_core_failure(window, error_text);
}

}  // namespace vorna::app
