// Every endpoint call of the core through the real HTTP transport against
// the service double over HTTPS on loopback: what arrived (method, path,
// query, our headers in order, body bytes) and what the reply decoded to.

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "async/block_on.h"
#include "core/endpoints.h"
#include "core/urls.h"
#include "core/vorna.h"
#include "core_rig.h"
#include "service_double.h"
#include "transport/http.h"
#include "transport/runtime.h"

namespace {

using namespace std::chrono_literals;
using vorna::core::CoreErrorKind;
using vorna::test::RecordedRequest;
using Headers = std::vector<std::pair<std::string, std::string>>;

// Gives each test a fresh core that talks over the real HTTP transport to the service double, with
// a fake credential store, a memory store and a manual clock beside it. A test passes a call to
// run(), checks the decoded result, then compares what reached the double through last_request()
// and expect_request().
class EndpointsAgainstDouble : public vorna::test::ServiceDoubleTest {
  protected:
    // The base class is set up first, because the configuration below takes the address and
    // version from service(). A failed assertion here keeps the test body from running.
    void SetUp() override {
        ServiceDoubleTest::SetUp();
        auto runtime = vorna::transport::shared_runtime();
        ASSERT_TRUE(runtime.has_value());
        auto http = vorna::transport::http_transport_new(*runtime);
        ASSERT_TRUE(http.has_value());
        vorna::core::CoreConfig config;
        // The base ends in an added slash, while expect_request() wants the path to be exactly "/"
        // + version + endpoint. The core must join the two without a doubled slash.
        config.api_base = service().api_base() + "/";
        config.api_version = service().api_version();
        // expected_headers() repeats this value, so the two must change together.
        config.accept_language = "de-AT";
        core_ = vorna::core::new_vorna(
            std::move(config), std::move(*http), std::make_shared<vorna::core::test::FakeCredentialStore>(),
            vorna::core::test::make_memory_store(), std::make_shared<vorna::async::ManualClock>(), nullptr);
        // Drops anything recorded during set-up, so a test starts with an empty record.
        service().clear_requests();
    }

    // Two results are nested here. The outer one says whether the task finished within 20 seconds
    // and is checked in this method; the inner one is the call's own value or error, which the
    // test checks.
    template <class T>
    T run(vorna::async::Task<T> task) {
        auto result = vorna::async::block_on(std::move(task), 20s);
        EXPECT_TRUE(result.has_value()) << "the call did not finish";
        return std::move(*result);
    }

    // The one request the double recorded for this call.
    RecordedRequest last_request() {
        // Takes the newest entry of the record. Tests that inspect a later call clear the record
        // before it, so that an earlier request cannot be mistaken for the new one.
        auto recorded = service().requests(0, 1, 5s);
        EXPECT_FALSE(recorded.empty());
        // With nothing recorded, the expectation above has already failed, and a blank request is
        // returned because back() must not be called on an empty vector.
        return recorded.empty() ? RecordedRequest{} : recorded.back();
    }

    // The headers the core chose, in the order they arrived (the transport
    // adds its own, such as host and accept-encoding, which are left out).
    static Headers core_headers(const RecordedRequest& request) {
        // Names are compared in lower case, as the double is expected to report them. The
        // idempotency key is collected too although expected_headers() never lists one, so a call
        // that sent it would fail the comparison.
        Headers ours;
        for (const auto& [name, value] : request.headers) {
            if (name == "content-type" || name == "accept" || name == "accept-language" ||
                name == "authorization" || name == "idempotency-key") {
                ours.emplace_back(name, value);
            }
        }
        return ours;
    }

    // The order is part of the expectation, since the lists are compared element by element. The
    // token is read when this runs, so a test that replaces token_ gets the new one here.
    Headers expected_headers(bool body, bool bearer) const {
        Headers headers;
        if (body) headers.emplace_back("content-type", "application/json");
        headers.emplace_back("accept", "application/json");
        headers.emplace_back("accept-language", "de-AT");
        if (bearer) headers.emplace_back("authorization", "Bearer " + token_);
        return headers;
    }

