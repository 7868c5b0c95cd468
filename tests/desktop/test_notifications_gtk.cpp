// Desktop notifications and the launcher badge against a fake gtk
// notification server on the test's private session bus. GIO picks the gtk
// backend whenever "org.gtk.Notifications" has an owner at the first send.

#include <glib/gstdio.h>
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "config.h"
#include "desktop/launcher_badge.h"
#include "desktop/notifications.h"
#include "store/store_opening.h"
#include "test_log_capture.h"
#include "test_notifications_fake_bus.h"

namespace {

using vorna::api::Priority;
using vorna::test::FakeBusService;
using vorna::test::iterate_until;

// The fake server and the application are shared by the suite, and the server's record of calls is
// not reset between tests. Tests therefore take a count first and wait for that count plus their
// own calls.
class GtkNotifications : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        // The static pointer takes over ownership, and TearDownTestSuite() deletes it. The server
        // starts before anything is posted, since the first send decides which backend GIO uses
        // for the process.
        server_ = vorna::test::fake_gtk_notifications().release();
        ASSERT_TRUE(server_->start());
        application_ = g_application_new(VORNA_APP_ID, G_APPLICATION_DEFAULT_FLAGS);
        ASSERT_TRUE(g_application_register(application_, nullptr, nullptr));
        // Registering makes it the process's default; the notifier must not
        // need that.
        g_application_set_default(nullptr);
    }
    static void TearDownTestSuite() {
        // The application goes first, so the server outlives the client that talks to it.
        g_clear_object(&application_);
        delete server_;
        server_ = nullptr;
    }

    static FakeBusService* server_;
    static GApplication* application_;
};

FakeBusService* GtkNotifications::server_ = nullptr;
GApplication* GtkNotifications::application_ = nullptr;

TEST_F(GtkNotifications, AlertsArePostedUnderTheirIdWithTitleBodyPriorityAndDefaultAction) {
    auto notifier = vorna::desktop::notifier_new(application_);
    const std::size_t before = server_->calls_of("AddNotification").size();
    notifier->post_desktop_alert(vorna::desktop::desktop_alert_for(
        42, "Build failed", std::string("<b>main</b> & tests"), Priority::High));
    notifier->post_desktop_alert(vorna::desktop::desktop_alert_for(
        42, "Build failed", std::string("<b>main</b> & tests"), Priority::High));
    // wait_for_calls() takes a total, not an increase: with 3 calls already recorded, this waits
    // for 5.
    ASSERT_TRUE(server_->wait_for_calls("AddNotification", before + 2));

    const auto calls = server_->calls_of("AddNotification");
    // Both posts name the same id, so the server replaces the first.
    for (std::size_t i = before; i < before + 2; ++i) {
        const std::string& args = calls[i].arguments;
        // The arguments print as application id, notification id and a dictionary of properties.
        // The number 42 shows up twice: as text in the id, and as an int64 target that the click
        // action hands back.
        EXPECT_NE(args.find("('com.vornaapp.Vorna', 'notification-42', {"), std::string::npos) << args;
        EXPECT_NE(args.find("'title': <'Build failed'>"), std::string::npos) << args;
        // The gtk server shows the body as plain text: it goes as it is.
        EXPECT_NE(args.find("'body': <'<b>main</b> & tests'>"), std::string::npos) << args;
        EXPECT_NE(args.find("'priority': <'high'>"), std::string::npos) << args;
        EXPECT_NE(args.find("'default-action': <'app.open-notification'>"), std::string::npos) << args;
        EXPECT_NE(args.find("'default-action-target': <int64 42>"), std::string::npos) << args;
        // Keys that were not set must be missing altogether, not sent empty.
        EXPECT_EQ(args.find("'buttons'"), std::string::npos) << args;
        EXPECT_EQ(args.find("'icon'"), std::string::npos) << args;
    }
}

