#pragma once

// Starts a Python 3 test server as a child process and learns its port.
// The script must bind 127.0.0.1 port 0 and print "PORT <n>" as its first line
// of standard output. The process is terminated when the object goes away.

#include <sys/types.h>

#include <chrono>
#include <expected>
#include <string>
#include <vector>

namespace vorna::test {

class PythonServer {
  public:
    static std::expected<PythonServer, std::string> start(
        const std::string& script, const std::vector<std::string>& args,
        std::chrono::milliseconds wait = std::chrono::seconds(20));

    PythonServer(PythonServer&& other) noexcept;
    PythonServer& operator=(PythonServer&&) = delete;
    PythonServer(const PythonServer&) = delete;
    ~PythonServer();

    int port() const { return port_; }
    // "http://127.0.0.1:<port>" or "https://..." with `path` appended.
    std::string url(const std::string& scheme, const std::string& path) const;

  private:
    PythonServer(pid_t pid, int stdout_fd, int port) : pid_(pid), stdout_fd_(stdout_fd), port_(port) {}
    pid_t pid_ = -1;
    int stdout_fd_ = -1;
    int port_ = 0;
};

// A path under the source tree, from VORNA_SOURCE_ROOT that the test
// environment sets (falls back to the relative path).
std::string source_path(const std::string& relative);

}  // namespace vorna::test
