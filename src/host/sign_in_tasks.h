#pragma once

// The application's session tasks: the device sign-in attempt, the clean-up
// after a cancelled attempt, the stored-session check at start-up and the
// sign-out. They run on the main context, hold the core parts weakly and do
// nothing once they are gone, and hand every change of the session to the
// window through its port (which they hold weakly: a window that is gone
// is simply not told).
//
// SignInRunner is the window's slot for the running sign-in: "log-in" starts
// an attempt there, "cancel-log-in" destroys the running task at once (it
// takes no further step), cancels the attempt in the session controller and
// starts the clean-up for whatever the attempt had obtained.

#include <atomic>
#include <memory>
#include <optional>

#include "async/spawn.h"
#include "async/task.h"
#include "desktop/uri_opener.h"
#include "host/core_parts.h"
#include "host/session_controller.h"
#include "host/window_port.h"

namespace vorna::host {

// One sign-in attempt: ask for a device code, open the approval page (or
// show the code and plain address when no browser opens), poll for the grant,
// adopt the bearer, and report the end to the session controller.
async::Task<void> device_sign_in_task(std::weak_ptr<CoreParts> parts, std::weak_ptr<WindowPort> window,
                                      SignInAttempt attempt);

// Revokes (and, when the attempt stored it, clears) the token a cancelled
// attempt obtained; logs when the credential may have stayed behind.
async::Task<void> abandoned_sign_in_cleanup_task(std::weak_ptr<CoreParts> parts, SignInAttempt attempt);
void spawn_abandoned_sign_in_cleanup(std::weak_ptr<CoreParts> parts, SignInAttempt attempt);

// At start-up and on "retry-unlock": settles the session from the credential
// store, then asks the service whether the stored bearer is still good.
// Clears `busy` once the store answered.
async::Task<void> verify_stored_session_task(std::weak_ptr<CoreParts> parts,
                                             std::shared_ptr<std::atomic<bool>> busy,
                                             std::weak_ptr<WindowPort> window);

// The confirmed sign-out: tells the service, forgets the bearer and wipes the
// account's state, then signs the session out whatever the service said.
async::Task<void> sign_out_task(std::weak_ptr<CoreParts> parts, std::weak_ptr<WindowPort> window);

class SignInRunner {
  public:
    SignInRunner() = default;
    SignInRunner(const SignInRunner&) = delete;
    SignInRunner& operator=(const SignInRunner&) = delete;
    // Destroys a running sign-in task (the window is going away with it).
    ~SignInRunner();

    // "log-in": starts an attempt when the session allows one and shows its
    // view. An earlier task still running is stopped and cleaned up after.
    void log_in(const std::weak_ptr<CoreParts>& parts, const std::weak_ptr<WindowPort>& window);
    // "cancel-log-in".
    void cancel_log_in(const std::weak_ptr<CoreParts>& parts, const std::weak_ptr<WindowPort>& window);
    // A sign-in task is running.
    bool running() const noexcept { return task_.running(); }

  private:
    async::JoinHandle<void> task_;
    std::optional<SignInAttempt> attempt_;
};

}  // namespace vorna::host
