/*
 * Runs one WebSocket connection over a curl handle, from TCP connect and upgrade to teardown, as
 * callbacks on the runtime's loop thread. WsConnectAttempt connects, sends the upgrade request,
 * checks the response and passes the handle with any surplus bytes to WsSession::start. There the
 * writer turns queued commands into frames one at a time, while the reader decodes socket bytes
 * into a WsEventQueue that callers poll by ticket. The queue has its own lock because it is polled
 * from other contexts; session and attempt state has none and relies on the loop thread. Replies
 * may re-enter the session, so its state is settled before they run.
 */
#include "transport/ws_session.h"

#include <algorithm>
#include <array>
#include <format>

namespace vorna::transport {

namespace {

// Counts live curl handles. begin() adds one after creating a handle, and each place that cleans
// one up subtracts one; the handover from attempt to session leaves the count alone.
std::atomic<std::size_t> open_sockets{0};

// 16384 bytes, the most one curl_easy_recv in the reader can return; the buffer of this size lives
// on the stack.
constexpr std::size_t kReadChunk = std::size_t{16} * 1024;

// 1006 is the WebSocket code for an abnormal end. It is reserved for local reporting and does not
// travel in a close frame.
WsError not_connected() {
    return WsClosed{1006, kWsNotConnected};
}

// Releases a curl handle and socket watches on the loop thread: at once when
// already there, else through a posted job.
void release_on_loop(const std::shared_ptr<Runtime>& runtime, CURL* easy, bool in_multi,
                     std::unique_ptr<char[]> error_buffer,
                     std::array<std::optional<Runtime::WatchId>, 2> watches,
                     std::optional<Runtime::TimerId> timer = std::nullopt) {
    // The closure owns all it needs, including the error buffer, because the session or attempt
    // that called may be gone by the time a posted job runs.
    auto release = [runtime, easy, in_multi, buffer = std::move(error_buffer), watches, timer]() mutable {
        if (timer) runtime->cancel_timer(*timer);
        // Watches go before the handle, so the runtime no longer refers to the socket when curl
        // disposes of it.
        for (const auto& watch : watches) {
            if (watch) runtime->unwatch_socket(*watch);
        }
        if (easy != nullptr) {
            if (in_multi) runtime->remove_transfer(easy);
            curl_easy_cleanup(easy);
            open_sockets.fetch_sub(1);
        }
        // Freed after the cleanup, since curl holds a raw pointer to this buffer for as long as
        // the handle exists.
        buffer.reset();
    };
    if (runtime->on_loop_thread()) {
        release();
    } else {
        runtime->post(std::move(release));
    }
}

}  // namespace

std::size_t ws_open_sockets() noexcept {
    return open_sockets.load();
}

// ---------------------------------------------------------------- event queue

bool WsEventQueue::full() const {
    // Uses >= because the reader's final item may go in above the bound. Consumers can only shrink
    // the queue, so a false answer stays good until the reader itself puts something.
    std::lock_guard guard(lock_);
    return items_.size() >= kCapacity;
}

std::size_t WsEventQueue::size() const {
    std::lock_guard guard(lock_);
    return items_.size();
}

// Call with lock_ held. Gives the first waiter's waker if that waiter would get an answer now, be
// it an item or the closed state, and an empty waker otherwise. Callers wake it after releasing
// the lock, so a waiter that polls straight away can take it.
async::Waker WsEventQueue::front_waker_locked() const {
    if (waiters_.empty() || (items_.empty() && !closed_)) return {};
    return waiters_.front().waker;
}

// Does not check the capacity: the reader asks full() before it takes the next frame. An item put
// after close() is dropped.
void WsEventQueue::put(WsEvent item) {
    async::Waker waker;
    {
        std::lock_guard guard(lock_);
        if (closed_) return;
        items_.push_back(std::move(item));
        waker = front_waker_locked();
    }
    waker.wake();
}

// Items already queued stay deliverable. With two messages and a final error queued, three polls
// still return them, and the fourth gets the closed answer.
void WsEventQueue::close() {
    async::Waker waker;
    {
        std::lock_guard guard(lock_);
        if (closed_) return;
        closed_ = true;
        waker = front_waker_locked();
    }
    waker.wake();
}

// Passing an empty function detaches the reader, which is done when it ends or the session stops.
void WsEventQueue::set_on_room(std::function<void()> on_room) {
    std::lock_guard guard(lock_);
    on_room_ = std::move(on_room);
}

WsEventQueue::Ticket WsEventQueue::enter() {
    std::lock_guard guard(lock_);
    const Ticket ticket = next_ticket_++;
    // The waker is empty until the first poll. Nothing is missed in between, because that poll
    // looks at the items itself.
    waiters_.push_back(Waiter{ticket, async::Waker()});
    return ticket;
}

// Answers just the front ticket, which keeps callers in arrival order; others store their waker
// and wait. Nullopt means wait, except for a ticket no longer in line, which will not be woken
// again.
std::optional<WsEvent> WsEventQueue::poll(Ticket ticket, const async::Waker& waker) {
    std::optional<WsEvent> answer;
    async::Waker next;
    std::function<void()> on_room;
    {
        std::lock_guard guard(lock_);
        auto found = std::find_if(waiters_.begin(), waiters_.end(),
                                  [&](const Waiter& w) { return w.ticket == ticket; });
        if (found == waiters_.end()) return std::nullopt;
        // Stored before the checks, so a wake reaches the waker of the latest poll rather than a
        // stale one.
        found->waker = waker;
        if (found != waiters_.begin()) return std::nullopt;
        if (!items_.empty()) {
            // Tested before the pop, so the callback runs when a full queue gets its first free
            // place. Below capacity the reader has not paused for lack of room and needs no nudge.
            if (items_.size() >= kCapacity) on_room = on_room_;
            answer = std::move(items_.front());
            items_.pop_front();
        } else if (closed_) {
            // Reached once the items are used up. Every later caller gets this same answer, so
            // nobody waits on a closed queue.
            answer = WsEvent(std::unexpected(WsError(WsClosed{1006, kWsConnectionReplaced})));
        } else {
            return std::nullopt;
        }
        // The ticket is spent here; a later leave() with it finds nothing and does nothing.
        waiters_.pop_front();
        // Passes the wake along. If two items arrive while A and B wait, both puts wake A; A takes
        // the first, and B learns of the second from here.
        next = front_waker_locked();
    }
    next.wake();
    if (on_room) on_room();
    return answer;
}

// Gives up a place without taking an item. Unknown or served tickets are ignored.
void WsEventQueue::leave(Ticket ticket) {
    async::Waker next;
    {
        std::lock_guard guard(lock_);
        auto found = std::find_if(waiters_.begin(), waiters_.end(),
                                  [&](const Waiter& w) { return w.ticket == ticket; });
        if (found == waiters_.end()) return;
        const bool was_front = found == waiters_.begin();
        waiters_.erase(found);
        // The one leaving may have been woken for an item it did not take, so the new front must
        // be woken in its place. Someone leaving from further back changes nothing for the front.
        if (was_front) next = front_waker_locked();
    }
    next.wake();
}

// ---------------------------------------------------------------- session

WsSession::WsSession(std::shared_ptr<Runtime> runtime, CURL* easy, curl_socket_t socket,
                     std::unique_ptr<char[]> error_buffer, std::shared_ptr<WsEventQueue> events)
    : runtime_(std::move(runtime)),
      easy_(easy),
      socket_(socket),
      error_buffer_(std::move(error_buffer)),
      events_(std::move(events)) {}

// Closing the queue first gives waiting callers an answer. After stop() the handle is null and the
// watches are gone, so there is nothing else to release.
WsSession::~WsSession() {
    events_->close();
    if (easy_ == nullptr) return;
    // Never stopped (the last reference went without a stop): release the
    // socket on the loop thread, the only thread that may touch the handle.
    release_on_loop(runtime_, easy_, true, std::move(error_buffer_), {read_watch_, write_watch_});
}

std::shared_ptr<WsSession> WsSession::start(std::shared_ptr<Runtime> runtime, CURL* easy,
                                            curl_socket_t socket, std::unique_ptr<char[]> error_buffer,
                                            std::string_view leftover, std::shared_ptr<WsEventQueue> events) {
    std::shared_ptr<WsSession> session(
        new WsSession(std::move(runtime), easy, socket, std::move(error_buffer), std::move(events)));
    // Weak on purpose: the session owns the queue and the queue owns this callback, so a strong
    // reference would form a cycle that keeps the session alive.
    std::weak_ptr<WsSession> weak = session;
    std::weak_ptr<Runtime> weak_runtime = session->runtime_;
    session->events_->set_on_room([weak, weak_runtime] {
        // Room again: let the reader go on reading, on the loop thread.
        if (auto runtime = weak_runtime.lock()) {
            runtime->post([weak] {
                if (auto self = weak.lock()) self->ws_reader_task();
            });
        }
    });
    // Bytes that arrived together with the handshake response come first in the stream, so they
    // must reach the decoder before anything is read from the socket.
    session->decoder_.feed(leftover);
    // The writer first, then the reader.
    session->ws_writer_task();
    // This first run decodes the leftover and then reads until the socket would block, which is
    // where the read watch gets set. Without it nothing would be listening.
    session->ws_reader_task();
    return session;
}

WsSession::PutId WsSession::queue_message(WsMessage message, WsReply reply) {
    return put(Send{std::move(message)}, std::move(reply));
}

WsSession::PutId WsSession::queue_close(std::uint16_t code, std::string reason, WsReply reply) {
    return put(Close{code, std::move(reason)}, std::move(reply));
}

// The reply can run before this returns, either because the queue is closed or because the frame
// goes out at once. The id is still unique then, and withdrawing it has no effect.
WsSession::PutId WsSession::put(std::variant<Send, Close> what, WsReply reply) {
    // A reply may release the last other reference to this session.
    const auto keep = shared_from_this();
    const PutId id = next_put_++;
    if (stopped_ || writer_ended_) {
        // The command queue is closed.
        reply(std::unexpected(not_connected()));
        return id;
    }
    WriterCommand command{id, std::move(what), std::move(reply)};
    // Beyond kCommandCapacity queued commands, puts wait in a second line. The writer moves one
    // over for each command it takes, so that line is non-empty only while commands_ is full, and
    // a new put cannot overtake an older one.
    if (commands_.size() < kCommandCapacity) {
        commands_.push_back(std::move(command));
        ws_writer_task();
    } else {
        waiting_puts_.push_back(std::move(command));
    }
    return id;
}

// Reaches only puts still waiting for room; the reply is destroyed without being called. A command
// already queued or in flight stays and is still written.
void WsSession::withdraw(PutId id) {
    auto found = std::find_if(waiting_puts_.begin(), waiting_puts_.end(),
                              [&](const WriterCommand& c) { return c.id == id; });
    if (found != waiting_puts_.end()) waiting_puts_.erase(found);
}

// Gathers every unanswered command, marks both ends finished, releases the socket, and only then
// replies. A second call does nothing, so a reply may itself call stop().
void WsSession::stop() {
    // A reply may release the last other reference to this session.
    const auto keep = shared_from_this();
    if (stopped_) return;
    stopped_ = true;
    std::deque<WriterCommand> discarded;
    std::optional<InFlight> in_flight = std::move(in_flight_);
    // Moving from an optional leaves it engaged, so it has to be emptied explicitly.
    in_flight_.reset();
    discarded.swap(commands_);
    for (auto& c : waiting_puts_) discarded.push_back(std::move(c));
    waiting_puts_.clear();
    writer_ended_ = true;
    reader_ended_ = true;
    // The watches must end while the socket is still open, before the handle is cleaned up.
    set_read_watch(false);
    set_write_watch(false);
    events_->set_on_room({});
    events_->close();
    if (easy_ != nullptr) {
        // A handle has to leave the multi handle before curl_easy_cleanup.
        runtime_->remove_transfer(easy_);
        curl_easy_cleanup(easy_);
        easy_ = nullptr;
        open_sockets.fetch_sub(1);
    }
    // Replies last: what they run must find the session already stopped.
    if (in_flight) in_flight->reply(std::unexpected(not_connected()));
    for (auto& c : discarded) c.reply(std::unexpected(not_connected()));
}

// Prefers curl's detailed text to the generic one for the code. The buffer is cleared afterwards
// so that a later error without details does not repeat this text.
WsClientError WsSession::client_error(CURLcode code) const {
    std::string text = (error_buffer_ && error_buffer_[0] != '\0') ? std::string(error_buffer_.get())
                                                                   : std::string(curl_easy_strerror(code));
    if (error_buffer_) error_buffer_[0] = '\0';
    return WsClientError{WsClientError::Kind::Other, std::move(text)};
}

// Can be called with the current state at no cost. The watch is on only while bytes are left in
// out_, since an idle socket is nearly always writable.
void WsSession::set_write_watch(bool on) {
    if (on && !write_watch_) {
        std::weak_ptr<WsSession> weak = weak_from_this();
        write_watch_ = runtime_->watch_socket(socket_, CURL_WAIT_POLLOUT, [weak](short) {
            if (auto self = weak.lock()) self->flush();
        });
    } else if (!on && write_watch_) {
        runtime_->unwatch_socket(*write_watch_);
        write_watch_.reset();
    }
}

// Off while the event queue is full: unread bytes then pile up in the kernel, and TCP flow control
// slows the server down.
void WsSession::set_read_watch(bool on) {
    if (on && !read_watch_) {
        std::weak_ptr<WsSession> weak = weak_from_this();
        read_watch_ = runtime_->watch_socket(socket_, CURL_WAIT_POLLIN, [weak](short) {
            if (auto self = weak.lock()) self->ws_reader_task();
        });
    } else if (!on && read_watch_) {
        runtime_->unwatch_socket(*read_watch_);
        read_watch_.reset();
    }
}

// Only buffers; the caller has to flush. Each frame gets a fresh mask, which the protocol demands
// of clients.
void WsSession::append_frame(WsOpcode opcode, std::string_view payload) {
    const std::string frame = ws_encode_frame(opcode, true, payload, ws_random_mask());
    out_.append(frame);
    // A running total that does not shrink when out_ is trimmed, so it can be compared with
    // out_sent_. After a 10-byte message and an 8-byte pong it is 18; once 12 bytes are sent the
    // message, ending at 10, counts as written while the pong is still leaving.
    out_appended_ += frame.size();
}

// Sends what the socket accepts, sets the write watch for the rest, and settles the command in
// flight when its last byte is out or the write has failed. Called after each appended frame and
// by the write watch.
void WsSession::flush() {
    // A reply may release the last other reference to this session.
    const auto keep = shared_from_this();
    if (stopped_) return;
    while (out_head_ < out_.size() && !write_error_) {
        std::size_t sent = 0;
        const CURLcode rc = curl_easy_send(easy_, out_.data() + out_head_, out_.size() - out_head_, &sent);
        // The socket is full. The unsent part stays in out_, and the watch set below calls flush()
        // again.
        if (rc == CURLE_AGAIN) break;
        if (rc != CURLE_OK) {
            write_error_ = client_error(rc);
            break;
        }
        out_head_ += sent;
        out_sent_ += sent;
    }
    if (out_head_ == out_.size() || write_error_) {
        // All out, or nothing more goes out on this socket (what waited is lost).
        out_.clear();
        out_head_ = 0;
    } else if (out_head_ >= (std::size_t{1} << 20) && out_head_ >= out_.size() / 2) {
        // Sent bytes are cut off once they reach 1 MiB and half the buffer, so a cut moves no more
        // bytes than were already sent. With 3 MiB buffered, that happens at 1.5 MiB.
        out_.erase(0, out_head_);
        out_head_ = 0;
    }
    set_write_watch(!out_.empty());

    if (in_flight_ && (write_error_ || out_sent_ >= in_flight_->end_offset)) {
        // Taken out before the reply runs, because the reply may queue another message and so
        // start the next frame.
        InFlight done = std::move(*in_flight_);
        in_flight_.reset();
        // A frame counts as written only if all of it went out before an error.
        const bool written = out_sent_ >= done.end_offset;
        // If the frame was not fully sent, this block was entered because of write_error_, so
        // dereferencing it is valid.
        WsResult answer = written ? WsResult() : WsResult(std::unexpected(map_ws_error(*write_error_)));
        if (done.is_close) {
            std::deque<WriterCommand> discarded;
            // The writer is ended before any reply, so a put made from inside one is refused
            // instead of queued.
            end_writer(discarded);
            done.reply(std::move(answer));
            for (auto& c : discarded) c.reply(std::unexpected(not_connected()));
            return;
        }
        done.reply(std::move(answer));
        // Starts the next queued command. If the reply stopped the session, the loop condition
        // there ends it at once.
        ws_writer_task();
    }
}

// Closes the command queue and hands over what was left, oldest first. The caller must answer
// these once its own state is settled.
void WsSession::end_writer(std::deque<WriterCommand>& discarded) {
    writer_ended_ = true;
    discarded.swap(commands_);
    for (auto& c : waiting_puts_) discarded.push_back(std::move(c));
    waiting_puts_.clear();
}

// Puts one command at a time on the wire and stops while a frame is in flight; flush() calls back
// here when that frame is settled.
void WsSession::ws_writer_task() {
    // A reply may release the last other reference to this session.
    const auto keep = shared_from_this();
    // A refused command's reply may queue another and land here again. The nested call returns,
    // and the outer loop picks up the new command.
    if (writer_running_) return;
    writer_running_ = true;
    while (!stopped_ && !writer_ended_ && !in_flight_ && !commands_.empty()) {
        WriterCommand command = std::move(commands_.front());
        commands_.pop_front();
        // One place came free, so the longest-waiting put moves in behind the queued commands,
        // keeping the order of arrival.
        if (!waiting_puts_.empty()) {
            commands_.push_back(std::move(waiting_puts_.front()));
            waiting_puts_.pop_front();
        }
        const bool is_close = std::holds_alternative<Close>(command.what);
        // The socket no longer takes frames: after a close frame (ours, or our
        // answer to the server's) or after a failed write.
        std::optional<WsClientError> refusal;
        if (close_sent_) {
            refusal = WsClientError{WsClientError::Kind::AlreadyClosed, "connection already closed"};
        } else if (write_error_) {
            refusal = write_error_;
        }
        if (refusal) {
            command.reply(std::unexpected(map_ws_error(*refusal)));
            // Even a refused close ends the writer, and everything behind it is answered as not
            // connected.
            if (is_close) {
                std::deque<WriterCommand> discarded;
                end_writer(discarded);
                for (auto& c : discarded) c.reply(std::unexpected(not_connected()));
            }
            continue;
        }
        if (const auto* send = std::get_if<Send>(&command.what)) {
            if (const auto* text = std::get_if<WsText>(&send->message)) {
                append_frame(WsOpcode::Text, text->text);
            } else {
                append_frame(WsOpcode::Binary, std::get<WsBinary>(send->message).bytes);
            }
        } else {
            const auto& close = std::get<Close>(command.what);
            append_frame(WsOpcode::Close, ws_close_payload(close.code, close.reason));
            close_sent_ = true;
        }
        // The end offset is taken after appending, so it covers bytes already ahead in the buffer,
        // such as an unsent pong.
        in_flight_ = InFlight{std::move(command.reply), out_appended_, is_close};
        // Cleared before flush(), which may re-enter this method to go on with the queue; with the
        // flag still set that call would return and the queue would stall.
        writer_running_ = false;
        flush();  // answers and continues the loop through ws_writer_task when done
        return;
    }
    writer_running_ = false;
}

// Ends the receiving side alone. The writer keeps accepting commands until a close, a write error
// or stop() ends that.
void WsSession::end_reader() {
    reader_ended_ = true;
    set_read_watch(false);
    events_->set_on_room({});
    events_->close();
}

void WsSession::reader_put_final(WsEvent item) {
    // The last item goes in even when the queue is full: the reader puts at
    // most one error, and nothing after it, so the bound is exceeded by one at most.
    events_->put(std::move(item));
    // Closing after the put lets callers read the queued messages first, then this reason, then
    // the generic closed answer.
    end_reader();
}

// Handles one decoded frame or decoding error and returns false when the reader must end. It may
// flush, and a reply run from there can stop the session, so the caller checks the flags again.
bool WsSession::take_incoming(WsDecoded decoded) {
    if (!decoded) {
        const WsProtocolError& error = decoded.error();
        if (!close_sent_ && !write_error_) {
            append_frame(WsOpcode::Close, ws_close_payload(error.close_code, ""));
            // Set before flush(), because a reply run inside it may start the next command, which
            // must not be framed after a close.
            close_sent_ = true;
            flush();
        }
        reader_put_final(std::unexpected(WsError(WsFailed{error.message})));
        return false;
    }
    WsIncoming& in = *decoded;
    switch (in.kind) {
        case WsIncoming::Kind::Text:
            events_->put(WsMessage(WsText{std::move(in.payload)}));
            return true;
        case WsIncoming::Kind::Binary:
            events_->put(WsMessage(WsBinary{std::move(in.payload)}));
            return true;
        case WsIncoming::Kind::Ping:
            // Answered once, with the same payload, between whole frames.
            if (!close_sent_ && !write_error_) {
                // Goes straight to the output buffer without becoming the command in flight.
                // Appending behind whole frames keeps it from splitting one that is partly sent.
                append_frame(WsOpcode::Pong, in.payload);
                flush();
            }
            return true;
        case WsIncoming::Kind::Pong:
            return true;
        case WsIncoming::Kind::Close:
            break;
    }
    WsClosed closed;
    // 1005 stands for a close frame that carried no code.
    if (close_sent_) {
        // The answer to our own close frame: any code passes.
        closed.code = in.close_code.value_or(1005);
        closed.reason = std::move(in.close_reason);
    } else {
        std::string answer;
        if (!in.close_code) {
            closed = WsClosed{1005, ""};  // answered with an empty close frame
        } else if (ws_close_code_is_valid(*in.close_code)) {
            closed = WsClosed{*in.close_code, in.close_reason};
            answer = ws_close_payload(*in.close_code, in.close_reason);
        } else {
            // A code that fails the check is not echoed: the server and the local caller both get
            // 1002 instead.
            closed = WsClosed{1002, "Protocol violation"};
            answer = ws_close_payload(1002, "Protocol violation");
        }
        // After a failed write no answer can go out, but the reason still reaches the caller
        // below.
        if (!write_error_) {
            append_frame(WsOpcode::Close, answer);
            close_sent_ = true;
            flush();
        }
    }
    reader_put_final(std::unexpected(WsError(std::move(closed))));
    return false;
}

// Runs until the socket would block, the queue is full or the stream ends. Called once by start(),
// then by the read watch and by jobs posted when the queue gets room.
void WsSession::ws_reader_task() {
    if (reader_running_ || reader_ended_ || stopped_) return;
    reader_running_ = true;
    // Hold ourselves: a reply run from flush() may drop the last other reference.
    auto self = shared_from_this();
    std::array<char, kReadChunk> buffer;
    for (;;) {
        // Checked on each turn because a reply run while handling the last frame may have stopped
        // the session and released easy_.
        if (reader_ended_ || stopped_) break;
        // Tested before each frame, not just before each read: one read can hold many messages.
        // Pings and close frames behind them wait for room as well.
        if (events_->full()) {
            // Back-pressure: read nothing more until next_event makes room.
            set_read_watch(false);
            break;
        }
        // Buffered input is used up before the socket is read again, so the decoder holds little
        // more than one chunk beyond an incomplete frame.
        if (auto item = decoder_.next()) {
            if (!take_incoming(std::move(*item))) break;
            continue;
        }
        std::size_t received = 0;
        const CURLcode rc = curl_easy_recv(easy_, buffer.data(), buffer.size(), &received);
        if (rc == CURLE_AGAIN) {
            // A watch is needed only once the socket has nothing left; the loop reads without one
            // until then.
            set_read_watch(true);
            break;
        }
        if (rc != CURLE_OK) {
            reader_put_final(std::unexpected(map_ws_error(client_error(rc))));
            break;
        }
        // A successful read of zero bytes means the server closed the stream. Whether that is an
        // expected end depends on our having sent a close frame.
        if (received == 0) {
            if (close_sent_) {
                // The connection ended after our close frame went out.
                reader_put_final(std::unexpected(WsError(WsClosed{1006, kWsConnectionDropped})));
            } else {
                reader_put_final(
                    std::unexpected(WsError(WsFailed{"connection reset without closing handshake"})));
            }
            break;
        }
        decoder_.feed(std::string_view(buffer.data(), received));
    }
    reader_running_ = false;
}

// ---------------------------------------------------------------- connect

std::shared_ptr<WsConnectAttempt> WsConnectAttempt::start(std::shared_ptr<Runtime> runtime, WsUrl url,
                                                          std::string request, std::string key,
                                                          const TlsClientConfig& tls,
                                                          std::chrono::milliseconds limit, Done done) {
    // The shared_ptr must exist before begin() runs, since begin() takes weak references to it. An
    // early failure there calls done before start() returns.
    std::shared_ptr<WsConnectAttempt> attempt(new WsConnectAttempt());
    attempt->runtime_ = std::move(runtime);
    attempt->url_ = std::move(url);
    attempt->request_ = std::move(request);
    attempt->key_ = std::move(key);
    attempt->done_ = std::move(done);
    attempt->tls_ = tls;
    attempt->begin(attempt->tls_, limit);
    return attempt;
}

// Covers an attempt dropped before it finished. After finish() or cancel() all three are empty;
// otherwise they are released on the loop thread and done is not called.
WsConnectAttempt::~WsConnectAttempt() {
    if (timer_ || watch_ || easy_ != nullptr) {
        release_on_loop(runtime_, easy_, in_multi_, std::move(error_buffer_), {watch_, std::nullopt}, timer_);
    }
}

void WsConnectAttempt::begin(const TlsClientConfig& tls, std::chrono::milliseconds limit) {
    std::weak_ptr<WsConnectAttempt> weak = weak_from_this();
    // Limits the whole attempt including the upgrade exchange, which curl's own connect timeout
    // does not cover.
    timer_ = runtime_->add_timer(Runtime::Clock::now() + limit, [weak] {
        if (auto self = weak.lock()) {
            // The timer has fired, so its id is forgotten before finish() would try to cancel it.
            self->timer_.reset();
            self->finish(std::unexpected(WsError(WsConnectFailed{"connect timed out"})));
        }
    });

    easy_ = curl_easy_init();
    if (easy_ == nullptr) {
        finish(std::unexpected(WsError(WsConnectFailed{"could not create a connection handle"})));
        return;
    }
    open_sockets.fetch_add(1);
    error_buffer_ = std::make_unique<char[]>(CURL_ERROR_SIZE);
    error_buffer_[0] = '\0';
    // curl only connects (proxy tunnel, TCP, TLS); the upgrade request and
    // everything after it are ours.
    const std::string host = url_.host.find(':') != std::string::npos ? "[" + url_.host + "]" : url_.host;
    // The brackets around an IPv6 host keep its colons apart from the port. The path is left out
    // because curl only connects; the request text is sent separately.
    const std::string address = std::format("{}://{}:{}/", url_.secure ? "https" : "http", host, url_.port);
    curl_easy_setopt(easy_, CURLOPT_URL, address.c_str());
    // Makes curl stop once connected and leave the connection to curl_easy_send and
    // curl_easy_recv.
    curl_easy_setopt(easy_, CURLOPT_CONNECT_ONLY, 1L);
    // curl keeps this raw address. It stays valid when the buffer passes to the session, as moving
    // a unique_ptr does not move the array.
    curl_easy_setopt(easy_, CURLOPT_ERRORBUFFER, error_buffer_.get());
    // Keeps curl from using signals for timeouts, which a program with several threads needs.
    curl_easy_setopt(easy_, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(easy_, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(limit.count()));
    // curl turns TCP_NODELAY on by default; 0 leaves Nagle's algorithm active.
    curl_easy_setopt(easy_, CURLOPT_TCP_NODELAY, 0L);
    // Offer only HTTP/1.1 in ALPN: the upgrade is an HTTP/1.1 exchange.
    curl_easy_setopt(easy_, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
    // Through an HTTP proxy the connection must be a tunnel, whatever the scheme.
    curl_easy_setopt(easy_, CURLOPT_HTTPPROXYTUNNEL, 1L);
    if (url_.secure) apply_tls_config(easy_, tls);

    auto added = runtime_->add_transfer(
        easy_,
        [weak](CURLcode result) {
            if (auto self = weak.lock()) self->on_connected(result);
        },
        Runtime::OnDone::keep_handle);
    // in_multi_ is still false here, so the release skips removing a transfer that was not added.
    if (added != CURLM_OK) {
        finish(std::unexpected(WsError(WsConnectFailed{curl_multi_strerror(added)})));
        return;
    }
    in_multi_ = true;
}

void WsConnectAttempt::on_connected(CURLcode result) {
    if (finished_) return;
    if (result != CURLE_OK) {
        // Same text as for our own timer, so callers see one message whichever limit strikes
        // first.
        if (result == CURLE_OPERATION_TIMEDOUT) {
            finish(std::unexpected(WsError(WsConnectFailed{"connect timed out"})));
            return;
        }
        std::string text =
            error_buffer_[0] != '\0' ? std::string(error_buffer_.get()) : curl_easy_strerror(result);
        finish(std::unexpected(WsError(WsConnectFailed{std::move(text)})));
        return;
    }
    curl_socket_t socket = CURL_SOCKET_BAD;
    if (curl_easy_getinfo(easy_, CURLINFO_ACTIVESOCKET, &socket) != CURLE_OK || socket == CURL_SOCKET_BAD) {
        finish(std::unexpected(WsError(WsConnectFailed{"connection has no socket"})));
        return;
    }
    socket_ = socket;
    on_socket_ready();
}

// Resumable: request_sent_ and received_ carry the progress from one readiness callback to the
// next.
void WsConnectAttempt::on_socket_ready() {
    if (finished_) return;
    // Send the upgrade request.
    while (request_sent_ < request_.size()) {
        std::size_t sent = 0;
        const CURLcode rc =
            curl_easy_send(easy_, request_.data() + request_sent_, request_.size() - request_sent_, &sent);
        if (rc == CURLE_AGAIN) break;
        if (rc != CURLE_OK) {
            std::string text =
                error_buffer_[0] != '\0' ? std::string(error_buffer_.get()) : curl_easy_strerror(rc);
            finish(std::unexpected(WsError(WsConnectFailed{std::move(text)})));
            return;
        }
        request_sent_ += sent;
    }
    // Read the response head (and whatever frames follow it at once).
    if (request_sent_ == request_.size()) {
        for (;;) {
            char buffer[4096];
            std::size_t received = 0;
            const CURLcode rc = curl_easy_recv(easy_, buffer, sizeof buffer, &received);
            if (rc == CURLE_AGAIN) break;
            if (rc != CURLE_OK) {
                std::string text =
                    error_buffer_[0] != '\0' ? std::string(error_buffer_.get()) : curl_easy_strerror(rc);
                finish(std::unexpected(WsError(WsConnectFailed{std::move(text)})));
                return;
            }
            if (received == 0) {
                finish(std::unexpected(WsError(WsConnectFailed{"connection closed during the handshake"})));
                return;
            }
            received_.append(buffer, received);
            // Checks everything received so far, as the head may arrive in pieces. An empty result
            // means it is still incomplete; otherwise the result holds the accepted head or the
            // reason for refusal.
            auto checked = ws_check_handshake_response(received_, key_);
            if (!checked) continue;
            if (!checked->has_value()) {
                finish(std::unexpected(WsError(WsConnectFailed{checked->error()})));
                return;
            }
            // Upgraded: the handshake response is not looked at further.
            std::string leftover = received_.substr((*checked)->head_length);
            // The session sets its own watches on this same socket, so the attempt's must be gone
            // first.
            if (watch_) runtime_->unwatch_socket(*watch_);
            watch_.reset();
            CURL* easy = easy_;
            easy_ = nullptr;  // the session owns it (and its count in open_sockets) from here
            in_multi_ = false;
            auto events = std::make_shared<WsEventQueue>();
            // The session's first reader run happens inside start(), so messages that came with
            // the response are already queued when done receives it.
            auto session = WsSession::start(runtime_, easy, socket_, std::move(error_buffer_),
                                            std::move(leftover), events);
            finish(std::move(session));
            return;
        }
    }
    // Writable while part of the request is unsent, readable afterwards. The watch is made anew
    // each time because the direction can change.
    const short wanted = request_sent_ < request_.size() ? CURL_WAIT_POLLOUT : CURL_WAIT_POLLIN;
    if (watch_) runtime_->unwatch_socket(*watch_);
    std::weak_ptr<WsConnectAttempt> weak = weak_from_this();
    watch_ = runtime_->watch_socket(socket_, wanted, [weak](short) {
        if (auto self = weak.lock()) self->on_socket_ready();
    });
}

// Can be repeated, since each member is cleared as it is released. After a handover easy_ is null,
// so just the timer is left to cancel.
void WsConnectAttempt::release_handle() {
    if (watch_) runtime_->unwatch_socket(*watch_);
    watch_.reset();
    if (timer_) runtime_->cancel_timer(*timer_);
    timer_.reset();
    if (easy_ != nullptr) {
        if (in_multi_) runtime_->remove_transfer(easy_);
        in_multi_ = false;
        curl_easy_cleanup(easy_);
        easy_ = nullptr;
        open_sockets.fetch_sub(1);
    }
}

// Reports the outcome once. A session that arrives after the attempt has finished is stopped,
// since nobody would take it.
void WsConnectAttempt::finish(std::expected<std::shared_ptr<WsSession>, WsError> result) {
    if (finished_) {
        if (result) (*result)->stop();
        return;
    }
    finished_ = true;
    release_handle();
    // Moved to a local so that what the callback captured is freed when this call ends, not when
    // the attempt is destroyed.
    Done done = std::move(done_);
    std::shared_ptr<WsSession> session;
    // On success this blank error is passed along too; the receiver tells the cases apart by
    // whether the session is null.
    WsError error = WsConnectFailed{};
    if (result.has_value()) {
        session = std::move(result).value();
    } else {
        error = std::move(result).error();
    }
    if (done) {
        done(std::move(session), std::move(error));
    } else if (session) {
        session->stop();
    }
}

// Ends the attempt without calling done; dropping the callback also drops its captures. After a
// successful finish() it changes nothing, because the session has already been handed on.
void WsConnectAttempt::cancel() {
    finished_ = true;
    done_ = nullptr;
    release_handle();
}

}  // namespace vorna::transport
