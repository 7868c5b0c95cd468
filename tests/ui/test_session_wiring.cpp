// The application's session wiring with the real bootstrap and the service
// double: what its order makes happen (the drivers start; the watchdog's
// tick, a network that comes back and the window becoming active restart a
// driver that ended; activation checks the desktop entry again), the stored
// session checked once, a rejected credential signing out with its notice,
// and that a window dropped while its tasks still run leaves nothing of
// ours behind.

#include <adwaita.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>

#include "async/manual_clock.h"
#include "desktop/clock.h"
#include "host/supervisor.h"
#include "session_rig.h"
#include "ui/translate.h"
#include "ui/window.h"
#include "ui/window_private.h"
#include "ui_harness.h"

namespace vorna::ui {
namespace {

using namespace std::chrono_literals;
namespace test_ui = vorna::test::ui;
using test_ui::CoreRig;
using test_ui::SessionRig;
using test_ui::with_bearer;

class SessionWiringTest : public test_ui::UiTest {
  protected:
    static void SetUpTestSuite() {
        test_ui::session_application();
        CoreRig::start_suite();
    }
    static void TearDownTestSuite() { CoreRig::stop_suite(); }

    void SetUp() override {
        UiTest::SetUp();
        test_ui::remove_program_entry();
    }
};

// The system's clocks, except that the boot-time clock can be moved on by
// hand: as after a suspend, when it ran on while the monotonic one stood.
class SuspendableClock final : public desktop::Clock {
  public:
    desktop::ClockStamp now() const override {
        desktop::ClockStamp stamp = desktop::clock_now();
        stamp.boottime_seconds += suspended_seconds.load();
        return stamp;
    }
    std::atomic<std::uint64_t> suspended_seconds{0};
};

// The driver of that name (a copy sharing its restart state).
host::DriverSpec driver(const SessionRig& rig, const std::string& name) {
    for (const host::DriverSpec& spec : rig.parts()->drivers) {
        if (spec.name == name) return spec;
    }
    ADD_FAILURE() << "no driver " << name;
    return rig.parts()->drivers.front();
}

// Ends the driver's run, as a driver that gave up would.
void end_run(const host::DriverSpec& spec) {
    spec.restart_state->task.abort();
    test_ui::drain();
    EXPECT_FALSE(host::driver_running(spec));
}

// Takes the focus away from the window and gives it back.
bool reactivate(VornaWindow* window) {
    GtkWidget* other = gtk_window_new();
    gtk_window_set_default_size(GTK_WINDOW(other), 200, 100);
    gtk_window_present(GTK_WINDOW(other));
    const bool left = test_ui::wait_until([&] { return !gtk_window_is_active(GTK_WINDOW(window)); });
    gtk_window_destroy(GTK_WINDOW(other));
    gtk_window_present(GTK_WINDOW(window));
    const bool back = test_ui::wait_until([&] { return gtk_window_is_active(GTK_WINDOW(window)) != FALSE; });
    return left && back;
}

TEST_F(SessionWiringTest, DriversStartAndASuspendANetworkAndActivationRestartOneThatEnded) {
    SessionRig rig;
    ASSERT_TRUE(rig.ok()) << rig.error();
    auto clock = std::make_shared<SuspendableClock>();
    rig.parts()->clock = clock;
    auto sleeper = std::make_shared<async::ManualClock>();
    rig.open_window(1000);
    app::SessionWiringOptions wiring;
    wiring.sleeper = sleeper;
    rig.wire(wiring);
    ASSERT_TRUE(rig.wait_for_surface("signed-out"));

    // Every driver started once, in the parts' order.
    ASSERT_EQ(rig.parts()->drivers.size(), 3u);
    for (const host::DriverSpec& spec : rig.parts()->drivers) {
        EXPECT_EQ(spec.restart_state->generation, 1u) << spec.name;
        EXPECT_TRUE(host::driver_running(spec)) << spec.name;
    }
    const host::DriverSpec registration = driver(rig, "registration");

    // The watchdog: a tick without a suspend leaves an ended driver alone;
    // a tick after one sweeps.
    ASSERT_TRUE(test_ui::wait_until([&] { return sleeper->pending_timers() > 0; }));
    end_run(registration);
    sleeper->advance(host::kWatchdogIntervalMs);
    test_ui::wait_until([] { return false; }, 200ms);
    EXPECT_FALSE(host::driver_running(registration));
    EXPECT_EQ(registration.restart_state->generation, 1u);
    clock->suspended_seconds += 60;
    sleeper->advance(host::kWatchdogIntervalMs);
    ASSERT_TRUE(test_ui::wait_until([&] { return host::driver_running(registration); }));
    EXPECT_EQ(registration.restart_state->generation, 2u);

    // The network: gone changes nothing, back restarts.
    end_run(registration);
    GNetworkMonitor* network = g_network_monitor_get_default();
    g_signal_emit_by_name(network, "network-changed", FALSE);
    test_ui::drain();
    EXPECT_FALSE(host::driver_running(registration));
    g_signal_emit_by_name(network, "network-changed", TRUE);
    ASSERT_TRUE(test_ui::wait_until([&] { return host::driver_running(registration); }));
    EXPECT_EQ(registration.restart_state->generation, 3u);

    // Activation: restarts, and checks the desktop entry again, which has
    // appeared meanwhile: the alert banner goes and alerting comes up.
    end_run(registration);
    EXPECT_TRUE(adw_banner_get_revealed(rig.window()->alert_banner));
    EXPECT_FALSE(rig.parts()->alerting.has_value());
    test_ui::install_program_entry();
    EXPECT_TRUE(adw_banner_get_revealed(rig.window()->alert_banner));
    ASSERT_TRUE(reactivate(rig.window())) << "the window never lost or regained the focus";
    ASSERT_TRUE(test_ui::wait_until([&] { return host::driver_running(registration); }));
    EXPECT_EQ(registration.restart_state->generation, 4u);
    EXPECT_FALSE(adw_banner_get_revealed(rig.window()->alert_banner));
    EXPECT_TRUE(rig.parts()->alerting.has_value());
    // The other drivers were never stopped, so never started again.
    EXPECT_EQ(driver(rig, "sync").restart_state->generation, 1u);
    EXPECT_EQ(driver(rig, "settings-save").restart_state->generation, 1u);
}

TEST_F(SessionWiringTest, TheStoredSessionIsCheckedOnceAndARejectedCredentialSignsOut) {
    SessionRig rig(with_bearer());
    ASSERT_TRUE(rig.ok()) << rig.error();
    rig.open_window(1000);
    rig.wire();
    // Nothing to press while the first check runs.
    EXPECT_FALSE(rig.action_enabled("retry-unlock"));
    rig.activate("retry-unlock");
    ASSERT_TRUE(rig.wait_for_surface("signed-in"));
    ASSERT_TRUE(test_ui::wait_until([&] { return !rig.requests_to("GET", "/auth/session").empty(); }));
    test_ui::wait_until([] { return false; }, 300ms);
    EXPECT_EQ(rig.requests_to("GET", "/auth/session").size(), 1u);

    // The service stops taking the bearer: the next request of the core is
    // refused, the credential store reports it and the window signs out.
    test_ui::LogCapture log;
    CoreRig::service().add_fault(test::Fault::answer("/sync", 401).with_count(-1));
    g_action_group_activate_action(G_ACTION_GROUP(rig.window()), "refresh", nullptr);
    ASSERT_TRUE(rig.wait_for_surface("signed-out"));
    EXPECT_TRUE(gtk_widget_get_visible(GTK_WIDGET(rig.window()->notice_label)));
    EXPECT_EQ(std::string(gtk_label_get_text(rig.window()->notice_label)),
              tr("session_notice_session_rejected"));
    EXPECT_TRUE(log.contains(G_LOG_LEVEL_MESSAGE, "credentials rejected by the server (Unauthorized)"));
}

TEST_F(SessionWiringTest, AWindowDroppedWhileItsTasksRunLeavesNothingOfOursBehind) {
    SessionRig rig;
    ASSERT_TRUE(rig.ok()) << rig.error();
    rig.open_window(1000);
    rig.wire();
    ASSERT_TRUE(rig.wait_for_surface("signed-out"));
    CoreRig::service().configure(R"({"device_interval": 1})");
    // A sign-in polls and an install waits for the desktop while the window goes.
    test::fake_portal().configure(R"({"prepare": {"response": "none"}})");
    rig.activate("log-in");
    g_signal_emit_by_name(rig.window()->alert_banner, "button-clicked");
    ASSERT_TRUE(test_ui::wait_until([&] {
        return !rig.requests_to("POST", "/auth/token").empty() &&
               !test::fake_portal().calls_of("PrepareInstall").empty();
    }));
    rig.close_window();

    // The sign-in goes on without its window and its end is kept by the session.
    ASSERT_TRUE(CoreRig::service().approve_device());
    EXPECT_TRUE(test_ui::wait_until(
        [&] { return rig.parts()->session_controller->session_view().is<host::SessionView::SignedIn>(); },
        5s));
}

}  // namespace
}  // namespace vorna::ui