    // Compares the entire request. The query defaults to empty, so an unexpected one fails, and
    // bearer is passed as false for calls made before there is a token.
    void expect_request(const RecordedRequest& r, std::string method, std::string endpoint, std::string body,
                        bool bearer = true, std::string query = {}) {
        EXPECT_EQ(r.method, method);
        EXPECT_EQ(r.path, "/" + service().api_version() + endpoint);
        EXPECT_EQ(r.query, query);
        EXPECT_EQ(r.body, body);
        // Whether a content type is expected follows from the body: an empty body must arrive
        // without that header.
        EXPECT_EQ(core_headers(r), expected_headers(!body.empty(), bearer));
    }

    // Registers "dev-1" and returns what the service answered, or a default destination after a
    // failure so that the caller can go on. The parsed texts are dereferenced directly because
    // both literals are within 1 to 255 characters.
    vorna::api::Destination register_destination() {
        auto registered = run(vorna::core::call_registration(
            core_, token_,
            vorna::api::RegisterDestinationInput{*vorna::api::parse_text_1_to_255("dev-1"),
                                                 *vorna::api::parse_text_1_to_255("host"),
                                                 vorna::api::DevicePlatform::Linux, std::nullopt}));
        // The streamed error text is evaluated just when the expectation fails, so error() is not
        // touched on a successful result. The other tests rely on this in the same way.
        EXPECT_TRUE(registered.has_value()) << registered.error().display();
        return registered.value_or(vorna::api::Destination{});
    }

    vorna::core::VornaHandle core_;
};

// Walks through the device sign-in in order: request a grant, poll while it is pending, approve
// it, then poll again with the same device code. None of these calls carries a bearer token.
TEST_F(EndpointsAgainstDouble, DeviceAuthorizationAndToken) {
    auto grant = run(vorna::core::call_device_authorize(
        core_, vorna::api::DeviceAuthorizeInput{*vorna::api::parse_text_up_to_100("Laptop")}));
    ASSERT_TRUE(grant.has_value()) << grant.error().display();
    expect_request(last_request(), "POST", "/auth/device", R"({"label":"Laptop"})", false);
    EXPECT_FALSE(grant->device_code.empty());
    EXPECT_FALSE(grant->user_code.empty());

    // Still pending: the service's problem document arrives as its kind.
    service().clear_requests();
    // Polls before the approval, so the service refuses. The input holds the device code alone;
    // the grant_type in the expected body is added on the way out.
    auto pending =
        run(vorna::core::call_device_token(core_, vorna::api::DeviceTokenInput{grant->device_code}));
    ASSERT_FALSE(pending.has_value());
    EXPECT_EQ(pending.error().kind, CoreErrorKind::AuthorizationPending);
    expect_request(last_request(), "POST", "/auth/token",
                   R"({"device_code":")" + grant->device_code +
                       R"(","grant_type":"urn:ietf:params:oauth:grant-type:device_code"})",
                   false);

    // Approval goes by the user code, while polling goes by the device code; both come from the
    // same grant.
    ASSERT_TRUE(service().approve_device(grant->user_code));
    auto token = run(vorna::core::call_device_token(core_, vorna::api::DeviceTokenInput{grant->device_code}));
    ASSERT_TRUE(token.has_value()) << token.error().display();
    EXPECT_FALSE(token->access_token.empty());
}

