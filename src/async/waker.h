#pragma once

// The base of the coroutine toolkit: how a suspended task is woken.
//
// Every suspension of a toolkit task owns a small GSource attached to the
// task's owning GMainContext. A `Waker` is a thread-safe handle to that source:
// waking it makes the source ready, and the context resumes the task later, on
// its own thread, in its own dispatch. Nothing is ever resumed inline from the
// waker's call, and a waker whose suspension is gone (the task resumed, or its
// frame was destroyed) does nothing.

#include <glib.h>

#include <atomic>
#include <coroutine>
#include <functional>
#include <memory>
#include <mutex>

namespace vorna::async {

namespace detail {

// The owner of one tree of frames (a spawned task, or the task driven by
// block_on): the context it runs on and whether it was aborted. Frames started
// by a combinator on behalf of a task share that task's root.
struct Root : std::enable_shared_from_this<Root> {
    explicit Root(GMainContext* context);
    ~Root();
    Root(const Root&) = delete;
    Root& operator=(const Root&) = delete;

    GMainContext* const context;  // owned reference
    std::atomic<bool> aborted{false};
    // Run (once) when no frame of this root is on the stack any more; set and
    // run on the thread that runs the context. A deferred abort that found the
    // task still on the stack (in a nested loop) waits here.
    std::function<void()> when_off_stack;
};

// The root whose frames run right now on this thread (null outside any task).
Root* current_root() noexcept;
// Whether a frame of `root` is on this thread's stack: it runs now, or it
// runs a nested loop in which the current task runs.
bool is_executing(const Root* root) noexcept;

// The root new work started from here belongs to: the running task's root, or a
// fresh root on the thread-default context when no task runs.
std::shared_ptr<Root> root_for_new_work();

// Sets the current root for the duration of a resumption.
class ScopedRoot {
  public:
    explicit ScopedRoot(Root* root) noexcept;
    ~ScopedRoot();
    ScopedRoot(const ScopedRoot&) = delete;
    ScopedRoot& operator=(const ScopedRoot&) = delete;

  private:
    friend bool is_executing(const Root* root) noexcept;
    Root* root_;
    ScopedRoot* previous_;
};

// Resumes `handle`, then every coroutine handed over meanwhile, one after the
// other from this loop. Every resumption of a toolkit frame goes through it.
void resume(std::coroutine_handle<> handle) noexcept;
// Hands control to `handle` once the running coroutine has suspended: the
// current resume() loop runs it next. Only valid inside resume().
void hand_over(std::coroutine_handle<> handle) noexcept;

// A GSource that resumes `handle` on `root`'s context when its ready time
// comes (0: at the next dispatch; -1: never). It asserts that it runs on the
// owning context and skips resumption when the root was aborted (the pending
// abort destroys the frame).
GSource* resume_source_new(std::shared_ptr<Root> root, std::coroutine_handle<> handle, gint64 ready_time,
                           int priority = G_PRIORITY_DEFAULT);

struct WakeCell {
    std::mutex mutex;
    GSource* source = nullptr;  // null once the suspension is gone
};

// Debug check: the number of Guarded locks this thread holds. Every toolkit
// suspension asserts it is zero, because every task of a context runs on one
// thread and a lock held across a suspension deadlocks the next task.
void note_guarded_lock(int delta) noexcept;
void check_no_guarded_lock() noexcept;

}  // namespace detail

// Wakes one suspended task through its owning context. Copyable, callable from
// any thread; waking twice before the task runs resumes it once; a waker of a
// task that is gone is harmless. A default-constructed waker wakes nothing.
class Waker {
  public:
    Waker() = default;
    explicit Waker(std::shared_ptr<detail::WakeCell> cell) : cell_(std::move(cell)) {}

    void wake() const;
    bool empty() const noexcept { return !cell_; }
    // Whether a wake would still reach a suspended task: false for an empty
    // waker and once its suspension is gone (the task resumed or was destroyed).
    bool can_wake() const;
    // Whether both wake the same suspension.
    bool same_as(const Waker& other) const noexcept { return cell_ == other.cell_; }

  private:
    std::shared_ptr<detail::WakeCell> cell_;
};

namespace detail {

// One suspension of a task: owns the resume source and the wake cell. Arm it in
// await_suspend; it is disarmed (source destroyed, wakers made inert) when the
// awaiter is destroyed: after the resumption or with the frame.
class Suspension {
  public:
    Suspension() = default;
    Suspension(Suspension&& other) noexcept;
    Suspension& operator=(Suspension&&) = delete;
    Suspension(const Suspension&) = delete;
    ~Suspension() { disarm(); }

    // Attaches the resume source to the current task's context. With a ready
    // time (monotonic microseconds) the task resumes then even unwoken.
    Waker arm(std::coroutine_handle<> handle, gint64 ready_time = -1);
    void disarm() noexcept;

  private:
    GSource* source_ = nullptr;
    std::shared_ptr<WakeCell> cell_;
};

// Suspends once: `arm(waker)` is called with the waker of this suspension and
// answers whether to suspend (false: go on at once). Resumed when woken.
template <class Arm>
class Park {
  public:
    explicit Park(Arm arm) : arm_(std::move(arm)) {}
    bool await_ready() const noexcept { return false; }
    bool await_suspend(std::coroutine_handle<> handle) {
        Waker waker = suspension_.arm(handle);
        if (!arm_(waker)) {
            suspension_.disarm();
            return false;
        }
        return true;
    }
    void await_resume() const noexcept {}

  private:
    Arm arm_;
    Suspension suspension_;
};

}  // namespace detail

}  // namespace vorna::async
