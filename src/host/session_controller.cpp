/*
 * Turns each step of the session's life into one change on the core session plus the view that
 * results from it. The start-up load settles first; after that a sign-in begins, then is finished,
 * failed or cancelled, and a later check may sign the session out. What the session itself does
 * not record sits beside it in guarded or atomic members: the load's outcome, the attempt in
 * flight and the unreadable flag. The operations change those members and the session first and
 * derive the view last, so the answer reflects the change.
 */
#include "host/session_controller.h"

#include <utility>

namespace vorna::host {

std::optional<std::string_view> session_notice(core::SignOutReason reason,
                                               bool credentials_unreadable) noexcept {
    using core::SignOutReason;
    // Reasons with their own notice return at once, so the flag matters only for a plain sign-out:
    // SessionRejected with the flag up still gives the rejected notice, while SignedOut with it up
    // gives the unreadable one.
    switch (reason) {
        case SignOutReason::CredentialsUnreadable:
            return kNoticeCredentialsUnreadable;
        case SignOutReason::SessionRejected:
            return kNoticeSessionRejected;
        case SignOutReason::GrantExpired:
            return kNoticeGrantExpired;
        case SignOutReason::GrantDeclined:
            return kNoticeGrantDeclined;
        case SignOutReason::Offline:
            return kNoticeOffline;
        case SignOutReason::SignInFailed:
            return kNoticeSignInFailed;
        case SignOutReason::SignedOut:
            break;
    }
    if (credentials_unreadable) return kNoticeCredentialsUnreadable;
    return std::nullopt;
}

SessionController::SessionController(std::shared_ptr<core::Session> session) : session_(std::move(session)) {}

std::shared_ptr<SessionController> session_controller_new(std::shared_ptr<core::Session> session) {
    return std::make_shared<SessionController>(std::move(session));
}

SessionView SessionController::session_view() {
    using core::SessionState;
    // One snapshot serves all the tests below, so the view cannot mix two session states.
    const SessionState state = core::session_snapshot(*session_);
    if (state.is<SessionState::Starting>()) {
        // The recorded outcome is consulted only while the session is still starting; a Locked
        // outcome left from the load has no effect on the later states.
        const bool locked = stored_outcome_.with(
            [](const auto& outcome) { return outcome == core::StoredCredentialOutcome::Locked; });
        if (locked) return SessionView{SessionView::Locked{}};
        return SessionView{SessionView::Starting{}};
    }
    if (const auto* signed_out = state.get_if<SessionState::SignedOut>()) {
        const bool unreadable = credentials_unreadable_.load(std::memory_order_acquire);
        return SessionView{SessionView::SignedOut{session_notice(signed_out->reason, unreadable)}};
    }
    if (const auto* authorizing = state.get_if<SessionState::Authorizing>()) {
        return SessionView{SessionView::Authorizing{authorizing->prompt}};
    }
    return SessionView{SessionView::SignedIn{}};
}

SessionView SessionController::settle_stored_credential(core::StoredCredentialOutcome outcome) {
    // The outcome has to be stored before the view is derived, otherwise a locked store would show
    // as plain Starting.
    stored_outcome_.with([outcome](auto& stored) { stored = outcome; });
    core::session_settle_start(*session_, outcome);
    return session_view();
}

SessionController::Begun SessionController::begin_sign_in() {
    // The session decides whether a sign-in may start. Without a number nothing else is touched:
    // the attempt in flight keeps its entry and its flag stays down.
    const auto number = core::session_begin_authorizing(*session_);
    if (!number) return Begun{.view = session_view(), .attempt = std::nullopt};
    credentials_unreadable_.store(false, std::memory_order_release);
    SignInAttempt attempt{.cancel = std::make_shared<std::atomic<bool>>(false),
                          .number = *number,
                          .trail = std::make_shared<core::SignInTrail>()};
    // The recorded copy shares the flag object with the attempt handed out, which lets
    // finish_sign_in recognise it and a later cancel reach the running task.
    std::optional<SignInAttempt> replaced =
        in_flight_.with([&attempt](auto& in_flight) { return std::exchange(in_flight, attempt); });
    // An earlier attempt whose task may still be polling must not adopt what
    // it gets later: it would replace this attempt's bearer.
    if (replaced && replaced->cancel) replaced->cancel->store(true, std::memory_order_release);
    return Begun{.view = session_view(), .attempt = std::move(attempt)};
}

SessionController::Cancelled SessionController::cancel_sign_in() {
    std::optional<SignInAttempt> taken =
        in_flight_.with([](auto& in_flight) { return std::exchange(in_flight, std::nullopt); });
    if (taken && taken->cancel) taken->cancel->store(true, std::memory_order_release);
    core::session_cancel_sign_in(*session_);
    // Read before the return statement moves the attempt out.
    const bool had_attempt = taken.has_value();
    return Cancelled{.view = session_view(), .had_attempt = had_attempt, .attempt = std::move(taken)};
}

// The in-flight entry is left in place here; the next begin_sign_in or cancel_sign_in takes it
// out.
SessionView SessionController::fail_sign_in(const SignInAttempt& attempt, const core::CoreError& error) {
    // A cancelled attempt's failure is dropped: the cancel already said what
    // the user sees.
    if (attempt.cancelled()) return session_view();
    core::session_fail_attempt(*session_, attempt.number, error);
    return session_view();
}

SessionController::Finished SessionController::finish_sign_in(const SignInAttempt& attempt) {
    // Compares flag pointers, not values. If attempt 1 was replaced by attempt 2, finishing 1
    // leaves 2 recorded, and 1 then answers cancelled because its flag was raised on replacement.
    in_flight_.with([&attempt](auto& in_flight) {
        // Only this attempt's own entry; a newer attempt stays in flight.
        if (in_flight && in_flight->cancel == attempt.cancel) in_flight.reset();
    });
    if (attempt.cancelled()) return Finished{.view = session_view(), .cancelled = true};
    core::session_mark_signed_in(*session_);
    return Finished{.view = session_view(), .cancelled = false};
}

SessionView SessionController::settle_session_check(const core::CoreError& error) {
    // The check was awaited, so the session may have moved on meanwhile; an outdated answer must
    // not disturb a sign-in that has begun since.
    if (!core::session_snapshot(*session_).is<core::SessionState::SignedIn>()) return session_view();
    switch (error.kind) {
        case core::CoreErrorKind::NoBearerToken:
            core::session_sign_out(*session_);
            break;
        case core::CoreErrorKind::CredentialStoreLocked:
        case core::CoreErrorKind::CredentialStore:
            // session_sign_out is given no reason, so the flag must be up before the view is
            // derived for the notice to appear. The next successful begin_sign_in lowers it.
            credentials_unreadable_.store(true, std::memory_order_release);
            core::session_sign_out(*session_);
            break;
        default:
            break;
    }
    return session_view();
}

}  // namespace vorna::host
