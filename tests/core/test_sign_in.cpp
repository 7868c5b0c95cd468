// The device sign-in, the stored-session check and the sign-out, against the
// scripted transport, the fake credential store and virtual time: the grant
// loop's arithmetic, what the window is shown, what is stored, what the
// service is told, and overlapping or cancelled attempts.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <format>
#include <functional>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "../desktop/test_log_capture.h"
#include "async/block_on.h"
#include "async/spawn.h"
#include "async/wait.h"
#include "core/bearer.h"
#include "core/sign_in.h"
#include "core/signals.h"
#include "core/vorna.h"
#include "core_rig.h"
#include "destination_test_support.h"
#include "host/core_parts.h"
#include "host/session_controller.h"
#include "host/sign_in_tasks.h"
#include "port_fakes.h"
#include "store/account_cache.h"
#include "store/sync_state.h"

namespace vorna::core {
namespace {

using namespace std::chrono_literals;
using host::SessionView;
using test::CoreRig;
using test::FakeHttpTransport;
using test::problem_reply;
using test::until;
using transport::HttpMethod;
using transport::HttpOutcome;
using transport::HttpRequest;

// ---------------------------------------------------------------- replies

struct DeviceReply {
    // The defaults describe a normal reply, so a test names just the fields it changes, in
    // declaration order as designated initializers demand. The code "dc-1" is also the one the
    // grant loop's expected request body holds.
    std::string device_code = "dc-1";
    std::int64_t expires_in = 600;
    std::int64_t interval = 5;
    std::string user_code = "WDJB-MJHT";
    std::string verification_uri = "https://vornaapp.test/device";
    // Differs from the plain address by its query, so a test can tell which of the two was opened
    // and which was shown.
    std::string verification_uri_complete = "https://vornaapp.test/device?code=dc-1";
};

// Gives the decoded form of the reply, for tests that start at the polling and skip the device
// request. The values are positional, so their order has to follow the fields of
// DeviceAuthorizeOutput.
api::DeviceAuthorizeOutput device_output(const DeviceReply& r) {
    return api::DeviceAuthorizeOutput{r.device_code, r.expires_in,       r.interval,
                                      r.user_code,   r.verification_uri, r.verification_uri_complete};
}

// Gives the same reply as JSON, for tests that run the attempt from its first request. The doubled
// braces are literal ones for std::format; the strings go in unescaped, so a quote or backslash in
// a field would break the JSON.
HttpOutcome device_reply(const DeviceReply& r = {}) {
    return FakeHttpTransport::reply(
        200, std::format(R"({{"device_code":"{}","expires_in":{},"interval":{},"user_code":"{}",)"
                         R"("verification_uri":"{}","verification_uri_complete":"{}"}})",
                         r.device_code, r.expires_in, r.interval, r.user_code, r.verification_uri,
                         r.verification_uri_complete));
}

// The bearer goes into the JSON unescaped. A space, as in "bad token", still parses, so such a
// reply gets as far as the check of the token's characters.
HttpOutcome token_reply(std::string_view bearer) {
    return FakeHttpTransport::reply(200,
                                    std::format(R"({{"access_token":"{}","token_type":"Bearer"}})", bearer));
}

// The one service refusal in the table that keeps the loop polling at its plain interval; the
// other 400 codes there end it.
HttpOutcome pending() {
    return problem_reply(400, "authorization_pending");
}

// Without a value the header is left out altogether, which differs from sending "0": in the table
// the first waits the full interval of 5 s and the second waits 1 s.
HttpOutcome throttled(std::optional<std::string> retry_after) {
    std::vector<transport::HttpHeader> headers{{"content-type", "application/problem+json"}};
    if (retry_after) headers.emplace_back("retry-after", *retry_after);
    return FakeHttpTransport::reply(429, R"({"code":"throttled","title":"t","status":429,"detail":"d"})",
                                    std::move(headers));
}

// Fills the error side of the outcome, so the caller sees a failed transport and no HTTP status at
// all.
HttpOutcome offline() {
    return std::unexpected(transport::TransportError::other("network is unreachable"));
}

// Gives the first header whose name matches exactly, case included, so callers pass names in lower
// case. A missing header gives nullopt, which stays distinct from one with an empty value.
std::optional<std::string> header_of(const HttpRequest& request, std::string_view name) {
    for (const auto& [key, value] : request.headers) {
        if (key == name) return value;
    }
    return std::nullopt;
}

// Matches the end of the URL, so tests need not know the base address. The copies keep the order
// of sending, and the method separates the GET and the DELETE that share "/auth/session".
std::vector<HttpRequest> requests_to(const FakeHttpTransport& http, HttpMethod method,
                                     std::string_view path) {
    std::vector<HttpRequest> found;
    for (auto& request : http.requests()) {
        if (request.method == method && request.url.ends_with(path)) found.push_back(request);
    }
    return found;
}

// Lets the context run, moving virtual time to the end of each wait, until
// `done` holds; false when it never did.
async::Task<bool> run_until(async::ManualClock* clock, std::function<bool()> done) {
    // The cap on the steps turns work that keeps setting new timers without reaching `done` into a
    // false result instead of an endless loop.
    for (int step = 0; step < 3000; ++step) {
        // Time may move only once the code under test is waiting on a timer; moving it earlier
        // would make that wait start from a later moment.
        co_await until([&] { return done() || clock->pending_timers() > 0; });
        // Checked before the clock moves, so the caller gets control at the virtual moment the
        // condition came true, with the next wait still ahead.
        if (done()) co_return true;
        // Jumps exactly to the nearest deadline and not past it, so timers with different
        // deadlines, such as those of two attempts, fire in time order.
        if (auto deadline = clock->next_deadline()) clock->advance_to(*deadline);
        // Gives the woken coroutine a turn before the timers are looked at again.
        co_await async::yield_now();
    }
    // The last step may have made the condition true after its own check, so it is asked once
    // more.
    co_return done();
}

// ---------------------------------------------------------------- the grant loop

struct GrantRow {
    // Lets a row stop after its request times. Such a row expects the loop to end with
    // ExpiredToken and the text kDeviceCodeExpired, the outcome when the lifetime runs out; the
    // service's own expired_token has the same kind but the text "d".
    GrantRow(std::string name_, std::int64_t interval_, std::int64_t expires_in_,
             std::vector<HttpOutcome> answers_, HttpOutcome rest_,
             std::vector<std::uint64_t> request_seconds_, std::optional<std::string> bearer_ = std::nullopt,
             CoreErrorKind error_kind_ = CoreErrorKind::ExpiredToken,
             std::string error_message_ = std::string(kDeviceCodeExpired))
        : name(std::move(name_)),
          interval(interval_),
          expires_in(expires_in_),
          answers(std::move(answers_)),
          rest(std::move(rest_)),
          request_seconds(std::move(request_seconds_)),
          bearer(std::move(bearer_)),
          error_kind(error_kind_),
          error_message(std::move(error_message_)) {}

