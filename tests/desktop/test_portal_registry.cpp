// Registering our application id with the portal frontend's host registry,
// against the fake portal, which behaves like the real frontend: one
// registration per connection, and only before the connection's first portal
// call. Each case uses a connection of its own; the one case that goes
// through the portal users' shared session bus is the only user of that
// connection in this program, so it sees the connection's very first call.

#include <gtest/gtest.h>
#include <simdjson.h>

#include <cstring>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "async/combinators.h"
#include "async/spawn.h"
#include "desktop/background_portal.h"
#include "desktop/portal_registry.h"
#include "desktop/portal_request.h"
#include "portal_test_support.h"
#include "test_log_capture.h"

namespace vorna::desktop {
namespace {

// One entry of the fake portal's logs, portal calls and Register calls alike.
struct Logged {
    // A key that the fake leaves out of an entry keeps the default here, so an empty string or a 0
    // can also mean "not logged".
    std::string method;
    std::string sender;
    std::string app_id;
    std::string answer;
    // Counts across both logs, not within one: the tests compare a call's number with a
    // registration's to prove which came first.
    long seq = 0;
};

// Opens a private connection, where g_bus_get would hand back the one shared by the whole process
// and carry one case's registration into the next. On failure it records a test failure and
// returns an empty Connection, so the caller still runs on.
Connection new_bus_connection() {
    GError* error = nullptr;
    gchar* address = g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SESSION, nullptr, &error);
    if (address == nullptr) {
        ADD_FAILURE() << error->message;
        g_error_free(error);
        return {};
    }
    // The message bus flag makes GDBus say Hello to the bus, which is what gives the connection
    // the unique name that the fake logs as the sender.
    GDBusConnection* connection = g_dbus_connection_new_for_address_sync(
        address,
        static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                          G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, &error);
    // Freed before the result is checked, so that the success and the failure path both release
    // it.
    g_free(address);
    if (connection == nullptr) {
        ADD_FAILURE() << error->message;
        g_error_free(error);
        return {};
    }
    return Connection::adopt(connection);
}

// A connection without a unique name yields null, which must not reach the std::string
// constructor; it becomes an empty string instead.
std::string unique_name(const Connection& connection) {
    const gchar* name = g_dbus_connection_get_unique_name(connection.get());
    return name ? name : "";
}

// Reads one of the fake portal's logs ("Calls" or "Registrations") over a
// connection of the test's own.
std::vector<Logged> fake_log(const char* which) {
    // Opened at the first read and kept for the rest of the program. Reading over a separate
    // connection keeps these queries from becoming traffic of the connection under test, whose
    // first call matters.
    static Connection control = new_bus_connection();
    std::vector<Logged> entries;
    GError* error = nullptr;
    GVariant* reply = g_dbus_connection_call_sync(
        control.get(), kPortalBusName, kPortalObjectPath, "org.vorna.test.FakePortal", which, nullptr,
        G_VARIANT_TYPE("(s)"), G_DBUS_CALL_FLAGS_NONE, 10'000, nullptr, &error);
    if (reply == nullptr) {
        ADD_FAILURE() << which << ": " << error->message;
        g_error_free(error);
        return entries;
    }
    const gchar* text = nullptr;
    // The & borrows the string from the reply, so the reply may be released only after the entries
    // have copied out what they need.
    g_variant_get(reply, "(&s)", &text);
    simdjson::dom::parser parser;
    simdjson::dom::element document;
    if (parser.parse(text, std::strlen(text)).get(document) != simdjson::SUCCESS) {
        ADD_FAILURE() << which << " is not JSON: " << text;
    } else {
        for (simdjson::dom::element item : document.get_array()) {
            Logged entry;
            std::string_view value;
            // Each get returns an error code when the key is missing or has another type, and the
            // field then keeps its default. One loop can so read both logs even where their
            // entries differ in keys.
            if (item["method"].get(value) == simdjson::SUCCESS) entry.method = value;
            if (item["sender"].get(value) == simdjson::SUCCESS) entry.sender = value;
            if (item["app_id"].get(value) == simdjson::SUCCESS) entry.app_id = value;
            if (item["answer"].get(value) == simdjson::SUCCESS) entry.answer = value;
            // simdjson reads signed integers into an int64_t, which need not be the same type as
            // long, hence the local.
            int64_t seq = 0;
            if (item["seq"].get(seq) == simdjson::SUCCESS) entry.seq = seq;
            entries.push_back(std::move(entry));
        }
    }
    g_variant_unref(reply);
    return entries;
}

// Not filtered by sender: it returns the Register calls of every connection the fake has logged. A
// test that expects an exact count in a loop has to reset the fake for each turn.
std::vector<Logged> registrations() {
    return fake_log("Registrations");
}
// Fetches the whole call log and keeps one sender's entries in their logged order, so calls made
// over other connections do not disturb the counts.
std::vector<Logged> calls_from(const std::string& sender) {
    std::vector<Logged> matching;
    for (auto& call : fake_log("Calls")) {
        if (call.sender == sender) matching.push_back(std::move(call));
    }
    return matching;
}

// A portal call without a request: the Background portal's status.
async::Task<std::expected<void, std::string>> set_status(Connection connection) {
    // The a{sv} format given to g_variant_new below ends this builder and takes its contents, so
    // the builder needs no clearing of its own.
    GVariantBuilder builder;
    g_variant_builder_init(&builder, G_VARIANT_TYPE_VARDICT);
    g_variant_builder_add(&builder, "{sv}", "message", g_variant_new_string("test"));
    // This call does not register by itself. RegisteringAfterAPortalCallIsRefused depends on that,
    // since it needs a portal call to be the first thing the connection sends.
    co_return co_await portal_call(std::move(connection), "org.freedesktop.portal.Background", "SetStatus",
                                   VariantRef::adopt(g_variant_new("(a{sv})", &builder)), 10'000);
}

struct Step {
    HostRegistration registration = HostRegistration::Pending;
    // A default std::expected<void, ...> holds success, so this says something only once
    // set_status has returned.
    std::expected<void, std::string> call;
    // Monotonic time in microseconds, taken after the registration ended and before the call is
    // sent.
    gint64 registered_at_us = 0;
};

// What every portal user does: register (once per connection), then call.
async::Task<Step> register_then_call(Connection connection, HostRegistrationOptions options) {
    // Connection and options come in by value because the coroutine's frame then owns them; a
    // reference could dangle once the coroutine is suspended.
    Step step;
    step.registration = co_await register_host_application(connection, std::move(options));
    step.registered_at_us = g_get_monotonic_time();
    // Sent whatever the registration returned: Refused and NotNeeded must not keep the user from
    // its portal call.
    step.call = co_await set_status(connection);
    co_return step;
}

// The path that does not exist makes the program look unpackaged by Flatpak wherever the tests
// run, so a registration is really attempted. The time limit is in milliseconds.
HostRegistrationOptions host_options(int timeout_ms = 5'000) {
    HostRegistrationOptions options;
    options.flatpak_info_path = "/nonexistent/.flatpak-info";
    options.call_timeout_ms = timeout_ms;
    return options;
}

class PortalRegistryTest : public test::PortalTest {};

TEST_F(PortalRegistryTest, PortalUsersRegisterTheSharedBusOnceBeforeItsFirstCall) {
    // Without this the packaging kind could depend on the environment the tests are started from.
    test::ScopedEnv appimage("APPIMAGE", std::nullopt);
    PortalBackground background(BackgroundPortalOptions{PortalTimeouts{10'000, std::chrono::seconds(10)},
                                                        "/nonexistent/.flatpak-info"});
    // The second round shows that the registration's outcome is kept: two requests must leave two
    // RequestBackground calls but a single Register call.
    for (int round = 0; round < 2; ++round) {
        auto granted = runner->run(background.request_background(true, false));
        ASSERT_TRUE(granted.has_value());
        ASSERT_TRUE(granted->has_value()) << granted->error();
    }
    // Hands out the connection that the background requests went over, which the comparison of
    // senders below confirms.
    auto bus = runner->run(portal_session_bus());
    ASSERT_TRUE(bus.has_value() && bus->has_value());
    const std::string sender = unique_name(**bus);

    const auto registered = registrations();
    ASSERT_EQ(registered.size(), 1u);
    EXPECT_EQ(registered[0].app_id, "com.vornaapp.Vorna");
    EXPECT_EQ(registered[0].sender, sender);
    // The fake refuses a registration after a portal call, as the frontend does.
    EXPECT_EQ(registered[0].answer, "registered");
    EXPECT_EQ(host_registration_outcome((*bus)->get()), HostRegistration::Registered);
    const auto calls = calls_from(sender);
    ASSERT_EQ(calls.size(), 2u);
    for (const auto& call : calls) {
        EXPECT_EQ(call.method, "RequestBackground");
        // A larger number than the registration's means that the call reached the fake later, so
        // no portal call slipped out ahead of it.
        EXPECT_GT(call.seq, registered[0].seq);
    }
}

TEST_F(PortalRegistryTest, UnderFlatpakNothingIsRegisteredAndTheCallGoesOn) {
    test::TempDir dir;
    const std::string info = dir.path() + "/.flatpak-info";
    // The temporary stream is destroyed at the end of this statement, so the file is written and
    // closed before the registration looks for it.
    std::ofstream(info) << "[Application]\nname=com.vornaapp.Vorna\n";
    Connection connection = new_bus_connection();
    HostRegistrationOptions options = host_options();
    options.flatpak_info_path = info;

    auto step = runner->run(register_then_call(connection, options));
    ASSERT_TRUE(step.has_value());
    EXPECT_EQ(step->registration, HostRegistration::NotNeeded);
    EXPECT_TRUE(step->call.has_value()) << step->call.error();
    // Two separate facts: no Register call was sent, and the status call below still arrived.
    EXPECT_TRUE(registrations().empty());
    EXPECT_EQ(calls_from(unique_name(connection)).size(), 1u);
}

// Each way of failing is tried twice over one connection. The second round must reuse the
// remembered refusal, which gives one Register call, one debug line and two portal calls.
TEST_F(PortalRegistryTest, ARefusalIsLoggedOnceAndTheCallsGoOn) {
    struct Case {
        const char* knob;
        // Only the hanging case runs to its limit, so it gets a short one; the other two are
        // answered and never need their 5 seconds.
        int timeout_ms;
        const char* reason;
    };
    const Case cases[] = {
        {"fail", 5'000, "App info not found for 'com.vornaapp.Vorna'"},
        {"missing", 5'000, "org.freedesktop.DBus.Error.UnknownMethod"},
        {"hang", 300, "Timeout was reached"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.knob);
        // Clears the fake's logs and knobs from the turn before; otherwise the registration count
        // would grow to 2 in the second case.
        portal->reset();
        // For the first case this builds {"registry": {"call": "fail"}}.
        portal->configure(std::string(R"({"registry": {"call": ")") + c.knob + R"("}})");
        test::LogCapture log;
        Connection connection = new_bus_connection();
        const std::string sender = unique_name(connection);

        for (int round = 0; round < 2; ++round) {
            auto step = runner->run(register_then_call(connection, host_options(c.timeout_ms)));
            ASSERT_TRUE(step.has_value());
            EXPECT_EQ(step->registration, HostRegistration::Refused);
            EXPECT_TRUE(step->call.has_value()) << step->call.error();
        }
        EXPECT_EQ(registrations().size(), 1u);
        EXPECT_EQ(calls_from(sender).size(), 2u);
        const auto debug = log.texts_at(G_LOG_LEVEL_DEBUG);
        ASSERT_EQ(debug.size(), 1u);
        EXPECT_TRUE(debug[0].starts_with("the portal did not register this program as com.vornaapp.Vorna ("))
            << debug[0];
        EXPECT_NE(debug[0].find(c.reason), std::string::npos) << debug[0];
        // The portal calls still work after a refusal, so it must stay at debug level and show up
        // neither as a warning nor as a message.
        EXPECT_TRUE(
            log.texts_at(static_cast<GLogLevelFlags>(G_LOG_LEVEL_WARNING | G_LOG_LEVEL_MESSAGE)).empty());
    }
}

TEST_F(PortalRegistryTest, ConcurrentUsersWaitForTheOneRegistration) {
    // The frontend stays silent, so the registration ends only at its time
    // limit: a user that did not wait for it would call before that.
    portal->configure(R"({"registry": {"call": "hang"}})");
    Connection connection = new_bus_connection();
    const gint64 started_us = g_get_monotonic_time();
    // Both tasks ask for the same connection while no outcome is known yet. One sends Register and
    // the other has to wait for that same answer.
    auto both = runner->run(async::when_all(register_then_call(connection, host_options(400)),
                                            register_then_call(connection, host_options(400))));
    ASSERT_TRUE(both.has_value());
    for (const Step& step : {std::get<0>(*both), std::get<1>(*both)}) {
        EXPECT_EQ(step.registration, HostRegistration::Refused);
        // 400 ms are 400,000 microseconds. A user that returned at once with a refusal would pass
        // the check above but show a difference near zero here.
        EXPECT_GE(step.registered_at_us - started_us, 400'000);
        EXPECT_TRUE(step.call.has_value()) << step.call.error();
    }
    EXPECT_EQ(registrations().size(), 1u);
    EXPECT_EQ(calls_from(unique_name(connection)).size(), 2u);
}

// The limit of 60 seconds lies far beyond the 10 seconds the test run is given, so an outcome that
// arrives in time cannot come from the call's own time limit.
async::Task<HostRegistration> register_only(Connection connection) {
    co_return co_await register_host_application(std::move(connection), host_options(60'000));
}

async::Task<HostRegistration> abandon_asker_then_wait(Connection connection) {
    auto asker = async::spawn_local(register_only(connection));
    // The asker's call is out once the fake saw it.
    co_await async::wait_until([](const async::Waker& waker) {
        // The fake's log offers no event to wait for, so each check wakes itself to be run again
        // until the Register call appears.
        waker.wake();
        return !registrations().empty();
    });
    auto follower = async::spawn_local(register_only(connection));
    // Its first step parks it behind the asker.
    co_await async::yield_now();
    co_await async::yield_now();
    // Proves that the follower really is waiting; if it had already finished, aborting the asker
    // would show nothing.
    EXPECT_FALSE(follower.finished());
    asker.abort();
    auto outcome = co_await follower;
    // Pending stands for a follower that ended without a result, which the test tells apart from
    // the expected Refused.
    co_return outcome.value_or(HostRegistration::Pending);
}

TEST_F(PortalRegistryTest, DroppingTheAskingUserReleasesTheOthers) {
    portal->configure(R"({"registry": {"call": "hang"}})");
    Connection connection = new_bus_connection();
    auto outcome = runner->run(abandon_asker_then_wait(connection), std::chrono::seconds(10));
    ASSERT_TRUE(outcome.has_value());
    EXPECT_EQ(*outcome, HostRegistration::Refused);
    // The released follower takes the refusal and does not send a Register call of its own.
    EXPECT_EQ(registrations().size(), 1u);
}

TEST_F(PortalRegistryTest, StartUpRegistrationCountsForTheLaterUsers) {
    Connection connection = new_bus_connection();
    EXPECT_EQ(register_host_application_sync(connection.get(), host_options()), HostRegistration::Registered);
    // The fake accepts one registration per connection, so the second answer can only be
    // Registered if it comes from the remembered outcome. The coroutine version below reads the
    // same record.
    EXPECT_EQ(register_host_application_sync(connection.get(), host_options()), HostRegistration::Registered);
    auto step = runner->run(register_then_call(connection, host_options()));
    ASSERT_TRUE(step.has_value());
    EXPECT_EQ(step->registration, HostRegistration::Registered);
    EXPECT_TRUE(step->call.has_value()) << step->call.error();
    const auto registered = registrations();
    ASSERT_EQ(registered.size(), 1u);
    EXPECT_EQ(registered[0].answer, "registered");
    EXPECT_EQ(registered[0].sender, unique_name(connection));
}

TEST_F(PortalRegistryTest, RegisteringAfterAPortalCallIsRefused) {
    // Why the order matters: the frontend ties the connection to the empty
    // id at its first portal call.
    Connection connection = new_bus_connection();
    auto called = runner->run(set_status(connection));
    ASSERT_TRUE(called.has_value() && called->has_value());
    EXPECT_EQ(register_host_application_sync(connection.get(), host_options()), HostRegistration::Refused);
    const auto registered = registrations();
    ASSERT_EQ(registered.size(), 1u);
    // The refusal came from the fake and not from a check on our side: the Register call was sent
    // and logged.
    EXPECT_EQ(registered[0].answer, "refused");
}

}  // namespace
}  // namespace vorna::desktop
