/*
 * Runs curl transfers, timers and socket watches on one loop thread, and blocking jobs on a few
 * workers. Other threads queue work with post, which wakes the loop; a pass runs the posted jobs,
 * drives curl, polls, and calls back for finished transfers, ready sockets and due timers. The
 * transfer, timer and watch maps have no lock, so calls that change them belong on the loop
 * thread, while the two job queues have a mutex each. All of this sits in a State shared by
 * Runtime and its threads, and shutdown sets both stop flags before it joins.
 */
#include "transport/runtime.h"

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <limits>
#include <map>
#include <system_error>
#include <unordered_map>
#include <utility>

namespace vorna::transport {

namespace {

// Upper bound of one poll: the loop is woken for every posted job anyway, this
// only keeps a far-away deadline from overflowing the int of curl_multi_poll.
constexpr int kMaxPollMs = 60'000;

// The starter used when the options bring none. std::thread reports failure by throwing, which
// becomes an error value here so that create has one way to fail.
std::expected<std::thread, RuntimeError> start_plain_thread(std::function<void()> body) {
    try {
        return std::thread(std::move(body));
    } catch (const std::system_error& error) {
        return std::unexpected(
            RuntimeError{std::string("could not start a runtime thread: ") + error.what()});
    }
}

std::once_flag curl_global_once;
// Kept beside the once flag because the initialisation runs a single time: if it fails, every
// later create reports the same result.
CURLcode curl_global_result = CURLE_OK;

}  // namespace

Runtime::Clock::time_point deadline_after(std::uint64_t milliseconds) noexcept {
    const auto now = Runtime::Clock::now();
    const auto room =
        std::chrono::duration_cast<std::chrono::milliseconds>(Runtime::Clock::time_point::max() - now);
    // Compared while still unsigned: the largest uint64 cast to a signed count would be -1, a
    // deadline in the past. Here it gives time_point::max() instead.
    if (milliseconds >= static_cast<std::uint64_t>(room.count())) return Runtime::Clock::time_point::max();
    return now + std::chrono::milliseconds(static_cast<std::chrono::milliseconds::rep>(milliseconds));
}

struct Runtime::State {
    CURLM* multi = nullptr;
    std::thread::id loop_id;

    // Posted jobs, guarded by `jobs_lock`.
    std::mutex jobs_lock;
    std::vector<Job> jobs;
    bool stopping = false;

    // Worker queue.
    std::mutex work_lock;
    std::condition_variable work_ready;
    std::deque<Job> work;
    bool workers_stopping = false;

    // Loop thread only.
    struct Transfer {
        TransferDone on_done;
        OnDone when_done;
    };
    // Holds transfers whose callback has not run yet. A handle kept with OnDone::keep_handle
    // leaves this map when it finishes but stays in the multi.
    std::unordered_map<CURL*, Transfer> transfers;
    struct Timer {
        Clock::time_point deadline;
        TimerFired fire;
    };
    std::map<TimerId, Timer> timers;
    // The timers ordered by deadline, so the first entry decides how long to poll. A multimap,
    // since two timers may share a deadline; add and cancel must change it together with `timers`.
    std::multimap<Clock::time_point, TimerId> deadlines;
    TimerId next_timer = 1;
    struct Watch {
        curl_socket_t fd;
        short events;
        SocketReady ready;
    };
    std::map<WatchId, Watch> watches;
    WatchId next_watch = 1;

    // Mirror the sizes of the three maps, as atomics so that other threads can read them without
    // touching the maps.
    std::atomic<std::size_t> live_transfers{0};
    std::atomic<std::size_t> live_timers{0};
    std::atomic<std::size_t> live_watches{0};

    ~State() {
        // Handles still registered belong to callbacks that will never run:
        // take them out of the multi before those callbacks (and whatever
        // easy handles they own) are destroyed.
        for (auto& [easy, transfer] : transfers) curl_multi_remove_handle(multi, easy);
        transfers.clear();
        timers.clear();
        watches.clear();
        jobs.clear();
        // Null when curl_multi_init failed in create.
        if (multi != nullptr) curl_multi_cleanup(multi);
    }