    std::string name;
    std::int64_t interval;
    std::int64_t expires_in;
    // Answers of the token endpoint in order, then `rest` for every later poll.
    std::vector<HttpOutcome> answers;
    // Scripted without a limit, so a loop that polls too often still gets answers and shows up as
    // extra request times.
    HttpOutcome rest;
    // Virtual seconds at which each token request was sent.
    std::vector<std::uint64_t> request_seconds;
    // The bearer, or the error kind and text the loop ends with.
    std::optional<std::string> bearer;
    // Compared only when the row has no bearer; a granted row leaves it and the text at their
    // defaults.
    CoreErrorKind error_kind;
    std::string error_message;
};

// GoogleTest finds this by argument-dependent lookup and prints the row's name in failure messages
// in place of a dump of its bytes.
void PrintTo(const GrantRow& row, std::ostream* os) {
    *os << row.name;
}

// Both ends are included: every(5, 5, 50) gives 5, 10 and so on to 50, ten values. The step must
// be above zero or the loop would not end.
std::vector<std::uint64_t> every(std::uint64_t step, std::uint64_t from, std::uint64_t to) {
    std::vector<std::uint64_t> seconds;
    for (std::uint64_t s = from; s <= to; s += step) seconds.push_back(s);
    return seconds;
}

// The times follow from the last poll plus the wait. With interval 5 and a throttled answer at 10
// s asking for 30, the next poll is at 40 and the one after at 45, so the longer wait counts once.
// With "100" at 5 s the next poll would be at 105, past the lifetime of 30, so one request
// remains.
std::vector<GrantRow> grant_table() {
    // Used as both interval and lifetime, it puts the single poll exactly at the end, which is
    // still allowed. In milliseconds that moment no longer fits 64 bits, so it tests the
    // saturation too.
    constexpr auto kMax = std::numeric_limits<std::int64_t>::max();
    return {
        {"interval_zero_waits_one_second", 0, 3, {}, pending(), {1, 2, 3}},
        {"negative_interval_waits_one_second", -7, 2, {}, pending(), {1, 2}},
        {"expires_in_zero_ends_without_a_request", 5, 0, {}, pending(), {}},
        {"negative_expires_in_ends_without_a_request", 5, -30, {}, pending(), {}},
        {"lifetime_shorter_than_the_interval", 5, 4, {}, pending(), {}},
        {"a_poll_exactly_at_the_end_is_allowed", 5, 15, {}, pending(), {5, 10, 15}},
        {"five_and_six_hundred_give_at_most_120_polls", 5, 600, {}, pending(), every(5, 5, 600)},
        {"throttled_waits_retry_after_once",
         5,
         60,
         {pending(), throttled("30")},
         pending(),
         {5, 10, 40, 45, 50, 55, 60}},
        {"throttled_without_retry_after_waits_the_interval",
         5,
         20,
         {throttled(std::nullopt)},
         pending(),
         {5, 10, 15, 20}},
        {"throttled_retry_after_zero_waits_one_second",
         5,
         20,
         {pending(), throttled("0")},
         pending(),
         {5, 10, 11, 16}},
        {"throttled_past_the_lifetime_ends_it", 5, 30, {throttled("100")}, pending(), {5}},
        {"transport_failures_keep_polling", 5, 50, {}, offline(), every(5, 5, 50)},
        {"granted_on_the_third_poll", 5, 600, {pending(), offline()}, token_reply("B-1"), {5, 10, 15}, "B-1"},
        {"declined_ends_at_once",
         5,
         600,
         {pending()},
         problem_reply(400, "access_denied"),
         {5, 10},
         std::nullopt,
         CoreErrorKind::AccessDenied,
         "d"},
        {"expired_from_the_service",
         5,
         600,
         {},
         problem_reply(400, "expired_token"),
         {5},
         std::nullopt,
         CoreErrorKind::ExpiredToken,
         "d"},
        {"invalid_grant_ends",
         5,
         600,
         {},
         problem_reply(400, "invalid_grant"),
         {5},
         std::nullopt,
         CoreErrorKind::InvalidGrant,
         "d"},
        {"server_error_ends",
         5,
         600,
         {},
         problem_reply(500, "server_error"),
         {5},
         std::nullopt,
         CoreErrorKind::ServerError,
         "d"},
        // Waits saturate instead of wrapping round into an early poll.
        {"huge_values_saturate", kMax, kMax, {}, pending(), {static_cast<std::uint64_t>(kMax)}},
    };
}

// What one run of the loop left behind. The result stays empty when the task gave no value, which
// the test reports apart from an error returned by the loop.
struct Timeline {
    std::vector<std::uint64_t> request_ms;
    std::optional<CoreResult<std::string>> result;
};

// Works like run_until but also notes when each request went out. It starts poll_device_grant
// directly, so no device request is among the recorded ones.
async::Task<Timeline> drive_poll(CoreRig* rig, api::DeviceAuthorizeOutput reply) {
    Timeline timeline;
    // The loop runs as a task of its own, so this coroutine can move the clock while the loop is
    // suspended in its waits.
    auto handle = async::spawn_local(poll_device_grant(rig->core, std::move(reply)));
    // Counts the requests already given a time, so each one is recorded once.
    std::size_t seen = 0;
    for (int step = 0; step < 5000; ++step) {
        // By the time this returns the loop has either ended or sent its request and begun the
        // next wait. The clock has not moved since, so now_ms() is still the time of sending.
        co_await until([&] { return !handle.running() || rig->clock->pending_timers() > 0; });
        // Has to come before the check for the end: a poll that grants or declines finishes the
        // task, and its request would otherwise be missing.
        for (; seen < rig->http->request_count(); ++seen) timeline.request_ms.push_back(rig->clock->now_ms());
        if (!handle.running()) break;
        if (auto deadline = rig->clock->next_deadline()) rig->clock->advance_to(*deadline);
        co_await async::yield_now();
    }
    // The handle's result wraps the loop's own, so a task that was aborted is told apart from a
    // loop that returned an error.
    auto value = co_await handle;
    if (value) timeline.result = std::move(*value);
    co_return timeline;
}

// Each row becomes a test of its own with a new rig, so neither the clock nor the scripted answers
// carry over.
class GrantLoop : public ::testing::TestWithParam<GrantRow> {};

TEST_P(GrantLoop, PollsExactlyAsTheArithmeticSays) {
    const GrantRow& row = GetParam();
    CoreRig rig;
    // Answers for one path are used up in the order they were added. Each of these serves one
    // poll, and the unlimited one has to be added last or the others would not be reached.
    for (const auto& answer : row.answers) rig.http->answer_path("/auth/token", answer, 1);
    rig.http->answer_path("/auth/token", row.rest, -1);

    // The 20 s only bound a hang. The lifetimes in the table, up to 600 s and far beyond, pass in
    // virtual time.
    auto timeline = async::block_on(
        drive_poll(&rig, device_output({.expires_in = row.expires_in, .interval = row.interval})), 20s);
    ASSERT_TRUE(timeline.has_value()) << "timed out";
    ASSERT_TRUE(timeline->result.has_value()) << "the loop did not end";

    std::vector<std::uint64_t> expected_ms;
    // The table is in seconds and the clock in milliseconds. The division tests for overflow
    // before the multiplication, so the huge row expects the largest 64-bit value and not a
    // wrapped product; 15 simply becomes 15000.
    for (auto s : row.request_seconds) {
        expected_ms.push_back(s > std::numeric_limits<std::uint64_t>::max() / 1000
                                  ? std::numeric_limits<std::uint64_t>::max()
                                  : s * 1000);
    }
    // Comparing the whole list checks the number of polls as well as their times, so an extra poll
    // at the end fails too.
    EXPECT_EQ(timeline->request_ms, expected_ms);
    for (const auto& request : rig.http->requests()) {
        // The body is compared as text, so the order of its keys counts. The device code is the
        // only proof the request carries, since there is no bearer yet.
        EXPECT_EQ(request.body,
                  R"({"device_code":"dc-1","grant_type":"urn:ietf:params:oauth:grant-type:device_code"})");
        EXPECT_FALSE(header_of(request, "authorization").has_value());
    }
    const auto& result = *timeline->result;
    if (row.bearer) {
        ASSERT_TRUE(result.has_value()) << result.error().display();
        EXPECT_EQ(*result, *row.bearer);
    } else {
        ASSERT_FALSE(result.has_value());
        EXPECT_EQ(result.error().kind, row.error_kind);
        EXPECT_EQ(result.error().message, row.error_message);
    }
    // However the loop ends, it must not leave a timer behind that could wake it later.
    EXPECT_EQ(rig.clock->pending_timers(), 0u);
}

// The names become part of the test names, so they must be unique and made of letters, digits and
// underscores.
INSTANTIATE_TEST_SUITE_P(Table, GrantLoop, ::testing::ValuesIn(grant_table()),
                         [](const ::testing::TestParamInfo<GrantRow>& info) { return info.param.name; });

// ---------------------------------------------------------------- token characters

TEST(BearerText, OnlyTokenCharactersWithTrailingPadding) {
    struct Case {
        std::string text;
        bool ok;
    };
    // Padding counts only at the end and after at least one other character: "dG9rZQ==" passes,
    // "==" has nothing before it and "a=b" goes on after it. The last text is given a length of 5,
    // since without it the string would stop at the embedded NUL and hold only "nul".
    const std::vector<Case> cases = {
        {"abcXYZ019-._~+/", true},
        {"dG9rZW4=", true},
        {"dG9rZQ==", true},
        {"", false},
        {"==", false},
        {"a=b", false},
        {"two words", false},
        {"tab\there", false},
        {"line\r\nx-evil: 1", false},
        {"quote\"", false},
        {"comma,", false},
        {"semi;colon", false},
        {"caf\xc3\xa9", false},
        {std::string("nul\0x", 5), false},
    };
    // EXPECT lets the remaining texts run after a mismatch, and the text itself is printed to tell
    // which one failed.
    for (const auto& c : cases) EXPECT_EQ(bearer_text_is_well_formed(c.text), c.ok) << c.text;
}

// Drives await_device_grant to its end with a flag that stays false throughout. The trail belongs
// to the caller too, so the test can look at what was noted in it.
async::Task<CoreResult<GrantEnd>> grant_to_the_end(CoreRig* rig, std::shared_ptr<SignInTrail> trail) {
    auto handle = async::spawn_local(
        await_device_grant(rig->core, device_output({}), std::make_shared<std::atomic<bool>>(false), trail));
    co_await run_until(rig->clock.get(), [&] { return !handle.running(); });
    auto value = co_await handle;
    // An aborted task is turned into an error of another kind than the one the test expects, so it
    // can't pass for a refused token.
    if (!value) co_return std::unexpected(CoreError::of(CoreErrorKind::ServerError, "aborted"));
    co_return std::move(*value);
}

TEST(AwaitDeviceGrant, AMalformedTokenFailsAndIsNeitherStoredNorSent) {
    CoreRig rig;
    // The reply is valid JSON with the right token type; only the space makes the token unusable.
    // It is offered without limit, so a second poll would be answered and counted.
    rig.http->answer_path("/auth/token", token_reply("bad token"), -1);
    auto trail = std::make_shared<SignInTrail>();
    auto result = async::block_on(grant_to_the_end(&rig, trail), 20s);
    // The outer layer is empty when block_on timed out, the inner one holds the error of the
    // grant, so the two are checked in turn.
    ASSERT_TRUE(result.has_value());
    ASSERT_FALSE(result->has_value());
    EXPECT_EQ(result->error().kind, CoreErrorKind::Serialization);
    EXPECT_EQ(result->error().message, kMalformedAccessToken);
    EXPECT_TRUE(rig.credentials->saved().empty());
    EXPECT_EQ(rig.http->request_count(), 1u) << "only the one token poll";
    // An empty trail means that no token was noted for a later revocation.
    EXPECT_FALSE(trail->take().has_value());
}

// ---------------------------------------------------------------- adoption

TEST(AdoptBearer, StoresWipesAndWakesWithoutACredentialReset) {
    CoreRig rig;
    Vorna& core = *rig.core;
    // The destination id is set both in the store and in memory, because the adoption has to wipe
    // both places.
    ASSERT_TRUE(store::set_alert_destination_id(*rig.store, 77).has_value());
    core.alert_destination_id = 77;
    ASSERT_TRUE(store::write_quiet_window(*rig.store, "22:00", "07:00").has_value());
    DestinationRecord destination;
    destination.id = 77;
    *core.registered_destination.lock() = RegisteredDestination{destination, RegistrationIdentity{}};
    // Clears any wake-up left by the set-up, so one that is pending later must come from the
    // adoption.
    core.registration_wakeup.clear();
    const auto generation = core.credential_generation.load();

    auto adopted = async::block_on(adopt_bearer(rig.core, "B-new"), 5s);
    ASSERT_TRUE(adopted.has_value());
    ASSERT_TRUE(adopted->has_value()) << adopted->error().display();

    // Comparing the full list shows that the bearer was saved once and that nothing else was.
    EXPECT_EQ(rig.credentials->saved(), std::vector<std::string>{"B-new"});
    EXPECT_EQ(std::get<std::string>(read_held_bearer(core.bearer_slot)), "B-new");
    // In memory 0 means no destination, while the store gives an empty optional. The store's outer
    // result only tells whether the read worked, so it is asserted before the inner value.
    EXPECT_EQ(core.alert_destination_id.load(), 0);
    auto stored_alert = store::read_alert_destination_id(*rig.store);
    ASSERT_TRUE(stored_alert.has_value());
    EXPECT_FALSE(stored_alert->has_value());
    auto quiet = store::read_quiet_window(*rig.store);
    ASSERT_TRUE(quiet.has_value());
    EXPECT_FALSE(quiet->has_value());
    EXPECT_TRUE(core.registration_wakeup.pending()) << "the registration is asked for";
    // A sign-in is not a credentials change: the generation and the
    // registered destination stay.
    EXPECT_EQ(core.credential_generation.load(), generation);
    EXPECT_TRUE(core.registered_destination.lock()->has_value());
}

TEST(AdoptBearer, ASaveFailureChangesNothing) {
    CoreRig rig;
    rig.credentials->set_load_answer(CredentialPresent{"B-old"});
    // Loading the old bearer first fills the slot, so there is something the failed save could
    // wrongly replace.
    ASSERT_TRUE(async::block_on(bearer_token(rig.core), 5s).has_value());
    ASSERT_TRUE(store::write_quiet_window(*rig.store, "22:00", "07:00").has_value());
    // The text given here must come back unchanged as the message of the CredentialStore error.
    rig.credentials->set_save_answer(std::unexpected(std::string("disk full")));

    auto adopted = async::block_on(adopt_bearer(rig.core, "B-new"), 5s);
    ASSERT_TRUE(adopted.has_value());
    ASSERT_FALSE(adopted->has_value());
    EXPECT_EQ(adopted->error().kind, CoreErrorKind::CredentialStore);
    EXPECT_EQ(adopted->error().message, "disk full");
    // The slot still holds the old bearer, so memory and store agree after the failure. This needs
    // the save to succeed before the slot is changed.
    EXPECT_EQ(std::get<std::string>(read_held_bearer(rig.core->bearer_slot)), "B-old");
    auto quiet = store::read_quiet_window(*rig.store);
    ASSERT_TRUE(quiet.has_value());
    EXPECT_TRUE(quiet->has_value()) << "nothing wiped";
}

// ---------------------------------------------------------------- the application's tasks

class FakeOpener final : public desktop::UriOpener {
  public:
    // Notes the address before answering, so a test sees the attempt to open it even when the
    // answer is a failure.
    async::Task<desktop::UriOpenResult> open(std::string uri, GtkWindow*) override {
        opened.push_back(uri);
        if (on_open) on_open(uri);
        co_return answer;
    }
    // Left at its default it reports that the browser opened; a test assigns an error to get the
    // prompt with the user code.
    desktop::UriOpenResult answer;
    std::vector<std::string> opened;
    std::function<void(const std::string&)> on_open;
};

// Holds one set of parts with fakes around them. Tests that loop over cases put a new core and
// controller into the same parts, so requests and session state start afresh while the window, the
// opener and the log are shared.
class SessionTasks : public ::testing::Test {
  protected:
    SessionTasks() {
        parts_->core = rig_.core;
        parts_->session_controller = host::session_controller_new(session_new());
        parts_->uri_opener = opener_;
        parts_->device_identity.host_name = "laptop";
    }

