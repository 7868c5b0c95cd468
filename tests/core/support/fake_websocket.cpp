/*
 * Simulates the client side of a WebSocket without a network. Public operations pass a shared_ptr
 * of the connection to a static coroutine, which keeps it alive while the task is pending.
 * Connecting takes a scripted answer from the connector, and next_event() drains the queue that
 * the push methods fill. Held sends and connects wait on a shared record that a release method
 * marks and wakes. Connector and connection have a mutex each, and wakers are called after it is
 * released.
 */
#include "fake_websocket.h"

#include <utility>

#include "async/wait.h"

namespace vorna::core::test {

using transport::WsClosed;
using transport::WsError;
using transport::WsEvent;
using transport::WsResult;

namespace {

// 1006 is the WebSocket code for a connection that ended without a close frame.
WsError not_connected() {
    return WsClosed{1006, transport::kWsNotConnected};
}

}  // namespace

// --- connection -------------------------------------------------------------------

async::Task<WsResult> FakeWebSocketConnection::connect(
    std::string url, std::vector<std::pair<std::string, std::string>> headers) {
    return connect_task(shared_from_this(), std::move(url), std::move(headers));
}

async::Task<WsResult> FakeWebSocketConnection::send(transport::WsMessage message) {
    return send_task(shared_from_this(), std::move(message));
}

async::Task<WsEvent> FakeWebSocketConnection::next_event() {
    return next_event_task(shared_from_this());
}

async::Task<WsResult> FakeWebSocketConnection::close(std::uint16_t code, std::string reason) {
    return close_task(shared_from_this(), code, std::move(reason));
}

async::Task<WsResult> FakeWebSocketConnection::connect_task(
    std::shared_ptr<FakeWebSocketConnection> self, std::string url,
    std::vector<std::pair<std::string, std::string>> headers) {
    {
        // Like the real handle: whatever was held before is dropped first.
        const std::lock_guard lock(self->mutex_);
        // Clearing ended_ as well makes the object usable again after an error. closed_ keeps its
        // value until a connect succeeds.
        self->connected_ = false;
        self->ended_ = false;
        self->inbound_.clear();
    }
    // Readers of the previous connection must look again now that connected_ is false.
    self->wake_readers();
    // The reference back is weak because the connector owns its connections; a strong one would
    // form a cycle that keeps both alive.
    auto connector = self->connector_.lock();
    if (!connector) co_return std::unexpected(WsError(transport::WsConnectFailed{"connector gone"}));
    // The answer is fixed here, before any wait, so changing the script while a connect is held
    // does not affect it.
    auto [answer, held] = connector->take_connect(RecordedConnect{std::move(url), std::move(headers)});
    // Dropped before suspending, so a held connect does not keep the connector alive.
    connector.reset();
    co_await async::yield_now();
    if (held) {
        co_await async::wait_until([&](const async::Waker& waker) {
            if (auto owner = self->connector_.lock()) {
                // The held record belongs to the connector, so its mutex guards the flag and the
                // waker, not the connection's.
                const std::lock_guard lock(owner->mutex_);
                held->waker = waker;
                return held->released;
            }
            // With the connector gone nothing can release this connect, so the wait ends with the
            // answer already taken.
            return true;
        });
    }
    // A failed answer leaves the connection disconnected.
    if (answer) {
        const std::lock_guard lock(self->mutex_);
        self->connected_ = true;
        self->closed_ = false;
    }
    co_return answer;
}

async::Task<WsResult> FakeWebSocketConnection::send_task(std::shared_ptr<FakeWebSocketConnection> self,
                                                         transport::WsMessage message) {
    std::shared_ptr<Held> held;
    std::optional<WsError> failure;
    {
        const std::lock_guard lock(self->mutex_);
        // Binary messages follow the same path below but leave no record.
        if (const auto* text = std::get_if<transport::WsText>(&message)) self->sent_.push_back(text->text);
        // The order decides the outcome: a send while disconnected uses up no scripted failure,
        // and a scripted failure is never held.
        if (!self->connected_) {
            failure = not_connected();
        } else if (self->send_error_ && self->send_failures_left_ != 0) {
            failure = *self->send_error_;
            // A count of 2 fails two sends and then stops at 0; a negative count stays as it is
            // and keeps failing.
            if (self->send_failures_left_ > 0) --self->send_failures_left_;
        } else if (self->hold_sends_) {
            held = std::make_shared<Held>();
            self->held_sends_.push_back(held);
        }
    }
    co_await async::yield_now();
    if (held) {
        co_await async::wait_until([&](const async::Waker& waker) {
            const std::lock_guard lock(self->mutex_);
            held->waker = waker;
            // Closing or reconnecting does not set this flag; a held send waits for
            // release_sends() and then succeeds.
            return held->released;
        });
    }
    if (failure) co_return std::unexpected(*failure);
    co_return WsResult{};
}

async::Task<WsEvent> FakeWebSocketConnection::next_event_task(std::shared_ptr<FakeWebSocketConnection> self) {
    {
        const std::lock_guard lock(self->mutex_);
        ++self->waiting_events_;
    }
    // The destructor lowers the count even when the waiting task is dropped, so waiting_events()
    // does not drift.
    struct Leave {
        FakeWebSocketConnection* self;
        ~Leave() {
            const std::lock_guard lock(self->mutex_);
            --self->waiting_events_;
        }
    } leave{self.get()};
    co_await async::yield_now();
    std::optional<WsEvent> event;
    co_await async::wait_until([&](const async::Waker& waker) {
        const std::lock_guard lock(self->mutex_);
        // Checked before the queue, so messages still queued behind a delivered error are not
        // handed out.
        if (!self->connected_ || self->ended_) {
            event = std::unexpected(not_connected());
            return true;
        }
        if (!self->inbound_.empty()) {
            event = std::move(self->inbound_.front());
            self->inbound_.pop_front();
            // This call returns the error itself; later ones get not_connected() until a new
            // connect clears the flag.
            if (!*event) self->ended_ = true;
            return true;
        }
        // Registered under the lock that covered the queue check, so a push in between cannot be
        // missed.
        self->readers_.push_back(waker);
        return false;
    });
    co_return std::move(*event);
}

async::Task<WsResult> FakeWebSocketConnection::close_task(std::shared_ptr<FakeWebSocketConnection> self,
                                                          std::uint16_t code, std::string reason) {
    bool was_connected = false;
    {
        const std::lock_guard lock(self->mutex_);
        was_connected = self->connected_;
        self->connected_ = false;
        self->closed_ = true;
        // Messages not yet read are lost on close.
        self->inbound_.clear();
        // Only a close on a live connection puts a close frame on the wire.
        if (was_connected) self->closes_.push_back(RecordedClose{code, std::move(reason)});
    }
    self->wake_readers();
    co_await async::yield_now();
    co_return WsResult{};
}

// Must be called without mutex_ held. All waiting readers wake for one message; one takes it and
// the others register again.
void FakeWebSocketConnection::wake_readers() {
    std::vector<async::Waker> readers;
    {
        const std::lock_guard lock(mutex_);
        readers.swap(readers_);
    }
    for (auto& reader : readers) reader.wake();
}

// connect_task() empties the queue, so text pushed before that point never reaches the client.
void FakeWebSocketConnection::push_text(std::string text) {
    {
        const std::lock_guard lock(mutex_);
        inbound_.emplace_back(transport::WsText{std::move(text)});
    }
    wake_readers();
}

void FakeWebSocketConnection::push_binary(std::string bytes) {
    {
        const std::lock_guard lock(mutex_);
        inbound_.emplace_back(transport::WsBinary{std::move(bytes)});
    }
    wake_readers();
}

void FakeWebSocketConnection::push_error(WsError error) {
    {
        const std::lock_guard lock(mutex_);
        // Errors share the queue with messages, so whatever was pushed earlier is delivered first.
        inbound_.emplace_back(std::unexpected(std::move(error)));
    }
    wake_readers();
}

// Replaces the previous failure script; a count of 0 turns failures off.
void FakeWebSocketConnection::fail_sends(WsError error, int count) {
    const std::lock_guard lock(mutex_);
    send_error_ = std::move(error);
    send_failures_left_ = count;
}

void FakeWebSocketConnection::hold_sends(bool hold) {
    const std::lock_guard lock(mutex_);
    hold_sends_ = hold;
}

std::size_t FakeWebSocketConnection::release_sends() {
    std::vector<std::shared_ptr<Held>> held;
    {
        const std::lock_guard lock(mutex_);
        // held_sends() drops to 0 here, before the woken tasks have finished. A send that has not
        // suspended yet finds the flag set when it first looks.
        held.swap(held_sends_);
        for (auto& one : held) one->released = true;
    }
    for (auto& one : held) one->waker.wake();
    // Includes sends whose task was dropped while held, as nothing else removes their records.
    return held.size();
}

std::size_t FakeWebSocketConnection::held_sends() const {
    const std::lock_guard lock(mutex_);
    return held_sends_.size();
}

std::vector<std::string> FakeWebSocketConnection::sent() const {
    const std::lock_guard lock(mutex_);
    return sent_;
}

std::vector<RecordedClose> FakeWebSocketConnection::closes() const {
    const std::lock_guard lock(mutex_);
    return closes_;
}

bool FakeWebSocketConnection::connected() const {
    const std::lock_guard lock(mutex_);
    return connected_;
}

// Not the opposite of connected(): a new connection is neither connected nor closed.
bool FakeWebSocketConnection::closed() const {
    const std::lock_guard lock(mutex_);
    return closed_;
}

std::size_t FakeWebSocketConnection::waiting_events() const {
    const std::lock_guard lock(mutex_);
    return waiting_events_;
}

// --- connector ----------------------------------------------------------------------

std::shared_ptr<transport::WebSocketConnection> FakeWebSocketConnector::new_connection() {
    // The connector must itself be owned by a shared_ptr; otherwise this weak pointer is empty and
    // connecting fails with "connector gone".
    auto connection = std::make_shared<FakeWebSocketConnection>(weak_from_this());
    const std::lock_guard lock(mutex_);
    connections_.push_back(connection);
    return connection;
}

void FakeWebSocketConnector::script_connect(WsResult answer) {
    const std::lock_guard lock(mutex_);
    script_.push_back(std::move(answer));
}

void FakeWebSocketConnector::hold_connects(bool hold) {
    const std::lock_guard lock(mutex_);
    hold_ = hold;
}

std::size_t FakeWebSocketConnector::release_connects() {
    std::vector<std::shared_ptr<Held>> held;
    {
        const std::lock_guard lock(mutex_);
        // Covers the connects parked so far. While hold_ stays on, later connects park again.
        held.swap(held_);
        for (auto& one : held) one->released = true;
    }
    for (auto& one : held) one->waker.wake();
    return held.size();
}

std::size_t FakeWebSocketConnector::held_connects() const {
    const std::lock_guard lock(mutex_);
    return held_.size();
}

std::pair<WsResult, std::shared_ptr<FakeWebSocketConnector::Held>> FakeWebSocketConnector::take_connect(
    RecordedConnect connect) {
    const std::lock_guard lock(mutex_);
    connects_.push_back(std::move(connect));
    WsResult answer{};
    if (!script_.empty()) {
        answer = std::move(script_.front());
        script_.pop_front();
    }
    std::shared_ptr<Held> held;
    // Holding delays the answer without changing it; a null record tells connect_task() not to
    // wait.
    if (hold_) {
        held = std::make_shared<Held>();
        held_.push_back(held);
    }
    return {std::move(answer), std::move(held)};
}

std::vector<std::shared_ptr<FakeWebSocketConnection>> FakeWebSocketConnector::connections() const {
    const std::lock_guard lock(mutex_);
    // The connector shares ownership, so a test can still read a connection's records after the
    // client has let go of it.
    return connections_;
}

std::shared_ptr<FakeWebSocketConnection> FakeWebSocketConnector::last() const {
    const std::lock_guard lock(mutex_);
    // Null until the first new_connection().
    return connections_.empty() ? nullptr : connections_.back();
}

std::vector<RecordedConnect> FakeWebSocketConnector::connects() const {
    const std::lock_guard lock(mutex_);
    return connects_;
}

std::size_t FakeWebSocketConnector::connect_count() const {
    const std::lock_guard lock(mutex_);
    return connects_.size();
}

}  // namespace vorna::core::test
