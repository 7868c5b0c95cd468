/*
 * Builds IPv4 loopback sockets on kernel-chosen ports. Both listeners start from the same bound
 * socket and differ in the backlog and in whether the queue is filled. Failure shows as a
 * descriptor of -1, or port 0 for the closed port, so callers check ok() first.
 */
#include "loopback.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace vorna::test {

namespace {

int bound_socket(int* port) {
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Port 0 lets the kernel pick a free one; getsockname below overwrites this address with the
    // real port.
    address.sin_port = 0;
    socklen_t length = sizeof address;
    if (bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
        close(fd);
        return -1;
    }
    *port = ntohs(address.sin_port);
    return fd;
}

// Starts a non-blocking connect; true when it completed within `wait_ms`.
bool connect_completes(int port, int wait_ms, int* fd_out) {
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    *fd_out = fd;
    if (fd < 0) return false;
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(static_cast<uint16_t>(port));
    if (connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0) return true;
    pollfd waiting{fd, POLLOUT, 0};
    if (poll(&waiting, 1, wait_ms) <= 0) return false;
    // Writable only means that the attempt ended; SO_ERROR tells a finished handshake from a
    // refused one.
    int error = 0;
    socklen_t length = sizeof error;
    getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &length);
    return error == 0;
}

}  // namespace

LoopbackListener LoopbackListener::silent() {
    LoopbackListener listener;
    listener.fd_ = bound_socket(&listener.port_);
    if (listener.fd_ >= 0 && listen(listener.fd_, 64) != 0) {
        close(listener.fd_);
        listener.fd_ = -1;
    }
    return listener;
}

LoopbackListener LoopbackListener::with_full_backlog() {
    LoopbackListener listener;
    listener.fd_ = bound_socket(&listener.port_);
    if (listener.fd_ < 0) return listener;
    if (listen(listener.fd_, 0) != 0) {
        close(listener.fd_);
        listener.fd_ = -1;
        return listener;
    }
    // Fill the queue until an attempt stays pending: from then on the kernel
    // drops every SYN to this port.
    for (int i = 0; i < 16; ++i) {
        int fd = -1;
        const bool completed = connect_completes(listener.port_, 200, &fd);
        // Pending attempts are kept as well as completed ones, since closing a filler could free
        // its place in the queue. The first attempt still pending after 200 ms ends the loop.
        if (fd >= 0) listener.fillers_.push_back(fd);
        if (!completed) return listener;
    }
    // The queue never filled: not usable for a never-completing handshake.
    close(listener.fd_);
    listener.fd_ = -1;
    return listener;
}

LoopbackListener::LoopbackListener(LoopbackListener&& other) noexcept
    : fd_(other.fd_), port_(other.port_), fillers_(std::move(other.fillers_)) {
    // The moved-from object must own no descriptor, or both destructors would close the same ones.
    other.fd_ = -1;
    other.fillers_.clear();
}

LoopbackListener::~LoopbackListener() {
    for (int fd : fillers_) close(fd);
    if (fd_ >= 0) close(fd_);
}

int closed_loopback_port() {
    int port = 0;
    const int fd = bound_socket(&port);
    if (fd < 0) return 0;
    // Nothing reserves the port after this, so another process may take it.
    close(fd);
    return port;
}

}  // namespace vorna::test
