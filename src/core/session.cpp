/*
 * Moves one locked record, a state plus an attempt counter, through the stages of signing in and
 * out. Each transition tests and writes inside a single with() call, so no other thread can change
 * the record between the check and the change. A sign-in starts with session_begin_authorizing,
 * and the number it returns must be handed back to session_show_prompt and session_fail_attempt so
 * that reports from older attempts are ignored. A transition whose condition fails is no error:
 * those that return a state give back the current one unchanged.
 */
#include "core/session.h"

#include <utility>

namespace vorna::core {

std::string_view sign_out_reason_name(SignOutReason reason) noexcept {
    switch (reason) {
        case SignOutReason::CredentialsUnreadable:
            return "CredentialsUnreadable";
        case SignOutReason::SessionRejected:
            return "SessionRejected";
        case SignOutReason::GrantExpired:
            return "GrantExpired";
        case SignOutReason::GrantDeclined:
            return "GrantDeclined";
        case SignOutReason::Offline:
            return "Offline";
        case SignOutReason::SignInFailed:
            return "SignInFailed";
        case SignOutReason::SignedOut:
            return "SignedOut";
    }
    // Reached only by a value outside the enumerators; with no default label, compilers can warn
    // when a new reason lacks a case.
    return "SignedOut";
}

SignOutReason sign_out_reason_for(const CoreError& error) noexcept {
    switch (error.kind) {
        case CoreErrorKind::AccessDenied:
            return SignOutReason::GrantDeclined;
        case CoreErrorKind::ExpiredToken:
            return SignOutReason::GrantExpired;
        case CoreErrorKind::Transport:
            return SignOutReason::Offline;
        // ServerError and Throttled, for example, end here, so only Transport reads as Offline.
        default:
            return SignOutReason::SignInFailed;
    }
}

std::shared_ptr<Session> session_new() {
    return std::make_shared<Session>();
}

// The lambda returns by value, so the caller gets a copy that later transitions do not alter and
// that may already be out of date.
SessionState session_snapshot(Session& session) {
    return session.record_.with([](const Session::Record& record) { return record.state; });
}

std::uint64_t session_attempt(Session& session) {
    return session.record_.with([](const Session::Record& record) { return record.attempt; });
}

SessionState session_settle_start(Session& session, StoredCredentialOutcome outcome) {
    return session.record_.with([outcome](Session::Record& record) {
        // A load that finishes late cannot undo a later state: Absent arriving while SignedIn
        // leaves the user signed in.
        if (record.state.is<SessionState::Starting>()) {
            switch (outcome) {
                case StoredCredentialOutcome::Present:
                    record.state.value = SessionState::SignedIn{};
                    break;
                case StoredCredentialOutcome::Absent:
                    record.state.value = SessionState::SignedOut{SignOutReason::SignedOut};
                    break;
                case StoredCredentialOutcome::Locked:
                    break;
                case StoredCredentialOutcome::Unreadable:
                    record.state.value = SessionState::SignedOut{SignOutReason::CredentialsUnreadable};
                    break;
            }
        }
        return record.state;
    });
}

std::optional<std::uint64_t> session_begin_authorizing(Session& session) {
    return session.record_.with([](Session::Record& record) -> std::optional<std::uint64_t> {
        // A second call during a sign-in gets nothing and leaves the counter alone. From 0, the
        // first call returns 1, a repeat returns none, and after a cancel the next returns 2.
        if (!record.state.is<SessionState::SignedOut>()) return std::nullopt;
        record.attempt += 1;
        record.state.value = SessionState::Authorizing{};
        return record.attempt;
    });
}

SessionState session_show_prompt(Session& session, std::uint64_t attempt, api::DeviceAuthorizeOutput reply) {
    // The reply (device code included) dies with this frame, after the lock
    // is released, whether or not the prompt was taken.
    return session.record_.with([attempt, &reply](Session::Record& record) {
        // Both tests are needed: a cancel leaves the number current but not the state, while a
        // newer attempt is Authorizing under another number.
        if (attempt == record.attempt && record.state.is<SessionState::Authorizing>()) {
            record.state.value = SessionState::Authorizing{DevicePrompt{
                .user_code = std::move(reply.user_code),
                .verification_uri = std::move(reply.verification_uri),
            }};
        }
        return record.state;
    });
}

SessionState session_fail_attempt(Session& session, std::uint64_t attempt, const CoreError& error) {
    // Worked out before locking, so the lambda captures just a small enum.
    const SignOutReason reason = sign_out_reason_for(error);
    return session.record_.with([attempt, reason](Session::Record& record) {
        // Only the attempt number is checked: the latest attempt's failure
        // lands even after a cancel already signed the session out, so the
        // user learns why it ended.
        if (attempt == record.attempt) record.state.value = SessionState::SignedOut{reason};
        return record.state;
    });
}

SessionState session_mark_signed_in(Session& session) {
    return session.record_.with([](Session::Record& record) {
        record.state.value = SessionState::SignedIn{};
        return record.state;
    });
}

SessionState session_cancel_sign_in(Session& session) {
    return session.record_.with([](Session::Record& record) {
        record.state.value = SessionState::SignedOut{SignOutReason::SignedOut};
        return record.state;
    });
}

// Also takes effect from Starting, after which session_settle_start changes nothing.
SessionState session_sign_out(Session& session) {
    return session.record_.with([](Session::Record& record) {
        record.state.value = SessionState::SignedOut{SignOutReason::SignedOut};
        return record.state;
    });
}

SessionState session_reject(Session& session) {
    return session.record_.with([](Session::Record& record) {
        // If several requests are refused together, the first signs out and the rest change
        // nothing; a sign-in already under way is not interrupted either.
        if (record.state.is<SessionState::SignedIn>()) {
            record.state.value = SessionState::SignedOut{SignOutReason::SessionRejected};
        }
        return record.state;
    });
}

}  // namespace vorna::core
