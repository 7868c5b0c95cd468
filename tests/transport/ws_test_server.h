/*
 * Accepts loopback connections on one thread and hands each to a worker thread, which wraps the
 * socket in a connection object and runs the test's script on it. A script normally reads the
 * request, answers it and then exchanges frames. Received bytes gather in one buffer, from which
 * the request and then each frame are cut off the front, so bytes that arrive early wait for the
 * next call. The server's lock guards the list of open sockets and the count that waiting tests
 * watch; teardown stops accepting first, then wakes the workers, then joins them.
 */
#pragma once

// A WebSocket server on 127.0.0.1 for tests, written to misbehave on request:
// every accepted connection runs a script on its own thread with blocking
// socket calls, so a test can send any frame (invalid close codes, fragments,
// pings mid-stream), stop reading, never answer the upgrade or drop the TCP
// connection. Plain TCP only; the TLS cases use the independent Python server.

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <list>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "transport/ws_codec.h"

namespace vorna::transport::testing {

struct ServerFrame {
    WsOpcode opcode = WsOpcode::Text;
    bool fin = true;
    std::string payload;
    // Records whether the client masked the frame; the payload is stored unmasked either way.
    bool masked = false;
};

class ServerConn {
  public:
    // Takes ownership of the descriptor: the destructor closes it unless the script has already
    // done so.
    explicit ServerConn(int fd) : fd_(fd) {}
    ServerConn(const ServerConn&) = delete;
    ServerConn& operator=(const ServerConn&) = delete;
    ~ServerConn() { close_fd(); }

    const std::string& request() const { return request_; }

