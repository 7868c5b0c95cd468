#pragma once

// Raw loopback sockets for transport tests: a listener nobody answers on, a
// listener whose accept queue is full (further connection attempts never
// complete their TCP handshake), and a port nothing listens on.

#include <vector>

namespace vorna::test {

class LoopbackListener {
  public:
    // Listens on 127.0.0.1, port 0, and never accepts: connections complete in
    // the kernel and then hear nothing.
    static LoopbackListener silent();
    // Listens with a backlog of 0 and fills the accept queue, so that later
    // SYNs are dropped and a connect never completes.
    static LoopbackListener with_full_backlog();

    LoopbackListener(LoopbackListener&& other) noexcept;
    LoopbackListener& operator=(LoopbackListener&&) = delete;
    ~LoopbackListener();

    bool ok() const { return fd_ >= 0; }
    int port() const { return port_; }

  private:
    LoopbackListener() = default;
    int fd_ = -1;
    int port_ = 0;
    std::vector<int> fillers_;
};

// A loopback port that was free a moment ago (bound, then closed).
int closed_loopback_port();

}  // namespace vorna::test