    // The window: it records every view it is asked to mirror.
    class RecordingWindow final : public vorna::test::QuietWindowPort {
      public:
        // Keeps a reference to the fixture's list, which is declared before the window and so
        // outlives the fixture's hold on it. Clearing that list between cases also empties what
        // the window recorded.
        explicit RecordingWindow(std::vector<SessionView>& views) : views_(views) {}
        void mirror_session_state(const SessionView& view) override { views_.push_back(view); }

      private:
        std::vector<SessionView>& views_;
    };

    // The tasks get a weak pointer, so the fixture remains the owner of the window.
    std::weak_ptr<host::WindowPort> window() const { return window_; }
    host::SessionController& controller() { return *parts_->session_controller; }
    // Covers a run that recorded no view, because back() on an empty vector is undefined.
    SessionView last_view() const { return views_.empty() ? SessionView{} : views_.back(); }

    // Runs `task` on a private context; fails the test when it hangs.
    static void run(async::Task<void> task) {
        // The assertion returns only from this helper. A test that calls it goes on to its own
        // checks even after a timeout.
        auto result = async::block_on(std::move(task), 20s);
        ASSERT_TRUE(result.has_value()) << "timed out";
    }

    // Starts one sign-in the way the window's "log-in" does and runs it to
    // its end, moving `clock` (the clock of the core in the parts).
    static async::Task<void> sign_in_to_the_end(SessionTasks* self, async::ManualClock* clock) {
        // log_in only starts the attempt and returns, so its end is seen by running() turning
        // false. The clock is a parameter because some tests swap the core; with the wrong clock
        // the waits would not end.
        self->runner_.log_in(self->parts_, self->window());
        // These coroutines use EXPECT, since the ASSERT macros contain a plain return, which a
        // coroutine may not have.
        EXPECT_TRUE(co_await run_until(clock, [self] { return !self->runner_.running(); }));
    }