TEST_F(GtkNotifications, PriorityMapsToTheServersPriorityAndAnEmptyBodyIsLeftOut) {
    struct Case {
        Priority priority;
        const char* expected;
    };
    // Here High keeps a level of its own, so five priorities become four names; only Moderate and
    // Normal share one.
    const std::vector<Case> cases = {
        {Priority::VeryLow, "'priority': <'low'>"},      {Priority::Moderate, "'priority': <'normal'>"},
        {Priority::Normal, "'priority': <'normal'>"},    {Priority::High, "'priority': <'high'>"},
        {Priority::Emergency, "'priority': <'urgent'>"},
    };
    auto notifier = vorna::desktop::notifier_new(application_);
    // Incremented before use, so the alerts carry ids 101 to 105 and none replaces another.
    std::int64_t id = 100;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.expected);
        // Counting inside the loop and waiting for each post makes back() the alert just sent, so
        // a wrong priority is blamed on the right case.
        const std::size_t before = server_->calls_of("AddNotification").size();
        notifier->post_desktop_alert(vorna::desktop::desktop_alert_for(++id, "t", std::nullopt, c.priority));
        ASSERT_TRUE(server_->wait_for_calls("AddNotification", before + 1));
        const std::string args = server_->calls_of("AddNotification").back().arguments;
        EXPECT_NE(args.find("'notification-" + std::to_string(id) + "'"), std::string::npos) << args;
        EXPECT_NE(args.find(c.expected), std::string::npos) << args;
        EXPECT_EQ(args.find("'body'"), std::string::npos) << args;
    }
}

TEST_F(GtkNotifications, WithdrawingNamesTheSameId) {
    auto notifier = vorna::desktop::notifier_new(application_);
    const std::size_t before = server_->calls_of("RemoveNotification").size();
    notifier->post_desktop_alert(
        vorna::desktop::desktop_alert_for(7, "t", std::string("b"), Priority::Normal));
    // No wait is needed after the post: this backend removes by the id the application chose, so
    // nothing has to be learned from a server reply first.
    notifier->withdraw_desktop_alert("notification-7");
    ASSERT_TRUE(server_->wait_for_calls("RemoveNotification", before + 1));
    EXPECT_EQ(server_->calls_of("RemoveNotification").back().arguments,
              "('com.vornaapp.Vorna', 'notification-7')");
}

TEST_F(GtkNotifications, TheNotifierPostsOnlyThroughTheApplicationItWasGiven) {
    // No default application in this process: the posts above reached the
    // server through the one each notifier was given.
    ASSERT_EQ(g_application_get_default(), nullptr);

    // Once its application is gone, a notifier posts nothing and says so.
    GApplication* passing = g_application_new("com.vornaapp.Vorna.Passing", G_APPLICATION_DEFAULT_FLAGS);
    auto notifier = vorna::desktop::notifier_new(passing);
    // Drops the only reference the test holds. The warning expected below appears only if the
    // notifier kept no strong reference of its own.
    g_object_unref(passing);
    vorna::test::LogCapture log;
    const std::size_t before = server_->calls_of("AddNotification").size();
    notifier->post_desktop_alert(
        vorna::desktop::desktop_alert_for(8, "t", std::string("b"), Priority::Normal));
    notifier->withdraw_desktop_alert("notification-8");
    // One message for two calls: the post warns, the withdrawal stays silent.
    EXPECT_EQ(log.texts_at(G_LOG_LEVEL_WARNING),
              std::vector<std::string>{"no application to post an alert through"});

    // Nothing of it reached the server: the next post is the next call.
    vorna::desktop::notifier_new(application_)
        ->post_desktop_alert(vorna::desktop::desktop_alert_for(9, "t", std::string("b"), Priority::Normal));
    ASSERT_TRUE(server_->wait_for_calls("AddNotification", before + 1));
    const auto calls = server_->calls_of("AddNotification");
    // Calls from one connection arrive in order, so a stray alert 8 would have been recorded ahead
    // of alert 9 and made the total too large.
    EXPECT_EQ(calls.size(), before + 1);
    EXPECT_NE(calls.back().arguments.find("'notification-9'"), std::string::npos) << calls.back().arguments;
}