    // Reads bytes until `pred` holds over the buffer or time runs out.
    bool fill_until(const std::function<bool(const std::string&)>& pred, std::chrono::milliseconds timeout) {
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        // The predicate runs before the clock is checked, so data already buffered satisfies a
        // call even with a zero time-out. It may also consume the buffer, as read_frame's does, so
        // it must not run again once it has held.
        while (!pred(buffer_)) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                deadline - std::chrono::steady_clock::now());
            if (left.count() <= 0 || fd_ < 0) return false;
            pollfd p{fd_, POLLIN, 0};
            // A poll that timed out or failed goes back to the deadline check instead of ending
            // the wait.
            if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
            const std::size_t old_size = buffer_.size();
            // Grows the buffer for the largest read, then trims it to what came: with 10 bytes
            // held and 50 received it ends at 60.
            buffer_.resize(old_size + 256 * 1024);
            const ssize_t n = ::recv(fd_, buffer_.data() + old_size, 256 * 1024, 0);
            buffer_.resize(old_size + static_cast<std::size_t>(n > 0 ? n : 0));
            if (n <= 0) {
                // A receive error counts as end of stream too. The last look at the predicate lets
                // wait_eof see the flag and lets a frame already complete in the buffer be
                // returned.
                eof_ = true;
                return pred(buffer_);
            }
        }
        return true;
    }

    bool read_request(std::chrono::milliseconds timeout = std::chrono::seconds(5)) {
        if (!fill_until([](const std::string& b) { return b.find("\r\n\r\n") != std::string::npos; },
                        timeout)) {
            return false;
        }
        // The cut falls after the blank line, so frame bytes sent right behind the request stay in
        // the buffer for read_frame.
        const std::size_t end = buffer_.find("\r\n\r\n") + 4;
        request_ = buffer_.substr(0, end);
        buffer_.erase(0, end);
        return true;
    }

    // The value of a request header (first match, letter case ignored).
    std::optional<std::string> header(std::string_view name) const {
        // Starting at the first line break skips the request line. Before read_request has
        // succeeded there is no line break and the answer is nothing.
        std::size_t pos = request_.find("\r\n");
        while (pos != std::string::npos && pos + 2 < request_.size()) {
            const std::size_t end = request_.find("\r\n", pos + 2);
            const std::string line = request_.substr(pos + 2, end - pos - 2);
            const std::size_t colon = line.find(':');
            // Comparing lengths first keeps name[i] in range below and rules out names that merely
            // share a prefix.
            if (colon != std::string::npos && colon == name.size()) {
                bool same = true;
                for (std::size_t i = 0; i < colon; ++i) {
                    same = same && std::tolower(static_cast<unsigned char>(line[i])) ==
                                       std::tolower(static_cast<unsigned char>(name[i]));
                }
                if (same) {
                    std::string value = line.substr(colon + 1);
                    while (!value.empty() && value.front() == ' ') value.erase(0, 1);
                    return value;
                }
            }
            pos = end;
        }
        return std::nullopt;
    }

    // Needs read_request first, since the accept key is derived from the stored request. Every
    // line in extra_headers must end with its own CRLF, because only the blank line that closes
    // the response is added after it.
    void accept_upgrade(std::string_view extra_headers = "") {
        const std::string key = header("sec-websocket-key").value_or("");
        send_raw(
            "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
            "Sec-WebSocket-Accept: " +
            ws_accept_key(key) + "\r\n" + std::string(extra_headers) + "\r\n");
    }

    void send_raw(std::string_view bytes) {
        std::size_t done = 0;
        while (done < bytes.size() && fd_ >= 0) {
            // A send may take only part of the bytes, hence the loop. MSG_NOSIGNAL turns a write
            // to a closed connection into an error return; without it SIGPIPE would end the test
            // process. After an error the rest is dropped without a report.
            const ssize_t n = ::send(fd_, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
            if (n <= 0) return;
            done += static_cast<std::size_t>(n);
        }
    }

    void send(WsOpcode opcode, std::string_view payload, bool fin = true) {
        // Without a masking key the frame goes out unmasked, as the protocol requires of a server.
        send_raw(ws_encode_frame(opcode, fin, payload, std::nullopt));
    }
    void send_close(std::uint16_t code, std::string_view reason) {
        send(WsOpcode::Close, ws_close_payload(code, reason));
    }

    // The next client frame, unmasked; nothing on time-out or end of stream.
    std::optional<ServerFrame> read_frame(std::chrono::milliseconds timeout = std::chrono::seconds(5)) {
        std::optional<ServerFrame> frame;
        // parse removes the frame from the buffer as it succeeds, so each call yields the next
        // one, and a partial frame stays there for a later call.
        fill_until([&](const std::string& b) { return (frame = parse(b)).has_value(); }, timeout);
        return frame;
    }

    // Waits for the client to close the TCP connection (after any frames).
    bool wait_eof(std::chrono::milliseconds timeout = std::chrono::seconds(5)) {
        // Frames that arrive while waiting are kept, and read_frame can still return them
        // afterwards.
        fill_until([this](const std::string&) { return eof_; }, timeout);
        return eof_;
    }

    // Drops the connection: with a reset, or with a plain FIN.
    void drop(bool reset) {
        if (fd_ < 0) return;
        if (reset) {
            // Lingering for zero seconds makes close discard unsent data and send a reset instead
            // of a FIN.
            linger l{1, 0};
            ::setsockopt(fd_, SOL_SOCKET, SO_LINGER, &l, sizeof l);
        }
        close_fd();
    }

    // Makes the receive buffer small so that a client's writes back up soon.
    void shrink_receive_buffer() {
        int size = 4096;
        ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
    }

    void close_fd() {
        if (fd_ >= 0) ::close(fd_);
        fd_ = -1;
    }
    int fd() const { return fd_; }

  private:
    // Answers nothing until the whole frame is buffered, and changes nothing until then. A masked
    // frame of 200 bytes has a second byte of 0xFE, giving 126, then 0x00 0xC8 for the length; the
    // header is 4 bytes plus 4 of key, so 208 bytes are needed.
    std::optional<ServerFrame> parse(const std::string& b) {
        if (b.size() < 2) return std::nullopt;
        const auto b0 = static_cast<std::uint8_t>(b[0]);
        const auto b1 = static_cast<std::uint8_t>(b[1]);
        std::size_t header = 2;
        std::uint64_t length = b1 & 0x7F;
        if (length == 126) {
            if (b.size() < 4) return std::nullopt;
            length = (static_cast<std::uint8_t>(b[2]) << 8) | static_cast<std::uint8_t>(b[3]);
            header = 4;
        } else if (length == 127) {
            if (b.size() < 10) return std::nullopt;
            length = 0;
            // The extended length is big-endian: each step shifts the earlier bytes up and adds
            // the next.
            for (int i = 0; i < 8; ++i) length = (length << 8) | static_cast<std::uint8_t>(b[2 + i]);
            header = 10;
        }
        const bool masked = (b1 & 0x80) != 0;
        const std::size_t mask_at = header;
        if (masked) header += 4;
        if (b.size() < header + length) return std::nullopt;
        ServerFrame frame;
        // The opcode is taken as sent, without checking that it is a known one.
        frame.opcode = static_cast<WsOpcode>(b0 & 0x0F);
        frame.fin = (b0 & 0x80) != 0;
        frame.masked = masked;
        frame.payload = b.substr(header, length);
        if (masked) {
            const char key[4] = {b[mask_at], b[mask_at + 1], b[mask_at + 2], b[mask_at + 3]};
            char* p = frame.payload.data();
            for (std::size_t i = 0; i < frame.payload.size(); ++i)
                p[i] = static_cast<char>(p[i] ^ key[i & 3]);
        }
        // `b` is this same buffer, so the payload and key must be copied out before the erase.
        buffer_.erase(0, header + length);
        return frame;
    }

    int fd_;
    std::string buffer_;
    std::string request_;
    // Once set it stays set, so later waits for the end return at once.
    bool eof_ = false;
};

