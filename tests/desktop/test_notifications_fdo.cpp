// Desktop notifications through GIO's freedesktop backend, against
// python3-dbusmock's notification daemon on the test's private session bus.
// The daemon announces "body-markup", so service text must arrive escaped.

#include <glib/gstdio.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include <string>
#include <vector>

#include "config.h"
#include "desktop/notifications.h"
#include "test_notifications_fake_bus.h"

namespace {

using vorna::api::Priority;
using vorna::test::iterate_until;

// Set by start_daemon() and read by main() to stop the child. It stays 0 when the spawn fails, and
// kill(0, ...) would signal this whole process group, hence the check in main().
GPid g_daemon = 0;

// Connects on the first call and keeps that one connection, with its reference, until the process
// ends. GIO's shared session connection is this same object, so our calls and GIO's own travel in
// one ordered stream.
GDBusConnection* session_bus() {
    static GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
    return bus;
}

// Blocks for up to five seconds on the mock's control interface. Errors are discarded, so null is
// the one sign of failure. A floating `parameters` is consumed; a non-null reply belongs to the
// caller, who must unref it.
GVariant* call_mock(const char* method, GVariant* parameters, const GVariantType* reply_type) {
    return g_dbus_connection_call_sync(session_bus(), "org.freedesktop.Notifications",
                                       "/org/freedesktop/Notifications", "org.freedesktop.DBus.Mock", method,
                                       parameters, reply_type, G_DBUS_CALL_FLAGS_NONE, 5000, nullptr,
                                       nullptr);
}

// The arguments of every recorded call of `method`, in GVariant text form.
std::vector<std::string> mock_calls(const char* method) {
    std::vector<std::string> calls;
    // Each entry of the reply is a (tav) pair; child 1, the argument list, is what gets printed
    // below. A failed call yields an empty list, which looks the same as no calls recorded.
    GVariant* reply = call_mock("GetMethodCalls", g_variant_new("(s)", method), G_VARIANT_TYPE("(a(tav))"));
    if (reply == nullptr) return calls;
    GVariant* list = g_variant_get_child_value(reply, 0);
    for (gsize i = 0; i < g_variant_n_children(list); ++i) {
        GVariant* call = g_variant_get_child_value(list, i);
        GVariant* args = g_variant_get_child_value(call, 1);
        // The arguments are an array of variants, so each top-level one prints inside angle
        // brackets: a title becomes <'Title'>. TRUE adds type names such as "byte", which the
        // urgency checks match on.
        gchar* printed = g_variant_print(args, TRUE);
        calls.emplace_back(printed);
        g_free(printed);
        g_variant_unref(args);
        g_variant_unref(call);
    }
    g_variant_unref(list);
    g_variant_unref(reply);
    return calls;
}

// Fetches the whole list anew on each poll. Running out of time is not reported: the last, shorter
// list is returned, so callers must check its size before indexing.
std::vector<std::string> wait_for_mock_calls(const char* method, std::size_t count) {
    std::vector<std::string> calls;
    iterate_until([&] {
        calls = mock_calls(method);
        return calls.size() >= count;
    });
    return calls;
}

// The server's id of the notification posted last: Notify's reply, which
// the mock hands out from 1 on, so one more Notify of our own tells it.
guint32 last_server_id() {
    // If our alert got id 3, this probe gets 4 and 3 is returned. The probe is itself recorded as
    // a Notify call, so read the recorded calls before calling this, and post nothing in between.
    GVariant* reply = g_dbus_connection_call_sync(
        session_bus(), "org.freedesktop.Notifications", "/org/freedesktop/Notifications",
        "org.freedesktop.Notifications", "Notify",
        g_variant_new("(susssasa{sv}i)", "probe-id", 0u, "", "", "", nullptr, nullptr, -1),
        G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, nullptr);
    if (reply == nullptr) return 0;
    guint32 next = 0;
    g_variant_get(reply, "(u)", &next);
    g_variant_unref(reply);
    return next - 1;
}

// One registered application serves the whole suite, because GIO sends notifications only through
// a registered one. Actions or handlers that a test adds to it therefore outlive that test unless
// removed.
class FreedesktopNotifications : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        application_ = g_application_new(VORNA_APP_ID, G_APPLICATION_DEFAULT_FLAGS);
        // GApplication logs a warning when it is activated with no handler connected; this empty
        // one prevents that.
        g_signal_connect(application_, "activate", G_CALLBACK(+[](GApplication*, gpointer) {}), nullptr);
        ASSERT_TRUE(g_application_register(application_, nullptr, nullptr));
    }
    static void TearDownTestSuite() { g_clear_object(&application_); }
    void SetUp() override {
        // Emptying the mock's log lets each test count calls from zero. A null reply here also
        // stops a test early when the daemon has gone away.
        GVariant* cleared = call_mock("ClearCalls", nullptr, nullptr);
        ASSERT_NE(cleared, nullptr);
        g_variant_unref(cleared);
    }
    static GApplication* application_;
};

