#pragma once

// WebSocket connections for the service core: a connector made once at start,
// and reusable connection handles that hold at most one established
// connection at a time. Every operation returns a lazy task; the socket work
// runs on the transport runtime's loop thread, and dropping a task stops the
// work it started.

#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "async/task.h"
#include "transport/runtime.h"
#include "transport/tls_config.h"
#include "transport/ws_session.h"
#include "transport/ws_types.h"

namespace vorna::transport {

// Time limits of the operations. The defaults are the product's; tests make
// them short.
struct WsConnectorOptions {
    // The whole opening handshake: name resolution, TCP, TLS and the upgrade.
    std::chrono::milliseconds connect_limit{10'000};
    // Queueing a message and the writer's answer.
    std::chrono::milliseconds send_limit{30'000};
    // Queueing the close frame and the writer's answer.
    std::chrono::milliseconds close_limit{30'000};
    // A CA certificate file trusted next to the usual anchors; empty: none.
    std::string extra_ca_file{};
};

// What code above the transport sees of WebSocket: a connection handle that
// holds at most one established connection at a time. Tests stand a fake in
// its place.
class WebSocketConnection {
  public:
    virtual ~WebSocketConnection() = default;
    // Drops whatever connection was there, then opens a new one with these
    // extra handshake headers (a later header replaces an earlier one of the
    // same name, and the handshake's own). Succeeds once the handshake is done
    // and the writer and the reader run.
    virtual async::Task<WsResult> connect(std::string url,
                                          std::vector<std::pair<std::string, std::string>> headers) = 0;
    // Succeeds once the writer has written the frame out.
    virtual async::Task<WsResult> send(WsMessage message) = 0;
    // The next message in arrival order, or why the connection ended. Runs in
    // the caller's context; waits without a limit.
    virtual async::Task<WsEvent> next_event() = 0;
    // Sends a close frame (any code, as given) and tears the connection down
    // without waiting for the server's answer.
    virtual async::Task<WsResult> close(std::uint16_t code, std::string reason) = 0;
};

// Hands out fresh connection handles.
class WebSocketConnector {
  public:
    virtual ~WebSocketConnector() = default;
    // A fresh connection with nothing in it; never fails, never touches the network.
    virtual std::shared_ptr<WebSocketConnection> new_connection() = 0;
};

class CurlWebSocketConnector final : public WebSocketConnector {
  public:
    CurlWebSocketConnector(std::shared_ptr<Runtime> runtime, std::shared_ptr<const TlsClientConfig> tls,
                           WsConnectorOptions options)
        : runtime_(std::move(runtime)), tls_(std::move(tls)), options_(std::move(options)) {}

    std::shared_ptr<WebSocketConnection> new_connection() override;

  private:
    std::shared_ptr<Runtime> runtime_;
    std::shared_ptr<const TlsClientConfig> tls_;
    WsConnectorOptions options_;
};

// The connector of the application over the given runtime, with its own TLS
// configuration; tests shorten the time limits.
std::expected<std::shared_ptr<CurlWebSocketConnector>, WsError> websocket_connector_new(
    std::shared_ptr<Runtime> runtime, WsConnectorOptions options = {});

// One established connection: the writer's command queue, the reader's event
// queue. Dropping it stops the reader and the writer and closes the socket
// (without a close frame unless close() sent one); it does not wait for that.
class LiveConnection {
  public:
    LiveConnection(std::shared_ptr<Runtime> runtime, std::shared_ptr<WsSession> session,
                   std::shared_ptr<WsEventQueue> events)
        : runtime_(std::move(runtime)), commands(std::move(session)), events(std::move(events)) {}
    ~LiveConnection();
    LiveConnection(const LiveConnection&) = delete;
    LiveConnection& operator=(const LiveConnection&) = delete;

  private:
    std::shared_ptr<Runtime> runtime_;

  public:
    std::shared_ptr<WsSession> commands;
    std::shared_ptr<WsEventQueue> events;
};

class CurlWebSocketConnection final : public WebSocketConnection,
                                      public std::enable_shared_from_this<CurlWebSocketConnection> {
  public:
    CurlWebSocketConnection(std::shared_ptr<Runtime> runtime, std::shared_ptr<const TlsClientConfig> tls,
                            WsConnectorOptions options)
        : runtime_(std::move(runtime)), tls_(std::move(tls)), options_(std::move(options)) {}
    ~CurlWebSocketConnection() override;

    async::Task<WsResult> connect(std::string url,
                                  std::vector<std::pair<std::string, std::string>> headers) override;
    async::Task<WsResult> send(WsMessage message) override;
    async::Task<WsEvent> next_event() override;
    // Always succeeds within the close limit.
    async::Task<WsResult> close(std::uint16_t code, std::string reason) override;

  private:
    static async::Task<WsResult> connect_task(std::shared_ptr<CurlWebSocketConnection> self, std::string url,
                                              std::vector<std::pair<std::string, std::string>> headers);
    static async::Task<WsResult> send_task(std::shared_ptr<CurlWebSocketConnection> self, WsMessage message);
    static async::Task<WsEvent> next_event_task(std::shared_ptr<CurlWebSocketConnection> self);
    static async::Task<WsResult> close_task(std::shared_ptr<CurlWebSocketConnection> self, std::uint16_t code,
                                            std::string reason);

    std::unique_ptr<LiveConnection> take_slot();

    std::shared_ptr<Runtime> runtime_;
    std::shared_ptr<const TlsClientConfig> tls_;
    WsConnectorOptions options_;
    // Held only to look at, take, copy from or replace the slot, never across a wait.
    std::mutex slot_lock_;
    std::unique_ptr<LiveConnection> slot_;
};

}  // namespace vorna::transport
