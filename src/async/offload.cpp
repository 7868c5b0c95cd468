#include "async/offload.h"

#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

namespace vorna::async::detail {

namespace {

using Job = std::move_only_function<void()>;

// Two threads: enough to read one page while another is written, and small
// enough never to compete with the program's own threads. The queue uses the
// standard library's locks (not GLib's), so that a job and whoever waits for
// its result are ordered for the thread sanitizer too.
class OffloadPool {
  public:
    static constexpr int kThreads = 2;

    OffloadPool() {
        for (int i = 0; i < kThreads; ++i) std::thread([this] { run(); }).detach();
    }

    void push(Job job) {
        {
            std::lock_guard lock(mutex_);
            jobs_.push_back(std::move(job));
        }
        ready_.notify_one();
    }

  private:
    void run() {
        for (;;) {
            Job job;
            {
                std::unique_lock lock(mutex_);
                ready_.wait(lock, [this] { return !jobs_.empty(); });
                job = std::move(jobs_.front());
                jobs_.pop_front();
            }
            job();
        }
    }

    std::mutex mutex_;
    std::condition_variable ready_;
    std::deque<Job> jobs_;
};

}  // namespace

void offload_job(std::move_only_function<void()> job) {
    // Lives as long as the process; its threads wait for work until it ends.
    static OffloadPool* const pool = new OffloadPool();
    pool->push(std::move(job));
}

}  // namespace vorna::async::detail