class WsTestServer {
  public:
    using Script = std::function<void(ServerConn&)>;

    explicit WsTestServer(Script script) : script_(std::move(script)) {
        listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        // Port 0 lets the kernel pick a free port, so parallel tests do not collide; getsockname
        // reads the choice back below.
        addr.sin_port = 0;
        ::bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
        ::listen(listen_fd_, 16);
        socklen_t len = sizeof addr;
        ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len);
        port_ = ntohs(addr.sin_port);
        // Started last, when the socket listens and every member is initialised, since the thread
        // uses them at once.
        acceptor_ = std::thread([this] { accept_loop(); });
    }
    WsTestServer(const WsTestServer&) = delete;
    WsTestServer& operator=(const WsTestServer&) = delete;

    ~WsTestServer() {
        // Set before the shutdown that wakes accept, so that the acceptor finds the flag when
        // accept fails and leaves its loop.
        stopping_ = true;
        ::shutdown(listen_fd_, SHUT_RDWR);
        // After this join no worker can be added, which is why workers_ can be walked below
        // without the lock.
        acceptor_.join();
        ::close(listen_fd_);
        {
            // Shutting down wakes scripts blocked on a socket, while closing is left to each
            // ServerConn. The lock is released before the joins because a worker needs it to
            // finish.
            std::lock_guard guard(lock_);
            for (int fd : open_fds_) ::shutdown(fd, SHUT_RDWR);
        }
        for (auto& t : workers_) t.join();
    }

    std::uint16_t port() const { return port_; }
    std::string url(std::string_view path = "/") const {
        return "ws://127.0.0.1:" + std::to_string(port_) + std::string(path);
    }
    int accepted() const { return accepted_.load(); }
    // Scripts that ran to their end.
    int finished() const { return finished_.load(); }
    bool wait_finished(int count, std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
        std::unique_lock guard(lock_);
        // The count changes under the same lock, so a script ending between the check and the wait
        // is not missed.
        return done_.wait_for(guard, timeout, [&] { return finished_.load() >= count; });
    }

  private:
    void accept_loop() {
        for (;;) {
            const int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
            if (fd < 0) {
                if (stopping_) return;
                continue;
            }
            ++accepted_;
            std::lock_guard guard(lock_);
            // Listed before the worker starts, so its later removal finds the entry.
            open_fds_.push_back(fd);
            workers_.emplace_back([this, fd] {
                {
                    ServerConn conn(fd);
                    // Connections share this one function object and may run it at the same time,
                    // so state it captures needs its own synchronisation.
                    script_(conn);
                    std::lock_guard inner(lock_);
                    // Locals go in reverse order: the lock is released, then conn closes the
                    // socket if the script left it open. The descriptor is thus off the list
                    // before that close.
                    open_fds_.remove(fd);
                }
                std::lock_guard inner(lock_);
                // Counted after conn is gone, so a test that saw the count knows that the server
                // side of the connection is closed.
                ++finished_;
                done_.notify_all();
            });
        }
    }

    Script script_;
    int listen_fd_ = -1;
    std::uint16_t port_ = 0;
    std::thread acceptor_;
    std::atomic<bool> stopping_{false};
    std::atomic<int> accepted_{0};
    std::atomic<int> finished_{0};
    std::mutex lock_;
    std::condition_variable done_;
    std::list<int> open_fds_;
    std::vector<std::thread> workers_;
};

}  // namespace vorna::transport::testing