    bool run_posted_jobs() {
        std::vector<Job> batch;
        {
            std::lock_guard guard(jobs_lock);
            if (stopping) return false;
            // Taking the whole batch lets the jobs run without the lock, so a job may call post
            // itself; what it posts runs in the next pass.
            batch.swap(jobs);
        }
        for (auto& job : batch) job();
        return true;
    }

    int poll_timeout_ms() const {
        if (deadlines.empty()) return kMaxPollMs;
        const auto wait = deadlines.begin()->first - Clock::now();
        if (wait <= Clock::duration::zero()) return 0;
        // Rounded up: with 0.4 ms left, rounding down would give a timeout of 0 and the loop would
        // spin until the deadline. The cap is applied before the cast, while the value is still 64
        // bits wide.
        const auto ms = std::chrono::ceil<std::chrono::milliseconds>(wait).count();
        return static_cast<int>(std::min<std::int64_t>(ms, kMaxPollMs));
    }

    void finish_transfers() {
        // Results are copied out first, because a curl message does not outlive the removal of its
        // handle, and the callbacks below may remove or add transfers.
        std::vector<std::pair<CURL*, CURLcode>> done;
        int queued = 0;
        while (CURLMsg* message = curl_multi_info_read(multi, &queued)) {
            if (message->msg == CURLMSG_DONE) done.emplace_back(message->easy_handle, message->data.result);
        }
        for (auto [easy, result] : done) {
            // A callback earlier in this batch may have removed this handle.
            auto found = transfers.find(easy);
            if (found == transfers.end()) continue;
            // Moved out and erased before the call, so the callback finds the handle unregistered
            // and may add it again.
            Transfer transfer = std::move(found->second);
            transfers.erase(found);
            live_transfers.fetch_sub(1);
            if (transfer.when_done == OnDone::remove_handle) curl_multi_remove_handle(multi, easy);
            transfer.on_done(result);
        }
    }

    void fire_due_timers() {
        // Read once, so a callback that sets a timer for a later time leaves it to a later pass
        // instead of holding the loop here.
        const auto now = Clock::now();
        while (!deadlines.empty() && deadlines.begin()->first <= now) {
            const TimerId id = deadlines.begin()->second;
            deadlines.erase(deadlines.begin());
            auto found = timers.find(id);
            if (found == timers.end()) continue;
            TimerFired fire = std::move(found->second.fire);
            // Erased before the call: a callback that cancels its own id then finds nothing to
            // cancel.
            timers.erase(found);
            live_timers.fetch_sub(1);
            fire();
        }
    }

    void run_loop() {
        std::vector<curl_waitfd> fds;
        // Entry i names the watch behind fds[i]. Ids are kept rather than pointers because a
        // callback may remove any watch before its turn comes.
        std::vector<WatchId> fd_owners;
        while (run_posted_jobs()) {
            // Start what the jobs just added before waiting.
            int started = 0;
            curl_multi_perform(multi, &started);
            finish_transfers();
            fds.clear();
            fd_owners.clear();
            for (const auto& [id, watch] : watches) {
                fds.push_back(curl_waitfd{watch.fd, watch.events, 0});
                fd_owners.push_back(id);
            }
            // A wakeup sent before the poll begins still ends it at once, so a job posted since
            // run_posted_jobs is not left waiting. The timeout is worked out here, after the jobs
            // and callbacks that may have added timers.
            curl_multi_poll(multi, fds.data(), static_cast<unsigned>(fds.size()), poll_timeout_ms(), nullptr);
            int running = 0;
            curl_multi_perform(multi, &running);
            finish_transfers();
            for (std::size_t i = 0; i < fds.size(); ++i) {
                if (fds[i].revents == 0) continue;
                auto found = watches.find(fd_owners[i]);
                if (found == watches.end()) continue;
                // A copy: the callback may unwatch itself.
                SocketReady ready = found->second.ready;
                ready(fds[i].revents);
            }
            // Timers come last, so a transfer whose end was seen in this pass gets its callback
            // before a timer due at the same moment, which may be its timeout.
            fire_due_timers();
        }
    }

