/*
 * Runs a loopback HTTPS server that answers keep-alive requests with a fixed reply or whatever the
 * responder returns. The constructor loads the certificate and key, binds a port and starts the
 * accept thread, which gives each connection its own thread for the handshake and request loop.
 * The threads share the TLS context, two counters and the stop flag, which they recheck at least
 * every 100 ms while idle.
 */
#include "local_https_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <ctime>

namespace vorna::bench {

namespace {

std::uint64_t thread_cpu_ns() {
    timespec used{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &used);
    return static_cast<std::uint64_t>(used.tv_sec) * 1'000'000'000u +
           static_cast<std::uint64_t>(used.tv_nsec);
}

// The content-length must match the body, here 2 for "ok", or a keep-alive client would misplace
// the start of the next response.
constexpr char kResponse[] = "HTTP/1.1 200 OK\r\ncontent-type: text/plain\r\ncontent-length: 2\r\n\r\nok";

}  // namespace

LocalHttpsServer::LocalHttpsServer(const std::string& certificate, const std::string& key,
                                   Responder responder)
    : responder_(std::move(responder)) {
    SSL_CTX* context = SSL_CTX_new(TLS_server_method());
    if (context == nullptr) return;
    if (SSL_CTX_use_certificate_chain_file(context, certificate.c_str()) != 1 ||
        SSL_CTX_use_PrivateKey_file(context, key.c_str(), SSL_FILETYPE_PEM) != 1) {
        SSL_CTX_free(context);
        return;
    }
    context_ = context;
    listen_fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // The zeroed port makes bind choose a free one; getsockname then writes the chosen port back
    // into address.
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (listen_fd_ < 0 || bind(listen_fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        listen(listen_fd_, 64) != 0 ||
        getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
        if (listen_fd_ >= 0) close(listen_fd_);
        listen_fd_ = -1;
        return;
    }
    port_ = ntohs(address.sin_port);
    acceptor_ = std::thread([this] { accept_loop(); });
}

LocalHttpsServer::~LocalHttpsServer() {
    stopping_ = true;
    if (acceptor_.joinable()) acceptor_.join();
    // Joining the acceptor first means no thread can be added to connections_ during this loop.
    // The socket and context are released only after their users have ended.
    for (auto& connection : connections_) connection.join();
    if (listen_fd_ >= 0) close(listen_fd_);
    if (context_ != nullptr) SSL_CTX_free(static_cast<SSL_CTX*>(context_));
}

void LocalHttpsServer::accept_loop() {
    while (!stopping_) {
        pollfd waiting{listen_fd_, POLLIN, 0};
        if (poll(&waiting, 1, 100) <= 0) continue;
        const int fd = accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) continue;
        accepted_.fetch_add(1);
        const int one = 1;
        setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        connections_.emplace_back([this, fd] { serve(fd); });
    }
}

void LocalHttpsServer::serve(int fd) {
    SSL* ssl = SSL_new(static_cast<SSL_CTX*>(context_));
    SSL_set_fd(ssl, fd);
    if (SSL_accept(ssl) == 1) {
        std::string pending;
        char buffer[4096];
        while (!stopping_) {
            pollfd waiting{fd, POLLIN, 0};
            // Bytes OpenSSL has already decrypted don't show up in poll, so SSL_pending is checked
            // first; otherwise a buffered request could sit waiting.
            if (SSL_pending(ssl) == 0 && poll(&waiting, 1, 100) <= 0) continue;
            const auto busy_from = thread_cpu_ns();
            const int got = SSL_read(ssl, buffer, sizeof buffer);
            if (got <= 0) break;
            pending.append(buffer, static_cast<size_t>(got));
            // Answer every complete request head received so far.
            for (auto end = pending.find("\r\n\r\n"); end != std::string::npos;
                 end = pending.find("\r\n\r\n")) {
                std::string_view response = kResponse;
                if (responder_) {
                    // "GET /path?query HTTP/1.1": the target is the second word.
                    const auto line = std::string_view(pending).substr(0, pending.find("\r\n"));
                    const auto start = line.find(' ') + 1;
                    // For "GET /bench HTTP/1.1", start is 4 and the last space is at 10, so the
                    // six characters "/bench" are passed.
                    response = responder_(line.substr(start, line.rfind(' ') - start));
                }
                const auto written = SSL_write(ssl, response.data(), static_cast<int>(response.size()));
                // Drops the head with its blank line and keeps what follows as the start of the
                // next request, so request bodies aren't supported.
                pending.erase(0, end + 4);
                if (written <= 0) break;
            }
            serving_cpu_ns_.fetch_add(thread_cpu_ns() - busy_from);
        }
    }
    SSL_shutdown(ssl);
    SSL_free(ssl);
    close(fd);
}

}  // namespace vorna::bench
