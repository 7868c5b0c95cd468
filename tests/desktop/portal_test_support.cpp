/*
 * Runs a scripted portal as a child process on the session bus and gives tests the means to steer
 * it, read back the calls it saw and check that nothing was left behind. FakePortal talks to the
 * child over a bus connection of its own, while the code under test uses the shared one, whose
 * match rules are counted. TaskRunner drives tasks on a separate main context. PortalTest ties
 * these together: set-up resets the portal and takes the baseline count before the runner exists,
 * and tear-down destroys the runner before counting again.
 */
#include "portal_test_support.h"

#include <ftw.h>
#include <signal.h>
#include <simdjson.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>

#include "desktop/portal_request.h"
#include "support/python_server.h"

namespace vorna::test {

namespace {

GDBusConnection* shared_connection() {
    // Held for the whole process, so the code under test (which asks for the
    // session bus on its own) always gets this same connection.
    static GDBusConnection* connection = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
    return connection;
}

GDBusConnection* private_connection() {
    GError* error = nullptr;
    gchar* address = g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SESSION, nullptr, &error);
    if (address == nullptr) {
        g_error_free(error);
        return nullptr;
    }
    // A connection apart from the shared one keeps control calls out of its match-rule count. The
    // message-bus flag makes GDBus register with the daemon, which is needed before calls can be
    // routed by bus name.
    GDBusConnection* connection = g_dbus_connection_new_for_address_sync(
        address,
        static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                          G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, nullptr);
    g_free(address);
    return connection;
}

}  // namespace

std::expected<std::unique_ptr<FakePortal>, std::string> FakePortal::start() {
    const char* script = std::getenv("VORNA_FAKE_PORTAL");
    if (script == nullptr) return std::unexpected(std::string("VORNA_FAKE_PORTAL is not set"));
    auto started = start_child_reading_first_line({"python3", "-u", script}, true, std::chrono::seconds(20));
    if (!started) return std::unexpected(started.error());
    auto& [child, line] = *started;
    if (line.rfind("READY", 0) != 0) {
        // No FakePortal owns the child yet, so the failing paths from here on must stop it
        // themselves.
        stop_child(child.pid);
        return std::unexpected("the fake portal printed: " + line);
    }
    GDBusConnection* control = private_connection();
    if (control == nullptr) {
        stop_child(child.pid);
        return std::unexpected(std::string("no session bus for the test"));
    }
    return std::unique_ptr<FakePortal>(new FakePortal(child.pid, child.stdin_fd, child.stdout_fd, control));
}

FakePortal::FakePortal(int pid, int stdin_fd, int stdout_fd, GDBusConnection* control)
    : pid_(pid), stdin_fd_(stdin_fd), stdout_fd_(stdout_fd), control_(control) {}

// Closing stdin first gives the child an end of file; its stdout stays open until it has been
// stopped, so late output does not hit a closed pipe.
FakePortal::~FakePortal() {
    if (stdin_fd_ >= 0) close(stdin_fd_);
    stop_child(pid_);
    if (stdout_fd_ >= 0) close(stdout_fd_);
    g_object_unref(control_);
}

// Returns a reply the caller must unref, or null after recording a test failure. Floating
// parameters are consumed by the call. A null reply_type accepts whatever type of reply comes.
GVariant* FakePortal::control_call(const char* method, GVariant* parameters, const char* reply_type) {
    GError* error = nullptr;
    GVariant* reply = g_dbus_connection_call_sync(
        control_, desktop::kPortalBusName, desktop::kPortalObjectPath, "org.vorna.test.FakePortal", method,
        parameters, reply_type ? G_VARIANT_TYPE(reply_type) : nullptr, G_DBUS_CALL_FLAGS_NONE, 10'000,
        nullptr, &error);
    if (reply == nullptr) {
        ADD_FAILURE() << "the fake portal's " << method << " failed: " << error->message;
        g_error_free(error);
    }
    return reply;
}

void FakePortal::configure(const std::string& json) {
    if (GVariant* reply = control_call("Configure", g_variant_new("(s)", json.c_str()), nullptr)) {
        g_variant_unref(reply);
    }
}

void FakePortal::reset() {
    if (GVariant* reply = control_call("Reset", nullptr, nullptr)) g_variant_unref(reply);
}

std::vector<PortalCall> FakePortal::calls() {
    std::vector<PortalCall> calls;
    GVariant* reply = control_call("Calls", nullptr, "(s)");
    if (reply == nullptr) return calls;
    const gchar* text = nullptr;
    // `&s` borrows the string from the reply, so the reply is released only after parsing and
    // after the failure message that quotes it.
    g_variant_get(reply, "(&s)", &text);
    simdjson::dom::parser parser;
    simdjson::dom::element document;
    if (parser.parse(text, std::strlen(text)).get(document) == simdjson::SUCCESS) {
        for (simdjson::dom::element call : document.get_array()) {
            PortalCall entry;
            entry.interface = std::string(std::string_view(call["interface"].get_string()));
            entry.method = std::string(std::string_view(call["method"].get_string()));
            // Stored without whitespace, so tests can compare arguments as plain strings.
            entry.args_json = simdjson::minify(call["args"]);
            calls.push_back(std::move(entry));
        }
    } else {
        ADD_FAILURE() << "the fake portal's call log is not JSON: " << text;
    }
    g_variant_unref(reply);
    return calls;
}

std::vector<PortalCall> FakePortal::calls_of(const std::string& method) {
    std::vector<PortalCall> matching;
    for (auto& call : calls()) {
        if (call.method == method) matching.push_back(std::move(call));
    }
    return matching;
}

