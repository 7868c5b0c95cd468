/*
 * Turns GLib's callback-style D-Bus calls into awaitable tasks and builds the two-step portal
 * exchange on top of them. For a plain call, a heap-allocated sender travels through GLib as user
 * data, and the callback completes it with a reply or an error text. For a request, the caller
 * creates the PortalRequest, puts its token into the method's options, makes the call, and then
 * moves the request into await_portal_response, which races the signal against a timer. The token
 * links these steps: it decides both the subscribed path and the path the portal uses.
 */
#include "desktop/portal_request.h"

#include <algorithm>
#include <memory>
#include <utility>

#include "async/combinators.h"
#include "async/completion.h"
#include "async/wait.h"
#include "base/log.h"
#include "desktop/portal_registry.h"

namespace vorna::desktop {

namespace {

// Counts subscriptions, not PortalRequest objects: create raises it and release lowers it, while a
// move leaves it alone. Relaxed ordering is enough because no other data is published through it.
std::atomic<std::size_t> g_live_subscriptions{0};

// What the `Response` handler owns: the sending end, until the first answer.
// GDBus frees it when the subscription goes, which closes a channel that
// never sent.
struct ResponseSlot {
    std::optional<async::OneshotSender<VariantRef>> sender;
};

void on_response(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*,
                 GVariant* parameters, gpointer user_data) {
    auto* slot = static_cast<ResponseSlot*>(user_data);
    if (!slot->sender) return;  // only the first answer counts
    // The slot is emptied before sending, so anything that send sets off already finds it used.
    // The slot is not touched again after send.
    auto sender = std::move(*slot->sender);
    slot->sender.reset();
    // The signal's parameters are only borrowed during the callback, so the receiver gets a
    // reference of its own.
    sender.send(VariantRef::share(parameters));
}

void free_response_slot(gpointer user_data) {
    delete static_cast<ResponseSlot*>(user_data);
}

using CallResult = std::expected<VariantRef, std::string>;

// Allocated by dbus_call and freed by on_call_done. GLib runs that callback once per call, after a
// cancel or timeout too, so the sender is completed in each case.
struct CallData {
    async::CompletionSender<CallResult> sender;
};

void on_call_done(GObject* source, GAsyncResult* result, gpointer user_data) {
    // Taking ownership first frees the data on both the error and the success path.
    std::unique_ptr<CallData> data(static_cast<CallData*>(user_data));
    GError* error = nullptr;
    // The null argument means that file descriptors attached to the reply are not collected. A
    // null reply guarantees that error is set, which the branch below relies on.
    GVariant* reply =
        g_dbus_connection_call_with_unix_fd_list_finish(G_DBUS_CONNECTION(source), nullptr, result, &error);
    if (reply == nullptr) {
        data->sender.complete(std::unexpected(std::string(error->message)));
        g_error_free(error);
        return;
    }
    data->sender.complete(VariantRef::adopt(reply));
}

using BusResult = std::expected<Connection, std::string>;

struct BusData {
    async::CompletionSender<BusResult> sender;
};

void on_bus_ready(GObject*, GAsyncResult* result, gpointer user_data) {
    std::unique_ptr<BusData> data(static_cast<BusData*>(user_data));
    GError* error = nullptr;
    // The session connection is shared across the process. This call returns a reference the
    // caller must drop, hence adopt and not share below.
    GDBusConnection* connection = g_bus_get_finish(result, &error);
    if (connection == nullptr) {
        data->sender.complete(std::unexpected(std::string(error->message)));
        g_error_free(error);
        return;
    }
    data->sender.complete(Connection::adopt(connection));
}

// Wraps the receiver in a task so that it can take part in a race. A channel that closed without
// sending gives nullopt, which the caller treats like a timeout.
async::Task<std::optional<VariantRef>> receive_response(async::OneshotReceiver<VariantRef> receiver) {
    auto received = co_await std::move(receiver);
    if (!received) co_return std::nullopt;
    co_return std::move(*received);
}

}  // namespace

std::string HandleTokenSource::next() {
    // The atomic increment gives concurrent callers different values, so two requests from one
    // source do not share a path. With the prefix "app" the first tokens are "app_0" and "app_1".
    const std::uint64_t value = counter_.fetch_add(1, std::memory_order_relaxed);
    return prefix_ + "_" + std::to_string(value);
}

std::string request_sender_part(std::string_view unique_name) {
    const auto first = unique_name.find_first_not_of(':');
    // An empty name, or one made only of colons, has no first character to keep. The empty view
    // avoids calling substr with npos, which would throw.
    std::string part(first == std::string_view::npos ? std::string_view{} : unique_name.substr(first));
    std::ranges::replace(part, '.', '_');
    return part;
}

// For ":1.42" and "app_0" the result is "/org/freedesktop/portal/desktop/request/1_42/app_0"; the
// prefix already ends in a slash. The token is inserted unchanged, so it must be a valid path
// element: letters, digits and underscores.
std::string request_object_path(std::string_view unique_name, std::string_view token) {
    std::string path(kRequestPathPrefix);
    path += request_sender_part(unique_name);
    path += '/';
    path += token;
    return path;
}

PortalResponse read_portal_response(GVariant* parameters) {
    // The order of these tests matters: GLib's type check needs a real variant, and counting
    // children is allowed only on a container.
    if (parameters == nullptr || !g_variant_is_of_type(parameters, G_VARIANT_TYPE_TUPLE) ||
        g_variant_n_children(parameters) < 1) {
        return PortalMalformed{};
    }
    const VariantRef code = VariantRef::adopt(g_variant_get_child_value(parameters, 0));
    if (!g_variant_is_of_type(code.get(), G_VARIANT_TYPE_UINT32)) return PortalMalformed{};
    PortalAnswered answered;
    answered.code = g_variant_get_uint32(code.get());
    // The second member is optional. A tuple holding just the number 1 still counts as answered
    // with code 1, and a second member of another type is ignored in the same way.
    if (g_variant_n_children(parameters) >= 2) {
        VariantRef results = VariantRef::adopt(g_variant_get_child_value(parameters, 1));
        if (g_variant_is_of_type(results.get(), G_VARIANT_TYPE_VARDICT))
            answered.results = std::move(results);
    }
    // Gives an answered response a non-null dictionary, so callers can look up keys without a null
    // test. The element type is passed explicitly because an empty array has no child to infer it
    // from.
    if (!answered.results)
        answered.results = VariantRef::adopt(g_variant_new_array(G_VARIANT_TYPE("{sv}"), nullptr, 0));
    return answered;
}

PortalRequest::PortalRequest(Connection connection, std::string token, std::string path)
    : connection_(std::move(connection)), token_(std::move(token)), path_(std::move(path)) {}

// The subscription id is exchanged for 0, so only the new object unsubscribes and the live count
// drops once.
PortalRequest::PortalRequest(PortalRequest&& other) noexcept
    : connection_(std::move(other.connection_)),
      token_(std::move(other.token_)),
      path_(std::move(other.path_)),
      receiver_(std::move(other.receiver_)),
      subscription_(std::exchange(other.subscription_, 0)) {
    // Moving from an optional leaves it engaged with an emptied receiver. Without this reset,
    // take_receiver on the old object would hand that out.
    other.receiver_.reset();
}

PortalRequest::~PortalRequest() {
    release();
}

std::optional<PortalRequest> PortalRequest::create(Connection connection, std::string token) {
    if (!connection) return std::nullopt;
    const gchar* unique_name = g_dbus_connection_get_unique_name(connection.get());
    // Without a unique name the request path cannot be predicted, so there is nothing to subscribe
    // to.
    if (unique_name == nullptr) return std::nullopt;
    // The path is built while token still holds its text; the next statement moves it away.
    std::string path = request_object_path(unique_name, token);
    PortalRequest request(std::move(connection), std::move(token), std::move(path));
    auto [sender, receiver] = async::oneshot<VariantRef>();
    request.receiver_.emplace(std::move(receiver));
    // The slot lives on the heap and holds no pointer to the request, so the request can be moved
    // freely while the subscription is active.
    auto* slot = new ResponseSlot{};
    slot->sender.emplace(std::move(sender));
    // The sender is the portal's well-known name: anyone else's `Response`
    // on this path is not an answer.
    request.subscription_ = g_dbus_connection_signal_subscribe(
        request.connection_.get(), kPortalBusName, kRequestInterface, "Response", request.path_.c_str(),
        nullptr, G_DBUS_SIGNAL_FLAGS_NONE, on_response, slot, free_response_slot);
    g_live_subscriptions.fetch_add(1, std::memory_order_relaxed);
    // The returned optional is built by moving, which leaves the local request with id 0. Its
    // destructor therefore does not cancel the new subscription.
    return request;
}

// Can be called repeatedly: await_portal_response releases early, and the destructor then finds id
// 0 and returns.
void PortalRequest::release() {
    if (subscription_ == 0) return;
    g_dbus_connection_signal_unsubscribe(connection_.get(), std::exchange(subscription_, 0));
    g_live_subscriptions.fetch_sub(1, std::memory_order_relaxed);
}

std::optional<async::OneshotReceiver<VariantRef>> PortalRequest::take_receiver() {
    if (!receiver_) return std::nullopt;
    auto taken = std::exchange(receiver_, std::nullopt);
    return taken;
}

std::size_t live_portal_subscriptions() noexcept {
    return g_live_subscriptions.load(std::memory_order_relaxed);
}

VariantRef handle_token_options(const PortalRequest& request) {
    return handle_token_options_with(request, {});
}

VariantRef handle_token_options_with(const PortalRequest& request,
                                     std::vector<std::pair<std::string, VariantRef>> entries) {
    std::vector<std::pair<std::string, VariantRef>> options;
    // The portal derives the request's path from this option. Entries passed by the caller must
    // not use the same key, because the loop below would replace the token and the signal would
    // arrive on another path.
    options.emplace_back("handle_token", VariantRef::adopt(g_variant_new_string(request.token().c_str())));
    for (auto& [key, value] : entries) {
        // A replaced value keeps its first position: entries a=1, b=2, a=3 give handle_token, a=3,
        // b=2.
        auto same = std::ranges::find(options, key, &std::pair<std::string, VariantRef>::first);
        if (same != options.end()) {
            same->second = std::move(value);
        } else {
            options.emplace_back(std::move(key), std::move(value));
        }
    }
    GVariantBuilder builder;
    g_variant_builder_init(&builder, G_VARIANT_TYPE_VARDICT);
    // The "v" in the format boxes each value, so entries hold the bare value, which must not be
    // null.
    for (const auto& [key, value] : options)
        g_variant_builder_add(&builder, "{sv}", key.c_str(), value.get());
    return VariantRef::adopt(g_variant_builder_end(&builder));
}

async::Task<std::expected<Connection, std::string>> portal_session_bus() {
    auto [sender, completion] = async::make_completion<BusResult>();
    auto cancellable = ObjectRef<GCancellable>::adopt(g_cancellable_new());
    // The lambda holds its own reference to the cancellable, so it can still be cancelled after
    // this function's local one is gone.
    sender.on_cancel([cancellable] { g_cancellable_cancel(cancellable.get()); });
    g_bus_get(G_BUS_TYPE_SESSION, cancellable.get(), on_bus_ready, new BusData{sender});
    auto bus = co_await std::move(completion);
    // The frontend takes our application id only before the connection's
    // first portal call, and every portal user comes through here first.
    if (bus) co_await register_host_application(*bus);
    co_return bus;
}

async::Task<std::expected<VariantRef, std::string>> dbus_call(Connection connection, std::string destination,
                                                              std::string object_path, std::string interface,
                                                              std::string method, VariantRef parameters,
                                                              std::optional<std::string> reply_type,
                                                              int timeout_ms, ObjectRef<GUnixFDList> fds) {
    auto [sender, completion] = async::make_completion<CallResult>();
    auto cancellable = ObjectRef<GCancellable>::adopt(g_cancellable_new());
    sender.on_cancel([cancellable] { g_cancellable_cancel(cancellable.get()); });
    // The type borrows the text of reply_type, which stays alive in the coroutine's frame. GLib
    // turns a reply of another type into an error; a null type accepts any reply.
    const GVariantType* type = reply_type ? G_VARIANT_TYPE(reply_type->c_str()) : nullptr;
    g_dbus_connection_call_with_unix_fd_list(connection.get(), destination.c_str(), object_path.c_str(),
                                             interface.c_str(), method.c_str(), parameters.get(), type,
                                             G_DBUS_CALL_FLAGS_NONE, timeout_ms, fds.get(), cancellable.get(),
                                             on_call_done, new CallData{sender});
    co_return co_await std::move(completion);
}

async::Task<std::expected<void, std::string>> portal_request_call(Connection connection,
                                                                  std::string interface, std::string method,
                                                                  VariantRef parameters, int timeout_ms,
                                                                  ObjectRef<GUnixFDList> fds) {
    // Requiring "(o)" makes a reply without a request handle fail here, before the caller starts
    // waiting for a signal.
    auto reply = co_await dbus_call(std::move(connection), kPortalBusName, kPortalObjectPath,
                                    std::move(interface), std::move(method), std::move(parameters),
                                    std::string("(o)"), timeout_ms, std::move(fds));
    if (!reply) co_return std::unexpected(std::move(reply.error()));
    co_return std::expected<void, std::string>{};
}

// The request is taken by value, so dropping the task also destroys it and ends the subscription.
async::Task<PortalResponse> await_portal_response(PortalRequest request, std::chrono::milliseconds wait,
                                                  int close_timeout_ms) {
    std::optional<VariantRef> parameters;
    if (auto receiver = request.take_receiver()) {
        // Index 0 is the signal and index 1 the timer. A channel that closes early also wins with
        // index 0 but carries no value, so it ends as no answer. If the receiver was taken before,
        // there is no wait at all.
        auto winner = co_await async::race(receive_response(std::move(*receiver)), async::sleep_for(wait));
        if (winner.index() == 0) parameters = std::move(std::get<0>(winner));
    }
    const Connection connection = request.connection();
    const std::string path = request.path();
    // Unsubscribing comes before the Close call, so no late signal is handled while that call is
    // awaited.
    request.release();
    // A malformed answer returns here as well, without Close, because a portal request ends once
    // it has sent its response.
    if (parameters && *parameters) co_return read_portal_response(parameters->get());

    // Close takes no arguments, so an empty VariantRef is passed as the null body. Its outcome
    // affects only the log, not the result.
    auto closed = co_await dbus_call(connection, kPortalBusName, path, kRequestInterface, "Close",
                                     VariantRef{}, std::nullopt, close_timeout_ms);
    if (!closed) log_message("an abandoned portal request would not close (" + closed.error() + ")");
    co_return PortalNoAnswer{};
}

async::Task<std::expected<void, std::string>> portal_call(Connection connection, std::string interface,
                                                          std::string method, VariantRef parameters,
                                                          int timeout_ms) {
    auto reply =
        co_await dbus_call(std::move(connection), kPortalBusName, kPortalObjectPath, std::move(interface),
                           std::move(method), std::move(parameters), std::nullopt, timeout_ms);
    if (!reply) co_return std::unexpected(std::move(reply.error()));
    co_return std::expected<void, std::string>{};
}

std::string bus_failure_text(const std::optional<std::string>& error) {
    if (error) return "no session bus (" + *error + ")";
    return "the session bus gave this process no name";
}

std::string warn_background_unavailable(const std::optional<std::string>& error) {
    // The text is built once, so the log line and the returned text agree.
    std::string text = bus_failure_text(error);
    log_warning("the background portal is not answering (" + text + ")");
    return text;
}

}  // namespace vorna::desktop