    void run_worker() {
        for (;;) {
            Job job;
            {
                std::unique_lock guard(work_lock);
                work_ready.wait(guard, [this] { return workers_stopping || !work.empty(); });
                // Checked before the queue is read: once stopping, jobs still queued are not run
                // and are destroyed with the state.
                if (workers_stopping) return;
                job = std::move(work.front());
                work.pop_front();
            }
            // Runs without the lock, so a slow job does not keep the other workers from the queue.
            job();
        }
    }

    void stop_workers() {
        {
            std::lock_guard guard(work_lock);
            // Set under the lock, or a worker that had just tested the flag and not yet begun to
            // wait would miss the notification and sleep on.
            workers_stopping = true;
        }
        work_ready.notify_all();
    }

    void stop_loop() {
        {
            std::lock_guard guard(jobs_lock);
            stopping = true;
        }
        // Ends a poll in progress; run_posted_jobs then sees the flag and returns false, which
        // ends the loop.
        curl_multi_wakeup(multi);
    }
};

std::expected<std::shared_ptr<Runtime>, RuntimeError> Runtime::create(RuntimeOptions options) {
    std::call_once(curl_global_once, [] { curl_global_result = curl_global_init(CURL_GLOBAL_DEFAULT); });
    if (curl_global_result != CURLE_OK) {
        return std::unexpected(RuntimeError{std::string("could not initialise libcurl: ") +
                                            curl_easy_strerror(curl_global_result)});
    }
    auto state = std::make_shared<State>();
    state->multi = curl_multi_init();
    if (state->multi == nullptr)
        return std::unexpected(RuntimeError{"could not create the curl multi handle"});

    const ThreadStarter start =
        options.start_thread ? std::move(options.start_thread) : ThreadStarter(start_plain_thread);
    std::size_t worker_count = options.worker_count;
    // hardware_concurrency may return 0 when the count is unknown, which becomes 1 worker; 16
    // processors give 4.
    if (worker_count == 0) worker_count = std::clamp<std::size_t>(std::thread::hardware_concurrency(), 1, 4);

    std::shared_ptr<Runtime> runtime(new Runtime(state));
    // The thread holds the state and not the runtime. Holding the runtime would keep its count
    // above zero, and the destructor that stops the thread would never run.
    auto loop = start([state] { state->run_loop(); });
    if (!loop) return std::unexpected(loop.error());
    // Jobs reach the loop only through `jobs_lock`, after this store.
    state->loop_id = loop->get_id();
    runtime->loop_thread_ = std::move(*loop);
    for (std::size_t i = 0; i < worker_count; ++i) {
        auto worker = start([state] { state->run_worker(); });
        // The destructor stops and joins what did start.
        if (!worker) return std::unexpected(worker.error());
        runtime->workers_.push_back(std::move(*worker));
    }
    return runtime;
}

Runtime::~Runtime() {
    // Both are told to stop before either is joined, so the loop and the workers wind down at the
    // same time.
    state_->stop_loop();
    state_->stop_workers();
    const auto self = std::this_thread::get_id();
    auto finish = [self](std::thread& thread) {
        // The loop thread is not joinable here when create failed to start it.
        if (!thread.joinable()) return;
        // Released on one of its own threads: that thread ends by itself and
        // keeps the state alive until then.
        if (thread.get_id() == self) {
            thread.detach();
        } else {
            thread.join();
        }
    };
    finish(loop_thread_);
    for (auto& worker : workers_) finish(worker);
}

void Runtime::post(Job job) {
    {
        std::lock_guard guard(state_->jobs_lock);
        // The job is then destroyed without running. For one from run_on_runtime that destroys its
        // CompleterState, so the awaiting task gets a failure instead of waiting for ever.
        if (state_->stopping) return;
        state_->jobs.push_back(std::move(job));
    }
    curl_multi_wakeup(state_->multi);
}

void Runtime::spawn_blocking(Job job) {
    {
        std::lock_guard guard(state_->work_lock);
        if (state_->workers_stopping) return;
        state_->work.push_back(std::move(job));
    }
    state_->work_ready.notify_one();
}

bool Runtime::on_loop_thread() const noexcept {
    return std::this_thread::get_id() == state_->loop_id;
}

std::size_t Runtime::live_transfers() const noexcept {
    return state_->live_transfers.load();
}
std::size_t Runtime::live_timers() const noexcept {
    return state_->live_timers.load();
}
std::size_t Runtime::live_watches() const noexcept {
    return state_->live_watches.load();
}

CURLM* Runtime::multi() const noexcept {
    return state_->multi;
}

CURLMcode Runtime::add_transfer(CURL* easy, TransferDone on_done, OnDone when_done) {
    // Added to curl first: if curl refuses the handle, nothing is registered or counted, and
    // `on_done` is dropped without a call.
    const CURLMcode added = curl_multi_add_handle(state_->multi, easy);
    if (added != CURLM_OK) return added;
    state_->transfers.insert_or_assign(easy, State::Transfer{std::move(on_done), when_done});
    state_->live_transfers.fetch_add(1);
    return CURLM_OK;
}

void Runtime::remove_transfer(CURL* easy) {
    // Out of the multi first: the callback dropped below may own the handle.
    curl_multi_remove_handle(state_->multi, easy);
    auto found = state_->transfers.find(easy);
    // Also the normal end for a kept handle whose callback has already run: it has just left the
    // multi and has no entry here.
    if (found == state_->transfers.end()) return;
    // Held until the function returns, so whatever the callback owns is destroyed only after the
    // map and the count are up to date.
    TransferDone dropped = std::move(found->second.on_done);
    state_->transfers.erase(found);
    state_->live_transfers.fetch_sub(1);
}

Runtime::TimerId Runtime::add_timer(Clock::time_point deadline, TimerFired fire) {
    // Ids count up from 1, so an id kept after its timer fired does not match a newer timer.
    const TimerId id = state_->next_timer++;
    state_->timers.emplace(id, State::Timer{deadline, std::move(fire)});
    state_->deadlines.emplace(deadline, id);
    state_->live_timers.fetch_add(1);
    return id;
}

Runtime::TimerId Runtime::add_timer_after(std::uint64_t milliseconds, TimerFired fire) {
    return add_timer(deadline_after(milliseconds), std::move(fire));
}

void Runtime::cancel_timer(TimerId id) {
    auto found = state_->timers.find(id);
    if (found == state_->timers.end()) return;
    // Timers with the same deadline sit side by side: if 3 and 5 share one, cancelling 5 steps
    // over 3 and erases only its own entry.
    auto [first, last] = state_->deadlines.equal_range(found->second.deadline);
    for (auto it = first; it != last; ++it) {
        if (it->second == id) {
            state_->deadlines.erase(it);
            break;
        }
    }
    state_->timers.erase(found);
    state_->live_timers.fetch_sub(1);
}

Runtime::WatchId Runtime::watch_socket(curl_socket_t fd, short events, SocketReady ready) {
    const WatchId id = state_->next_watch++;
    state_->watches.emplace(id, State::Watch{fd, events, std::move(ready)});
    state_->live_watches.fetch_add(1);
    return id;
}

void Runtime::unwatch_socket(WatchId id) {
    // Counted down only when something was erased, so unwatching the same id twice is harmless to
    // the count.
    if (state_->watches.erase(id) > 0) state_->live_watches.fetch_sub(1);
}

std::expected<std::shared_ptr<Runtime>, RuntimeError> RuntimeSlot::get_or_create(const Factory& create) {
    // Held while the factory runs, so a second caller waits and then gets the runtime the first
    // one made. The factory must not call back into the same slot.
    std::lock_guard guard(lock_);
    if (runtime_) return runtime_;
    auto created = create();
    if (!created) return std::unexpected(created.error());
    runtime_ = *created;
    return runtime_;
}

std::expected<std::shared_ptr<Runtime>, RuntimeError> shared_runtime() {
    // Never destroyed: the runtime and its threads live until the process exits.
    static auto* slot = new RuntimeSlot;
    return slot->get_or_create([] { return Runtime::create(); });
}

}  // namespace vorna::transport
