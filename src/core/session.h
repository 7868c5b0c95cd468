#pragma once

// Session: where the user stands with the service.
//
// One small shared record with its own lock: still finding out whether a
// stored credential exists, signed out (and why), in the middle of a device
// sign-in, or signed in. Every change goes through one of the transition
// functions below; each runs under the lock and hands back a copy of the state
// after the change. The session notifies nobody: whoever moves it redraws.
//
// The attempt number tells sign-in attempts apart. Only
// session_begin_authorizing raises it, so a sign-in task's prompt and failure
// count only while its number is still the latest. Cancelling does not raise
// it; keeping a cancelled attempt from reporting late is the session
// controller's cancel flag.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "api/auth_records.h"
#include "async/guarded.h"
#include "core/core_error.h"

namespace vorna::core {

enum class SignOutReason : std::uint8_t {
    CredentialsUnreadable = 0,  // the start-up credential load failed
    SessionRejected = 1,        // the service refused the bearer while signed in
    GrantExpired = 2,           // the device code expired
    GrantDeclined = 3,          // the user declined on the approval page
    Offline = 4,                // the sign-in could not reach the service
    SignInFailed = 5,           // the sign-in ended with any other error
    SignedOut = 6,              // a plain sign-out: nothing to tell the user
};
std::string_view sign_out_reason_name(SignOutReason reason) noexcept;

// What the start-up credential load came to.
enum class StoredCredentialOutcome : std::uint8_t {
    Present = 0,     // a bearer was loaded
    Absent = 1,      // nothing usable is stored
    Locked = 2,      // the store cannot be read now; a later load may
    Unreadable = 3,  // the load failed
};

// The code and the plain approval address of a pending sign-in, shown when no
// browser could open the page. Never the device code, never the complete
// address (which embeds the code).
struct DevicePrompt {
    std::string user_code;
    std::string verification_uri;
    friend bool operator==(const DevicePrompt&, const DevicePrompt&) = default;
};

struct SessionState {
    // No stored credential has been resolved yet.
    struct Starting {
        friend bool operator==(const Starting&, const Starting&) = default;
    };
    struct SignedOut {
        SignOutReason reason = SignOutReason::SignedOut;
        friend bool operator==(const SignedOut&, const SignedOut&) = default;
    };
    // A device sign-in is under way; the prompt stays empty while the
    // approval page is open in a browser.
    struct Authorizing {
        std::optional<DevicePrompt> prompt;
        friend bool operator==(const Authorizing&, const Authorizing&) = default;
    };
    struct SignedIn {
        friend bool operator==(const SignedIn&, const SignedIn&) = default;
    };
    using Variant = std::variant<Starting, SignedOut, Authorizing, SignedIn>;

    Variant value;

    template <class T>
    bool is() const noexcept {
        return std::holds_alternative<T>(value);
    }
    template <class T>
    const T* get_if() const noexcept {
        return std::get_if<T>(&value);
    }
    friend bool operator==(const SessionState&, const SessionState&) = default;
};

// Which sign-out reason an attempt that ended with `error` leaves behind.
SignOutReason sign_out_reason_for(const CoreError& error) noexcept;

class Session {
  public:
    Session() = default;
    Session(const Session&) = delete;
    Session& operator=(const Session&) = delete;

  private:
    struct Record {
        SessionState state{SessionState::Starting{}};
        std::uint64_t attempt = 0;
    };
    async::Guarded<Record> record_;

    friend SessionState session_snapshot(Session& session);
    friend std::uint64_t session_attempt(Session& session);
    friend SessionState session_settle_start(Session& session, StoredCredentialOutcome outcome);
    friend std::optional<std::uint64_t> session_begin_authorizing(Session& session);
    friend SessionState session_show_prompt(Session& session, std::uint64_t attempt,
                                            api::DeviceAuthorizeOutput reply);
    friend SessionState session_fail_attempt(Session& session, std::uint64_t attempt, const CoreError& error);
    friend SessionState session_mark_signed_in(Session& session);
    friend SessionState session_cancel_sign_in(Session& session);
    friend SessionState session_sign_out(Session& session);
    friend SessionState session_reject(Session& session);
};

// A new session: Starting, attempt 0.
std::shared_ptr<Session> session_new();

SessionState session_snapshot(Session& session);
// The number of the latest sign-in attempt (0 before the first).
std::uint64_t session_attempt(Session& session);

// Only from Starting: Present signs in, Absent and Unreadable sign out,
// Locked stays in Starting so that a later load can still settle it.
SessionState session_settle_start(Session& session, StoredCredentialOutcome outcome);
// Only from SignedOut: enters Authorizing without a prompt and answers the new
// attempt number; otherwise none and nothing changes.
std::optional<std::uint64_t> session_begin_authorizing(Session& session);
// Only for the latest attempt while Authorizing: shows the reply's user code
// and plain address (an earlier prompt is replaced). The rest of the reply,
// the device code above all, is dropped here.
SessionState session_show_prompt(Session& session, std::uint64_t attempt, api::DeviceAuthorizeOutput reply);
// Only for the latest attempt, in whatever state: signs out with the reason
// the error gives. A stale attempt's failure changes nothing.
SessionState session_fail_attempt(Session& session, std::uint64_t attempt, const CoreError& error);
// Unconditional.
SessionState session_mark_signed_in(Session& session);
SessionState session_cancel_sign_in(Session& session);
SessionState session_sign_out(Session& session);
// Only from SignedIn: the service refused the bearer.
SessionState session_reject(Session& session);

}  // namespace vorna::core
