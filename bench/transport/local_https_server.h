#pragma once

// A minimal keep-alive HTTPS server on 127.0.0.1 for the benchmarks: each
// connection gets its own thread, every request head (no bodies) is answered
// with a response prepared before the timing starts — by default a fixed 200
// "ok", or whatever a responder picks for the request target. Small and
// predictable, so that the numbers measure the client, not the server; the
// CPU time its threads spend is counted so a benchmark can print its share.

#include <atomic>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace vorna::bench {

class LocalHttpsServer {
  public:
    // The whole response (head and body) for a request target ("/2/sync?…");
    // it must stay valid while the server runs.
    using Responder = std::function<std::string_view(std::string_view target)>;

    LocalHttpsServer(const std::string& certificate, const std::string& key, Responder responder = {});
    ~LocalHttpsServer();
    LocalHttpsServer(const LocalHttpsServer&) = delete;
    LocalHttpsServer& operator=(const LocalHttpsServer&) = delete;

    bool ok() const { return listen_fd_ >= 0 && context_ != nullptr; }
    int port() const { return port_; }
    // Connections accepted so far (the benchmark checks it uses one).
    int connections() const { return accepted_.load(); }
    // CPU time of the connection threads so far, in nanoseconds.
    std::uint64_t serving_cpu_ns() const { return serving_cpu_ns_.load(); }

  private:
    void accept_loop();
    void serve(int fd);

    void* context_ = nullptr;  // SSL_CTX
    int listen_fd_ = -1;
    int port_ = 0;
    std::atomic<bool> stopping_{false};
    std::atomic<int> accepted_{0};
    std::atomic<std::uint64_t> serving_cpu_ns_{0};
    Responder responder_;
    std::thread acceptor_;
    std::vector<std::thread> connections_;
};

}  // namespace vorna::bench
