#pragma once

// One established WebSocket connection as the runtime's loop thread sees it:
// the socket (a connect-only curl handle, so TLS and proxies are curl's), the
// writer and the reader, the command queue that feeds the writer and the
// event queue the reader fills.
//
// The writer and the reader are resumable tasks on the loop thread, woken by
// socket readiness and by new commands. Both hand bytes to one outgoing
// buffer a whole frame at a time, so a pong or a close answer can never land
// inside a half-sent frame; whichever side runs drains that buffer.

#include <curl/curl.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <variant>

#include "async/waker.h"
#include "transport/runtime.h"
#include "transport/tls_config.h"
#include "transport/ws_codec.h"
#include "transport/ws_types.h"

namespace vorna::transport {

using WsResult = std::expected<void, WsError>;
using WsEvent = std::expected<WsMessage, WsError>;
// The one-shot reply channel of a writer command: called exactly once, on the
// loop thread. A command dropped unanswered is answered "not connected".
using WsReply = std::move_only_function<void(WsResult)>;

// Sockets (curl handles) of WebSocket connections and attempts still open in
// this process; tests use it to show nothing outlives a connection.
std::size_t ws_open_sockets() noexcept;

// The bounded event queue between the reader (loop thread) and next_event
// (the caller's thread). Items are taken in order by one waiter at a time,
// in the order the waiters arrived; an item is only removed by the waiter
// that returns it, so a waiter that gives up loses nothing.
class WsEventQueue {
  public:
    static constexpr std::size_t kCapacity = 32;
    using Ticket = std::uint64_t;

    // ---- reader side ----
    bool full() const;
    void put(WsEvent item);
    // The reader's sending end is released: waiters see the end once the
    // queue is empty.
    void close();
    // Called (on the taking thread, no lock held) when a take frees room in a full queue.
    void set_on_room(std::function<void()> on_room);

    // ---- next_event side ----
    // Joins the line of waiters.
    Ticket enter();
    // For a waiter: registers `waker`, woken once this waiter is at the front
    // and an item or the end is there, then answers the next item, the end
    // (closed and empty: "connection replaced"), or nothing yet. On an answer
    // the waiter has left the line.
    std::optional<WsEvent> poll(Ticket ticket, const async::Waker& waker);
    // The waiter gives up without an answer; nothing is lost.
    void leave(Ticket ticket);

    std::size_t size() const;

  private:
    struct Waiter {
        Ticket ticket;
        async::Waker waker;
    };
    mutable std::mutex lock_;
    std::deque<WsEvent> items_;
    std::deque<Waiter> waiters_;
    bool closed_ = false;
    Ticket next_ticket_ = 1;
    std::function<void()> on_room_;

    // With the lock held: the waker to wake after unlocking, if the front waiter has something.
    async::Waker front_waker_locked() const;
};

class WsSession : public std::enable_shared_from_this<WsSession> {
  public:
    static constexpr std::size_t kCommandCapacity = 8;

    // Loop thread: takes over a connected, upgraded curl handle (still in the
    // runtime's multi) and starts the writer, then the reader. `leftover` is
    // what arrived after the handshake response.
    static std::shared_ptr<WsSession> start(std::shared_ptr<Runtime> runtime, CURL* easy,
                                            curl_socket_t socket, std::unique_ptr<char[]> error_buffer,
                                            std::string_view leftover, std::shared_ptr<WsEventQueue> events);
    // Safe on any thread; a session not stopped yet is stopped on the loop thread.
    ~WsSession();

    const std::shared_ptr<WsEventQueue>& events() const { return events_; }

    using PutId = std::uint64_t;
    // Loop thread. `queue_message` and `queue_close` put a command on the
    // command queue, waiting for room while it holds 8; the reply comes once.
    PutId queue_message(WsMessage message, WsReply reply);
    PutId queue_close(std::uint16_t code, std::string reason, WsReply reply);
    // A sender that stopped waiting: a put still waiting for room is dropped
    // unanswered; a command already queued stays and is still sent.
    void withdraw(PutId id);
    // Stops both tasks and closes the socket; every unanswered command is
    // answered "not connected". Idempotent.
    void stop();