TEST_F(GtkNotifications, OpenNotificationActivatesTheApplicationAndOpensTheId) {
    std::vector<std::int64_t> opened;
    int activations = 0;
    // The handler writes to a local variable through its data pointer. Its id is kept so that it
    // can be disconnected before `activations` goes out of scope.
    const gulong handler = g_signal_connect(
        application_, "activate",
        G_CALLBACK(+[](GApplication*, gpointer count) { ++*static_cast<int*>(count); }), &activations);
    vorna::desktop::add_open_notification_action(
        application_, [&](GApplication*, std::int64_t id) { opened.push_back(id); });

    // What a desktop does when the notification is clicked.
    GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
    GVariantBuilder target;
    // ActivateAction takes the action's parameter as an array holding either nothing or one
    // variant; here it holds the int64 id.
    g_variant_builder_init(&target, G_VARIANT_TYPE("av"));
    g_variant_builder_add(&target, "v", g_variant_new_int64(42));
    // Sent without waiting for the reply, because the application answering it lives in this
    // process and needs the main context to run. A blocking call would hold up the very loop that
    // has to serve it.
    g_dbus_connection_call(bus, VORNA_APP_ID, "/com/vornaapp/Vorna", "org.freedesktop.Application",
                           "ActivateAction",
                           g_variant_new("(sav@a{sv})", "open-notification", &target,
                                         g_variant_new_array(G_VARIANT_TYPE("{sv}"), nullptr, 0)),
                           nullptr, G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, nullptr, nullptr);
    EXPECT_TRUE(iterate_until([&] { return !opened.empty(); }));
    EXPECT_EQ(opened, std::vector<std::int64_t>{42});
    EXPECT_EQ(activations, 1);

    // A parameter of another kind, or none, does nothing.
    GAction* action = g_action_map_lookup_action(G_ACTION_MAP(application_), "open-notification");
    ASSERT_NE(action, nullptr);
    // Emitting the signal directly skips the parameter type check that g_action_activate() makes,
    // so the handler itself meets null and a string. Emission is synchronous, so the results can
    // be checked at once.
    g_signal_emit_by_name(action, "activate", nullptr);
    g_signal_emit_by_name(action, "activate", g_variant_new_string("42"));
    EXPECT_EQ(opened, std::vector<std::int64_t>{42});
    EXPECT_EQ(activations, 1);

    // Both the action and the handler point at this test's locals, and the application lives on
    // into later tests.
    g_action_map_remove_action(G_ACTION_MAP(application_), "open-notification");
    g_signal_handler_disconnect(application_, handler);
    g_object_unref(bus);
}

TEST_F(GtkNotifications, DesktopEntryNeedsTheExactIdWithItsSuffix) {
    // main() installed "com.vornaapp.Vorna.desktop" in the test's data directory.
    struct Case {
        const char* app_id;
        bool known;
    };
    // The suffix is added to the id given, so an id that already ends in ".desktop" finds nothing,
    // and neither does a mere prefix of the right one.
    for (const Case& c : {Case{VORNA_APP_ID, true}, Case{"com.vornaapp.Vorna.desktop", false},
                          Case{"com.vornaapp.Vorn", false}, Case{"com.vornaapp", false}}) {
        SCOPED_TRACE(c.app_id);
        EXPECT_EQ(vorna::desktop::notifier_new(application_, c.app_id)->has_desktop_entry(), c.known);
    }
}

// Keeps each count in the order sent, repeats included, so a needless refresh shows up as an extra
// entry even when the number has not changed.
class RecordingSink final : public vorna::desktop::BadgeSink {
  public:
    void send_launcher_badge(std::int64_t count) override { sent.push_back(count); }
    std::vector<std::int64_t> sent;
};

// A debounce timer the test fires by hand: no waiting on real time.
struct ManualTimer {
    // Callbacks waiting to be fired; the size is the number of timers outstanding.
    std::vector<std::function<void()>> armed;
    vorna::desktop::DebounceTimer arm() {
        // The returned function holds a pointer to this object, so the ManualTimer must outlive
        // whatever arms it. In the test it is declared before the refresher and is thus destroyed
        // after it.
        return [this](std::function<void()> fire) { armed.push_back(std::move(fire)); };
    }
    void fire_all() {
        // The list is moved out before anything runs, so a callback that arms a new timer does not
        // alter the list being walked; the new one waits for the next fire_all(). The clear() is
        // there because a moved-from vector's contents are unspecified.
        auto due = std::move(armed);
        armed.clear();
        for (auto& fire : due) fire();
    }
};

