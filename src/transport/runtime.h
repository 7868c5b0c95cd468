#pragma once

// The process-wide transport runtime: one network thread that owns the libcurl
// multi handle (every curl call of the program happens there), its timers and
// its extra socket watches, plus a small pool of worker threads for blocking
// calls. Other threads never touch a curl handle: they post a job to the loop
// thread, which wakes up through curl_multi_wakeup.
//
// Results travel back to the main context through async/completion.h; see
// transport/README.md for the pattern every transport operation follows.

#include <curl/curl.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace vorna::transport {

// Why the runtime could not be created (threads that would not start, a multi
// handle that could not be made). `message` is the text shown to the user.
struct RuntimeError {
    std::string message;
};

// Starts one thread running `body`. The runtime starts all its threads through
// this seam so that tests can make creation fail.
using ThreadStarter = std::function<std::expected<std::thread, RuntimeError>(std::function<void()> body)>;

struct RuntimeOptions {
    // Worker threads for blocking jobs; 0 picks one per processor, at most 4.
    std::size_t worker_count = 0;
    // Empty: plain std::thread.
    ThreadStarter start_thread;
};

class Runtime {
  public:
    using Job = std::move_only_function<void()>;
    using TransferDone = std::move_only_function<void(CURLcode)>;
    using TimerFired = std::move_only_function<void()>;
    using SocketReady = std::function<void(short revents)>;
    using TimerId = std::uint64_t;
    using WatchId = std::uint64_t;
    using Clock = std::chrono::steady_clock;

    // A runtime of its own (tests). The program uses get_or_create_runtime().
    static std::expected<std::shared_ptr<Runtime>, RuntimeError> create(RuntimeOptions options = {});

    // Stops the threads; transfers still registered are removed and their
    // callbacks dropped without being called. The process-wide runtime is
    // never destroyed.
    ~Runtime();
    Runtime(const Runtime&) = delete;
    Runtime& operator=(const Runtime&) = delete;

    // ---- any thread ----

    // Runs `job` on the loop thread, after the jobs posted before it.
    void post(Job job);
    // Runs `job` on one of the worker threads (for calls that may block).
    void spawn_blocking(Job job);
    bool on_loop_thread() const noexcept;
    std::size_t worker_count() const noexcept { return workers_.size(); }

    // What is registered on the loop right now (tests and diagnostics).
    std::size_t live_transfers() const noexcept;
    std::size_t live_timers() const noexcept;
    std::size_t live_watches() const noexcept;

    // ---- loop thread only ----

    CURLM* multi() const noexcept;

    enum class OnDone {
        // The handle leaves the multi before `on_done` runs; the caller may
        // clean it up inside the callback.
        remove_handle,
        // The handle stays in the multi (CURLOPT_CONNECT_ONLY connections need
        // that for curl_easy_send/recv); the caller later calls remove_transfer.
        keep_handle,
    };
    // Adds `easy` to the multi; `on_done` runs once on the loop thread with the
    // transfer's result. The caller keeps ownership of `easy`.
    CURLMcode add_transfer(CURL* easy, TransferDone on_done, OnDone when_done = OnDone::remove_handle);
    // Takes `easy` out of the multi without calling its callback (a cancelled
    // transfer, or a kept connect-only handle). Unknown handles are ignored.
    void remove_transfer(CURL* easy);

    // One-shot timers on the monotonic clock. Cancelling an unknown or fired
    // id does nothing.
    TimerId add_timer(Clock::time_point deadline, TimerFired fire);
    // `milliseconds` from now, saturating: a huge value means "never", not an
    // overflow into the past.
    TimerId add_timer_after(std::uint64_t milliseconds, TimerFired fire);
    void cancel_timer(TimerId id);

    // Extra sockets polled alongside curl's (events: CURL_WAIT_POLLIN /
    // CURL_WAIT_POLLOUT). `ready` runs on the loop thread after each poll in
    // which the socket is ready (level-triggered) until it is unwatched; it may
    // unwatch itself or others.
    WatchId watch_socket(curl_socket_t fd, short events, SocketReady ready);
    void unwatch_socket(WatchId id);

  private:
    struct State;
    explicit Runtime(std::shared_ptr<State> state) : state_(std::move(state)) {}

    // Everything the threads use lives in `state_`, which each thread also
    // holds, so a runtime released on one of its own threads stays sound.
    std::shared_ptr<State> state_;
    std::thread loop_thread_;
    std::vector<std::thread> workers_;
};

// Saturating "now + milliseconds" on the monotonic clock.
Runtime::Clock::time_point deadline_after(std::uint64_t milliseconds) noexcept;

// A slot that holds at most one runtime: created under its lock on the first
// call, so concurrent first calls make exactly one; a failed creation leaves it
// empty so that a later call tries again.
class RuntimeSlot {
  public:
    using Factory = std::function<std::expected<std::shared_ptr<Runtime>, RuntimeError>()>;
    std::expected<std::shared_ptr<Runtime>, RuntimeError> get_or_create(const Factory& create);

  private:
    std::mutex lock_;
    std::shared_ptr<Runtime> runtime_;
};

// The process-wide runtime, created on first use and kept until exit. Only
// the application (and tests) fetch it; everything below takes a runtime or
// the transport objects made over it.
std::expected<std::shared_ptr<Runtime>, RuntimeError> shared_runtime();

}  // namespace vorna::transport