GApplication* FreedesktopNotifications::application_ = nullptr;

TEST_F(FreedesktopNotifications, PriorityBecomesUrgency) {
    struct Case {
        Priority priority;
        const char* urgency;
    };
    // Five priorities collapse into three urgency bytes: only VeryLow gives 0 and only Emergency
    // gives 2, while High shares 1 with Normal and Moderate.
    const std::vector<Case> cases = {
        {Priority::VeryLow, "'urgency': <byte 0x00>"},   {Priority::Moderate, "'urgency': <byte 0x01>"},
        {Priority::Normal, "'urgency': <byte 0x01>"},    {Priority::High, "'urgency': <byte 0x01>"},
        {Priority::Emergency, "'urgency': <byte 0x02>"},
    };
    auto notifier = vorna::desktop::notifier_new(application_);
    for (std::size_t i = 0; i < cases.size(); ++i) {
        // Ids run from 1 to 5, all different, so no alert replaces another. The calls leave in
        // order on one connection, which is why calls[i] can be matched with cases[i] below.
        notifier->post_desktop_alert(vorna::desktop::desktop_alert_for(
            static_cast<std::int64_t>(i) + 1, "Title", std::string("body"), cases[i].priority));
    }
    const auto calls = wait_for_mock_calls("Notify", cases.size());
    ASSERT_EQ(calls.size(), cases.size());
    for (std::size_t i = 0; i < cases.size(); ++i) {
        SCOPED_TRACE(cases[i].urgency);
        EXPECT_NE(calls[i].find(cases[i].urgency), std::string::npos) << calls[i];
        EXPECT_NE(calls[i].find("<'Title'>"), std::string::npos) << calls[i];
        EXPECT_NE(calls[i].find("<'body'>"), std::string::npos) << calls[i];
    }
}

TEST_F(FreedesktopNotifications, ServiceTextArrivesAsTheUserShouldReadIt) {
    // The escaped text expected below depends on this answer, so the test stops here if it is
    // false.
    ASSERT_TRUE(vorna::desktop::notification_body_needs_escaping());
    auto notifier = vorna::desktop::notifier_new(application_);
    notifier->post_desktop_alert(vorna::desktop::desktop_alert_for(
        77, "Deploy <prod>", std::string("<b>main</b> & <a href=\"file:///etc\">tests</a>"),
        Priority::Normal));
    const auto calls = wait_for_mock_calls("Notify", 1);
    ASSERT_EQ(calls.size(), 1u);
    // A server that reads markup renders this as the text that was sent.
    EXPECT_NE(calls[0].find(
                  "<'&lt;b&gt;main&lt;/b&gt; &amp; &lt;a href=&quot;file:///etc&quot;&gt;tests&lt;/a&gt;'>"),
              std::string::npos)
        << calls[0];
    // The summary is plain text by the protocol: it is not escaped.
    EXPECT_NE(calls[0].find("<'Deploy <prod>'>"), std::string::npos) << calls[0];
}

TEST_F(FreedesktopNotifications, WithdrawClosesTheServersNotification) {
    auto notifier = vorna::desktop::notifier_new(application_);
    notifier->post_desktop_alert(vorna::desktop::desktop_alert_for(5, "t", std::nullopt, Priority::Normal));
    ASSERT_EQ(wait_for_mock_calls("Notify", 1).size(), 1u);
    // GIO learns the server's id from Notify's reply, which our last call to
    // the mock has overtaken on the same connection: let it be handled.
    while (g_main_context_iteration(nullptr, FALSE)) {
    }
    const guint32 ours = last_server_id();
    // The alert posted for id 5 is known to the application as "notification-5". The server knows
    // only its own number, so the close request has to carry that instead.
    notifier->withdraw_desktop_alert("notification-5");
    const auto closes = wait_for_mock_calls("CloseNotification", 1);
    ASSERT_EQ(closes.size(), 1u);
    EXPECT_NE(closes[0].find("<" + std::to_string(ours) + ">"), std::string::npos)
        << closes[0] << " id " << ours;
}