TEST(BadgeRefresher, ABurstOfChangesCostsOneRefreshAndARetiredRefresherSendsNothing) {
    auto store = vorna::store::open_memory_store();
    ASSERT_TRUE(store.has_value());
    auto sink = std::make_shared<RecordingSink>();
    ManualTimer timer;
    auto refresher = vorna::desktop::badge_refresher_new(*store, sink, timer.arm());
    EXPECT_EQ(sink->sent, std::vector<std::int64_t>{0});  // once at creation

    // The first change arms a timer and the other nine find it pending. Firing it sends one more
    // count, so the sink goes from {0} to {0, 0}.
    for (int i = 0; i < 10; ++i) refresher->on_store_changed();
    EXPECT_EQ(timer.armed.size(), 1u);
    EXPECT_TRUE(refresher->pending());
    timer.fire_all();
    EXPECT_FALSE(refresher->pending());
    EXPECT_EQ(sink->sent, (std::vector<std::int64_t>{0, 0}));

    // After the timer fired, the next change arms a new one.
    refresher->on_store_changed();
    EXPECT_EQ(timer.armed.size(), 1u);
    // Retired while a timer is still armed: the callback runs all the same and must send nothing,
    // so the sink stays at two entries.
    refresher->retire();
    timer.fire_all();
    EXPECT_EQ(sink->sent, (std::vector<std::int64_t>{0, 0}));
    EXPECT_FALSE(refresher->pending());
}

// The badge broadcast, heard on a second connection to the bus.
TEST(LauncherBadge, CountsReachAnotherConnection) {
    // g_bus_get_sync() would return the process's shared connection, so a separate one is opened
    // by address to listen as another program would.
    gchar* address = g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
    ASSERT_NE(address, nullptr);
    GDBusConnection* listener = g_dbus_connection_new_for_address_sync(
        address,
        static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                          G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, nullptr);
    g_free(address);
    ASSERT_NE(listener, nullptr);
    std::vector<std::string> heard;
    // Any sender is accepted. The callback appends to `heard` through its data pointer and runs
    // only while the main context is iterated, so the subscription must end before `heard` is
    // destroyed.
    const guint subscription = g_dbus_connection_signal_subscribe(
        listener, nullptr, "com.canonical.Unity.LauncherEntry", "Update",
        "/com/canonical/Unity/LauncherEntry", nullptr, G_DBUS_SIGNAL_FLAGS_NONE,
        [](GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*, GVariant* parameters,
           gpointer data) {
            gchar* printed = g_variant_print(parameters, TRUE);
            static_cast<std::vector<std::string>*>(data)->push_back(printed);
            g_free(printed);
        },
        &heard, nullptr);
    // The match rule must be in place before anything is sent.
    GVariant* bus_id = g_dbus_connection_call_sync(listener, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                                   "org.freedesktop.DBus", "GetId", nullptr, nullptr,
                                                   G_DBUS_CALL_FLAGS_NONE, -1, nullptr, nullptr);
    // Only the reply's arrival matters. The bus handles a connection's messages in order, so by
    // the time it answers GetId it has already taken the match rule.
    if (bus_id != nullptr) g_variant_unref(bus_id);

    auto badge = vorna::desktop::launcher_badge_new(VORNA_APP_ID);
    ASSERT_NE(badge, nullptr);
    EXPECT_EQ(badge->application_uri(), "application://com.vornaapp.Vorna.desktop");
    // A positive count is shown as it is. Zero hides the badge, and -3 is sent as 0 and hidden
    // too.
    badge->send_launcher_badge(5);
    badge->send_launcher_badge(0);
    badge->send_launcher_badge(-3);
    badge->send_launcher_badge(5);  // sent again: nothing is compared

    ASSERT_TRUE(iterate_until([&] { return heard.size() >= 4; }));
    EXPECT_EQ(
        heard,
        (std::vector<std::string>{
            "('application://com.vornaapp.Vorna.desktop', {'count': <int64 5>, 'count-visible': <true>})",
            "('application://com.vornaapp.Vorna.desktop', {'count': <int64 0>, 'count-visible': <false>})",
            "('application://com.vornaapp.Vorna.desktop', {'count': <int64 0>, 'count-visible': <false>})",
            "('application://com.vornaapp.Vorna.desktop', {'count': <int64 5>, 'count-visible': <true>})",
        }));
    // Ends the subscription while `heard` still exists, then drops the private connection.
    g_dbus_connection_signal_unsubscribe(listener, subscription);
    g_object_unref(listener);
}

}  // namespace

int main(int argc, char** argv) {
    // The helper runs the tests with the desktop entry already in place, which the one true case
    // of the has_desktop_entry() test depends on.
    return vorna::test::run_tests_with_desktop_entry(argc, argv, "vorna-notify-XXXXXX");
}
