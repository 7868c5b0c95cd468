#include "test_notifications_fake_bus.h"

#include <glib/gstdio.h>
#include <gtest/gtest.h>

namespace vorna::test {

FakeBusService::FakeBusService(std::string bus_name, std::string object_path, std::string introspection_xml,
                               Handler handler)
    : bus_name_(std::move(bus_name)),
      object_path_(std::move(object_path)),
      introspection_xml_(std::move(introspection_xml)),
      handler_(std::move(handler)) {}

FakeBusService::~FakeBusService() {
    if (loop_ != nullptr) {
        // While run() holds the context, the invoke queues the callback there and wakes the loop,
        // so the quit happens on the service thread.
        GMainLoop* loop = loop_;
        // Quit from inside the service's own loop.
        g_main_context_invoke(
            context_,
            [](gpointer data) -> gboolean {
                g_main_loop_quit(static_cast<GMainLoop*>(data));
                return G_SOURCE_REMOVE;
            },
            loop);
    }
    // The join has to finish before the members are destroyed, because run() uses them up to its
    // last line. A service that was never started has no thread to join.
    if (thread_.joinable()) thread_.join();
}

// Call it once per object, since assigning over a joinable thread terminates the program. False
// means either that setup failed or that the wait ran out.
bool FakeBusService::start(std::chrono::milliseconds wait) {
    thread_ = std::thread([this] { run(); });
    std::unique_lock lock(mutex_);
    changed_.wait_for(lock, wait, [this] { return ready_ || failed_; });
    return ready_;
}

void FakeBusService::run() {
    context_ = g_main_context_new();
    // GDBus delivers method calls to the context that is thread-default when the object is
    // registered, so this push must come before the registration.
    g_main_context_push_thread_default(context_);
    loop_ = g_main_loop_new(context_, FALSE);

    gchar* address = g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
    if (address != nullptr) {
        // A private connection rather than the shared one from g_bus_get, so the service has its
        // own identity on the bus and can close it without affecting the code under test.
        connection_ = g_dbus_connection_new_for_address_sync(
            address,
            static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                              G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
            nullptr, nullptr, nullptr);
        g_free(address);
    }
    GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(introspection_xml_.c_str(), nullptr);
    bool ok = connection_ != nullptr && node != nullptr && node->interfaces != nullptr;
    std::vector<guint> registrations;
    if (ok) {
        static const GDBusInterfaceVTable vtable = {&FakeBusService::on_method_call, nullptr, nullptr, {}};
        for (GDBusInterfaceInfo** iface = node->interfaces; *iface != nullptr; ++iface) {
            const guint id = g_dbus_connection_register_object(connection_, object_path_.c_str(), *iface,
                                                               &vtable, this, nullptr, nullptr);
            ok = ok && id != 0;
            registrations.push_back(id);
        }
    }
    // The name is requested only after the objects are registered, so a client that sees the name
    // can already call them.
    if (ok) {
        GVariant* reply = g_dbus_connection_call_sync(
            connection_, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
            "RequestName", g_variant_new("(su)", bus_name_.c_str(), 4u /* do not queue */),
            G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, -1, nullptr, nullptr);
        guint32 result = 0;
        if (reply != nullptr) {
            g_variant_get(reply, "(u)", &result);
            g_variant_unref(reply);
        }
        // If another connection already owns the name, the no-queue flag makes the reply 3 and
        // start() returns false. A failed request leaves result at 0, with the same outcome.
        ok = result == 1;  // primary owner
    }
    {
        std::lock_guard lock(mutex_);
        ready_ = ok;
        failed_ = !ok;
    }
    changed_.notify_all();
    if (ok) g_main_loop_run(loop_);

    for (const guint id : registrations) {
        if (id != 0) g_dbus_connection_unregister_object(connection_, id);
    }
    if (node != nullptr) g_dbus_node_info_unref(node);
    if (connection_ != nullptr) {
        g_dbus_connection_close_sync(connection_, nullptr, nullptr);
        g_object_unref(connection_);
    }
    g_main_loop_unref(loop_);
    g_main_context_pop_thread_default(context_);
    g_main_context_unref(context_);
}

void FakeBusService::on_method_call(GDBusConnection*, const gchar*, const gchar*, const gchar*,
                                    const gchar* method, GVariant* parameters,
                                    GDBusMethodInvocation* invocation, gpointer self) {
    auto* service = static_cast<FakeBusService*>(self);
    gchar* printed = g_variant_print(parameters, TRUE);
    {
        // Recording comes before the handler replies, so a caller that has its answer can already
        // find the call in calls(). The lock is released first, so a handler may itself read the
        // record.
        std::lock_guard lock(service->mutex_);
        service->calls_.push_back({method, printed});
    }
    g_free(printed);
    service->changed_.notify_all();
    service->handler_(invocation, method, parameters);
}

std::vector<RecordedCall> FakeBusService::calls() const {
    std::lock_guard lock(mutex_);
    return calls_;
}

std::vector<RecordedCall> FakeBusService::calls_of(const std::string& method) const {
    std::vector<RecordedCall> matching;
    for (const RecordedCall& call : calls()) {
        if (call.method == method) matching.push_back(call);
    }
    return matching;
}

// The count covers every call since the start, as the record is not reset: after one
// AddNotification, waiting for the next one means passing 2.
bool FakeBusService::wait_for_calls(const std::string& method, std::size_t count,
                                    std::chrono::milliseconds wait) {
    // The code under test may need its own context turning to send.
    const auto deadline = std::chrono::steady_clock::now() + wait;
    while (std::chrono::steady_clock::now() < deadline) {
        if (calls_of(method).size() >= count) return true;
        while (g_main_context_iteration(nullptr, FALSE)) {
        }
        // Locked only here because calls_of() takes the same non-recursive mutex. The 20 ms limit
        // lets the loop return to turning the default context.
        std::unique_lock lock(mutex_);
        changed_.wait_for(lock, std::chrono::milliseconds(20));
    }
    return calls_of(method).size() >= count;
}

void FakeBusService::emit_signal(const std::string& interface_name, const std::string& signal,
                                 GVariant* parameters) {
    g_dbus_connection_emit_signal(connection_, nullptr, object_path_.c_str(), interface_name.c_str(),
                                  signal.c_str(), parameters, nullptr);
    // Blocks until the signal has been written out, so it does not linger in the send queue.
    g_dbus_connection_flush_sync(connection_, nullptr, nullptr);
}

bool iterate_until(const std::function<bool()>& done, std::chrono::milliseconds wait) {
    GMainContext* context = g_main_context_get_thread_default();
    if (context == nullptr) context = g_main_context_default();
    const gint64 deadline = g_get_monotonic_time() + std::chrono::microseconds(wait).count();
    // The condition is tested before the deadline, so a condition that already holds succeeds even
    // with a zero wait.
    while (!done()) {
        if (g_get_monotonic_time() >= deadline) return false;
        // A bounded wakeup so the deadline is seen even when nothing arrives.
        GSource* tick = g_timeout_source_new(20);
        g_source_set_callback(tick, [](gpointer) -> gboolean { return G_SOURCE_REMOVE; }, nullptr, nullptr);
        g_source_attach(tick, context);
        g_main_context_iteration(context, TRUE);
        g_source_destroy(tick);
        g_source_unref(tick);
    }
    return true;
}

int run_tests_with_desktop_entry(int argc, char** argv, const char* name_template) {
    gchar* home = g_dir_make_tmp(name_template, nullptr);
    const std::string applications = std::string(home) + "/applications";
    g_mkdir_with_parents(applications.c_str(), 0700);
    g_file_set_contents((applications + "/com.vornaapp.Vorna.desktop").c_str(),
                        "[Desktop Entry]\nType=Application\nName=Vorna\nExec=true\n", -1, nullptr);
    // Set before any test runs, because GLib caches the data directories when they are first asked
    // for.
    g_setenv("XDG_DATA_HOME", home, TRUE);
    g_setenv("XDG_DATA_DIRS", home, TRUE);
    testing::InitGoogleTest(&argc, argv);
    const int status = RUN_ALL_TESTS();
    // File first, then its directory, then the parent, since rmdir removes only empty directories.
    g_remove((applications + "/com.vornaapp.Vorna.desktop").c_str());
    g_rmdir(applications.c_str());
    g_rmdir(home);
    g_free(home);
    return status;
}

std::unique_ptr<FakeBusService> fake_gtk_notifications() {
    return std::make_unique<FakeBusService>(
        "org.gtk.Notifications", "/org/gtk/Notifications", kGtkNotificationsXml,
        [](GDBusMethodInvocation* invocation, const std::string&, GVariant*) {
            // A null value sends an empty reply, which fits both methods as neither declares an
            // out argument.
            g_dbus_method_invocation_return_value(invocation, nullptr);
        });
}

}  // namespace vorna::test
