/*
 * Runs the session's asynchronous work: the device sign-in, the clean-up after an abandoned one,
 * the start-up check of the stored credential and the sign-out. Each task copies what it needs
 * from the weakly held parts, awaits the core, applies the result through the controller or
 * session and mirrors the view into the window if it still exists. The runner owns at most one
 * sign-in task and must begin or cancel through the controller as well, because the controller
 * holds the attempt's cancel flag. The flag and trail are shared by all copies of an attempt,
 * which is how a clean-up can act on what a stopped task obtained.
 */
#include "host/sign_in_tasks.h"

#include <format>
#include <string>
#include <utility>
#include <variant>

#include "base/log.h"
#include "core/sign_in.h"
#include "core/urls.h"
#include "core/vorna.h"

namespace vorna::host {

namespace {

core::StoredCredentialOutcome outcome_of(const core::CredentialLoad& loaded) {
    if (std::holds_alternative<core::CredentialPresent>(loaded))
        return core::StoredCredentialOutcome::Present;
    if (std::holds_alternative<core::CredentialAbsent>(loaded)) return core::StoredCredentialOutcome::Absent;
    if (std::holds_alternative<core::CredentialLocked>(loaded)) return core::StoredCredentialOutcome::Locked;
    // The fallback: a load result that is none of the three above counts as unreadable.
    return core::StoredCredentialOutcome::Unreadable;
}

void mirror(const std::weak_ptr<WindowPort>& window, const SessionView& view) {
    if (auto shown = window.lock()) shown->mirror_session_state(view);
}

GtkWindow* parent_of(const std::weak_ptr<WindowPort>& window) {
    auto shown = window.lock();
    return shown ? shown->parent_window() : nullptr;
}

}  // namespace

// The parameters are taken by value because they live in the coroutine's frame across each
// co_await; references could dangle after the caller returns.
async::Task<void> device_sign_in_task(std::weak_ptr<CoreParts> weak_parts, std::weak_ptr<WindowPort> window,
                                      SignInAttempt attempt) {
    core::VornaHandle core;
    std::shared_ptr<SessionController> controller;
    std::shared_ptr<desktop::UriOpener> opener;
    std::optional<api::DeviceLabel> label;
    {
        // The strong reference ends with this block, so a sign-in waiting for the user's approval
        // does not keep the parts alive.
        auto parts = weak_parts.lock();
        if (!parts) co_return;
        core = parts->core;
        controller = parts->session_controller;
        opener = parts->uri_opener;
        label = core::device_label_for(parts->device_identity.host_name);
    }
    if (!core || !controller) co_return;

    // The first error is kept here and the later steps are skipped, so every failure reaches the
    // single fail_sign_in at the end.
    std::optional<core::CoreError> failure;
    auto reply = co_await core::authorize_device(core, std::move(label));
    if (!reply) failure = std::move(reply.error());

    if (!failure) {
        auto address =
            core::validate_verification_url(reply->verification_uri_complete, core->config.allow_insecure);
        if (!address) {
            // The error's text never carries the address (it holds the device code).
            log_warning(std::format("the approval URL is unusable ({})", address.error().display()));
            failure = std::move(address.error());
        } else {
            // A missing opener is turned into a failed open, so it leads to the same on-screen
            // prompt as a browser that would not start.
            desktop::UriOpenResult opened =
                opener ? co_await opener->open(std::move(*address), parent_of(window))
                       : desktop::UriOpenResult(std::unexpected(std::string("no address opener")));
            if (!opened) {
                log_warning(std::format("no browser opened for the approval page ({})", opened.error()));
                // The prompt shows the plain address, which the service chose
                // apart from the one just checked: it must pass the same check
                // before the user is told to go there.
                auto shown =
                    core::validate_verification_url(reply->verification_uri, core->config.allow_insecure);
                if (!shown) {
                    log_warning(std::format("the approval URL is unusable ({})", shown.error().display()));
                    failure = std::move(shown.error());
                } else {
                    // The checked form replaces the service's text before the prompt is shown, so
                    // the window displays exactly what passed.
                    reply->verification_uri = std::move(*shown);
                    // The prompt goes into the session under this attempt's number; the view read
                    // next carries it to the window as Authorizing.
                    core::session_show_prompt(*controller->session(), attempt.number, *reply);
                    mirror(window, controller->session_view());
                }
            }
        }
    }

    if (!failure) {
        // Waiting starts whether the browser opened or the prompt was shown. The cancel flag is
        // handed over so that a cancel can take effect during the wait.
        auto ended =
            co_await core::await_device_grant(core, std::move(*reply), attempt.cancel, attempt.trail);
        if (ended) {
            // Decides whether the grant counts: the controller checks the flag again, since a
            // cancel may have come in while the grant was awaited.
            const auto finished = controller->finish_sign_in(attempt);
            mirror(window, finished.view);
            if (!finished.cancelled) {
                // Only a sign-in that is kept settles its trail; the cancelled branch hands the
                // trail to the clean-up as it is.
                if (attempt.trail) attempt.trail->settle();
            } else if (*ended == core::GrantEnd::Adopted) {
                // Cancelled while the bearer was being stored: undo it.
                spawn_abandoned_sign_in_cleanup(weak_parts, attempt);
            }
            co_return;
        }
        failure = std::move(ended.error());
    }

    // A cancelled attempt may arrive here too; fail_sign_in then leaves the session alone and
    // answers the current view.
    mirror(window, controller->fail_sign_in(attempt, *failure));
}

// Takes the attempt by value for its trail, which stays alive through this copy after the sign-in
// task is gone.
async::Task<void> abandoned_sign_in_cleanup_task(std::weak_ptr<CoreParts> weak_parts, SignInAttempt attempt) {
    core::VornaHandle core;
    {
        auto parts = weak_parts.lock();
        if (!parts) co_return;
        core = parts->core;
    }
    if (!core) co_return;
    auto cleaned = co_await core::clean_up_abandoned_sign_in(core, attempt.trail);
    if (!cleaned) {
        log_warning(std::format("the abandoned sign-in may have left a credential behind ({})",
                                cleaned.error().display()));
    }
}

void spawn_abandoned_sign_in_cleanup(std::weak_ptr<CoreParts> parts, SignInAttempt attempt) {
    // Detached, and not stored in the runner, so that aborting or replacing the sign-in task does
    // not stop the clean-up.
    async::spawn_local(abandoned_sign_in_cleanup_task(std::move(parts), std::move(attempt))).detach();
}

async::Task<void> verify_stored_session_task(std::weak_ptr<CoreParts> weak_parts,
                                             std::shared_ptr<std::atomic<bool>> busy,
                                             std::weak_ptr<WindowPort> window) {
    core::VornaHandle core;
    std::shared_ptr<SessionController> controller;
    {
        auto parts = weak_parts.lock();
        if (!parts) co_return;
        core = parts->core;
        controller = parts->session_controller;
    }
    if (!core || !controller) co_return;

    // The store itself, not the bearer holder: the answer settles the start,
    // the loaded text is not used here.
    const core::StoredCredentialOutcome outcome =
        outcome_of(co_await core->bearer_slot.credential_store->load());
    const SessionView settled = controller->settle_stored_credential(outcome);
    // Busy covers the credential load only. It is cleared before the window is updated and before
    // the server is asked, so a slow network does not hold it.
    if (busy) busy->store(false, std::memory_order_release);
    mirror(window, settled);
    // With nothing loaded there is no session to verify; the view mirrored above already says why.
    if (outcome != core::StoredCredentialOutcome::Present) co_return;

    auto status = co_await core::verify_session(core);
    if (status) co_return;
    // A refused bearer was rejected inside verify_session; the rejection
    // listener moves the session. Anything else keeps the offline cache usable.
    log_message(std::format("the stored session did not verify ({})", status.error().display()));
    // Only a missing or unreadable credential signs the session out here; after a network error
    // the mirrored view still shows SignedIn.
    mirror(window, controller->settle_session_check(status.error()));
}

async::Task<void> sign_out_task(std::weak_ptr<CoreParts> weak_parts, std::weak_ptr<WindowPort> window) {
    core::VornaHandle core;
    std::shared_ptr<SessionController> controller;
    {
        auto parts = weak_parts.lock();
        if (!parts) co_return;
        core = parts->core;
        controller = parts->session_controller;
    }
    if (!core || !controller) co_return;
    auto signed_out = co_await core::sign_out_pass(core);
    if (!signed_out)
        log_warning(std::format("the sign-out did not complete ({})", signed_out.error().display()));
    // Done even when the pass failed, so the user ends up signed out locally regardless of the
    // server.
    core::session_sign_out(*controller->session());
    mirror(window, controller->session_view());
}

SignInRunner::~SignInRunner() {
    // Stops the sign-in from resuming once its owner is gone.
    task_.abort();
}

void SignInRunner::log_in(const std::weak_ptr<CoreParts>& weak_parts,
                          const std::weak_ptr<WindowPort>& window) {
    auto parts = weak_parts.lock();
    if (!parts || !parts->session_controller) return;
    auto begun = parts->session_controller->begin_sign_in();
    mirror(window, begun.view);
    // No attempt means the session refused to start one; a task already running is left to go on.
    if (!begun.attempt) return;
    if (task_.running()) {
        // The controller raised the earlier attempt's flag; stop its polling
        // and undo whatever it got.
        task_.abort();
        // Uses the runner's own copy of the earlier attempt, so this must come before attempt_ is
        // overwritten below.
        if (attempt_) spawn_abandoned_sign_in_cleanup(weak_parts, *attempt_);
    }
    attempt_ = begun.attempt;
    task_ = async::spawn_local(device_sign_in_task(weak_parts, window, *begun.attempt));
}

void SignInRunner::cancel_log_in(const std::weak_ptr<CoreParts>& weak_parts,
                                 const std::weak_ptr<WindowPort>& window) {
    // The task takes no further step: no request, no prompt, no adoption.
    task_.abort();
    task_ = {};
    attempt_.reset();
    auto parts = weak_parts.lock();
    if (!parts || !parts->session_controller) return;
    auto cancelled = parts->session_controller->cancel_sign_in();
    mirror(window, cancelled.view);
    // The controller returns an attempt only if one was still recorded. A completed sign-in has
    // cleared its entry, so its credential is not cleaned up here.
    if (cancelled.attempt) spawn_abandoned_sign_in_cleanup(weak_parts, std::move(*cancelled.attempt));
}

}  // namespace vorna::host