TEST_F(EndpointsAgainstDouble, SessionStatusAnd401) {
    auto status = run(vorna::core::call_session_status(core_, token_));
    ASSERT_TRUE(status.has_value()) << status.error().display();
    EXPECT_TRUE(status->authenticated);
    expect_request(last_request(), "GET", "/auth/session", "");

    // The token is an argument of the call, so a bad one can be tried without touching token_ or
    // the core.
    auto refused = run(vorna::core::call_session_status(core_, "not-a-token"));
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().kind, CoreErrorKind::InvalidToken);
    EXPECT_TRUE(vorna::core::is_bearer_refusal(refused.error().kind));
    // Error texts can end up in logs, so the refused token must not appear in this one.
    EXPECT_EQ(refused.error().display().find("not-a-token"), std::string::npos);
}

// The device is optional: when given it is sent as a JSON body, and without it the request has no
// body and so no content type.
TEST_F(EndpointsAgainstDouble, SignOutWithAndWithoutDevice) {
    auto with_device = run(vorna::core::call_sign_out(core_, token_, std::string("dev-1")));
    ASSERT_TRUE(with_device.has_value()) << with_device.error().display();
    expect_request(last_request(), "DELETE", "/auth/session", R"({"device":"dev-1"})");

    // The first call signed the old token out, so a new one is issued. Storing it in token_ also
    // keeps expected_headers() in step.
    token_ = service().issue_token();
    service().clear_requests();
    auto without = run(vorna::core::call_sign_out(core_, token_, std::nullopt));
    ASSERT_TRUE(without.has_value()) << without.error().display();
    expect_request(last_request(), "DELETE", "/auth/session", "");
}

// The path to return to must arrive unchanged in the body. The URL is chosen by the service, so it
// is checked just for being present.
TEST_F(EndpointsAgainstDouble, WebHandoff) {
    auto handoff = run(vorna::core::call_web_handoff(
        core_, token_, vorna::api::WebHandoffInput{*vorna::api::parse_return_to_path("/account/billing")}));
    ASSERT_TRUE(handoff.has_value()) << handoff.error().display();
    EXPECT_FALSE(handoff->handoff_url.empty());
    expect_request(last_request(), "POST", "/auth/handoff", R"({"return_to":"/account/billing"})");
}

TEST_F(EndpointsAgainstDouble, Account) {
    auto account = run(vorna::core::call_account(core_, token_));
    ASSERT_TRUE(account.has_value()) << account.error().display();
    EXPECT_FALSE(account->username.empty());
    expect_request(last_request(), "GET", "/account", "");
}

// The first call sends no cursor and receives the three seeded notifications. The second passes
// the returned cursor back and, with nothing new in between, receives no operations.
TEST_F(EndpointsAgainstDouble, SyncWithAndWithoutCursor) {
    service().seed_notifications(3);
    auto first = run(vorna::core::call_sync(core_, token_, std::nullopt));
    ASSERT_TRUE(first.has_value()) << first.error().display();
    EXPECT_EQ(first->ops.size(), 3u);
    expect_request(last_request(), "GET", "/sync", "");

    service().clear_requests();
    auto next = run(vorna::core::call_sync(core_, token_, first->cursor));
    ASSERT_TRUE(next.has_value()) << next.error().display();
    EXPECT_TRUE(next->ops.empty());
    // The cursor is the service's own text and may hold characters with a meaning in a query, so
    // it is expected percent-encoded.
    expect_request(last_request(), "GET", "/sync", "", true,
                   "cursor=" + vorna::core::percent_encode_query(first->cursor));
}

