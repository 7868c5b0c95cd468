#pragma once

// The shared machinery of XDG portal requests.
//
// Most portal methods answer in two steps: the call returns the object path
// of a request at once, and the real answer comes later as that request's
// `Response` signal, often after the user answered a dialog. A request here
// predicts that path from the connection's unique name and a handle token,
// subscribes to `Response` before the method is called (the portal may answer
// before its reply arrives), waits a bounded time, and closes a request that
// was abandoned. Whatever happens, releasing a request removes its
// subscription.
//
// Everything runs on the calling thread's thread-default main context; the
// asynchronous operations are lazy tasks that the caller awaits.

#include <gio/gio.h>
#include <gio/gunixfdlist.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "async/oneshot.h"
#include "async/task.h"

namespace vorna::desktop {

inline constexpr const char* kPortalBusName = "org.freedesktop.portal.Desktop";
inline constexpr const char* kPortalObjectPath = "/org/freedesktop/portal/desktop";
inline constexpr const char* kRequestInterface = "org.freedesktop.portal.Request";
inline constexpr std::string_view kRequestPathPrefix = "/org/freedesktop/portal/desktop/request/";

// How long a portal method call may take, and how long an answer is awaited.
// Tests shorten them; the program always uses the defaults.
struct PortalTimeouts {
    int call_timeout_ms = 30'000;
    std::chrono::milliseconds response_wait{300'000};
};

// An owned reference to a GObject (copy takes a reference, destruction drops one).
template <class T>
class ObjectRef {
  public:
    ObjectRef() = default;
    // Adopts a reference the caller owns.
    static ObjectRef adopt(T* object) {
        ObjectRef ref;
        ref.object_ = object;
        return ref;
    }
    // Takes a new reference.
    static ObjectRef share(T* object) {
        return adopt(object ? static_cast<T*>(g_object_ref(object)) : nullptr);
    }
    ObjectRef(const ObjectRef& other)
        : object_(other.object_ ? static_cast<T*>(g_object_ref(other.object_)) : nullptr) {}
    ObjectRef(ObjectRef&& other) noexcept : object_(std::exchange(other.object_, nullptr)) {}
    ObjectRef& operator=(ObjectRef other) noexcept {
        std::swap(object_, other.object_);
        return *this;
    }
    ~ObjectRef() {
        if (object_) g_object_unref(object_);
    }
    T* get() const noexcept { return object_; }
    explicit operator bool() const noexcept { return object_ != nullptr; }

  private:
    T* object_ = nullptr;
};

using Connection = ObjectRef<GDBusConnection>;

// An owned GVariant reference; a floating variant is sunk when adopted.
class VariantRef {
  public:
    VariantRef() = default;
    // Takes over the caller's reference (a floating one is sunk first).
    static VariantRef adopt(GVariant* value) {
        VariantRef ref;
        ref.value_ = value ? g_variant_take_ref(value) : nullptr;
        return ref;
    }
    static VariantRef share(GVariant* value) { return adopt(value ? g_variant_ref(value) : nullptr); }
    VariantRef(const VariantRef& other) : value_(other.value_ ? g_variant_ref(other.value_) : nullptr) {}
    VariantRef(VariantRef&& other) noexcept : value_(std::exchange(other.value_, nullptr)) {}
    VariantRef& operator=(VariantRef other) noexcept {
        std::swap(value_, other.value_);
        return *this;
    }
    ~VariantRef() {
        if (value_) g_variant_unref(value_);
    }
    GVariant* get() const noexcept { return value_; }
    explicit operator bool() const noexcept { return value_ != nullptr; }

  private:
    GVariant* value_ = nullptr;
};

// Makes the handle tokens of one portal user: the prefix, "_" and a counter
// that starts at 0. Shared by reference count between the user and its
// requests; safe to use from several requests at once.
class HandleTokenSource {
  public:
    explicit HandleTokenSource(std::string prefix) : prefix_(std::move(prefix)) {}
    HandleTokenSource(const HandleTokenSource&) = delete;
    HandleTokenSource& operator=(const HandleTokenSource&) = delete;

    const std::string& prefix() const noexcept { return prefix_; }
    // The next token; the counter value before the increase.
    std::string next();

