// Request assembly (address, https rule, headers in order, body bytes of
// every endpoint) and reply decoding; then the endpoint calls through the
// fake transport: what is sent, what a failure becomes, and the rejection of
// a refused bearer.

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include "async/block_on.h"
#include "core/endpoints.h"
#include "core/requests.h"
#include "core/urls.h"
#include "core_rig.h"

namespace {

using namespace std::chrono_literals;
using vorna::core::CoreConfig;
using vorna::core::CoreErrorKind;
using vorna::core::CoreResult;
using vorna::core::RequestSpec;
using vorna::core::test::CoreRig;
using vorna::core::test::FakeHttpTransport;
using vorna::transport::HttpHeader;
using vorna::transport::HttpMethod;
using vorna::transport::HttpRequest;
using vorna::transport::HttpResponse;
using Headers = std::vector<HttpHeader>;

// The default address ends in a slash while other tests pass it without one. Both must give the
// same URLs, so joining may not double the slash.
CoreConfig config(std::string base = "https://api.vorna.test/", std::optional<std::string> language = {}) {
    CoreConfig c;
    c.api_base = std::move(base);
    c.api_version = "2";
    c.accept_language = std::move(language);
    return c;
}

// Leaving out the bearer gives "tok", but passing {} gives an empty optional and so an anonymous
// call. The two are easy to confuse when adding a case.
RequestSpec spec(vorna::core::Endpoint endpoint, std::optional<std::string> bearer = "tok",
                 std::optional<std::string> key = {}) {
    return RequestSpec{
        .endpoint = std::move(endpoint), .idempotency_key = std::move(key), .bearer = std::move(bearer)};
}

// The parse result is dereferenced unchecked, so callers must pass a text of 1 to 255 characters.
vorna::api::DeviceText device(std::string_view text) {
    return *vorna::api::parse_text_1_to_255(text);
}

TEST(BuildRequest, HeaderOrderForBodyAndBodilessCalls) {
    const auto with_body = vorna::core::build_pause_request(
        config("https://api.vorna.test", "de-DE"), spec(vorna::core::pause_endpoint(7), "tok", "key-1"),
        vorna::api::PauseUpdate{true});
    ASSERT_TRUE(with_body.has_value());
    // The headers are compared as a list, so order and number count as well as content. An added,
    // missing or moved header fails the test.
    EXPECT_EQ(with_body->headers, (Headers{{"content-type", "application/json"},
                                           {"accept", "application/json"},
                                           {"accept-language", "de-DE"},
                                           {"authorization", "Bearer tok"},
                                           {"idempotency-key", "key-1"}}));
    EXPECT_EQ(with_body->url, "https://api.vorna.test/2/destinations/7/pause");
    EXPECT_EQ(with_body->method, HttpMethod::Put);

    // A bodiless DELETE carries accept and authorization only, and no empty
    // accept-language when none is configured.
    const auto bodiless = vorna::core::build_json_get(config(), spec(vorna::core::DELETE_ALL_ENDPOINT));
    // Despite its name, build_json_get takes the method from the endpoint, so it also builds this
    // DELETE. No body means no content-type, and the body is nullopt, not an empty string.
    ASSERT_TRUE(bodiless.has_value());
    EXPECT_EQ(bodiless->headers, (Headers{{"accept", "application/json"}, {"authorization", "Bearer tok"}}));
    EXPECT_EQ(bodiless->body, std::nullopt);
    EXPECT_EQ(bodiless->method, HttpMethod::Delete);
    EXPECT_EQ(bodiless->url, "https://api.vorna.test/2/notifications");

    // The {} stands for no bearer. The authorization header is then left out altogether, not sent
    // with an empty value.
    const auto anonymous =
        vorna::core::build_json_get(config(), spec(vorna::core::SESSION_STATUS_ENDPOINT, {}));
    ASSERT_TRUE(anonymous.has_value());
    EXPECT_EQ(anonymous->headers, (Headers{{"accept", "application/json"}}));
}

TEST(BuildRequest, HttpsRule) {
    struct Case {
        std::string base;
        bool allow_insecure;
        bool sent;
    };
    // The scheme is compared without regard to case, and an address with no scheme is refused just
    // like http or ftp. Setting allow_insecure lifts the rule, even for the address without a
    // scheme.
    const std::vector<Case> cases = {
        {"https://api.vorna.test", false, true}, {"HTTPS://api.vorna.test", false, true},
        {"http://api.vorna.test", false, false}, {"api.vorna.test", false, false},
        {"ftp://api.vorna.test", false, false},  {"http://127.0.0.1:8080", true, true},
        {"api.vorna.test", true, true},
    };
    for (const auto& c : cases) {
        CoreConfig cfg = config(c.base);
        cfg.allow_insecure = c.allow_insecure;
        // The token is a distinctive text, so the search in the error message below would find it
        // if it leaked there.
        const auto built =
            vorna::core::build_json_get(cfg, spec(vorna::core::ACCOUNT_ENDPOINT, "secret-token"));
        EXPECT_EQ(built.has_value(), c.sent) << c.base;
        if (!built) {
            // The message names the full joined URL, with version and path, so the expected text
            // is built with the same join function. The bearer must stay out of it because error
            // texts can end up in logs.
            const std::string joined = vorna::core::join_api_url(cfg, "/account");
            EXPECT_EQ(built.error().kind, CoreErrorKind::InsecureUrl);
            EXPECT_EQ(built.error().display(), "refusing to send credentials to a non-https URL: " + joined);
            EXPECT_EQ(built.error().display().find("secret-token"), std::string::npos);
        }
    }
}

TEST(BuildRequest, IdempotencyKeyCharacters) {
    // Tab and the printable ASCII range from space to tilde pass, and so does an empty key. Line
    // feed, DEL, NUL and bytes above ASCII are refused, since a line feed would end the header
    // early. The last key is built with an explicit length of 4: from the plain literal the string
    // would stop at the NUL and become the valid key "nul".
    const std::vector<std::pair<std::string, bool>> cases = {
        {"abc-123", true},     {"", true},         {"with\ttab", true},    {" ~!", true},
        {"line\nfeed", false}, {"del\x7f", false}, {"caf\xc3\xa9", false}, {std::string("nul\0", 4), false},
    };
    for (const auto& [key, ok] : cases) {
        const auto built =
            vorna::core::build_json_get(config(), spec(vorna::core::ACCOUNT_ENDPOINT, "t", key));
        EXPECT_EQ(built.has_value(), ok) << key;
        if (!built) {
            EXPECT_EQ(built.error().display(),
                      "invalid idempotency key: idempotency key has characters invalid in an HTTP header");
        }
    }
}

TEST(BuildRequest, BodyBytesOfEveryBodyEndpoint) {
    // Each case holds an already built request, so the different builder signatures can share one
    // loop of checks.
    struct Case {
        std::string name;
        CoreResult<HttpRequest> request;
        HttpMethod method;
        std::string url;
        std::string body;
        bool bearer;
    };
    const CoreConfig c = config();
    // The optional parts start out empty and are filled in below. Fields that stay unset are left
    // out of the JSON.
    vorna::api::DestinationSettingsUpdate settings{.device = device("dev-1"),
                                                   .dnd = true,
                                                   .min_priority = vorna::api::Priority::High,
                                                   .quiet_hours = {},
                                                   .sounds = {}};
    settings.quiet_hours = vorna::api::QuietHours{.allow_emergency = true,
                                                  .enabled = true,
                                                  .end = *vorna::api::parse_quiet_hours_end("07:00"),
                                                  .start = *vorna::api::parse_quiet_hours_start("22:00"),
                                                  .utc_offset = 60};
    // An empty slot and Sound::None are different things: high, moderate and very_low are missing
    // from the expected bytes, while normal is sent as "none".
    settings.sounds = vorna::api::SoundSet{.emergency = vorna::api::Sound::Chime,
                                           .high = {},
                                           .moderate = {},
                                           .normal = vorna::api::Sound::None,
                                           .very_low = {}};

    // The expected texts are exact bytes, so the key order matters: keys come in alphabetical
    // order, also inside quiet_hours and sounds. An authorization without a label still sends a
    // body, the empty object "{}", and keeps its content-type. Calls made before sign-in pass {}
    // as the bearer and are marked false in the last column.
    const std::vector<Case> cases = {
        {"device token",
         vorna::core::build_device_token_request(c, spec(vorna::core::DEVICE_TOKEN_ENDPOINT, {}),
                                                 vorna::api::DeviceTokenInput{"dc-1"}),
         HttpMethod::Post, "https://api.vorna.test/2/auth/token",
         R"({"device_code":"dc-1","grant_type":"urn:ietf:params:oauth:grant-type:device_code"})", false},
        {"device authorization with a label",
         vorna::core::build_device_authorize_request(
             c, spec(vorna::core::DEVICE_AUTHORIZE_ENDPOINT, {}),
             vorna::api::DeviceAuthorizeInput{*vorna::api::parse_text_up_to_100("My laptop")}),
         HttpMethod::Post, "https://api.vorna.test/2/auth/device", R"({"label":"My laptop"})", false},
        {"device authorization without a label",
         vorna::core::build_device_authorize_request(c, spec(vorna::core::DEVICE_AUTHORIZE_ENDPOINT, {}), {}),
         HttpMethod::Post, "https://api.vorna.test/2/auth/device", "{}", false},
        {"web hand-off",
         vorna::core::build_handoff_request(
             c, spec(vorna::core::WEB_HANDOFF_ENDPOINT),
             vorna::api::WebHandoffInput{*vorna::api::parse_return_to_path("/billing")}),
         HttpMethod::Post, "https://api.vorna.test/2/auth/handoff", R"({"return_to":"/billing"})", true},
        {"sign out with device",
         vorna::core::build_sign_out_request(c, spec(vorna::core::SIGN_OUT_ENDPOINT),
                                             vorna::api::SignOutInput{"dev-1"}),
         HttpMethod::Delete, "https://api.vorna.test/2/auth/session", R"({"device":"dev-1"})", true},
        {"registration",
         vorna::core::build_registration_request(
             c, spec(vorna::core::REGISTRATION_ENDPOINT),
             vorna::api::RegisterDestinationInput{device("dev-1"), device("host"),
                                                  vorna::api::DevicePlatform::Linux, std::nullopt}),
         HttpMethod::Post, "https://api.vorna.test/2/destinations/register",
         R"({"device":"dev-1","name":"host","type":"linux"})", true},
        {"destination settings",
         vorna::core::build_destination_settings_request(c, spec(vorna::core::DESTINATION_SETTINGS_ENDPOINT),
                                                         settings),
         HttpMethod::Put, "https://api.vorna.test/2/destinations/current",
         R"({"device":"dev-1","dnd":true,"min_priority":"high","quiet_hours":{"allow_emergency":true,)"
         R"("enabled":true,"end":"07:00","start":"22:00","utc_offset":60},"sounds":{"emergency":"chime",)"
         R"("normal":"none"}})",
         true},
        {"pause",
         vorna::core::build_pause_request(c, spec(vorna::core::pause_endpoint(1001)),
                                          vorna::api::PauseUpdate{false}),
         HttpMethod::Put, "https://api.vorna.test/2/destinations/1001/pause", R"({"paused":false})", true},
    };
    for (const auto& k : cases) {
        // The check must stop the test, because the lines after it dereference the request.
        ASSERT_TRUE(k.request.has_value()) << k.name;
        EXPECT_EQ(k.request->method, k.method) << k.name;
        EXPECT_EQ(k.request->url, k.url) << k.name;
        EXPECT_EQ(k.request->body, k.body) << k.name;
        // The configuration has no language, so accept-language is absent. The authorization
        // header is added last, which matches the order the builder uses.
        Headers expected{{"content-type", "application/json"}, {"accept", "application/json"}};
        if (k.bearer) expected.emplace_back("authorization", "Bearer tok");
        EXPECT_EQ(k.request->headers, expected) << k.name;
    }
}

TEST(Endpoints, FixedAndIdEndpoints) {
    using vorna::core::Endpoint;
    EXPECT_EQ(vorna::core::notification_endpoint(42), (Endpoint{HttpMethod::Get, "/notifications/42"}));
    // The id is written into the path as it is, sign included; no range check happens at this
    // point.
    EXPECT_EQ(vorna::core::delete_notification_endpoint(-3),
              (Endpoint{HttpMethod::Delete, "/notifications/-3"}));
    EXPECT_EQ(vorna::core::pause_endpoint(1001), (Endpoint{HttpMethod::Put, "/destinations/1001/pause"}));
    EXPECT_EQ(vorna::core::MARK_ALL_READ_ENDPOINT, (Endpoint{HttpMethod::Post, "/notifications/mark-read"}));
    // Without a cursor the path has no query at all, not an empty one. With one, the reserved
    // characters are percent-encoded: "/" becomes %2F, "+" becomes %2B and "=" becomes %3D. A bare
    // "+" in a query is often read as a space, which would change the cursor.
    EXPECT_EQ(vorna::core::sync_path(std::nullopt), "/sync");
    EXPECT_EQ(vorna::core::sync_path("AQID/+=="), "/sync?cursor=AQID%2F%2B%3D%3D");
}

HttpResponse response(std::uint16_t status, std::string body = {}) {
    return HttpResponse{.status = status, .headers = {}, .body = std::move(body)};
}

TEST(DecodeReply, SuccessRangeAndBodies) {
    EXPECT_TRUE(vorna::core::ensure_success_status(response(204)).has_value());
    // On success the body is not looked at here, so text that is not JSON passes. Calls without a
    // result can use this check alone.
    EXPECT_TRUE(vorna::core::ensure_success_status(response(299, "not json")).has_value());
    // 199 and 300 lie just outside the success range. The error kind comes from the code in the
    // body and not from the status, which is why even 404 gives ServerError here.
    for (const std::uint16_t status : {100, 199, 300, 302, 404, 500}) {
        const auto refused =
            vorna::core::ensure_success_status(response(status, R"({"code":"server_error","detail":"d"})"));
        ASSERT_FALSE(refused.has_value()) << status;
        EXPECT_EQ(refused.error().kind, CoreErrorKind::ServerError) << status;
    }

    // The status 204 passes the success check, but a decoder that needs a value cannot take an
    // empty body, so the result is a Serialization error.
    const auto empty = vorna::core::decode_session_status(response(204));
    ASSERT_FALSE(empty.has_value());
    EXPECT_EQ(empty.error().kind, CoreErrorKind::Serialization);
    // Only the beginning is compared, because the rest of the message holds the details of the
    // decoding failure.
    EXPECT_TRUE(empty.error().message.starts_with("could not decode success body: "))
        << empty.error().message;

    // Well-formed JSON is not enough: a body that does not fit the expected output is refused as
    // well, with the same kind as an unreadable one.
    const auto wrong =
        vorna::core::decode_device_token_output(response(200, R"({"access_token":"a","token_type":"MAC"})"));
    ASSERT_FALSE(wrong.has_value());
    EXPECT_EQ(wrong.error().kind, CoreErrorKind::Serialization);

    const auto ok = vorna::core::decode_mark_read_result(response(200, R"({"read_watermark":9})"));
    ASSERT_TRUE(ok.has_value());
    EXPECT_EQ(ok->read_watermark, 9);

    // A redirect status is treated as a failure and its body is decoded as a problem. The code
    // "not_found" decides the wording, although the status is 302.
    const auto moved =
        vorna::core::decode_account_info(response(302, R"({"code":"not_found","detail":"x"})"));
    ASSERT_FALSE(moved.has_value());
    EXPECT_EQ(moved.error().display(), "not found: x");
}

// --- endpoint calls through the fake transport ---------------------------------

TEST(EndpointCalls, SendsTheBuiltRequestAndDecodesTheReply) {
    CoreRig rig;
    // The scripted answer is chosen by the path "/sync", while the URL sent also carries the
    // address, the version and the cursor query.
    rig.http->answer_path("/sync", FakeHttpTransport::reply(
                                       200, R"({"cursor":"c2","next_pull":{"when":"routinely","delay_ms":5},)"
                                            R"("ops":[],"reset":false})"));
    // Two results are nested: the outer one is empty if the call does not finish within the limit,
    // the inner one holds the reply or the error. Both are checked before the reply is read.
    auto result = vorna::async::block_on(vorna::core::call_sync(rig.core, "tok", std::string("c1==")), 1s);
    ASSERT_TRUE(result.has_value());
    ASSERT_TRUE(result->has_value()) << result->error().display();
    EXPECT_EQ((*result)->cursor, "c2");
    const auto sent = rig.http->requests();
    ASSERT_EQ(sent.size(), 1u);
    // The cursor "c1==" was passed in raw and is encoded on the way out, so callers must not
    // encode it themselves.
    EXPECT_EQ(sent[0].url, "https://api.vorna.test/2/sync?cursor=c1%3D%3D");
    EXPECT_EQ(sent[0].method, HttpMethod::Get);
    EXPECT_EQ(sent[0].headers, (Headers{{"accept", "application/json"}, {"authorization", "Bearer tok"}}));
}

TEST(EndpointCalls, UnbuildableRequestsAreNeverSent) {
    CoreConfig insecure = vorna::core::test::test_config();
    // The address has to be changed before the rig is made, since the rig is constructed from this
    // configuration.
    insecure.api_base = "http://api.vorna.test";
    CoreRig rig(insecure);
    auto result = vorna::async::block_on(vorna::core::call_account(rig.core, "tok"), 1s);
    ASSERT_TRUE(result.has_value());
    ASSERT_FALSE(result->has_value());
    EXPECT_EQ(result->error().display(),
              "refusing to send credentials to a non-https URL: http://api.vorna.test/2/account");
    // The error alone would not show that the token stayed here. The count of zero proves that the
    // request stopped before the transport.
    EXPECT_EQ(rig.http->request_count(), 0u);
}

TEST(EndpointCalls, TransportFailuresBecomeTransportErrors) {
    CoreRig rig;
    // The scripted result is an error in place of a reply, as when no connection is made. Its text
    // is kept and wrapped twice, from "refused" to "could not connect: refused" to the full
    // message below.
    rig.http->answer_next(std::unexpected(vorna::transport::TransportError::connect("refused")));
    auto result = vorna::async::block_on(vorna::core::call_delete_notification(rig.core, "tok", 5), 1s);
    ASSERT_TRUE(result.has_value());
    ASSERT_FALSE(result->has_value());
    EXPECT_EQ(result->error().display(), "transport failure: could not connect: refused");
}

TEST(EndpointCalls, ARefusedBearerIsRejectedOnlyForTheRefusalKinds) {
    struct Case {
        std::string code;
        bool rejected;
    };
    // Every case is answered with status 401, so the code in the body alone decides. A 401 with
    // "throttled" or "not_found" must leave the bearer in place.
    const std::vector<Case> cases = {
        {"invalid_token", true}, {"access_denied", true}, {"expired_token", true},
        {"not_found", false},    {"throttled", false},    {"server_error", false},
    };
    for (const auto& c : cases) {
        CoreRig rig;
        rig.credentials->set_load_answer(vorna::core::CredentialPresent{"tok"});
        // The bearer is loaded into the slot first. Without that the slot would be empty in every
        // case, and the check below could not tell a rejection from a bearer that was never there.
        auto bearer = vorna::async::block_on(vorna::core::bearer_token(rig.core), 1s);
        ASSERT_TRUE(bearer.has_value() && bearer->has_value());
        rig.http->answer_next(FakeHttpTransport::reply(401, R"({"code":")" + c.code + R"(","detail":"d"})"));
        auto result = vorna::async::block_on(vorna::core::call_account(rig.core, **bearer), 1s);
        ASSERT_TRUE(result.has_value() && !result->has_value());
        // The bearer that was sent is passed along with the error, so the rejection refers to that
        // token.
        vorna::core::reject_refused_bearer(*rig.core, result->error(), **bearer);
        // Three signs must move together for a refusal: the slot is emptied, one rejection is
        // recorded and the generation goes from 0 to 1. For the other codes all three stay as they
        // were.
        EXPECT_EQ(vorna::core::has_bearer(rig.core->bearer_slot), !c.rejected) << c.code;
        EXPECT_EQ(rig.credentials->rejections().size(), c.rejected ? 1u : 0u) << c.code;
        EXPECT_EQ(rig.core->credential_generation.load(), c.rejected ? 1u : 0u) << c.code;
    }
}

}  // namespace
