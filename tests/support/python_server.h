#pragma once

// Starts a Python 3 test server as a child process and learns its port.
// The script must bind 127.0.0.1 port 0 and print "PORT <n>" as its first line
// of standard output. The process is terminated when the object goes away.

#include <sys/types.h>

#include <chrono>
#include <expected>
#include <string>
#include <utility>
#include <vector>

namespace vorna::test {

// A child process started for a test, with the pipes the test keeps.
struct ChildProcess {
    pid_t pid = -1;
    int stdin_fd = -1;   // the child's standard input, when asked for
    int stdout_fd = -1;  // the rest of its standard output
};

// Starts `argv` (searched on PATH) and waits up to `wait` for the first line
// it prints on standard output. The child gets SIGTERM when the test program
// dies first. On failure the child is stopped and every pipe closed.
std::expected<std::pair<ChildProcess, std::string>, std::string> start_child_reading_first_line(
    std::vector<std::string> argv, bool with_stdin, std::chrono::milliseconds wait);

// Sends SIGTERM and reaps the child; nothing for a pid <= 0.
void stop_child(pid_t pid);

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
