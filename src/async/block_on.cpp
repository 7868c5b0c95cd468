/*
 * Sets up and tears down the private main context that block_on iterates, and logs a run that gave
 * no value. The context is the thread default from constructor to destructor, so both must run on
 * one thread, and nested loops must end in reverse order.
 */
#include "async/block_on.h"

#include <string>

#include "base/log.h"

namespace vorna::async::detail {

PrivateLoop::PrivateLoop() : context_(g_main_context_new()) {
    g_main_context_push_thread_default(context_);
}

PrivateLoop::~PrivateLoop() {
    if (deadline_) {
        g_source_destroy(deadline_);
        g_source_unref(deadline_);
    }
    // Comes before the pop, so guards run by the abort still find this context as the thread
    // default.
    SpawnStateBase::abort_all_on(context_);
    g_main_context_pop_thread_default(context_);
    g_main_context_unref(context_);
}

void report_time_out(std::chrono::milliseconds limit) {
    vorna::log_message("block_on: the task did not finish within " + std::to_string(limit.count()) + " ms");
}

void PrivateLoop::arm_deadline(std::chrono::milliseconds limit) {
    // Only there to wake a blocking iteration when the limit runs out.
    deadline_ = g_timeout_source_new(static_cast<guint>(limit.count()));
    g_source_set_static_name(deadline_, "vorna-async block_on limit");
    g_source_set_callback(deadline_, [](gpointer) -> gboolean { return G_SOURCE_REMOVE; }, nullptr, nullptr);
    g_source_attach(deadline_, context_);
}

}  // namespace vorna::async::detail
