/*
 * Spawns child processes and reads their standard output up to the first newline, which tells the
 * test that the child is ready. PythonServer builds on that: it takes the port from the line, then
 * owns the process and its output pipe until destruction. Failures come back as text, after the
 * child has been stopped and its pipes closed.
 */
#include "python_server.h"

#include <glib.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>

namespace vorna::test {

namespace {

// In the child: end with the test program even when it dies without cleaning up.
void die_with_parent(gpointer) {
    // The kernel ties this signal to the thread that spawned the child, so that thread must
    // outlive it.
    prctl(PR_SET_PDEATHSIG, SIGTERM);
}

}  // namespace

void stop_child(pid_t pid) {
    if (pid <= 0) return;
    kill(pid, SIGTERM);
    int status = 0;
    // Reaping leaves no zombie. The wait has no time limit, so the child must end on SIGTERM.
    waitpid(pid, &status, 0);
}

std::expected<std::pair<ChildProcess, std::string>, std::string> start_child_reading_first_line(
    std::vector<std::string> words, bool with_stdin, std::chrono::milliseconds wait) {
    std::vector<char*> argv;
    // These pointers refer into `words`, which must stay unchanged until the spawn call returns.
    for (auto& word : words) argv.push_back(word.data());
    argv.push_back(nullptr);

    ChildProcess child;
    GPid pid = 0;
    GError* error = nullptr;
    // DO_NOT_REAP_CHILD makes the process a direct child of this one, which both waitpid and the
    // parent-death signal depend on.
    if (!g_spawn_async_with_pipes(nullptr, argv.data(), nullptr,
                                  static_cast<GSpawnFlags>(G_SPAWN_SEARCH_PATH | G_SPAWN_DO_NOT_REAP_CHILD),
                                  die_with_parent, nullptr, &pid, with_stdin ? &child.stdin_fd : nullptr,
                                  &child.stdout_fd, nullptr, &error)) {
        std::string message = error->message;
        g_error_free(error);
        return std::unexpected("could not start " + words.front() + ": " + message);
    }
    child.pid = pid;
    const auto fail = [&child](std::string why) {
        stop_child(child.pid);
        if (child.stdin_fd >= 0) close(child.stdin_fd);
        close(child.stdout_fd);
        return std::unexpected(std::move(why));
    };

    std::string line;
    // One deadline covers all reads, so a child that trickles out bytes without a newline cannot
    // extend the wait.
    const auto deadline = std::chrono::steady_clock::now() + wait;
    while (line.find('\n') == std::string::npos) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        pollfd fd{child.stdout_fd, POLLIN, 0};
        if (left.count() <= 0 || poll(&fd, 1, static_cast<int>(left.count())) <= 0) {
            return fail("no first line on standard output in time (so far: '" + line + "')");
        }
        char buffer[256];
        const ssize_t got = read(child.stdout_fd, buffer, sizeof buffer);
        if (got <= 0) {
            return fail("it ended before printing its first line (so far: '" + line + "')");
        }
        line.append(buffer, static_cast<size_t>(got));
    }
    // The text keeps its newline and whatever else arrived in the same read.
    return std::pair{child, line};
}

std::string source_path(const std::string& relative) {
    const char* root = std::getenv("VORNA_SOURCE_ROOT");
    if (root == nullptr || *root == '\0') return relative;
    return std::string(root) + "/" + relative;
}

std::expected<PythonServer, std::string> PythonServer::start(const std::string& script,
                                                             const std::vector<std::string>& args,
                                                             std::chrono::milliseconds wait) {
    std::vector<std::string> words = {"python3", "-u", script};
    words.insert(words.end(), args.begin(), args.end());
    auto started = start_child_reading_first_line(std::move(words), false, wait);
    if (!started) return std::unexpected("test server " + script + ": " + started.error());
    auto& [child, line] = *started;
    int port = 0;
    // "PORT 8123\n" gives 8123, as atoi stops at the newline; any other line leaves 0 and is
    // reported as a failure.
    if (line.rfind("PORT ", 0) == 0) port = std::atoi(line.c_str() + 5);
    if (port <= 0) {
        stop_child(child.pid);
        close(child.stdout_fd);
        return std::unexpected("test server " + script + " printed: " + line);
    }
    return PythonServer(child.pid, child.stdout_fd, port);
}

PythonServer::PythonServer(PythonServer&& other) noexcept
    : pid_(other.pid_), stdout_fd_(other.stdout_fd_), port_(other.port_) {
    // With pid -1 and descriptor -1 the moved-from destructor does nothing.
    other.pid_ = -1;
    other.stdout_fd_ = -1;
}

PythonServer::~PythonServer() {
    stop_child(pid_);
    if (stdout_fd_ >= 0) close(stdout_fd_);
}

std::string PythonServer::url(const std::string& scheme, const std::string& path) const {
    return scheme + "://127.0.0.1:" + std::to_string(port_) + path;
}

}  // namespace vorna::test