  private:
    struct Send {
        WsMessage message;
    };
    struct Close {
        std::uint16_t code;
        std::string reason;
    };
    struct WriterCommand {
        PutId id;
        std::variant<Send, Close> what;
        WsReply reply;
    };
    struct InFlight {
        WsReply reply;
        std::uint64_t end_offset;  // the command's frame is flushed once this many bytes went out
        bool is_close;
    };

    WsSession(std::shared_ptr<Runtime> runtime, CURL* easy, curl_socket_t socket,
              std::unique_ptr<char[]> error_buffer, std::shared_ptr<WsEventQueue> events);

    PutId put(std::variant<Send, Close> what, WsReply reply);
    void ws_writer_task();
    void ws_reader_task();
    // Reader: handles one decoded item; false when the reader has ended.
    bool take_incoming(WsDecoded item);
    void reader_put_final(WsEvent item);
    void end_reader();
    void end_writer(std::deque<WriterCommand>& discarded);
    // Appends one whole frame to the outgoing buffer.
    void append_frame(WsOpcode opcode, std::string_view payload);
    // Writes what it can of the outgoing buffer; answers the writer's
    // command once its frame is out.
    void flush();
    void set_write_watch(bool on);
    void set_read_watch(bool on);
    WsClientError client_error(CURLcode code) const;

    std::shared_ptr<Runtime> runtime_;
    CURL* easy_;
    curl_socket_t socket_;
    std::unique_ptr<char[]> error_buffer_;
    std::shared_ptr<WsEventQueue> events_;
    WsDecoder decoder_;

    std::string out_;
    std::size_t out_head_ = 0;                  // bytes of out_ already written
    std::uint64_t out_sent_ = 0;                // bytes written to the socket so far
    std::uint64_t out_appended_ = 0;            // bytes ever appended
    std::optional<WsClientError> write_error_;  // sticky once the socket refused a write

    std::deque<WriterCommand> commands_;
    std::deque<WriterCommand> waiting_puts_;  // waiting for room in commands_
    std::optional<InFlight> in_flight_;
    PutId next_put_ = 1;
    bool writer_ended_ = false;
    bool writer_running_ = false;  // guards against re-entry through replies

    bool reader_ended_ = false;
    bool reader_running_ = false;
    bool close_sent_ = false;  // a close frame of this side (ours, or our answer) is in the outgoing buffer

    std::optional<Runtime::WatchId> read_watch_;
    std::optional<Runtime::WatchId> write_watch_;
    bool stopped_ = false;
};

// The opening handshake on the loop thread: connect (curl: proxy, TCP, TLS),
// send the upgrade request, check the response, then start a session. One
// time limit covers all of it.
class WsConnectAttempt : public std::enable_shared_from_this<WsConnectAttempt> {
  public:
    // The session, or null and why the attempt failed.
    using Done = std::move_only_function<void(std::shared_ptr<WsSession>, WsError)>;

    // Loop thread. `done` runs once on the loop thread unless cancel() comes first.
    static std::shared_ptr<WsConnectAttempt> start(std::shared_ptr<Runtime> runtime, WsUrl url,
                                                   std::string request, std::string key,
                                                   const TlsClientConfig& tls,
                                                   std::chrono::milliseconds limit, Done done);
    // Loop thread: abandons the attempt wherever it stands; `done` is not called.
    void cancel();
    ~WsConnectAttempt();

  private:
    WsConnectAttempt() = default;
    void begin(const TlsClientConfig& tls, std::chrono::milliseconds limit);
    void on_connected(CURLcode result);
    void on_socket_ready();
    void finish(std::expected<std::shared_ptr<WsSession>, WsError> result);
    void release_handle();

    std::shared_ptr<Runtime> runtime_;
    WsUrl url_;
    std::string request_;
    std::string key_;
    Done done_;
    // Held while curl connects: the extra anchors are read through it.
    TlsClientConfig tls_;
    CURL* easy_ = nullptr;
    std::unique_ptr<char[]> error_buffer_;
    curl_socket_t socket_ = CURL_SOCKET_BAD;
    std::size_t request_sent_ = 0;
    std::string received_;
    std::optional<Runtime::TimerId> timer_;
    std::optional<Runtime::WatchId> watch_;
    bool in_multi_ = false;
    bool finished_ = false;
};

}  // namespace vorna::transport