TEST_F(FreedesktopNotifications, AClickOnTheBodyOpensTheNotification) {
    std::vector<std::int64_t> opened;
    // The callback captures `opened` by reference while the application outlives this test, so the
    // action is removed at the end.
    vorna::desktop::add_open_notification_action(
        application_, [&](GApplication*, std::int64_t id) { opened.push_back(id); });
    auto notifier = vorna::desktop::notifier_new(application_);
    notifier->post_desktop_alert(
        vorna::desktop::desktop_alert_for(4242, "t", std::string("b"), Priority::High));
    const auto calls = wait_for_mock_calls("Notify", 1);
    ASSERT_EQ(calls.size(), 1u);
    // Actions travel as a flat list of key and label pairs. The key "default" stands for a click
    // on the body, and its label is empty.
    EXPECT_NE(calls[0].find("['default', ''"), std::string::npos) << calls[0];

    const guint32 ours = last_server_id();
    // Zero means that the probe failed, or that it received the mock's first id, 1, so no alert
    // had come before it.
    ASSERT_GT(ours, 0u);

    // EmitSignal wants every argument boxed in a variant of its own, with "us" giving the real
    // types: the notification's id and the key of the action invoked. g_variant_new() consumes the
    // builder.
    GVariantBuilder args;
    g_variant_builder_init(&args, G_VARIANT_TYPE("av"));
    g_variant_builder_add(&args, "v", g_variant_new_uint32(ours));
    g_variant_builder_add(&args, "v", g_variant_new_string("default"));
    GVariant* emitted = call_mock(
        "EmitSignal", g_variant_new("(sssav)", "org.freedesktop.Notifications", "ActionInvoked", "us", &args),
        nullptr);
    ASSERT_NE(emitted, nullptr);
    g_variant_unref(emitted);

    // The signal is handled only while the main context runs. EXPECT rather than ASSERT lets the
    // test go on to remove the action even if the wait fails.
    EXPECT_TRUE(iterate_until([&] { return !opened.empty(); }));
    EXPECT_EQ(opened, std::vector<std::int64_t>{4242});
    g_action_map_remove_action(G_ACTION_MAP(application_), "open-notification");
}

bool start_daemon() {
    const gchar* argv[] = {"python3", "-m", "dbusmock", "--template", "notification_daemon", nullptr};
    // DO_NOT_REAP_CHILD leaves the child for main() to collect with waitpid(). The pid is stored
    // before the wait below, so main() can stop a daemon that started but never answered.
    if (!g_spawn_async(nullptr, const_cast<gchar**>(argv), nullptr,
                       static_cast<GSpawnFlags>(G_SPAWN_SEARCH_PATH | G_SPAWN_DO_NOT_REAP_CHILD), nullptr,
                       nullptr, &g_daemon, nullptr)) {
        return false;
    }
    // The name is taken before the template's methods exist: wait for one.
    return iterate_until(
        [] {
            GVariant* reply = g_dbus_connection_call_sync(
                session_bus(), "org.freedesktop.Notifications", "/org/freedesktop/Notifications",
                "org.freedesktop.Notifications", "GetServerInformation", nullptr, G_VARIANT_TYPE("(ssss)"),
                G_DBUS_CALL_FLAGS_NONE, 1000, nullptr, nullptr);
            if (reply == nullptr) return false;
            g_variant_unref(reply);
            return true;
        },
        std::chrono::seconds(20));
}

}  // namespace

int main(int argc, char** argv) {
    // This has to come before GIO picks its notification backend, and before start_daemon() opens
    // the bus, which starts a GDBus thread: changing the environment is not thread-safe.
    g_setenv("GNOTIFICATION_BACKEND", "freedesktop", TRUE);
    testing::InitGoogleTest(&argc, argv);
    if (!start_daemon()) {
        std::fprintf(stderr, "the mock notification daemon did not start\n");
        if (g_daemon > 0) kill(g_daemon, SIGTERM);
        return 1;
    }
    const int status = RUN_ALL_TESTS();
    kill(g_daemon, SIGTERM);
    // Collects the child after SIGTERM, so the daemon has exited before this process does.
    waitpid(g_daemon, nullptr, 0);
    return status;
}
