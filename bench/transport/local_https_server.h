#pragma once

// A minimal keep-alive HTTPS server on 127.0.0.1 for the transport benchmark:
// each connection gets its own thread, every request head (no bodies) is
// answered with a fixed 200 "ok". Small and predictable, so that the numbers
// measure the client, not the server.

#include <atomic>
#include <string>
#include <thread>
#include <vector>

namespace vorna::bench {

class LocalHttpsServer {
  public:
    LocalHttpsServer(const std::string& certificate, const std::string& key);
    ~LocalHttpsServer();
    LocalHttpsServer(const LocalHttpsServer&) = delete;
    LocalHttpsServer& operator=(const LocalHttpsServer&) = delete;

    bool ok() const { return listen_fd_ >= 0 && context_ != nullptr; }
    int port() const { return port_; }
    // Connections accepted so far (the benchmark checks it uses one).
    int connections() const { return accepted_.load(); }

  private:
    void accept_loop();
    void serve(int fd);

    void* context_ = nullptr;  // SSL_CTX
    int listen_fd_ = -1;
    int port_ = 0;
    std::atomic<bool> stopping_{false};
    std::atomic<int> accepted_{0};
    std::thread acceptor_;
    std::vector<std::thread> connections_;
};

}  // namespace vorna::bench