// The steps build on each other: two notifications are seeded, one is read, all are marked, the
// first is deleted twice and the rest are cleared.
TEST_F(EndpointsAgainstDouble, NotificationReadMarkAndDeletes) {
    const auto ids = service().seed_notifications(2);
    ASSERT_EQ(ids.size(), 2u);

    auto one = run(vorna::core::call_notification(core_, token_, ids[0]));
    ASSERT_TRUE(one.has_value()) << one.error().display();
    EXPECT_EQ(one->id, ids[0]);
    expect_request(last_request(), "GET", "/notifications/" + std::to_string(ids[0]), "");

    service().clear_requests();
    auto marked = run(vorna::core::call_mark_all_read(core_, token_));
    ASSERT_TRUE(marked.has_value()) << marked.error().display();
    // The watermark is the id of the later notification, which covers the earlier one as well.
    EXPECT_EQ(marked->read_watermark, ids[1]);
    expect_request(last_request(), "POST", "/notifications/mark-read", "");

    service().clear_requests();
    auto deleted = run(vorna::core::call_delete_notification(core_, token_, ids[0]));
    ASSERT_TRUE(deleted.has_value()) << deleted.error().display();
    expect_request(last_request(), "DELETE", "/notifications/" + std::to_string(ids[0]), "");

    // A problem reply: the id is gone now.
    auto missing = run(vorna::core::call_delete_notification(core_, token_, ids[0]));
    // The second delete of the same id is refused, and the service's problem document arrives as
    // NotFound.
    ASSERT_FALSE(missing.has_value());
    EXPECT_EQ(missing.error().kind, CoreErrorKind::NotFound);

    service().clear_requests();
    auto all = run(vorna::core::call_delete_all(core_, token_));
    ASSERT_TRUE(all.has_value()) << all.error().display();
    // One of the two was already deleted, and the watermark is still the later id.
    EXPECT_EQ(all->delete_watermark, ids[1]);
    expect_request(last_request(), "DELETE", "/notifications", "");
}

// Registration comes first, since the settings call names the same device "dev-1" and the pause
// call needs the id that registration returned.
TEST_F(EndpointsAgainstDouble, RegistrationSettingsAndPause) {
    const auto destination = register_destination();
    EXPECT_GT(destination.id, 0);
    expect_request(last_request(), "POST", "/destinations/register",
                   R"({"device":"dev-1","name":"host","type":"linux"})");

    service().clear_requests();
    // Shows how absent and empty differ on the wire: quiet_hours is nullopt and is left out of the
    // body, while the empty sound set is sent as "sounds":{}.
    vorna::api::DestinationSettingsUpdate update{.device = *vorna::api::parse_text_1_to_255("dev-1"),
                                                 .dnd = true,
                                                 .min_priority = vorna::api::Priority::High,
                                                 .quiet_hours = std::nullopt,
                                                 .sounds = vorna::api::SoundSet{}};
    auto updated = run(vorna::core::call_destination_settings(core_, token_, update));
    ASSERT_TRUE(updated.has_value()) << updated.error().display();
    EXPECT_TRUE(updated->dnd);
    EXPECT_EQ(updated->min_priority, vorna::api::Priority::High);
    expect_request(last_request(), "PUT", "/destinations/current",
                   R"({"device":"dev-1","dnd":true,"min_priority":"high","sounds":{}})");

    service().clear_requests();
    // Pausing addresses the destination by its id in the path, whereas the settings call used
    // "current" and named the device in the body.
    auto paused = run(vorna::core::call_pause(core_, token_, destination.id, vorna::api::PauseUpdate{true}));
    ASSERT_TRUE(paused.has_value()) << paused.error().display();
    EXPECT_TRUE(paused->paused);
    expect_request(last_request(), "PUT", "/destinations/" + std::to_string(destination.id) + "/pause",
                   R"({"paused":true})");
}

TEST_F(EndpointsAgainstDouble, ThrottledProblemCarriesRetryAfter) {
    // The fault has to be in place before the call. It makes the double answer /account with 429
    // and a retry-after of 120.
    service().add_fault(vorna::test::Fault::answer("/account", 429).with_retry_after("120"));
    auto throttled = run(vorna::core::call_account(core_, token_));
    ASSERT_FALSE(throttled.has_value());
    EXPECT_EQ(throttled.error().kind, CoreErrorKind::Throttled);
    // The header has passed through the real transport and problem_error's reading, and arrives as
    // the number 120.
    EXPECT_EQ(throttled.error().retry_after, 120u);
}

}  // namespace