  private:
    std::string prefix_;
    std::atomic<std::uint64_t> counter_{0};
};

inline std::string next_handle_token(HandleTokenSource& source) {
    return source.next();
}

// "1_42" for ":1.42": every leading ':' removed, then '.' made '_' (bytes).
std::string request_sender_part(std::string_view unique_name);
// The object path the portal gives the request of `token` from `unique_name`.
std::string request_object_path(std::string_view unique_name, std::string_view token);

// What waiting for a request's answer yields.
struct PortalAnswered {
    std::uint32_t code = 0;
    VariantRef results;  // a{sv}, empty when the answer carried none
};
struct PortalMalformed {};
struct PortalNoAnswer {};
using PortalResponse = std::variant<PortalAnswered, PortalMalformed, PortalNoAnswer>;

// Reads a `Response` signal's parameters.
PortalResponse read_portal_response(GVariant* parameters);

// One outstanding portal request. While it exists, its `Response`
// subscription exists; releasing it (destruction or release()) unsubscribes
// and sends nothing to the portal.
class PortalRequest {
  public:
    // Subscribes to the request's `Response`; nothing when the connection
    // has no unique name.
    static std::optional<PortalRequest> create(Connection connection, std::string token);

    PortalRequest(PortalRequest&& other) noexcept;
    PortalRequest& operator=(PortalRequest&&) = delete;
    PortalRequest(const PortalRequest&) = delete;
    ~PortalRequest();

    const std::string& token() const noexcept { return token_; }
    const std::string& path() const noexcept { return path_; }
    const Connection& connection() const noexcept { return connection_; }

    // Unsubscribes now (the receiver stays, and sees the channel closed).
    void release();
    // The receiving end of the first `Response`'s parameters (once).
    std::optional<async::OneshotReceiver<VariantRef>> take_receiver();

  private:
    PortalRequest(Connection connection, std::string token, std::string path);

    Connection connection_;
    std::string token_;
    std::string path_;
    std::optional<async::OneshotReceiver<VariantRef>> receiver_;
    guint subscription_ = 0;
};

// Live `Response` subscriptions of this process (a leak check for tests).
std::size_t live_portal_subscriptions() noexcept;

// Only "handle_token" with the request's token.
VariantRef handle_token_options(const PortalRequest& request);
// "handle_token" first, then the entries in order; a later equal key replaces
// an earlier one.
VariantRef handle_token_options_with(const PortalRequest& request,
                                     std::vector<std::pair<std::string, VariantRef>> entries);

// The session bus, or the GLib error's message. Outside Flatpak, the
// connection is first registered with the frontend under our application id
// (once; see portal_registry.h), whatever the frontend answers.
async::Task<std::expected<Connection, std::string>> portal_session_bus();

// A method call on the portal object that returns a request handle ("(o)").
// The handle is not read: the predicted path is the one subscribed.
async::Task<std::expected<void, std::string>> portal_request_call(Connection connection,
                                                                  std::string interface, std::string method,
                                                                  VariantRef parameters,
                                                                  int timeout_ms = 30'000,
                                                                  ObjectRef<GUnixFDList> fds = {});

// Waits at most `wait` for the request's answer; unsubscribes in every case;
// closes the request when no usable answer came (a failing close is logged).
async::Task<PortalResponse> await_portal_response(PortalRequest request, std::chrono::milliseconds wait,
                                                  int close_timeout_ms = 30'000);

// A plain method call on the portal object (no request); the reply is dropped.
async::Task<std::expected<void, std::string>> portal_call(Connection connection, std::string interface,
                                                          std::string method, VariantRef parameters,
                                                          int timeout_ms);

// "no session bus ({error})" for a bus error; with none, the connection had
// no unique name: "the session bus gave this process no name".
std::string bus_failure_text(const std::optional<std::string>& error);
// Logs WARNING "the background portal is not answering ({text})" and returns the text.
std::string warn_background_unavailable(const std::optional<std::string>& error);

// A D-Bus method call awaited as a task: the reply, or the error's message.
// Dropping the task cancels the call.
async::Task<std::expected<VariantRef, std::string>> dbus_call(Connection connection, std::string destination,
                                                              std::string object_path, std::string interface,
                                                              std::string method, VariantRef parameters,
                                                              std::optional<std::string> reply_type,
                                                              int timeout_ms,
                                                              ObjectRef<GUnixFDList> fds = {});

}  // namespace vorna::desktop
