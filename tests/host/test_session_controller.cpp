/*
 * Drives a SessionController through sequences of calls and compares the views it answers with the
 * expected ones. Small factories build the steps, closures that take the controller; a table row
 * lists the steps of one scenario, and a parameterised test runs each row on a fresh controller.
 * The steps of one sign-in share its attempt through a Flow, so a begin step has to come before
 * the finish, fail or prompt step that uses it. The tests after the table hold the attempts
 * themselves, to check cancel flags, numbering and which attempt stays in flight when an older one
 * ends late.
 */
#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "core/core_error.h"
#include "core/session.h"
#include "host/core_parts.h"
#include "host/session_controller.h"

using vorna::api::DeviceAuthorizeOutput;
using vorna::core::CoreError;
using vorna::core::CoreErrorKind;
using vorna::core::DevicePrompt;
using vorna::core::StoredCredentialOutcome;
using vorna::host::SessionController;
using vorna::host::SessionView;
using vorna::host::SignInAttempt;
namespace core = vorna::core;
namespace host = vorna::host;

namespace {

// The detail text is a fixed filler; the expectations here depend on the kind alone.
CoreError error(CoreErrorKind kind) {
    return CoreError::of(kind, "detail");
}

// The expected prompt in view_table repeats the user code and the plain verification address, so a
// change to either has to be made in both places.
DeviceAuthorizeOutput reply() {
    return DeviceAuthorizeOutput{
        .device_code = "device-code",
        .expires_in = 900,
        .interval = 5,
        .user_code = "WDJB-MJHT",
        .verification_uri = "https://vornaapp.com/device",
        .verification_uri_complete = "https://vornaapp.com/device?code=device-code",
    };
}

SessionView view(SessionView::Variant v) {
    return SessionView{std::move(v)};
}
// A notice is a message key such as host::kNoticeOffline; nullopt expects a signed-out view
// without one.
SessionView signed_out(std::optional<std::string_view> notice) {
    return view(SessionView::SignedOut{notice});
}

// Each step drives the controller the way one of its callers does and answers
// the view that call returned.
using Step = std::function<SessionView(SessionController&)>;

// The outcome is captured by value, because the step runs long after this factory has returned.
Step settle(StoredCredentialOutcome outcome) {
    return [outcome](SessionController& c) { return c.settle_stored_credential(outcome); };
}
// Keeps only the view of the answer. Whether an attempt was there to cancel is checked through
// had_attempt in the separate tests.
Step cancel() {
    return [](SessionController& c) { return c.cancel_sign_in().view; };
}
// The attempt a row's sign-in runs with, kept as the sign-in task keeps it.
struct Flow {
    // Empty until a begin step has run, and also after a refused begin, since begin_into stores
    // whatever the controller answered. The fail, finish and prompt steps dereference it, so they
    // need an accepted begin earlier in the row.
    std::optional<SignInAttempt> attempt;
};
// Takes a pointer because the steps are built before they run: the attempt is written while the
// row executes, and later steps read it through the same pointer. The Flow must therefore outlive
// the steps.
Step begin_into(Flow* flow) {
    return [flow](SessionController& c) {
        auto begun = c.begin_sign_in();
        flow->attempt = begun.attempt;
        return begun.view;
    };
}
// The attempt may already have been cancelled; the row cancelled_then_task_fails uses this to show
// that a late failure adds no notice.
Step fail(Flow* flow, CoreErrorKind kind) {
    return [flow, kind](SessionController& c) { return c.fail_sign_in(*flow->attempt, error(kind)); };
}
Step finish(Flow* flow) {
    return [flow](SessionController& c) { return c.finish_sign_in(*flow->attempt).view; };
}
// Hands the prompt to the session directly, with the attempt number to say which sign-in it
// belongs to, and then reads the view from the controller.
Step prompt(Flow* flow) {
    return [flow](SessionController& c) {
        core::session_show_prompt(*c.session(), flow->attempt->number, reply());
        return c.session_view();
    };
}
// A session check belongs to no sign-in, so this step needs no Flow.
Step check(CoreErrorKind kind) {
    return [kind](SessionController& c) { return c.settle_session_check(error(kind)); };
}
// Changes the session without telling the controller; the view read afterwards must follow the
// session all the same.
Step reject() {
    return [](SessionController& c) {
        core::session_reject(*c.session());
        return c.session_view();
    };
}
// Signs out at the session itself rather than through cancel_sign_in. The row that uses it wants a
// plain sign-out while the unreadable flag is still up.
Step sign_out() {
    return [](SessionController& c) {
        core::session_sign_out(*c.session());
        return c.session_view();
    };
}

struct ViewRow {
    // Also becomes the last part of the generated test name, so it has to be unique in the table
    // and made of letters, digits and underscores.
    std::string name;
    // A function instead of a finished list, because the table is built before a test body has a
    // Flow to point to. The test calls it with the Flow of its own run.
    std::function<std::vector<Step>(Flow*)> steps;
    // The view after the last step, or the controller's start view for a row without steps.
    SessionView expected;
};

// GoogleTest finds this overload by argument-dependent lookup and prints the row's name where it
// would otherwise dump the bytes of the object.
void PrintTo(const ViewRow& row, std::ostream* os) {
    *os << row.name;
}

std::vector<ViewRow> view_table() {
    using SO = StoredCredentialOutcome;
    // The rows capture this by value, since their lambdas are called after view_table has
    // returned.
    const auto in = [](SO o) { return settle(o); };
    // What the session is expected to show after the prompt step has handed it reply().
    const DevicePrompt shown{.user_code = "WDJB-MJHT", .verification_uri = "https://vornaapp.com/device"};
    return {
        {"fresh", [](Flow*) { return std::vector<Step>{}; }, view(SessionView::Starting{})},
        {"locked", [in](Flow*) { return std::vector<Step>{in(SO::Locked)}; }, view(SessionView::Locked{})},
        {"locked_then_present", [in](Flow*) { return std::vector<Step>{in(SO::Locked), in(SO::Present)}; },
         view(SessionView::SignedIn{})},
        {"locked_then_absent", [in](Flow*) { return std::vector<Step>{in(SO::Locked), in(SO::Absent)}; },
         signed_out(std::nullopt)},
        {"present", [in](Flow*) { return std::vector<Step>{in(SO::Present)}; },
         view(SessionView::SignedIn{})},
        {"absent", [in](Flow*) { return std::vector<Step>{in(SO::Absent)}; }, signed_out(std::nullopt)},
        {"unreadable", [in](Flow*) { return std::vector<Step>{in(SO::Unreadable)}; },
         signed_out(host::kNoticeCredentialsUnreadable)},
        // A Locked outcome kept from earlier does not colour a later state.
        {"locked_outcome_then_signed_in_by_sign_in",
         [in](Flow* f) {
             // Unreadable has to stand between the two: it leads from the locked view to the
             // signed-out state, from which the begin is accepted.
             return std::vector<Step>{in(SO::Locked), in(SO::Unreadable), begin_into(f), finish(f)};
         },
         view(SessionView::SignedIn{})},

        {"authorizing_without_prompt",
         [in](Flow* f) { return std::vector<Step>{in(SO::Absent), begin_into(f)}; },
         view(SessionView::Authorizing{std::nullopt})},
        {"authorizing_with_prompt",
         [in](Flow* f) { return std::vector<Step>{in(SO::Absent), begin_into(f), prompt(f)}; },
         view(SessionView::Authorizing{shown})},

        {"declined",
         [in](Flow* f) {
             // Absent comes first because it brings the session to the signed-out state that a
             // sign-in starts from. AccessDenied then gets its own notice, not the general one for
             // a failed sign-in.
             return std::vector<Step>{in(SO::Absent), begin_into(f), fail(f, CoreErrorKind::AccessDenied)};
         },
         signed_out(host::kNoticeGrantDeclined)},
        {"expired",
         [in](Flow* f) {
             return std::vector<Step>{in(SO::Absent), begin_into(f), fail(f, CoreErrorKind::ExpiredToken)};
         },
         signed_out(host::kNoticeGrantExpired)},
        {"offline",
         [in](Flow* f) {
             // The same kind has another effect in a session check: the row check_transport stays
             // signed in, while a sign-in ends with the offline notice.
             return std::vector<Step>{in(SO::Absent), begin_into(f), fail(f, CoreErrorKind::Transport)};
         },
         signed_out(host::kNoticeOffline)},
        {"failed_throttled",
         [in](Flow* f) {
             // Throttled has no notice of its own and falls to the general one for a failed
             // sign-in.
             return std::vector<Step>{in(SO::Absent), begin_into(f), fail(f, CoreErrorKind::Throttled)};
         },
         signed_out(host::kNoticeSignInFailed)},
        {"signed_in_by_sign_in",
         [in](Flow* f) { return std::vector<Step>{in(SO::Absent), begin_into(f), finish(f)}; },
         view(SessionView::SignedIn{})},
        {"rejected", [in](Flow*) { return std::vector<Step>{in(SO::Present), reject()}; },
         signed_out(host::kNoticeSessionRejected)},

        // A failed stored-session check acts only while signed in.
        {"check_no_bearer",
         [in](Flow*) { return std::vector<Step>{in(SO::Present), check(CoreErrorKind::NoBearerToken)}; },
         signed_out(std::nullopt)},
        {"check_locked",
         [in](Flow*) {
             // A store found locked by the check signs the session out, whereas a Locked outcome
             // of the stored credential shows the locked view.
             return std::vector<Step>{in(SO::Present), check(CoreErrorKind::CredentialStoreLocked)};
         },
         signed_out(host::kNoticeCredentialsUnreadable)},
        {"check_store_failure",
         [in](Flow*) { return std::vector<Step>{in(SO::Present), check(CoreErrorKind::CredentialStore)}; },
         signed_out(host::kNoticeCredentialsUnreadable)},
        {"check_transport",
         [in](Flow*) { return std::vector<Step>{in(SO::Present), check(CoreErrorKind::Transport)}; },
         view(SessionView::SignedIn{})},
        {"check_invalid_token",
         [in](Flow*) { return std::vector<Step>{in(SO::Present), check(CoreErrorKind::InvalidToken)}; },
         view(SessionView::SignedIn{})},
        {"check_locked_while_signed_out",
         [in](Flow*) {
             // The session is already signed out when the error arrives. The missing notice shows
             // that the check did not raise the unreadable flag either.
             return std::vector<Step>{in(SO::Absent), check(CoreErrorKind::CredentialStoreLocked)};
         },
         signed_out(std::nullopt)},
        {"check_locked_while_starting",
         [](Flow*) { return std::vector<Step>{check(CoreErrorKind::CredentialStoreLocked)}; },
         view(SessionView::Starting{})},
        // The unreadable flag keeps showing on later plain sign-outs until a
        // sign-in starts.
        {"check_locked_then_plain_sign_out",
         [in](Flow*) {
             // The check signs out and raises the flag. The sign-out after it has no notice of its
             // own, so the flag supplies one, as in the case of SignedOut with true in
             // MapsEveryReason.
             return std::vector<Step>{in(SO::Present), check(CoreErrorKind::CredentialStoreLocked),
                                      sign_out()};
         },
         signed_out(host::kNoticeCredentialsUnreadable)},
        {"check_locked_then_sign_in_cancelled",
         [in](Flow* f) {
             // Starts like the row before, but the begin lowers the flag, so the sign-out done by
             // the cancel shows no notice.
             return std::vector<Step>{in(SO::Present), check(CoreErrorKind::CredentialStoreLocked),
                                      begin_into(f), cancel()};
         },
         signed_out(std::nullopt)},
        // A sign-in's own failure notice wins over the flag.
        {"check_locked_then_sign_in_offline",
         [in](Flow* f) {
             return std::vector<Step>{in(SO::Present), check(CoreErrorKind::CredentialStoreLocked),
                                      begin_into(f), fail(f, CoreErrorKind::Transport)};
         },
         signed_out(host::kNoticeOffline)},

        {"cancelled", [in](Flow* f) { return std::vector<Step>{in(SO::Absent), begin_into(f), cancel()}; },
         signed_out(std::nullopt)},
        {"cancelled_then_task_fails",
         [in](Flow* f) {
             // The failure arrives after the cancel has signed out. The declined notice must not
             // replace the plain signed-out view.
             return std::vector<Step>{in(SO::Absent), begin_into(f), cancel(),
                                      fail(f, CoreErrorKind::AccessDenied)};
         },
         signed_out(std::nullopt)},
        {"cancelled_then_task_succeeds",
         [in](Flow* f) { return std::vector<Step>{in(SO::Absent), begin_into(f), cancel(), finish(f)}; },
         signed_out(std::nullopt)},
        {"cancel_while_signed_in", [in](Flow*) { return std::vector<Step>{in(SO::Present), cancel()}; },
         signed_out(std::nullopt)},
    };
}

class SessionViews : public ::testing::TestWithParam<ViewRow> {};

TEST_P(SessionViews, EachCallAnswersTheViewTheSessionNowShows) {
    const ViewRow& row = GetParam();
    SessionController controller(core::session_new());
    // Declared outside the loop because the steps keep a pointer to it.
    Flow flow;
    // For the row without steps the loop body is skipped and this start view is what gets
    // compared.
    SessionView last = controller.session_view();
    for (const Step& step : row.steps(&flow)) {
        last = step(controller);
        // What a call answers is what the window would read right after it.
        EXPECT_EQ(last, controller.session_view());
    }
    EXPECT_EQ(last, row.expected);
    EXPECT_FALSE(last.is<SessionView::Unavailable>());
}

// Names each case after its row instead of its index, so a test filter can pick a scenario by
// name.
INSTANTIATE_TEST_SUITE_P(Table, SessionViews, ::testing::ValuesIn(view_table()),
                         [](const ::testing::TestParamInfo<ViewRow>& info) { return info.param.name; });

// Every sign-out reason has its notice; only a plain sign-out depends on the
// unreadable flag.
TEST(SessionNotice, MapsEveryReason) {
    using core::SignOutReason;
    struct Case {
        SignOutReason reason;
        // The flag that a failed session check raises in the controller; here it is passed in
        // directly.
        bool unreadable;
        std::optional<std::string_view> notice;
    };
    // The keys are written out instead of taken from the kNotice constants, so a changed key text
    // fails here even when the view table still passes. SignInFailed and SignedOut come with both
    // flag values: the first keeps its notice, the second goes from none to the credentials
    // notice.
    const Case cases[] = {
        {SignOutReason::CredentialsUnreadable, false, "session_notice_credentials_unreadable"},
        {SignOutReason::SessionRejected, false, "session_notice_session_rejected"},
        {SignOutReason::GrantExpired, false, "session_notice_grant_expired"},
        {SignOutReason::GrantDeclined, false, "session_notice_grant_declined"},
        {SignOutReason::Offline, false, "session_notice_offline"},
        {SignOutReason::SignInFailed, false, "session_notice_sign_in_failed"},
        {SignOutReason::SignInFailed, true, "session_notice_sign_in_failed"},
        {SignOutReason::SignedOut, false, std::nullopt},
        {SignOutReason::SignedOut, true, "session_notice_credentials_unreadable"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(host::session_notice(c.reason, c.unreadable), c.notice)
            << core::sign_out_reason_name(c.reason) << " unreadable=" << c.unreadable;
    }
}

// GoogleTest makes a new fixture object for each test, so each one gets a new session and attempt
// numbers begin at 1 again.
class SessionControllerTest : public ::testing::Test {
  protected:
    SessionController controller{core::session_new()};
};

TEST_F(SessionControllerTest, NoSignInStartsWhileSignedInOrAlreadyAuthorizing) {
    controller.settle_stored_credential(StoredCredentialOutcome::Present);
    auto refused = controller.begin_sign_in();
    EXPECT_FALSE(refused.attempt.has_value());
    EXPECT_EQ(refused.view, view(SessionView::SignedIn{}));
    // Nothing was stored: a cancel finds no attempt.
    EXPECT_FALSE(controller.cancel_sign_in().had_attempt);

    // Accepted now, because the cancel above signed the session out although it found no attempt.
    auto first = controller.begin_sign_in();
    ASSERT_TRUE(first.attempt.has_value());
    // The refused begin used up no number.
    EXPECT_EQ(first.attempt->number, 1u);
    auto second = controller.begin_sign_in();
    EXPECT_FALSE(second.attempt.has_value());
    // The first attempt is still the one in flight.
    auto cancelled = controller.cancel_sign_in();
    EXPECT_TRUE(cancelled.had_attempt);
    // The attempt held here sees a cancel made through the controller, so the two share one flag.
    // This is how a running task learns that it was cancelled.
    EXPECT_TRUE(first.attempt->cancelled());
}

// A refused begin leaves the unreadable flag alone; only a sign-in that
// starts clears it.
TEST_F(SessionControllerTest, ARefusedBeginKeepsTheUnreadableFlag) {
    controller.settle_stored_credential(StoredCredentialOutcome::Present);
    controller.settle_session_check(error(CoreErrorKind::CredentialStoreLocked));
    // Signs in again without a sign-in attempt, so the next begin is refused while the flag raised
    // by the check is still up.
    core::session_mark_signed_in(*controller.session());
    EXPECT_FALSE(controller.begin_sign_in().attempt.has_value());
    // A plain sign-out brings no notice of its own, so the credentials notice expected next can
    // come only from the flag.
    core::session_sign_out(*controller.session());
    EXPECT_EQ(controller.session_view(), signed_out(host::kNoticeCredentialsUnreadable));
}

TEST_F(SessionControllerTest, CancelWithNothingInFlightStillSignsOut) {
    controller.settle_stored_credential(StoredCredentialOutcome::Present);
    // had_attempt only tells whether a sign-in was in flight; the sign-out happens either way.
    auto cancelled = controller.cancel_sign_in();
    EXPECT_FALSE(cancelled.had_attempt);
    EXPECT_EQ(cancelled.view, signed_out(std::nullopt));
}

TEST_F(SessionControllerTest, ACancelledAttemptsSuccessIsReportedAsCancelled) {
    controller.settle_stored_credential(StoredCredentialOutcome::Absent);
    auto attempt = controller.begin_sign_in().attempt;
    ASSERT_TRUE(attempt.has_value());
    EXPECT_FALSE(attempt->cancelled());
    EXPECT_TRUE(controller.cancel_sign_in().had_attempt);
    EXPECT_TRUE(attempt->cancelled());
    // The task reports success although its flag is up. The answer has to say cancelled, and the
    // session has to stay signed out.
    auto finished = controller.finish_sign_in(*attempt);
    EXPECT_TRUE(finished.cancelled);
    EXPECT_EQ(finished.view, signed_out(std::nullopt));
}

// The finish of an attempt takes out only its own entry.
TEST_F(SessionControllerTest, AFinishedAttemptLeavesNothingInFlight) {
    controller.settle_stored_credential(StoredCredentialOutcome::Absent);
    auto attempt = controller.begin_sign_in().attempt;
    ASSERT_TRUE(attempt.has_value());
    auto finished = controller.finish_sign_in(*attempt);
    EXPECT_FALSE(finished.cancelled);
    EXPECT_EQ(finished.view, view(SessionView::SignedIn{}));
    // This cancel signs out but finds no attempt, so it must not raise the flag of the finished
    // one, which the next line checks.
    EXPECT_FALSE(controller.cancel_sign_in().had_attempt);
    EXPECT_FALSE(attempt->cancelled());
}

// Attempt 1 is cancelled and attempt 2 begins; attempt 1's task ending late
// must neither sign in nor take attempt 2 out of flight.
TEST_F(SessionControllerTest, ALateCancelledAttemptLeavesTheNewerOneInFlight) {
    controller.settle_stored_credential(StoredCredentialOutcome::Absent);
    auto first = controller.begin_sign_in().attempt;
    ASSERT_TRUE(first.has_value());
    // Signs out as well, which is what lets the next begin through.
    controller.cancel_sign_in();
    auto second = controller.begin_sign_in().attempt;
    ASSERT_TRUE(second.has_value());
    EXPECT_EQ(second->number, 2u);

    auto late = controller.finish_sign_in(*first);
    EXPECT_TRUE(late.cancelled);
    EXPECT_EQ(late.view, view(SessionView::Authorizing{std::nullopt}));
    // A second late report for the same attempt, this time a failure, must not put the expired
    // notice over the running sign-in.
    EXPECT_EQ(controller.fail_sign_in(*first, error(CoreErrorKind::ExpiredToken)),
              view(SessionView::Authorizing{std::nullopt}));

    // had_attempt shows that both late reports left attempt 2 in place.
    auto cancelled = controller.cancel_sign_in();
    EXPECT_TRUE(cancelled.had_attempt);
    EXPECT_TRUE(second->cancelled());
    auto finished = controller.finish_sign_in(*second);
    EXPECT_TRUE(finished.cancelled);
    EXPECT_EQ(finished.view, signed_out(std::nullopt));
}

// The session was signed out under a running attempt and a new one began:
// the older attempt's late success must neither sign in nor take the newer
// attempt out of flight.
TEST_F(SessionControllerTest, ANewAttemptRaisesTheFlagOfTheOneItReplaces) {
    controller.settle_stored_credential(StoredCredentialOutcome::Absent);
    auto first = controller.begin_sign_in().attempt;
    ASSERT_TRUE(first.has_value());
    // Goes past the controller, so attempt 1 is neither cancelled nor taken out of flight by this.
    core::session_sign_out(*controller.session());
    auto second = controller.begin_sign_in().attempt;
    ASSERT_TRUE(second.has_value());
    // Nothing has called cancel_sign_in; the begin of attempt 2 raised this flag when it replaced
    // attempt 1.
    EXPECT_TRUE(first->cancelled());
    EXPECT_FALSE(second->cancelled());
    EXPECT_NE(first->trail, second->trail);

    auto late = controller.finish_sign_in(*first);
    EXPECT_TRUE(late.cancelled);
    EXPECT_EQ(late.view, view(SessionView::Authorizing{std::nullopt}));

    auto cancelled = controller.cancel_sign_in();
    ASSERT_TRUE(cancelled.attempt.has_value());
    // Comparing the cancel members shows which attempt was taken out; had_attempt alone could not
    // tell the second from the first.
    EXPECT_EQ(cancelled.attempt->cancel, second->cancel) << "the newer attempt was still in flight";
    EXPECT_TRUE(second->cancelled());
}

// The slots the wiring fills later start empty; the desktop entry counts as
// not yet checked, so the first alerting set-up looks for it.
TEST(CoreParts, SlotsStartEmptyAndTheDesktopEntryUnchecked) {
    host::CoreParts parts;
    EXPECT_FALSE(parts.badge.has_value());
    EXPECT_EQ(parts.desktop_entry_seen, host::DesktopEntrySeen::NotChecked);
    // Pins the number too, because reordering the enumerators would still pass the comparison
    // above.
    EXPECT_EQ(static_cast<int>(parts.desktop_entry_seen), 2);
}

}  // namespace
