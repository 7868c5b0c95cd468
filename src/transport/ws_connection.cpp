#include "transport/ws_connection.h"

#include <algorithm>
#include <format>

#include "async/completion.h"
#include "async/wait.h"
#include "base/ascii.h"

namespace vorna::transport {

namespace {

WsError not_connected() {
    return WsClosed{1006, kWsNotConnected};
}

// What an operation answers when its work on the runtime ended without an
// answer (the runtime dropped it while stopping).
constexpr std::string_view kTaskLost = "the runtime dropped the task";

WsError task_failed() {
    return WsFailed{std::format("socket task failed: {}", kTaskLost)};
}

// The answering end of one operation, shared by the closures of its work on
// the loop thread. Whichever way the work ends, the awaiting side gets an
// answer: if the last holder goes without answering, the task counts as dead.
template <class T>
class Answer {
  public:
    Answer(async::CompletionSender<T> sender, T if_lost)
        : sender_(std::move(sender)), if_lost_(std::move(if_lost)) {}
    Answer(const Answer&) = delete;
    Answer& operator=(const Answer&) = delete;
    ~Answer() {
        if (!answered_) sender_.complete(std::move(if_lost_));
    }
    void operator()(T value) {
        if (answered_) return;
        answered_ = true;
        sender_.complete(std::move(value));
    }
    bool answered() const { return answered_; }