    // Signs in until the first wait of the polling, then cancels.
    static async::Task<void> cancel_once_polling(SessionTasks* self) {
        // A pending timer is the sign that the device request was answered, the browser was tried
        // and the wait for the first poll has begun.
        self->runner_.log_in(self->parts_, self->window());
        EXPECT_TRUE(co_await until([self] { return self->rig_.clock->pending_timers() > 0; }));
        self->runner_.cancel_log_in(self->parts_, self->window());
    }

    static async::Task<void> cancel_after_three_requests(SessionTasks* self) {
        self->runner_.log_in(self->parts_, self->window());
        // Three requests are the device request and the polls at 5 s and 10 s.
        EXPECT_TRUE(co_await run_until(self->rig_.clock.get(),
                                       [self] { return self->rig_.http->request_count() == 3; }));
        // The third request may still be waiting for its answer here. Waiting for the next timer
        // makes the cancel fall within a wait, which the timer count below relies on.
        EXPECT_TRUE(co_await until([self] { return self->rig_.clock->pending_timers() > 0; }));
        self->runner_.cancel_log_in(self->parts_, self->window());
        // Checked without giving the context a turn, so the cancel itself has to end the task and
        // remove its timer.
        EXPECT_FALSE(self->runner_.running());
        EXPECT_EQ(self->rig_.clock->pending_timers(), 0u) << "the wait is gone with the task";
        // Gives stray work a chance to run, so a late request or clear would still show in the
        // counts the test compares.
        co_await test::settle();
    }