FakePortal& fake_portal() {
    static std::unique_ptr<FakePortal> portal = [] {
        auto started = FakePortal::start();
        if (!started) {
            ADD_FAILURE() << "the fake portal did not start: " << started.error();
            std::abort();
        }
        return std::move(*started);
    }();
    return *portal;
}

std::optional<unsigned> shared_connection_match_rules() {
    GDBusConnection* shared = shared_connection();
    if (shared == nullptr) return std::nullopt;
    // A round trip on the shared connection first: the bus handles one
    // connection's messages in order, so every RemoveMatch sent before it
    // has been applied when the answer comes.
    GVariant* id = g_dbus_connection_call_sync(
        shared, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "GetId", nullptr,
        G_VARIANT_TYPE("(s)"), G_DBUS_CALL_FLAGS_NONE, 10'000, nullptr, nullptr);
    if (id == nullptr) return std::nullopt;
    g_variant_unref(id);
    // The count comes from the bus's Debug.Stats interface. A daemon without it gives nullopt, not
    // zero, so a missing count cannot pass for no rules.
    GVariant* stats = g_dbus_connection_call_sync(
        shared, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus.Debug.Stats",
        "GetConnectionStats", g_variant_new("(s)", g_dbus_connection_get_unique_name(shared)),
        G_VARIANT_TYPE("(a{sv})"), G_DBUS_CALL_FLAGS_NONE, 10'000, nullptr, nullptr);
    if (stats == nullptr) return std::nullopt;
    GVariant* dict = g_variant_get_child_value(stats, 0);
    guint32 rules = 0;
    const bool found = g_variant_lookup(dict, "MatchRules", "u", &rules);
    g_variant_unref(dict);
    g_variant_unref(stats);
    if (!found) return std::nullopt;
    return rules;
}

TaskRunner::TaskRunner() : context_(g_main_context_new()) {
    g_main_context_push_thread_default(context_);
}

// The first drain lets ready work finish, the abort drops tasks still running, and the second
// drain runs the clean-ups that this queues. This comes before the context is popped and released,
// while the sources can still be dispatched.
TaskRunner::~TaskRunner() {
    drain();
    async::detail::SpawnStateBase::abort_all_on(context_);
    drain();
    g_main_context_pop_thread_default(context_);
    g_main_context_unref(context_);
}

void TaskRunner::iterate_until(const std::function<bool()>& done, std::chrono::milliseconds limit) {
    bool expired = false;
    // The timer sits on the same context, so the blocking iteration wakes at the limit even when
    // the task has nothing ready.
    GSource* timer = g_timeout_source_new(static_cast<guint>(limit.count()));
    g_source_set_callback(
        timer,
        [](gpointer flag) -> gboolean {
            *static_cast<bool*>(flag) = true;
            return G_SOURCE_REMOVE;
        },
        &expired, nullptr);
    g_source_attach(timer, context_);
    while (!done() && !expired) g_main_context_iteration(context_, TRUE);
    // The timer points at the local `expired`, so it has to be gone before the function returns.
    g_source_destroy(timer);
    g_source_unref(timer);
    EXPECT_TRUE(done()) << "the task did not finish within " << limit.count() << " ms";
}

void TaskRunner::drain() {
    // Does not wait for sources, and the cap of 1000 rounds stops one that is ready again each
    // time from holding the loop forever.
    for (int round = 0; round < 1000 && g_main_context_iteration(context_, FALSE); ++round) {
    }
}

TempDir::TempDir() {
    gchar* made = g_dir_make_tmp("vorna-desktop-XXXXXX", nullptr);
    path_ = made ? made : "";
    g_free(made);
}

TempDir::~TempDir() {
    if (path_.empty()) return;
    // FTW_DEPTH visits contents before their directory, since remove() fails on a non-empty one;
    // FTW_PHYS keeps symbolic links from being followed out of the tree.
    nftw(
        path_.c_str(),
        [](const char* path, const struct stat*, int, struct FTW*) -> int {
            ::remove(path);
            return 0;
        },
        16, FTW_DEPTH | FTW_PHYS);
}

ScopedEnv::ScopedEnv(const char* name, std::optional<std::string> value) : name_(name) {
    // The old value is saved before the change. previous_ stays nullopt for a variable that was
    // not set, so the destructor unsets it again instead of leaving an empty one.
    if (const char* old = g_getenv(name)) previous_ = old;
    if (value) {
        g_setenv(name, value->c_str(), TRUE);
    } else {
        g_unsetenv(name);
    }
}

ScopedEnv::~ScopedEnv() {
    if (previous_) {
        g_setenv(name_.c_str(), previous_->c_str(), TRUE);
    } else {
        g_unsetenv(name_.c_str());
    }
}

void PortalTest::SetUp() {
    portal = &fake_portal();
    portal->reset();
    baseline_rules_ = shared_connection_match_rules();
    runner = std::make_unique<TaskRunner>();
}

void PortalTest::TearDown() {
    // Must come first: destroying the runner aborts leftover tasks and runs their clean-ups, and
    // subscriptions still being dropped would otherwise be counted as left behind.
    runner.reset();
    EXPECT_EQ(desktop::live_portal_subscriptions(), 0u) << "a Response subscription was left behind";
    const auto rules = shared_connection_match_rules();
    ASSERT_TRUE(rules.has_value()) << "the bus gave no match-rule count";
    ASSERT_TRUE(baseline_rules_.has_value());
    EXPECT_EQ(*rules, *baseline_rules_) << "match rules were left on the bus";
}

}  // namespace vorna::test
