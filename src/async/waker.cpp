/*
 * Turns a wake into a resumption by way of a GSource's ready time. Suspension::arm attaches a
 * source for a coroutine handle and returns a Waker that shares a WakeCell with it; Waker::wake
 * sets the ready time to 0, and resume_dispatch then enters a ScopedRoot and runs the resume()
 * loop. The scope chain and the one-place hand-over slot are thread-local and need no lock, while
 * the cell's mutex orders wakes from other threads against disarm().
 */
#include "async/waker.h"

#include <new>
#include <string>
#include <utility>

#include "base/log.h"

namespace vorna::async {

namespace detail {

namespace {

thread_local ScopedRoot* t_current_scope = nullptr;
thread_local Root* t_current_root = nullptr;
thread_local int t_guarded_locks = 0;
thread_local std::coroutine_handle<> t_handed_over;

struct ResumeSource {
    GSource base;
    std::shared_ptr<Root> root;
    std::coroutine_handle<> handle;
};

gboolean resume_dispatch(GSource* source, GSourceFunc, gpointer) {
    auto* self = reinterpret_cast<ResumeSource*>(source);
    // The source stays attached, so a ready time left at 0 would dispatch it again on the next
    // loop turn.
    g_source_set_ready_time(source, -1);
    Root* root = self->root.get();
    if (root->aborted.load(std::memory_order_acquire)) return G_SOURCE_CONTINUE;
    // A frame is resumed only on its owning context, by that context's dispatch.
    g_assert(g_main_context_is_owner(root->context));
    ScopedRoot scope(root);
    resume(self->handle);  // may destroy this source; GLib keeps it alive until we return
    return G_SOURCE_CONTINUE;
}

// GLib frees the source's memory without running C++ destructors, so the shared_ptr that
// resume_source_new built by placement new is ended by hand.
void resume_finalize(GSource* source) {
    auto* self = reinterpret_cast<ResumeSource*>(source);
    self->root.~shared_ptr<Root>();
}

GSourceFuncs resume_funcs = {
    nullptr, nullptr, resume_dispatch, resume_finalize, nullptr, nullptr,
};

}  // namespace

// When A awaits B, A's suspension puts B in the slot and B's end puts A back, so both run from
// this loop at the same stack depth. The outer slot is saved because a body may run a nested main
// loop that enters resume() again.
void resume(std::coroutine_handle<> handle) noexcept {
    std::coroutine_handle<> outer = std::exchange(t_handed_over, handle);
    while (std::coroutine_handle<> next = std::exchange(t_handed_over, {})) next.resume();
    t_handed_over = outer;
}

void hand_over(std::coroutine_handle<> handle) noexcept {
    // There is one slot: a second hand-over before the loop empties it would lose a coroutine.
    g_assert(!t_handed_over);
    t_handed_over = handle;
}

Root::Root(GMainContext* ctx) : context(g_main_context_ref(ctx)) {}

Root::~Root() {
    g_main_context_unref(context);
}

Root* current_root() noexcept {
    return t_current_root;
}

std::shared_ptr<Root> root_for_new_work() {
    if (t_current_root) return t_current_root->shared_from_this();
    GMainContext* ctx = g_main_context_ref_thread_default();
    auto root = std::make_shared<Root>(ctx);
    g_main_context_unref(ctx);
    return root;
}

bool is_executing(const Root* root) noexcept {
    // If A runs a nested loop that dispatches B, the chain is B, then A, and both count as
    // executing.
    for (const ScopedRoot* scope = t_current_scope; scope; scope = scope->previous_) {
        if (scope->root_ == root) return true;
    }
    return false;
}

ScopedRoot::ScopedRoot(Root* root) noexcept : root_(root), previous_(t_current_scope) {
    t_current_scope = this;
    t_current_root = root;
}

ScopedRoot::~ScopedRoot() {
    t_current_scope = previous_;
    t_current_root = previous_ ? previous_->root_ : nullptr;
    // If a root is entered twice, the inner exit still finds the outer scope and leaves the
    // callback to it. The member is emptied before the call, so the callback runs once.
    if (root_->when_off_stack && !is_executing(root_)) std::exchange(root_->when_off_stack, {})();
}

GSource* resume_source_new(std::shared_ptr<Root> root, std::coroutine_handle<> handle, gint64 ready_time,
                           int priority) {
    GSource* source = g_source_new(&resume_funcs, sizeof(ResumeSource));
    auto* self = reinterpret_cast<ResumeSource*>(source);
    new (&self->root) std::shared_ptr<Root>(std::move(root));
    self->handle = handle;
    g_source_set_static_name(source, "vorna-async resume");
    g_source_set_priority(source, priority);
    g_source_set_ready_time(source, ready_time);
    // Attached last, because the context may dispatch the source from here on. The reference from
    // g_source_new passes to the caller.
    g_source_attach(source, self->root->context);
    return source;
}

void note_guarded_lock(int delta) noexcept {
    t_guarded_locks += delta;
}

void check_no_guarded_lock() noexcept {
#ifndef NDEBUG
    if (t_guarded_locks != 0) {
        // G_LOG_LEVEL_ERROR is fatal: the program aborts here.
        vorna::log_at(G_LOG_LEVEL_ERROR, "a Guarded lock is held across a suspension (" +
                                             std::to_string(t_guarded_locks) + " held)");
    }
#endif
}

Suspension::Suspension(Suspension&& other) noexcept
    : source_(std::exchange(other.source_, nullptr)), cell_(std::move(other.cell_)) {}

Waker Suspension::arm(std::coroutine_handle<> handle, gint64 ready_time) {
    check_no_guarded_lock();
    disarm();
    std::shared_ptr<Root> root = root_for_new_work();
    // Suspending is legal only on the thread that runs the owning context.
    g_assert(current_root() == nullptr || g_main_context_is_owner(root->context));
    source_ = resume_source_new(std::move(root), handle, ready_time);
    cell_ = std::make_shared<WakeCell>();
    cell_->source = source_;
    return Waker(cell_);
}

void Suspension::disarm() noexcept {
    if (cell_) {
        // Clearing the pointer under the mutex before the source is destroyed means a concurrent
        // wake() either finishes with a live source or finds null.
        std::lock_guard lock(cell_->mutex);
        cell_->source = nullptr;
    }
    cell_.reset();
    if (source_) {
        g_source_destroy(source_);
        g_source_unref(source_);
        source_ = nullptr;
    }
}

}  // namespace detail

void Waker::wake() const {
    if (!cell_) return;
    std::lock_guard lock(cell_->mutex);
    // Making the source ready is thread-safe and wakes the context's poll; the
    // cell's mutex keeps the source alive while we touch it.
    if (cell_->source) g_source_set_ready_time(cell_->source, 0);
}

bool Waker::can_wake() const {
    if (!cell_) return false;
    std::lock_guard lock(cell_->mutex);
    return cell_->source != nullptr;
}

}  // namespace vorna::async
