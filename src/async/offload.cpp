#include "async/offload.h"

#include <glib.h>

#include <memory>

namespace vorna::async::detail {

namespace {

using Job = std::move_only_function<void()>;

void run_job(gpointer data, gpointer /*user_data*/) {
    std::unique_ptr<Job> job(static_cast<Job*>(data));
    (*job)();
}

GThreadPool* shared_pool() {
    // Two threads: enough to keep one page decoding while another waits for
    // its turn, and small enough never to compete with the program's own.
    // The pool shares GLib's idle threads and lives as long as the process.
    static GThreadPool* const pool = g_thread_pool_new(run_job, nullptr, 2, FALSE, nullptr);
    return pool;
}

}  // namespace

void offload_job(std::move_only_function<void()> job) {
    auto* owned = new Job(std::move(job));
    // A non-exclusive pool never fails to take a job.
    g_thread_pool_push(shared_pool(), owned, nullptr);
}

}  // namespace vorna::async::detail
