#pragma once

// FakeWebSocketConnector / FakeWebSocketConnection: the WebSocket side of the
// transport for core tests.
//
// Connects answer from a script (success by default) and may be held until
// the test releases them. Each connection has an inbound queue of messages
// and errors that next_event() hands out in order, a record of every text
// sent and of every close(code, reason), and sends that succeed, fail or wait
// for the test. Every operation completes later through the awaiting task's
// main context, never inside the call, so a loop over the fake cannot grow
// the stack.

#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "async/waker.h"
#include "transport/ws_connection.h"

namespace vorna::core::test {

struct RecordedClose {
    std::uint16_t code = 0;
    std::string reason;
    friend bool operator==(const RecordedClose&, const RecordedClose&) = default;
};

struct RecordedConnect {
    std::string url;
    std::vector<std::pair<std::string, std::string>> headers;
};

class FakeWebSocketConnector;

class FakeWebSocketConnection final : public transport::WebSocketConnection,
                                      public std::enable_shared_from_this<FakeWebSocketConnection> {
  public:
    explicit FakeWebSocketConnection(std::weak_ptr<FakeWebSocketConnector> connector)
        : connector_(std::move(connector)) {}

    async::Task<transport::WsResult> connect(
        std::string url, std::vector<std::pair<std::string, std::string>> headers) override;
    async::Task<transport::WsResult> send(transport::WsMessage message) override;
    async::Task<transport::WsEvent> next_event() override;
    async::Task<transport::WsResult> close(std::uint16_t code, std::string reason) override;

    // --- what the service sends the client -----------------------------------
    void push_text(std::string text);
    void push_binary(std::string bytes);
    // Ends the connection as next_event reports it; later calls get "not connected".
    void push_error(transport::WsError error);

    // --- sends ------------------------------------------------------------------
    // The next sends fail with `error` (every later one when `count` is negative).
    void fail_sends(transport::WsError error, int count = -1);
    // Sends wait for release_sends() instead of completing by themselves.
    void hold_sends(bool hold);
    std::size_t release_sends();
    std::size_t held_sends() const;

    // --- records ------------------------------------------------------------------
    // Every text the client sent (also those whose send then failed), in order.
    std::vector<std::string> sent() const;
    std::vector<RecordedClose> closes() const;
    bool connected() const;
    bool closed() const;
    // next_event calls waiting right now.
    std::size_t waiting_events() const;

  private:
    struct Held {
        bool released = false;
        async::Waker waker;
    };
    static async::Task<transport::WsResult> connect_task(
        std::shared_ptr<FakeWebSocketConnection> self, std::string url,
        std::vector<std::pair<std::string, std::string>> headers);
    static async::Task<transport::WsResult> send_task(std::shared_ptr<FakeWebSocketConnection> self,
                                                      transport::WsMessage message);
    static async::Task<transport::WsEvent> next_event_task(std::shared_ptr<FakeWebSocketConnection> self);
    static async::Task<transport::WsResult> close_task(std::shared_ptr<FakeWebSocketConnection> self,
                                                       std::uint16_t code, std::string reason);
    void wake_readers();

    std::weak_ptr<FakeWebSocketConnector> connector_;
    mutable std::mutex mutex_;
    bool connected_ = false;
    bool closed_ = false;
    bool ended_ = false;  // an error was handed out: the connection is over
    std::deque<transport::WsEvent> inbound_;
    std::vector<async::Waker> readers_;
    std::size_t waiting_events_ = 0;
    std::vector<std::string> sent_;
    std::vector<RecordedClose> closes_;
    std::optional<transport::WsError> send_error_;
    int send_failures_left_ = 0;
    bool hold_sends_ = false;
    std::vector<std::shared_ptr<Held>> held_sends_;
};

class FakeWebSocketConnector final : public transport::WebSocketConnector,
                                     public std::enable_shared_from_this<FakeWebSocketConnector> {
  public:
    std::shared_ptr<transport::WebSocketConnection> new_connection() override;

    // Answers the next connects in order; when the script is empty a connect succeeds.
    void script_connect(transport::WsResult answer);
    // Connects wait for release_connects() (with their scripted answer) instead of answering.
    void hold_connects(bool hold);
    std::size_t release_connects();
    std::size_t held_connects() const;

    // Every connection handed out, in order, and the newest one.
    std::vector<std::shared_ptr<FakeWebSocketConnection>> connections() const;
    std::shared_ptr<FakeWebSocketConnection> last() const;
    std::vector<RecordedConnect> connects() const;
    std::size_t connect_count() const;

  private:
    friend class FakeWebSocketConnection;
    struct Held {
        bool released = false;
        async::Waker waker;
    };
    // Records the connect and answers its scripted result and whether it is held.
    std::pair<transport::WsResult, std::shared_ptr<Held>> take_connect(RecordedConnect connect);

    mutable std::mutex mutex_;
    std::deque<transport::WsResult> script_;
    bool hold_ = false;
    std::vector<std::shared_ptr<Held>> held_;
    std::vector<std::shared_ptr<FakeWebSocketConnection>> connections_;
    std::vector<RecordedConnect> connects_;
};

}  // namespace vorna::core::test
