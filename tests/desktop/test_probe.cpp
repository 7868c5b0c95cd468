// The notification probe against a fake gtk notification server on the
// test's private bus, with its timers shortened to 1 s and 2 s.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "config.h"
#include "desktop/notification_probe.h"
#include "test_notifications_fake_bus.h"

namespace {

using vorna::test::FakeBusService;

// Null and text that is not valid UTF-8 give the same "None": the byte 0xFF can never occur in
// UTF-8. A readable text is quoted inside Some(...).
TEST(NotificationProbe, DebugFormOfAnOptionalText) {
    EXPECT_EQ(vorna::desktop::probe_debug_text(nullptr), "None");
    EXPECT_EQ(vorna::desktop::probe_debug_text("GNOME"), "Some(\"GNOME\")");
    EXPECT_EQ(vorna::desktop::probe_debug_text("\xff"), "None");
}

// Lives on the test's stack and is reached by raw pointer from the activate handler and the print
// callback, so it must outlive g_application_run. The application pointer holds no reference of
// its own; the test drops the single one by hand.
struct ProbeRun {
    GApplication* application = nullptr;
    std::vector<std::string> lines;
};

void on_activate(GApplication* application, gpointer data) {
    auto* run = static_cast<ProbeRun*>(data);
    vorna::desktop::ProbeOptions options;
    // The withdrawal delay stays below the quit delay, so that "probe: withdrawn" is recorded
    // before the main loop ends.
    options.withdraw_after = std::chrono::seconds(1);
    options.quit_after = std::chrono::seconds(2);
    options.print = [run](const std::string& line) {
        run->lines.push_back(line);
        // Matches the line "probe: sent (id=probe, ...)", which comes once per run, so the clicks
        // are queued once. The idle callback runs after this print call has returned to the main
        // loop, which is why the "watch the wire" line still precedes the action lines.
        if (line.starts_with("probe: sent")) {
            // What the desktop does on clicks: the body, then a button.
            g_idle_add_once(
                [](gpointer app) {
                    // The application's own action group takes the bare name; the "app." prefix
                    // appears only in the notification, as 'app.probe-activate'.
                    g_action_group_activate_action(G_ACTION_GROUP(app), "probe-activate", nullptr);
                    g_action_group_activate_action(G_ACTION_GROUP(app), "probe-button",
                                                   g_variant_new_string("second"));
                },
                run->application);
        }
    };
    vorna::desktop::run_notification_probe(application, std::move(options));
}

TEST(NotificationProbe, ReportsTheBusSendsClicksWithdrawsAndQuits) {
    // The fake server must own its name before the application runs, or the probe would report
    // org.gtk.Notifications as absent.
    auto server = vorna::test::fake_gtk_notifications();
    ASSERT_TRUE(server->start());
    g_setenv("XDG_CURRENT_DESKTOP", "GNOME", TRUE);

    ProbeRun run;
    run.application = g_application_new(VORNA_APP_ID, G_APPLICATION_DEFAULT_FLAGS);
    g_signal_connect(run.application, "activate", G_CALLBACK(on_activate), &run);
    const gint64 start = g_get_monotonic_time();
    char program[] = "vorna";
    char* argv[] = {program, nullptr};
    const int status = g_application_run(run.application, 1, argv);
    // The monotonic clock counts microseconds, so a run of 2,000,000 becomes 2000 ms.
    const gint64 elapsed_ms = (g_get_monotonic_time() - start) / 1000;
    g_object_unref(run.application);

    EXPECT_EQ(status, 0);
    // 1500 lies between the two timers: a run that ended right after the withdrawal at about 1000
    // ms would fail here.
    EXPECT_GE(elapsed_ms, 1500);  // the quit timer, not an early exit
    // Compares the whole list, so a missing, extra or reordered line fails.
    EXPECT_EQ(run.lines, (std::vector<std::string>{
                             "probe: XDG_CURRENT_DESKTOP=Some(\"GNOME\")",
                             "probe: org.gtk.Notifications present=true",
                             "probe: org.freedesktop.Notifications present=false",
                             "probe: org.freedesktop.portal.Desktop present=false",
                             "probe: sent (id=probe, priority=High, 2 buttons)",
                             "probe: watch the wire for a refusal \u2014 dbus-monitor --session "
                             "\"interface='org.gtk.Notifications'\"",
                             "probe: DEFAULT ACTION fired",
                             "probe: BUTTON fired, target='second'",
                             "probe: withdrawn",
                         }));

    const auto adds = server->calls_of("AddNotification");
    // Has to be fatal, because adds[0] is read next.
    ASSERT_EQ(adds.size(), 1u);
    const std::string& args = adds[0].arguments;
    // The arguments are searched piece by piece, so the order of the dictionary's keys does not
    // matter.
    EXPECT_NE(args.find("('com.vornaapp.Vorna', 'probe', {"), std::string::npos) << args;
    EXPECT_NE(args.find("'title': <'Vorna notification probe'>"), std::string::npos) << args;
    EXPECT_NE(args.find("'body': <'Click the body, then each button. Withdrawn shortly.'>"),
              std::string::npos)
        << args;
    EXPECT_NE(args.find("'priority': <'high'>"), std::string::npos) << args;
    EXPECT_NE(args.find("'default-action': <'app.probe-activate'>"), std::string::npos) << args;
    EXPECT_NE(args.find("'label': <'First'>"), std::string::npos) << args;
    EXPECT_NE(args.find("'target': <'first'>"), std::string::npos) << args;
    EXPECT_NE(args.find("'label': <'Second'>"), std::string::npos) << args;
    EXPECT_NE(args.find("'target': <'second'>"), std::string::npos) << args;
    const auto removes = server->calls_of("RemoveNotification");
    // Exactly one removal is expected, so quitting must not send a second one.
    ASSERT_EQ(removes.size(), 1u);
    EXPECT_EQ(removes[0].arguments, "('com.vornaapp.Vorna', 'probe')");
}

}  // namespace
