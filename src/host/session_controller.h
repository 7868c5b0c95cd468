#pragma once

// SessionController: the application's side of the core's Session.
//
// It keeps what the window needs beyond the session's own state: the outcome
// of the start-up credential load (to tell "starting" from "locked"), the
// sign-in attempt in flight with its cancel flag, and whether the stored
// credentials turned out to be unreadable. Every operation applies one change
// to the Session and answers the SessionView the window mirrors.
//
// A sign-in attempt is identified by its cancel flag object, not by its
// number: the window's cancel raises the flag of the attempt it took out, and
// that attempt's late success or failure then changes nothing.

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>
#include <variant>

#include "async/guarded.h"
#include "core/core_error.h"
#include "core/session.h"
#include "core/sign_in.h"

namespace vorna::host {

// Message ids of the notices a signed-out window shows.
inline constexpr std::string_view kNoticeCredentialsUnreadable = "session_notice_credentials_unreadable";
inline constexpr std::string_view kNoticeSessionRejected = "session_notice_session_rejected";
inline constexpr std::string_view kNoticeGrantExpired = "session_notice_grant_expired";
inline constexpr std::string_view kNoticeGrantDeclined = "session_notice_grant_declined";
inline constexpr std::string_view kNoticeOffline = "session_notice_offline";
inline constexpr std::string_view kNoticeSignInFailed = "session_notice_sign_in_failed";

// What the window shows of the session.
struct SessionView {
    struct Starting {
        friend bool operator==(const Starting&, const Starting&) = default;
    };
    // Still starting, and the last credential load found the store locked.
    struct Locked {
        friend bool operator==(const Locked&, const Locked&) = default;
    };
    struct SignedOut {
        // A message id, or none for a plain sign-out.
        std::optional<std::string_view> notice;
        friend bool operator==(const SignedOut&, const SignedOut&) = default;
    };
    struct Authorizing {
        // The code and plain address, once the sign-in decided to show them.
        std::optional<core::DevicePrompt> prompt;
        friend bool operator==(const Authorizing&, const Authorizing&) = default;
    };
    struct SignedIn {
        friend bool operator==(const SignedIn&, const SignedIn&) = default;
    };
    // The core could not be built; the controller never produces it.
    struct Unavailable {
        friend bool operator==(const Unavailable&, const Unavailable&) = default;
    };
    using Variant = std::variant<Starting, Locked, SignedOut, Authorizing, SignedIn, Unavailable>;

    Variant value;

    template <class T>
    bool is() const noexcept {
        return std::holds_alternative<T>(value);
    }
    template <class T>
    const T* get_if() const noexcept {
        return std::get_if<T>(&value);
    }
    friend bool operator==(const SessionView&, const SessionView&) = default;
};

// The notice a signed-out window shows for `reason`. A plain sign-out shows
// the unreadable-credentials notice only when that is why it happened.
std::optional<std::string_view> session_notice(core::SignOutReason reason,
                                               bool credentials_unreadable) noexcept;

// One sign-in attempt, as the sign-in task carries it.
struct SignInAttempt {
    std::shared_ptr<std::atomic<bool>> cancel;
    std::uint64_t number = 0;
    // What the attempt got from the service, for the clean-up after a cancel.
    std::shared_ptr<core::SignInTrail> trail;

    bool cancelled() const noexcept { return cancel && cancel->load(std::memory_order_acquire); }
};

class SessionController {
  public:
    struct Begun {
        SessionView view;
        // None when no sign-in may start from the current state.
        std::optional<SignInAttempt> attempt;
    };
    struct Cancelled {
        SessionView view;
        bool had_attempt = false;
        // The attempt taken out (its flag now raised), for its clean-up.
        std::optional<SignInAttempt> attempt;
    };
    struct Finished {
        SessionView view;
        // The attempt had been cancelled: its bearer must not be kept.
        bool cancelled = false;
    };

    explicit SessionController(std::shared_ptr<core::Session> session);
    SessionController(const SessionController&) = delete;
    SessionController& operator=(const SessionController&) = delete;

    // The sign-in task shows its prompt through the session itself.
    const std::shared_ptr<core::Session>& session() const noexcept { return session_; }

    // Records the start-up load's outcome, then settles the session's start.
    SessionView settle_stored_credential(core::StoredCredentialOutcome outcome);
    // A new attempt replaces any earlier one still recorded and raises that
    // one's cancel flag, so that a late grant of it is revoked, not adopted.
    Begun begin_sign_in();
    // Cancels the attempt in flight (if any); always signs the session out.
    Cancelled cancel_sign_in();
    SessionView fail_sign_in(const SignInAttempt& attempt, const core::CoreError& error);
    Finished finish_sign_in(const SignInAttempt& attempt);
    // A failed stored-session check: signs out only for want of a credential;
    // any other failure (network, server) leaves a signed-in session alone.
    SessionView settle_session_check(const core::CoreError& error);
    SessionView session_view();

  private:
    std::shared_ptr<core::Session> session_;
    // None until the start-up load settled.
    async::Guarded<std::optional<core::StoredCredentialOutcome>> stored_outcome_;
    async::Guarded<std::optional<SignInAttempt>> in_flight_;
    std::atomic<bool> credentials_unreadable_{false};
};

std::shared_ptr<SessionController> session_controller_new(std::shared_ptr<core::Session> session);

}  // namespace vorna::host