    static async::Task<void> cancel_while_saving(SessionTasks* self) {
        self->runner_.log_in(self->parts_, self->window());
        // The test holds the save back, so the first save call marks the point where the token is
        // granted but not yet adopted.
        EXPECT_TRUE(co_await run_until(self->rig_.clock.get(),
                                       [self] { return self->rig_.credentials->save_calls() == 1; }));
        self->runner_.cancel_log_in(self->parts_, self->window());
        // The clean-up goes on after the cancel returns, so the helper stays until the credential
        // is cleared.
        EXPECT_TRUE(co_await until([self] { return self->rig_.credentials->clear_calls() == 1; }));
    }

    static async::Task<void> two_overlapping_attempts(SessionTasks* self) {
        // Begins the attempt at the controller and not through the runner, whose cancel would also
        // stop the task. The older task has to outlive its cancel here.
        auto first = self->controller().begin_sign_in().attempt;
        EXPECT_TRUE(first.has_value());
        // EXPECT does not stop the coroutine, so this keeps the empty optional from being
        // dereferenced below.
        if (!first) co_return;
        auto older = async::spawn_local(host::device_sign_in_task(self->parts_, self->window(), *first));
        // The older attempt must have taken its device reply before the newer one starts, because
        // replies are handed out in the order of asking.
        EXPECT_TRUE(co_await until([self] { return self->rig_.clock->pending_timers() == 1; }));
        // The controller's cancel alone: the older task polls on.
        self->controller().cancel_sign_in();

        auto second = self->controller().begin_sign_in().attempt;
        EXPECT_TRUE(second.has_value());
        if (!second) co_return;
        auto newer = async::spawn_local(host::device_sign_in_task(self->parts_, self->window(), *second));
        // Both attempts wait for their first poll before time moves.
        EXPECT_TRUE(co_await until([self] { return self->rig_.clock->pending_timers() == 2; }));
        // Both tasks have to end, so the older one gets its token at 10 s and deals with it before
        // the checks.
        EXPECT_TRUE(
            co_await run_until(self->rig_.clock.get(), [&] { return !older.running() && !newer.running(); }));
        // Let any clean-up the older task might have started run too.
        co_await test::settle();
    }

