#include "async/spawn.h"

#include <unordered_map>
#include <vector>

namespace vorna::async::detail {

namespace {

// Every running spawned task by its context, so that a private context can be
// cleared of detached tasks before it is dropped.
std::mutex g_registry_mutex;
std::unordered_multimap<GMainContext*, SpawnStateBase*>& registry() {
    static auto* map = new std::unordered_multimap<GMainContext*, SpawnStateBase*>();
    return *map;
}

void unregister(GMainContext* context, SpawnStateBase* state) {
    std::lock_guard lock(g_registry_mutex);
    auto [first, last] = registry().equal_range(context);
    for (auto it = first; it != last; ++it) {
        if (it->second == state) {
            registry().erase(it);
            return;
        }
    }
}

void drop_source(GSource*& source) {
    if (source) {
        g_source_destroy(source);
        g_source_unref(source);
        source = nullptr;
    }
}

gboolean abort_dispatch(gpointer data) {
    auto* state = static_cast<std::shared_ptr<SpawnStateBase>*>(data);
    (*state)->abort_from_source();
    return G_SOURCE_REMOVE;
}

void abort_data_free(gpointer data) {
    delete static_cast<std::shared_ptr<SpawnStateBase>*>(data);
}

}  // namespace

SpawnStateBase::SpawnStateBase(GMainContext* context) : root_(std::make_shared<Root>(context)) {}

SpawnStateBase::~SpawnStateBase() {
    // Reached only once the frame is gone (finished or aborted): it keeps us alive.
    drop_source(start_source_);
    drop_source(abort_source_);
}

void SpawnStateBase::launch(SpawnFrame frame) {
    frame_ = frame.handle;
    frame_.promise().state = shared_from_this();
    {
        std::lock_guard lock(g_registry_mutex);
        registry().emplace(root_->context, this);
    }
    // Made ready only once stored: with a context run by another thread the
    // first step may start at once, and it reads start_source_ when it ends.
    start_source_ = resume_source_new(root_, frame_, -1);
    g_source_set_ready_time(start_source_, 0);
}

bool SpawnStateBase::watch(const Waker& waker) {
    std::lock_guard lock(mutex_);
    if (status() != Status::Running) return true;
    watcher_ = waker;
    return false;
}

void SpawnStateBase::abort() {
    if (status() != Status::Running) return;
    std::shared_ptr<SpawnStateBase> keep = shared_from_this();
    // From here on none of the task's suspensions resumes it.
    root_->aborted.store(true, std::memory_order_release);
    if (!is_executing(root_.get()) && g_main_context_acquire(root_->context)) {
        destroy_now();
        g_main_context_release(root_->context);
        return;
    }
    // The task is running right now (it aborts itself, maybe from a nested
    // loop), or another thread runs its context: destroy it from that
    // context's next dispatch.
    schedule_abort();
}

void SpawnStateBase::abort_from_source() {
    if (status() != Status::Running) return;
    if (is_executing(root_.get())) {
        // Still on the stack: the task runs a nested loop that dispatched us.
        // Dropping the abort here would leave the task aborted but never
        // destroyed, so try again once its frames are off the stack.
        GSource* spent = nullptr;
        {
            std::lock_guard lock(mutex_);
            spent = std::exchange(abort_source_, nullptr);
        }
        drop_source(spent);
        std::weak_ptr<SpawnStateBase> weak = weak_from_this();
        root_->when_off_stack = [weak] {
            if (auto state = weak.lock()) state->schedule_abort();
        };
        return;
    }
    abort();
}

void SpawnStateBase::schedule_abort() {
    if (status() != Status::Running) return;
    std::shared_ptr<SpawnStateBase> keep = shared_from_this();
    std::lock_guard lock(mutex_);
    if (abort_source_) return;
    abort_source_ = g_idle_source_new();
    g_source_set_static_name(abort_source_, "vorna-async abort");
    g_source_set_priority(abort_source_, G_PRIORITY_HIGH);
    g_source_set_callback(abort_source_, abort_dispatch, new std::shared_ptr<SpawnStateBase>(keep),
                          abort_data_free);
    g_source_attach(abort_source_, root_->context);
}

void SpawnStateBase::destroy_now() {
    if (status() != Status::Running) return;
    std::shared_ptr<SpawnStateBase> keep = shared_from_this();
    status_.store(Status::Aborted, std::memory_order_release);
    if (auto frame = std::exchange(frame_, {})) {
        ScopedRoot scope(root_.get());
        frame.destroy();  // suspended: cancels the awaited child, runs the guards
    }
    settle(Status::Aborted);
}

void SpawnStateBase::settle(Status status) {
    status_.store(status, std::memory_order_release);
    unregister(root_->context, this);
    drop_source(start_source_);
    GSource* abort_source = nullptr;
    Waker watcher;
    {
        std::lock_guard lock(mutex_);
        abort_source = std::exchange(abort_source_, nullptr);
        watcher = std::move(watcher_);
    }
    drop_source(abort_source);
    watcher.wake();
}

void SpawnStateBase::abort_all_on(GMainContext* context) {
    for (int round = 0; round < 100; ++round) {
        std::vector<std::shared_ptr<SpawnStateBase>> running;
        {
            std::lock_guard lock(g_registry_mutex);
            auto [first, last] = registry().equal_range(context);
            for (auto it = first; it != last; ++it) running.push_back(it->second->shared_from_this());
        }
        if (running.empty()) return;
        for (auto& state : running) state->abort();
    }
}

}  // namespace vorna::async::detail
