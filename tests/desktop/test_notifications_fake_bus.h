#pragma once

// A D-Bus service of the test's own on the session bus (the private bus the
// test runs on): it owns a name, exports one object from introspection XML
// and hands every method call to the test's handler, on a thread of its own
// so the code under test can make synchronous calls to it. Every call is
// recorded with its arguments in GVariant text form.

#include <gio/gio.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace vorna::test {

struct RecordedCall {
    std::string method;
    std::string arguments;  // g_variant_print of the parameters tuple
};

class FakeBusService {
  public:
    // Answers a call: g_dbus_method_invocation_return_* now, or keep the
    // invocation (a reference) to leave the caller waiting.
    using Handler = std::function<void(GDBusMethodInvocation* invocation, const std::string& method,
                                       GVariant* parameters)>;

    FakeBusService(std::string bus_name, std::string object_path, std::string introspection_xml,
                   Handler handler);
    ~FakeBusService();
    FakeBusService(const FakeBusService&) = delete;
    FakeBusService& operator=(const FakeBusService&) = delete;

    // Connects, exports the object and waits until the name is owned.
    bool start(std::chrono::milliseconds wait = std::chrono::seconds(10));

    std::vector<RecordedCall> calls() const;
    std::vector<RecordedCall> calls_of(const std::string& method) const;
    // Waits (on a condition variable, not by sleeping) for `count` calls of `method`.
    bool wait_for_calls(const std::string& method, std::size_t count,
                        std::chrono::milliseconds wait = std::chrono::seconds(10));

    // Emits a signal from the object, from the connection that owns the name.
    void emit_signal(const std::string& interface_name, const std::string& signal, GVariant* parameters);

  private:
    void run();
    static void on_method_call(GDBusConnection*, const gchar*, const gchar*, const gchar*,
                               const gchar* method, GVariant* parameters, GDBusMethodInvocation* invocation,
                               gpointer self);

    std::string bus_name_;
    std::string object_path_;
    std::string introspection_xml_;
    Handler handler_;

    mutable std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<RecordedCall> calls_;
    bool ready_ = false;
    bool failed_ = false;

    GMainContext* context_ = nullptr;
    GMainLoop* loop_ = nullptr;
    GDBusConnection* connection_ = nullptr;
    std::thread thread_;
};

// Iterates the thread-default context until `done` or the wait is over.
bool iterate_until(const std::function<bool()>& done,
                   std::chrono::milliseconds wait = std::chrono::seconds(10));

// Runs the test program's gtest cases with a data directory of its own that
// holds the program's desktop entry (the notifier posts only for an app the
// desktop knows), made from `name_template` (g_dir_make_tmp) and removed after.
int run_tests_with_desktop_entry(int argc, char** argv, const char* name_template);

// A fake org.gtk.Notifications server that accepts every call (recording
// it), not started yet.
std::unique_ptr<FakeBusService> fake_gtk_notifications();

// The part of org.gtk.Notifications the program calls, for a fake server.
inline constexpr const char* kGtkNotificationsXml = R"(
<node>
  <interface name="org.gtk.Notifications">
    <method name="AddNotification">
      <arg type="s" direction="in"/><arg type="s" direction="in"/><arg type="a{sv}" direction="in"/>
    </method>
    <method name="RemoveNotification">
      <arg type="s" direction="in"/><arg type="s" direction="in"/>
    </method>
  </interface>
</node>)";

}  // namespace vorna::test