    CoreRig rig_;
    std::shared_ptr<FakeOpener> opener_ = std::make_shared<FakeOpener>();
    std::shared_ptr<host::CoreParts> parts_ = std::make_shared<host::CoreParts>();
    // Declared before the window, whose initializer binds a reference to it.
    std::vector<SessionView> views_;
    std::shared_ptr<RecordingWindow> window_ = std::make_shared<RecordingWindow>(views_);
    host::SignInRunner runner_;
    vorna::test::LogCapture log_;
};

TEST_F(SessionTasks, BrowserOpensThenGrantSignsInWithoutAPrompt) {
    // The stored credential is settled as absent first, which puts the controller in the
    // signed-out state the sign-in starts from.
    controller().settle_stored_credential(StoredCredentialOutcome::Absent);
    rig_.http->answer_path("/auth/device", device_reply(), 1);
    // The poll at 5 s is told to wait and the one at 10 s gets the token, so the run passes
    // through a full wait before it succeeds.
    rig_.http->answer_path("/auth/token", pending(), 1);
    rig_.http->answer_path("/auth/token", token_reply("B-1"), 1);
    const auto generation = rig_.core->credential_generation.load();

    run(sign_in_to_the_end(this, rig_.clock.get()));

    // The browser gets the address that already contains the code, so the user has nothing to
    // type.
    EXPECT_EQ(opener_->opened, std::vector<std::string>{"https://vornaapp.test/device?code=dc-1"});
    ASSERT_FALSE(views_.empty());
    EXPECT_EQ(views_.front(), SessionView{SessionView::Authorizing{std::nullopt}});
    // All the recorded views are checked, because a prompt shown briefly in the middle would not
    // appear in the last one.
    for (const auto& view : views_) {
        if (const auto* authorizing = view.get_if<SessionView::Authorizing>()) {
            EXPECT_FALSE(authorizing->prompt.has_value()) << "no prompt while the browser shows the page";
        }
    }
    EXPECT_EQ(last_view(), SessionView{SessionView::SignedIn{}});
    EXPECT_EQ(rig_.credentials->saved(), std::vector<std::string>{"B-1"});
    // Signing in leaves the generation alone, whereas the sign-out test expects it to rise by one.
    EXPECT_EQ(rig_.core->credential_generation.load(), generation);
    const auto device = requests_to(*rig_.http, HttpMethod::Post, "/auth/device");
    ASSERT_EQ(device.size(), 1u);
    EXPECT_EQ(device[0].body, R"({"label":"laptop"})");
    EXPECT_FALSE(header_of(device[0], "authorization").has_value());
    EXPECT_TRUE(log_.texts_at(G_LOG_LEVEL_WARNING).empty());
}

TEST_F(SessionTasks, NoBrowserShowsTheUserCodeAndThePlainAddress) {
    controller().settle_stored_credential(StoredCredentialOutcome::Absent);
    // The reason is repeated inside the warning, so its text must match the expected log line
    // below.
    opener_->answer = std::unexpected(std::string("No application is registered as handling this file"));
    rig_.http->answer_path("/auth/device", device_reply(), 1);
    rig_.http->answer_path("/auth/token", pending(), -1);

    run(cancel_once_polling(this));

    const SessionView prompted{SessionView::Authorizing{
        DevicePrompt{.user_code = "WDJB-MJHT", .verification_uri = "https://vornaapp.test/device"}}};
    ASSERT_GE(views_.size(), 2u);
    // The cancel that ends the run adds a signed-out view, so the prompt is the last but one.
    EXPECT_EQ(views_[views_.size() - 2], prompted);
    EXPECT_EQ(
        log_.texts_at(G_LOG_LEVEL_WARNING),
        std::vector<std::string>{
            "no browser opened for the approval page (No application is registered as handling this file)"});
}

TEST_F(SessionTasks, AnApprovalAddressThatIsNotHttpsIsNeitherOpenedNorShown) {
    for (const char* address :
         {"http://vornaapp.test/device?code=dc-1", "file:///etc/passwd", "javascript:alert(1)",
          "vorna-helper://run?x=1", "https:///no-host", "not an address"}) {
        SCOPED_TRACE(address);
        CoreRig rig;
        parts_->core = rig.core;
        parts_->session_controller = host::session_controller_new(session_new());
        controller().settle_stored_credential(StoredCredentialOutcome::Absent);
        // The opener, the views and the log belong to the fixture and would otherwise still hold
        // the entries of the previous address.
        opener_->opened.clear();
        views_.clear();
        log_.clear();
        rig.http->answer_path("/auth/device", device_reply({.verification_uri_complete = address}), 1);

        // Passes the clock of the local rig, since that rig's core is the one now in the parts.
        run(sign_in_to_the_end(this, rig.clock.get()));

        EXPECT_TRUE(opener_->opened.empty());
        EXPECT_EQ(last_view(), SessionView{SessionView::SignedOut{host::kNoticeSignInFailed}});
        // The one request is the device request, so the address is refused before any polling
        // starts.
        EXPECT_EQ(rig.http->request_count(), 1u) << "no token poll";
        EXPECT_EQ(log_.texts_at(G_LOG_LEVEL_WARNING),
                  std::vector<std::string>{
                      "the approval URL is unusable (serialization failure: unusable verification URL)"});
    }
}

TEST_F(SessionTasks, TheLabelIsTheTrimmedHostNameCutToOneHundredCharacters) {
    struct Case {
        std::string host;
        std::string body;
    };
    // The case with 95 letters, 5 spaces and 50 more letters needs a trim after the cut: the first
    // 100 characters end in the 5 spaces, and only the 95 letters may remain. A name that is blank
    // after trimming leaves the label out instead of sending an empty one.
    const std::vector<Case> cases = {
        {"  laptop\n", R"({"label":"laptop"})"},
        {" \t ", "{}"},
        {"", "{}"},
        {std::string(95, 'a') + "     " + std::string(50, 'b'),
         R"({"label":")" + std::string(95, 'a') + R"("})"},
        {std::string(150, 'c'), R"({"label":")" + std::string(100, 'c') + R"("})"},
    };
    for (const auto& c : cases) {
        CoreRig rig;
        parts_->core = rig.core;
        parts_->session_controller = host::session_controller_new(session_new());
        parts_->device_identity.host_name = c.host;
        controller().settle_stored_credential(StoredCredentialOutcome::Absent);
        // The body is all that matters here, so the first request fails and ends the attempt at
        // once.
        rig.http->answer_path("/auth/device", offline(), 1);
        run(sign_in_to_the_end(this, rig.clock.get()));
        ASSERT_EQ(rig.http->request_count(), 1u);
        EXPECT_EQ(rig.http->requests()[0].body, c.body) << c.host.size();
    }
}

TEST_F(SessionTasks, EachWayTheAttemptEndsGivesItsNotice) {
    struct Case {
        const char* name;
        HttpOutcome device;
        // Empty when the attempt ends at the device request, so no answer for a poll is scripted.
        std::optional<HttpOutcome> token;
        std::optional<std::string_view> notice;
    };
    // The expired case lives 12 s with the default interval of 5: it polls at 5 and 10, and the
    // next poll at 15 would be too late. The last two cases get a 200 reply that still fails, one
    // by its token type and one by the space in the token.
    const std::vector<Case> cases = {
        {"offline at the start", offline(), std::nullopt, host::kNoticeOffline},
        {"refused at the start", problem_reply(400, "invalid_parameters"), std::nullopt,
         host::kNoticeSignInFailed},
        {"declined", device_reply(), problem_reply(400, "access_denied"), host::kNoticeGrantDeclined},
        {"expired", device_reply({.expires_in = 12}), pending(), host::kNoticeGrantExpired},
        {"token of another type", device_reply(),
         FakeHttpTransport::reply(200, R"({"access_token":"B","token_type":"mac"})"),
         host::kNoticeSignInFailed},
        {"malformed token", device_reply(), token_reply("B 1"), host::kNoticeSignInFailed},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        CoreRig rig;
        parts_->core = rig.core;
        parts_->session_controller = host::session_controller_new(session_new());
        controller().settle_stored_credential(StoredCredentialOutcome::Absent);
        rig.http->answer_path("/auth/device", c.device, 1);
        if (c.token) rig.http->answer_path("/auth/token", *c.token, -1);
        run(sign_in_to_the_end(this, rig.clock.get()));
        EXPECT_EQ(last_view(), SessionView{SessionView::SignedOut{c.notice}});
        // None of these endings may leave a token in the store, including the two where the
        // service did hand one out.
        EXPECT_TRUE(rig.credentials->saved().empty());
    }
}

TEST_F(SessionTasks, CancelWhilePollingStopsAtOnceAndStoresNothing) {
    controller().settle_stored_credential(StoredCredentialOutcome::Absent);
    rig_.http->answer_path("/auth/device", device_reply(), 1);
    rig_.http->answer_path("/auth/token", pending(), -1);

    run(cancel_after_three_requests(this));

    EXPECT_EQ(last_view(), SessionView{SessionView::SignedOut{std::nullopt}});
    // The device request and two polls; a third poll or a DELETE would raise the count.
    EXPECT_EQ(rig_.http->request_count(), 3u) << "no poll after the cancel, no revocation of nothing";
    EXPECT_TRUE(rig_.credentials->saved().empty());
    EXPECT_EQ(rig_.credentials->clear_calls(), 0u) << "nothing to clear";
}

// The cancel arrives while the granted bearer is being stored: the clean-up
// revokes that token and clears the credential.
TEST_F(SessionTasks, CancelDuringAdoptionRevokesAndClearsTheToken) {
    controller().settle_stored_credential(StoredCredentialOutcome::Absent);
    rig_.http->answer_path("/auth/device", device_reply(), 1);
    rig_.http->answer_path("/auth/token", token_reply("B-1"), 1);
    rig_.http->answer_path("/auth/session", FakeHttpTransport::reply(204), -1);
    // Holding the save keeps the adoption open, so the cancel arrives at a moment that would
    // otherwise be too short to hit.
    rig_.credentials->hold_saves(true);

    run(cancel_while_saving(this));

    const auto deletes = requests_to(*rig_.http, HttpMethod::Delete, "/auth/session");
    ASSERT_EQ(deletes.size(), 1u);
    // The revocation is authorized by the very token it revokes, so the clean-up must still know
    // it after the cancel.
    EXPECT_EQ(header_of(deletes[0], "authorization"), "Bearer B-1");
    EXPECT_FALSE(has_bearer(rig_.core->bearer_slot));
    EXPECT_EQ(last_view(), SessionView{SessionView::SignedOut{std::nullopt}});
}

// Attempt 1 is cancelled but its task polls on (the controller's cancel
// alone); attempt 2 begins, is granted first and signs in. Attempt 1 is
// granted afterwards: its token must be revoked, and attempt 2's bearer stays.
TEST_F(SessionTasks, AnOlderCancelledAttemptNeverReplacesTheNewerBearer) {
    controller().settle_stored_credential(StoredCredentialOutcome::Absent);
    // The first reply goes to the older attempt, which starts first. Its interval is twice that of
    // the newer one, so it polls second although it began earlier.
    rig_.http->answer_path("/auth/device", device_reply({.device_code = "dc-old", .interval = 10}), 1);
    rig_.http->answer_path("/auth/device", device_reply({.device_code = "dc-new", .interval = 5}), 1);
    // Polls come in time order: attempt 2 at 5 s, attempt 1 at 10 s.
    rig_.http->answer_path("/auth/token", token_reply("B-new"), 1);
    // Token replies are handed out by the order of the polls and not by the device code, so the
    // intervals above decide which attempt gets which token.
    rig_.http->answer_path("/auth/token", token_reply("B-old"), 1);
    rig_.http->answer_path("/auth/session", FakeHttpTransport::reply(204), -1);

    run(two_overlapping_attempts(this));

    EXPECT_EQ(rig_.credentials->saved(), std::vector<std::string>{"B-new"});
    EXPECT_EQ(std::get<std::string>(read_held_bearer(rig_.core->bearer_slot)), "B-new");
    // A clear here would wipe the newer attempt's bearer, so the older one may revoke its token
    // but must leave the store alone.
    EXPECT_EQ(rig_.credentials->clear_calls(), 0u);
    const auto deletes = requests_to(*rig_.http, HttpMethod::Delete, "/auth/session");
    ASSERT_EQ(deletes.size(), 1u);
    EXPECT_EQ(header_of(deletes[0], "authorization"), "Bearer B-old");
    // This revocation names no device, unlike a sign-out with a known identity.
    EXPECT_FALSE(deletes[0].body.has_value());
    EXPECT_EQ(controller().session_view(), SessionView{SessionView::SignedIn{}});
}

// ---------------------------------------------------------------- the stored-session check

TEST_F(SessionTasks, OfflineAtStartStaysSignedInAndSaysSo) {
    rig_.credentials->set_load_answer(CredentialPresent{"B-1"});
    rig_.http->answer_path("/auth/session", offline(), 1);
    // Starts as true, as if the check were under way, so the task itself has to reset it.
    auto busy = std::make_shared<std::atomic<bool>>(true);

    run(host::verify_stored_session_task(parts_, busy, window()));

    EXPECT_FALSE(busy->load());
    // A failed connection says nothing about whether the token is valid, so the session is kept.
    EXPECT_EQ(last_view(), SessionView{SessionView::SignedIn{}});
    // Builds the same error the task gets, so the expected log line follows the wording of
    // display().
    const auto failure =
        core_error_from_transport(transport::TransportError::other("network is unreachable"));
    EXPECT_EQ(
        log_.texts_at(G_LOG_LEVEL_MESSAGE),
        std::vector<std::string>{std::format("the stored session did not verify ({})", failure.display())});
    EXPECT_TRUE(has_bearer(rig_.core->bearer_slot));
    EXPECT_TRUE(rig_.credentials->rejections().empty());
}

TEST_F(SessionTasks, AnInvalidTokenAtStartSignsOutAsRejected) {
    rig_.credentials->set_load_answer(CredentialPresent{"B-1"});
    rig_.http->answer_path("/auth/session", problem_reply(401, "invalid_token"), 1);
    // Stands in for the session wiring's rejection listener.
    rig_.credentials->on_rejected_hook = [this](RejectionKind) { session_reject(*controller().session()); };

    run(host::verify_stored_session_task(parts_, std::make_shared<std::atomic<bool>>(true), window()));

    // One entry in the list means that the refusal was reported once, with Unauthorized as its
    // kind.
    EXPECT_EQ(rig_.credentials->rejections(), std::vector<RejectionKind>{RejectionKind::Unauthorized});
    EXPECT_FALSE(has_bearer(rig_.core->bearer_slot));
    EXPECT_EQ(last_view(), SessionView{SessionView::SignedOut{host::kNoticeSessionRejected}});
    const auto checks = requests_to(*rig_.http, HttpMethod::Get, "/auth/session");
    ASSERT_EQ(checks.size(), 1u);
    EXPECT_EQ(header_of(checks[0], "authorization"), "Bearer B-1");
}

TEST_F(SessionTasks, WithoutAStoredBearerTheServiceIsNotAsked) {
    struct Case {
        CredentialLoad load;
        SessionView view;
    };
    // A locked store gets a view of its own and an unreadable one a notice, so neither looks like
    // a plain absence of a credential.
    const std::vector<Case> cases = {
        {CredentialAbsent{}, SessionView{SessionView::SignedOut{std::nullopt}}},
        {CredentialLocked{}, SessionView{SessionView::Locked{}}},
        {CredentialLoadFailed{"bad seal"},
         SessionView{SessionView::SignedOut{host::kNoticeCredentialsUnreadable}}},
    };
    for (const auto& c : cases) {
        // Each case needs a controller that has not settled yet. The core stays the same, so the
        // request count after the loop covers all three cases.
        parts_->session_controller = host::session_controller_new(session_new());
        rig_.credentials->set_load_answer(c.load);
        auto busy = std::make_shared<std::atomic<bool>>(true);
        run(host::verify_stored_session_task(parts_, busy, window()));
        EXPECT_EQ(last_view(), c.view);
        EXPECT_FALSE(busy->load());
    }
    EXPECT_EQ(rig_.http->request_count(), 0u);
}

// ---------------------------------------------------------------- sign-out

TEST_F(SessionTasks, SignOutTellsTheServiceWhenItCanAndAlwaysWipes) {
    struct Case {
        const char* name;
        bool identity;
        HttpOutcome answer;
        std::optional<std::string> body;
    };
    // The last two rows fail to tell the service, one by transport and one by a 401, yet the
    // checks in the loop are the same for all four: the local wipe does not depend on the answer.
    const std::vector<Case> cases = {
        {"with identity", true, FakeHttpTransport::reply(204), R"({"device":"dev-1"})"},
        {"without identity", false, FakeHttpTransport::reply(204), std::nullopt},
        {"offline", true, offline(), R"({"device":"dev-1"})"},
        {"refused", false, problem_reply(401, "invalid_token"), std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        CoreRig rig;
        parts_->core = rig.core;
        parts_->session_controller = host::session_controller_new(session_new());
        controller().settle_stored_credential(StoredCredentialOutcome::Present);
        rig.credentials->set_load_answer(CredentialPresent{"B-1"});
        // The device id in the body comes from this identity; without it the request is still
        // sent, but with no body.
        if (c.identity) *rig.core->registration_identity.lock() = RegistrationIdentity{"dev-1", "laptop", 1};
        ASSERT_TRUE(store::write_quiet_window(*rig.store, "22:00", "07:00").has_value());
        rig.http->answer_path("/auth/session", c.answer, 1);
        const auto generation = rig.core->credential_generation.load();
        log_.clear();

        run(host::sign_out_task(parts_, window()));

        const auto deletes = requests_to(*rig.http, HttpMethod::Delete, "/auth/session");
        ASSERT_EQ(deletes.size(), 1u);
        EXPECT_EQ(header_of(deletes[0], "authorization"), "Bearer B-1");
        EXPECT_EQ(deletes[0].body, c.body);
        EXPECT_EQ(rig.credentials->clear_calls(), 1u);
        EXPECT_FALSE(has_bearer(rig.core->bearer_slot));
        // The generation rises by exactly one, so work begun under the old credentials can be told
        // from later work.
        EXPECT_EQ(rig.core->credential_generation.load(), generation + 1);
        auto quiet = store::read_quiet_window(*rig.store);
        ASSERT_TRUE(quiet.has_value());
        EXPECT_FALSE(quiet->has_value());
        EXPECT_EQ(last_view(), SessionView{SessionView::SignedOut{std::nullopt}});
        // A service that could not be told is no reason for a warning, in contrast to a failed
        // clear of the store.
        EXPECT_TRUE(log_.texts_at(G_LOG_LEVEL_WARNING).empty());
    }
}

TEST_F(SessionTasks, SignOutWithoutABearerSendsNothingAndAFailedClearIsLogged) {
    controller().settle_stored_credential(StoredCredentialOutcome::Present);
    rig_.credentials->set_load_answer(CredentialAbsent{});
    // Only the clear fails here; with no bearer to load, there is nothing to authorize a request
    // with either.
    rig_.credentials->set_clear_answer(std::unexpected(std::string("read-only file system")));

    run(host::sign_out_task(parts_, window()));

    EXPECT_EQ(rig_.http->request_count(), 0u);
    EXPECT_EQ(rig_.credentials->clear_calls(), 1u);
    // The window shows a plain sign-out even though the store kept its entry; the failure goes to
    // the log alone.
    EXPECT_EQ(last_view(), SessionView{SessionView::SignedOut{std::nullopt}});
    EXPECT_EQ(log_.texts_at(G_LOG_LEVEL_WARNING),
              std::vector<std::string>{std::format(
                  "the sign-out did not complete ({})",
                  CoreError::of(CoreErrorKind::CredentialStore, "read-only file system").display())});
}

}  // namespace
}  // namespace vorna::core
