/*
 * Checks the session state machine by putting a fresh session into a chosen state, applying one
 * operation and comparing the state returned, the state held and the attempt number with a table
 * row. The starting states are reached by calling the real operations, so a row also depends on
 * the steps that lead to it. The attempt number ties a prompt or failure to the sign-in it belongs
 * to, and the rows vary it against the session's current one to show what is ignored. Three plain
 * tests add the refusal of a sign-in before settling, the fields a prompt keeps and the mapping
 * from error kinds to sign-out reasons.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "core/core_error.h"
#include "core/session.h"

using vorna::api::DeviceAuthorizeOutput;
using vorna::core::CoreError;
using vorna::core::CoreErrorKind;
using vorna::core::DevicePrompt;
using vorna::core::Session;
using vorna::core::SessionState;
using vorna::core::SignOutReason;
using vorna::core::StoredCredentialOutcome;
namespace core = vorna::core;

namespace {

using Starting = SessionState::Starting;
using SignedOut = SessionState::SignedOut;
using Authorizing = SessionState::Authorizing;
using SignedIn = SessionState::SignedIn;

// The device code stands in both device_code and the complete address, so a prompt that took over
// either would not equal what prompt() builds. The user code is the one part that varies between
// callers.
DeviceAuthorizeOutput reply(std::string user_code) {
    return DeviceAuthorizeOutput{
        .device_code = "device-code-secret",
        .expires_in = 900,
        .interval = 5,
        .user_code = std::move(user_code),
        .verification_uri = "https://vornaapp.com/device",
        .verification_uri_complete = "https://vornaapp.com/device?code=device-code-secret",
    };
}

// The expected counterpart of reply(): the plain address must stay the same text in both, or the
// show_prompt rows stop matching.
DevicePrompt prompt(std::string user_code) {
    return DevicePrompt{.user_code = std::move(user_code), .verification_uri = "https://vornaapp.com/device"};
}

// Brings a fresh session into the state a row starts from, through the
// operations themselves, and answers the attempt number reached.
struct Start {
    // Becomes part of the generated test name, so it has to stay within letters, digits and
    // underscores.
    std::string name;
    // Runs on a session straight from session_new, so attempts count up from 0.
    std::function<void(Session&)> reach;
};

// Nothing to do: session_new already gives Starting with attempt 0.
const Start kStarting{"starting", [](Session&) {}};
// A locked store leaves the session in Starting, so this holds the same state as kStarting. The
// rows from it show that a later settle is still accepted.
const Start kStartingLocked{"starting_after_locked", [](Session& s) {
                                core::session_settle_start(s, StoredCredentialOutcome::Locked);
                            }};
// An absent credential ends Starting without opening an attempt, so the number is still 0 here.
const Start kSignedOutPlain{
    "signed_out", [](Session& s) { core::session_settle_start(s, StoredCredentialOutcome::Absent); }};
// Differs from the plain start in the reason alone, which shows whether an operation replaces it:
// a cancel turns it into SignedOut, a reject leaves CredentialsUnreadable.
const Start kSignedOutUnreadable{"signed_out_unreadable", [](Session& s) {
                                     core::session_settle_start(s, StoredCredentialOutcome::Unreadable);
                                 }};
// Attempt 1 running, no prompt yet.
const Start kAuthorizing{"authorizing", [](Session& s) {
                             // Settling has to come first, because a begin during Starting is
                             // refused and the attempt would stay 0.
                             core::session_settle_start(s, StoredCredentialOutcome::Absent);
                             core::session_begin_authorizing(s);
                         }};
// Attempt 1 running and showing its code.
const Start kAuthorizingWithPrompt{"authorizing_with_prompt", [](Session& s) {
                                       core::session_settle_start(s, StoredCredentialOutcome::Absent);
                                       core::session_begin_authorizing(s);
                                       // The 1 must match the attempt just begun, or the prompt
                                       // would be ignored. OLD-CODE differs from the NEW-CODE of
                                       // the tested operation, so a kept prompt can be told from a
                                       // replaced one.
                                       core::session_show_prompt(s, 1, reply("OLD-CODE"));
                                   }};
// Attempt 1 cancelled by the user; no newer attempt.
const Start kCancelled{"cancelled_attempt_1", [](Session& s) {
                           core::session_settle_start(s, StoredCredentialOutcome::Absent);
                           core::session_begin_authorizing(s);
                           // Cancelling leaves the number at 1, so a late failure of attempt 1
                           // still counts as the latest and changes the reason.
                           core::session_cancel_sign_in(s);
                       }};
// Attempt 1 cancelled, attempt 2 running.
const Start kSecondAttempt{"authorizing_attempt_2", [](Session& s) {
                               core::session_settle_start(s, StoredCredentialOutcome::Absent);
                               core::session_begin_authorizing(s);
                               // Needed between the two begins: a begin while Authorizing is
                               // refused, and the number would stay 1.
                               core::session_cancel_sign_in(s);
                               core::session_begin_authorizing(s);
                           }};
const Start kSignedIn{"signed_in",
                      [](Session& s) { core::session_settle_start(s, StoredCredentialOutcome::Present); }};

// One operation under test, wrapped so that functions with different parameters share one
// signature and answer the resulting state.
struct Transition {
    std::string name;
    std::function<SessionState(Session&)> apply;
};

// The outcome is captured by value, because the lambda lives on in the table after this call has
// returned.
Transition settle(StoredCredentialOutcome outcome, std::string name) {
    return {std::move(name), [outcome](Session& s) { return core::session_settle_start(s, outcome); }};
}
// Taking the attempt as a parameter lets a row pick a stale, current or not yet begun one: with
// attempt 2 running, 1 is stale and ignored while 2 sets the prompt.
Transition show_prompt(std::uint64_t attempt) {
    return {"show_prompt_" + std::to_string(attempt),
            [attempt](Session& s) { return core::session_show_prompt(s, attempt, reply("NEW-CODE")); }};
}
// The attempt goes into the name, so the same error for attempts 1 and 2 stays apart, as in
// fail_1_access_denied and fail_2_access_denied.
Transition fail(std::uint64_t attempt, CoreErrorKind kind, std::string name) {
    return {"fail_" + std::to_string(attempt) + "_" + std::move(name), [attempt, kind](Session& s) {
                return core::session_fail_attempt(s, attempt, CoreError::of(kind, "detail"));
            }};
}
// session_begin_authorizing answers an optional attempt number and not a state, so the state is
// read back with a snapshot.
const Transition kBegin{"begin_authorizing", [](Session& s) {
                            core::session_begin_authorizing(s);
                            return core::session_snapshot(s);
                        }};
const Transition kMarkSignedIn{"mark_signed_in", [](Session& s) { return core::session_mark_signed_in(s); }};
const Transition kCancel{"cancel_sign_in", [](Session& s) { return core::session_cancel_sign_in(s); }};
const Transition kSignOut{"sign_out", [](Session& s) { return core::session_sign_out(s); }};
const Transition kReject{"reject", [](Session& s) { return core::session_reject(s); }};

struct Row {
    Start from;
    Transition op;
    SessionState after;
    // Counts sign-ins begun and does not follow the state: after a cancel from attempt 1 it is
    // still 1.
    std::uint64_t attempt_after;
    // What session_begin_authorizing answers for this row (begin rows only).
    std::optional<std::uint64_t> begun = std::nullopt;
};

// GoogleTest finds this by argument-dependent lookup and uses it to describe the parameter in
// failure messages.
void PrintTo(const Row& row, std::ostream* os) {
    *os << row.from.name << " / " << row.op.name;
}

SessionState st(SessionState::Variant v) {
    return SessionState{std::move(v)};
}

// A row reads start, operation, expected state, expected attempt and, for a begin, the expected
// answer. For example, kCancelled with kBegin expects Authorizing, attempt 2 and the answer 2,
// because attempt 1 was used up by the cancelled sign-in. A begin row with nullopt is a refusal,
// which leaves state and number as they were.
std::vector<Row> transition_table() {
    // The one result shared by an absent credential, a cancel and a sign-out, whatever the state
    // before.
    const auto plain = st(SignedOut{SignOutReason::SignedOut});
    return {
        // Settling the start-up load acts only while Starting.
        {kStarting, settle(StoredCredentialOutcome::Present, "settle_present"), st(SignedIn{}), 0},
        {kStarting, settle(StoredCredentialOutcome::Absent, "settle_absent"), plain, 0},
        {kStarting, settle(StoredCredentialOutcome::Locked, "settle_locked"), st(Starting{}), 0},
        {kStarting, settle(StoredCredentialOutcome::Unreadable, "settle_unreadable"),
         st(SignedOut{SignOutReason::CredentialsUnreadable}), 0},
        {kStartingLocked, settle(StoredCredentialOutcome::Absent, "settle_absent"), plain, 0},
        {kStartingLocked, settle(StoredCredentialOutcome::Present, "settle_present"), st(SignedIn{}), 0},
        {kSignedIn, settle(StoredCredentialOutcome::Present, "settle_present"), st(SignedIn{}), 0},
        {kSignedIn, settle(StoredCredentialOutcome::Absent, "settle_absent"), st(SignedIn{}), 0},
        {kSignedOutPlain, settle(StoredCredentialOutcome::Present, "settle_present"), plain, 0},
        {kAuthorizing, settle(StoredCredentialOutcome::Unreadable, "settle_unreadable"), st(Authorizing{}),
         1},

        // A sign-in starts only from SignedOut, whatever the reason.
        {kStarting, kBegin, st(Starting{}), 0, std::nullopt},
        {kSignedOutPlain, kBegin, st(Authorizing{}), 1, 1},
        {kSignedOutUnreadable, kBegin, st(Authorizing{}), 1, 1},
        {kCancelled, kBegin, st(Authorizing{}), 2, 2},
        {kAuthorizing, kBegin, st(Authorizing{}), 1, std::nullopt},
        {kSignedIn, kBegin, st(SignedIn{}), 0, std::nullopt},

        // The prompt needs the latest attempt and Authorizing.
        {kAuthorizing, show_prompt(1), st(Authorizing{prompt("NEW-CODE")}), 1},
        {kAuthorizingWithPrompt, show_prompt(1), st(Authorizing{prompt("NEW-CODE")}), 1},
        {kAuthorizing, show_prompt(2), st(Authorizing{}), 1},
        {kAuthorizing, show_prompt(0), st(Authorizing{}), 1},
        {kCancelled, show_prompt(1), plain, 1},
        {kSecondAttempt, show_prompt(1), st(Authorizing{}), 2},
        {kSecondAttempt, show_prompt(2), st(Authorizing{prompt("NEW-CODE")}), 2},

        // A failure needs only the latest attempt number, the state is not
        // looked at; the error picks the reason.
        {kAuthorizing, fail(1, CoreErrorKind::AccessDenied, "access_denied"),
         st(SignedOut{SignOutReason::GrantDeclined}), 1},
        {kAuthorizing, fail(1, CoreErrorKind::ExpiredToken, "expired_token"),
         st(SignedOut{SignOutReason::GrantExpired}), 1},
        {kAuthorizing, fail(1, CoreErrorKind::Transport, "transport"), st(SignedOut{SignOutReason::Offline}),
         1},
        {kAuthorizing, fail(1, CoreErrorKind::Throttled, "throttled"),
         st(SignedOut{SignOutReason::SignInFailed}), 1},
        {kAuthorizing, fail(1, CoreErrorKind::InvalidToken, "invalid_token"),
         st(SignedOut{SignOutReason::SignInFailed}), 1},
        {kAuthorizingWithPrompt, fail(1, CoreErrorKind::ServerError, "server_error"),
         st(SignedOut{SignOutReason::SignInFailed}), 1},
        {kCancelled, fail(1, CoreErrorKind::ExpiredToken, "expired_token"),
         st(SignedOut{SignOutReason::GrantExpired}), 1},
        {kSignedIn, fail(0, CoreErrorKind::Transport, "transport"), st(SignedOut{SignOutReason::Offline}), 0},
        {kSecondAttempt, fail(1, CoreErrorKind::AccessDenied, "access_denied"), st(Authorizing{}), 2},
        {kAuthorizing, fail(2, CoreErrorKind::AccessDenied, "access_denied"), st(Authorizing{}), 1},

        // No guard.
        {kStarting, kMarkSignedIn, st(SignedIn{}), 0},
        {kSignedOutUnreadable, kMarkSignedIn, st(SignedIn{}), 0},
        {kAuthorizingWithPrompt, kMarkSignedIn, st(SignedIn{}), 1},
        {kSignedIn, kMarkSignedIn, st(SignedIn{}), 0},
        {kStarting, kCancel, plain, 0},
        {kAuthorizingWithPrompt, kCancel, plain, 1},
        {kSignedIn, kCancel, plain, 0},
        {kSignedOutUnreadable, kCancel, plain, 0},
        {kStartingLocked, kSignOut, plain, 0},
        {kAuthorizing, kSignOut, plain, 1},
        {kSignedIn, kSignOut, plain, 0},
        {kSignedOutUnreadable, kSignOut, plain, 0},

        // A refusal counts only while signed in.
        {kSignedIn, kReject, st(SignedOut{SignOutReason::SessionRejected}), 0},
        {kStarting, kReject, st(Starting{}), 0},
        {kSignedOutUnreadable, kReject, st(SignedOut{SignOutReason::CredentialsUnreadable}), 0},
        {kAuthorizingWithPrompt, kReject, st(Authorizing{prompt("OLD-CODE")}), 1},
    };
}

class SessionTransitions : public ::testing::TestWithParam<Row> {};

TEST_P(SessionTransitions, MovesAsTheTableSays) {
    const Row& row = GetParam();
    auto session = core::session_new();
    row.from.reach(*session);
    // Read after the start was reached, so it holds that start's number, such as 2 for
    // kSecondAttempt, and not the 0 of a new session.
    const auto before_attempt = core::session_attempt(*session);

    std::optional<std::uint64_t> begun;
    SessionState returned;
    // Begin is recognized by its name and called directly, because the wrapper hands back a state
    // and would lose the attempt number answered.
    if (row.op.name == kBegin.name) {
        begun = core::session_begin_authorizing(*session);
        returned = core::session_snapshot(*session);
        // Both sides are optionals, so a refusal has to be nullopt and an answer of 0 would fail.
        EXPECT_EQ(begun, row.begun);
    } else {
        returned = row.op.apply(*session);
    }
    // The returned copy is the state after the change, and it is what the
    // session now holds.
    EXPECT_EQ(returned, row.after);
    // A second read from the session catches an operation that returns the right copy without
    // storing it.
    EXPECT_EQ(core::session_snapshot(*session), row.after);
    EXPECT_EQ(core::session_attempt(*session), row.attempt_after);
    // Begin is the one operation here that may move the number. Later prompts and failures are
    // matched against it, so a change anywhere else would cut off a running attempt.
    if (row.op.name != kBegin.name) {
        EXPECT_EQ(core::session_attempt(*session), before_attempt);
    }
}

INSTANTIATE_TEST_SUITE_P(Table, SessionTransitions, ::testing::ValuesIn(transition_table()),
                         [](const ::testing::TestParamInfo<Row>& info) {
                             // GoogleTest requires unique names, and the index keeps them so even
                             // if two rows share start and operation. The first row becomes
                             // from_starting__settle_present_0.
                             return "from_" + info.param.from.name + "__" + info.param.op.name + "_" +
                                    std::to_string(info.index);
                         });

// The refused begin must also leave the counter at 0, so a refusal uses up no attempt number.
TEST(Session, AFreshSessionIsStartingAndAdmitsNoSignIn) {
    auto session = core::session_new();
    EXPECT_EQ(core::session_snapshot(*session), st(Starting{}));
    EXPECT_EQ(core::session_begin_authorizing(*session), std::nullopt);
    EXPECT_EQ(core::session_attempt(*session), 0u);
}

// The prompt is built from the plain address; the complete one embeds the
// device code and must never reach the window.
TEST(Session, ThePromptKeepsOnlyTheUserCodeAndThePlainAddress) {
    auto session = core::session_new();
    core::session_settle_start(*session, StoredCredentialOutcome::Absent);
    const auto attempt = core::session_begin_authorizing(*session);
    // Stops the test on a refusal, since the next step dereferences the attempt.
    ASSERT_EQ(attempt, std::optional<std::uint64_t>(1));
    auto state = core::session_show_prompt(*session, *attempt, reply("WDJB-MJHT"));
    const auto* authorizing = state.get_if<Authorizing>();
    ASSERT_NE(authorizing, nullptr);
    ASSERT_TRUE(authorizing->prompt.has_value());
    EXPECT_EQ(authorizing->prompt->user_code, "WDJB-MJHT");
    // Compared whole, so the complete address with its code parameter would fail here.
    EXPECT_EQ(authorizing->prompt->verification_uri, "https://vornaapp.com/device");
}

// Every kind the service or the core can end a sign-in with lands on exactly
// one reason.
TEST(Session, EveryErrorKindMapsToItsSignOutReason) {
    // Walks the kinds by number, which relies on them running without gaps from 0 to
    // CredentialStore. A kind placed after that one would not be visited.
    for (int k = 0; k <= static_cast<int>(CoreErrorKind::CredentialStore); ++k) {
        const auto kind = static_cast<CoreErrorKind>(k);
        // The fallback for kinds not named below, so a new kind within the range is expected to
        // give SignInFailed until a line for it is added.
        SignOutReason expected = SignOutReason::SignInFailed;
        if (kind == CoreErrorKind::AccessDenied) expected = SignOutReason::GrantDeclined;
        if (kind == CoreErrorKind::ExpiredToken) expected = SignOutReason::GrantExpired;
        if (kind == CoreErrorKind::Transport) expected = SignOutReason::Offline;
        // Many kinds share one expected reason, so the number is printed to tell which of them
        // failed.
        EXPECT_EQ(core::sign_out_reason_for(CoreError::of(kind)), expected) << "kind " << k;
    }
}

}  // namespace