  private:
    async::CompletionSender<T> sender_;
    T if_lost_;
    bool answered_ = false;
};

std::string lower(std::string_view text) {
    std::string out(text);
    std::transform(out.begin(), out.end(), out.begin(), base::ascii_lower);
    return out;
}

using LiveResult = std::expected<std::unique_ptr<LiveConnection>, WsError>;

}  // namespace

// ---------------------------------------------------------------- connector

std::shared_ptr<WebSocketConnection> CurlWebSocketConnector::new_connection() {
    return std::make_shared<CurlWebSocketConnection>(runtime_, tls_, options_);
}

std::expected<std::shared_ptr<CurlWebSocketConnector>, WsError> websocket_connector_new(
    std::shared_ptr<Runtime> runtime, WsConnectorOptions options) {
    auto tls = tls_client_config(options.extra_ca_file);
    if (!tls) return std::unexpected(WsError(WsFailed{tls.error()}));
    return std::make_shared<CurlWebSocketConnector>(
        std::move(runtime), std::make_shared<const TlsClientConfig>(std::move(*tls)), std::move(options));
}

// ---------------------------------------------------------------- live connection

LiveConnection::~LiveConnection() {
    events.reset();
    if (!commands) return;
    // Stops the reader and the writer; does not wait for it.
    // Always through a job, also on the loop thread: this may run inside one
    // of the session's own replies.
    runtime_->post([session = std::move(commands)] { session->stop(); });
}

// ---------------------------------------------------------------- connection

CurlWebSocketConnection::~CurlWebSocketConnection() = default;

std::unique_ptr<LiveConnection> CurlWebSocketConnection::take_slot() {
    std::lock_guard guard(slot_lock_);
    return std::move(slot_);
}

async::Task<WsResult> CurlWebSocketConnection::connect(
    std::string url, std::vector<std::pair<std::string, std::string>> headers) {
    return connect_task(shared_from_this(), std::move(url), std::move(headers));
}

async::Task<WsResult> CurlWebSocketConnection::send(WsMessage message) {
    return send_task(shared_from_this(), std::move(message));
}

async::Task<WsEvent> CurlWebSocketConnection::next_event() {
    return next_event_task(shared_from_this());
}

async::Task<WsResult> CurlWebSocketConnection::close(std::uint16_t code, std::string reason) {
    return close_task(shared_from_this(), code, std::move(reason));
}

async::Task<WsResult> CurlWebSocketConnection::connect_task(
    std::shared_ptr<CurlWebSocketConnection> self, std::string url,
    std::vector<std::pair<std::string, std::string>> headers) {
    // Whatever was there goes first, so a connect that fails leaves nothing.
    self->take_slot().reset();

    auto parsed = ws_parse_url(url);
    if (!parsed) co_return std::unexpected(WsError(WsConnectFailed{parsed.error()}));

    std::string key = ws_new_key();
    WsHeaders request_headers = ws_handshake_headers(*parsed, key);
    for (const auto& [name, value] : headers) {
        if (!ws_is_header_token(name)) {
            co_return std::unexpected(WsError(WsConnectFailed{std::format("invalid header name: {}", name)}));
        }
        if (!ws_is_header_value(value)) {
            co_return std::unexpected(
                WsError(WsConnectFailed{std::format("invalid value for header: {}", name)}));
        }
        ws_set_header(request_headers, lower(name), value);
    }
    // The accept key is checked against the key actually sent.
    for (const auto& [name, value] : request_headers) {
        if (lower(name) == "sec-websocket-key") key = value;
    }
    std::string request = ws_request_text(*parsed, request_headers);

    auto [sender, completion] = async::make_completion<LiveResult>();
    auto answer = std::make_shared<Answer<LiveResult>>(sender, LiveResult(std::unexpected(task_failed())));
    // The attempt lives on the loop thread; this holder lets a later cancel find it.
    auto holder = std::make_shared<std::shared_ptr<WsConnectAttempt>>();
    auto runtime = self->runtime_;
    sender.on_cancel([runtime, holder] {
        runtime->post([holder] {
            if (*holder) (*holder)->cancel();
            holder->reset();
        });
    });
    runtime->post([runtime, holder, answer, url = std::move(*parsed), request = std::move(request),
                   key = std::move(key), tls = *self->tls_, limit = self->options_.connect_limit]() mutable {
        if (answer->answered()) return;
        *holder = WsConnectAttempt::start(
            runtime, std::move(url), std::move(request), std::move(key), tls, limit,
            [runtime, answer](std::shared_ptr<WsSession> session, WsError error) {
                if (!session) {
                    (*answer)(std::unexpected(std::move(error)));
                    return;
                }
                auto events = session->events();
                // Made here so that a result nobody takes still stops the session.
                (*answer)(std::make_unique<LiveConnection>(runtime, std::move(session), std::move(events)));
            });
    });
    answer.reset();

    LiveResult result = co_await std::move(completion);
    if (!result) co_return std::unexpected(std::move(result.error()));
    std::unique_ptr<LiveConnection> replaced;
    {
        std::lock_guard guard(self->slot_lock_);
        // One stored by another connect that finished meanwhile goes.
        replaced = std::move(self->slot_);
        self->slot_ = std::move(*result);
    }
    co_return WsResult();
}

async::Task<WsResult> CurlWebSocketConnection::send_task(std::shared_ptr<CurlWebSocketConnection> self,
                                                         WsMessage message) {
    std::shared_ptr<WsSession> commands;
    {
        std::lock_guard guard(self->slot_lock_);
        if (self->slot_) commands = self->slot_->commands;
    }
    if (!commands) co_return std::unexpected(not_connected());

    struct SendState {
        std::shared_ptr<WsSession> commands;  // this send's copy of the sending end
        std::shared_ptr<Answer<WsResult>> answer;
        std::optional<WsSession::PutId> put;
        std::optional<Runtime::TimerId> timer;
        // Runs on the loop thread once, whatever came first.
        void finish(Runtime& runtime, WsResult result) {
            if (!answer) return;
            if (timer) runtime.cancel_timer(*timer);
            timer.reset();
            if (put && commands) commands->withdraw(*put);
            (*answer)(std::move(result));
            answer.reset();
            commands.reset();
        }
    };
    auto [sender, completion] = async::make_completion<WsResult>();
    auto state = std::make_shared<SendState>();
    state->commands = std::move(commands);
    state->answer = std::make_shared<Answer<WsResult>>(sender, WsResult(std::unexpected(task_failed())));
    auto runtime = self->runtime_;
    sender.on_cancel([runtime, state] {
        runtime->post([runtime, state] {
            // Nobody waits any more: a put still waiting for room is dropped,
            // a queued command stays and is still written.
            if (state->timer) runtime->cancel_timer(*state->timer);
            state->timer.reset();
            if (state->put && state->commands) state->commands->withdraw(*state->put);
            state->answer.reset();
            state->commands.reset();
        });
    });
    runtime->post([runtime, state, limit = self->options_.send_limit,
                   message = std::move(message)]() mutable {
        if (!state->answer) return;
        std::weak_ptr<SendState> weak = state;
        state->timer = runtime->add_timer(Runtime::Clock::now() + limit, [runtime, weak] {
            if (auto s = weak.lock()) {
                s->timer.reset();
                s->finish(*runtime, std::unexpected(WsError(WsFailed{"send timed out"})));
            }
        });
        state->put = state->commands->queue_message(std::move(message), [runtime, state](WsResult result) {
            state->put.reset();  // answered: nothing left to withdraw
            state->finish(*runtime, std::move(result));
        });
    });
    state.reset();
    co_return co_await std::move(completion);
}

async::Task<WsEvent> CurlWebSocketConnection::next_event_task(std::shared_ptr<CurlWebSocketConnection> self) {
    std::shared_ptr<WsEventQueue> events;
    {
        std::lock_guard guard(self->slot_lock_);
        if (self->slot_) events = self->slot_->events;
    }
    if (!events) co_return std::unexpected(not_connected());

    // In line behind earlier callers; leaving the line (a dropped call) loses no item.
    struct InLine {
        std::shared_ptr<WsEventQueue> queue;
        WsEventQueue::Ticket ticket;
        bool served = false;
        ~InLine() {
            if (!served) queue->leave(ticket);
        }
    };
    InLine line{events, events->enter()};
    std::optional<WsEvent> item;
    co_await async::wait_until([&](const async::Waker& waker) {
        item = line.queue->poll(line.ticket, waker);
        return item.has_value();
    });
    line.served = true;
    co_return std::move(*item);
}

async::Task<WsResult> CurlWebSocketConnection::close_task(std::shared_ptr<CurlWebSocketConnection> self,
                                                          std::uint16_t code, std::string reason) {
    std::unique_ptr<LiveConnection> live = self->take_slot();
    if (!live) co_return WsResult();

    struct CloseState {
        std::unique_ptr<LiveConnection> live;
        std::shared_ptr<Answer<WsResult>> answer;
        std::optional<Runtime::TimerId> timer;
        // Loop thread: tear down (stopping reader and writer) and answer success.
        void finish(Runtime& runtime) {
            if (timer) runtime.cancel_timer(*timer);
            timer.reset();
            live.reset();
            if (answer) (*answer)(WsResult());
            answer.reset();
        }
    };
    auto [sender, completion] = async::make_completion<WsResult>();
    auto state = std::make_shared<CloseState>();
    state->live = std::move(live);
    state->answer = std::make_shared<Answer<WsResult>>(sender, WsResult(std::unexpected(task_failed())));
    auto runtime = self->runtime_;
    sender.on_cancel([runtime, state] {
        runtime->post([runtime, state] {
            state->answer.reset();
            state->finish(*runtime);
        });
    });
    runtime->post(
        [runtime, state, code, reason = std::move(reason), limit = self->options_.close_limit]() mutable {
            if (!state->live) return;
            std::weak_ptr<CloseState> weak = state;
            state->timer = runtime->add_timer(Runtime::Clock::now() + limit, [runtime, weak] {
                if (auto s = weak.lock()) {
                    s->timer.reset();
                    s->finish(*runtime);
                }
            });
            // The server's answering close frame is not waited for.
            state->live->commands->queue_close(code, std::move(reason),
                                               [runtime, state](WsResult) { state->finish(*runtime); });
        });
    state.reset();
    co_return co_await std::move(completion);
}

}  // namespace vorna::transport
