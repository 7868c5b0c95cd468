// The account and plan records, the sign-in and session answers and the
// request bodies of sign-in, sign-out and the web hand-off.

#include <gtest/gtest.h>

#include <string>

#include "api/account_records.h"
#include "api/auth_records.h"
#include "read_failure.h"

namespace vorna::api {
namespace {

// Runs JSON bodies through read_json and compares the records that come out, then writes the
// request records and compares their exact text. Successful reads are checked field by field or as
// whole records, while failing ones go through failure_of, so the expected reason carries no
// position. The account tests build their bodies by splicing this plan text into an outer object
// or array, which keeps each body down to the members under test. The tests share only constants
// and helpers that hold no state, so they can run in any order.
constexpr std::string_view kMinimalPlan =
    R"({"action":{"kind":"upgrade"},"kind":"free","name":"Free","renews":false,"status_label":"Active","tier":"t0"})";

// Adds only the outer braces; commas and quoting are the caller's job. Callers that splice in a
// plan end their literal with `"plan":` and append the plan text before the call.
std::string account(std::string_view members) {
    return "{" + std::string(members) + "}";
}

TEST(AccountRecordsTest, AMinimalAccountReadsWithItsOptionalFieldsNone) {
    const auto read = read_json<AccountInfo>(
        account(R"("username":"ana","locale":"de","terms_acceptance_required":true,"plan":)" +
                std::string(kMinimalPlan)));
    // ASSERT rather than EXPECT, because the lines below dereference the result; on failure the
    // test stops here and prints the error text.
    ASSERT_TRUE(read.has_value()) << read.error().text();
    EXPECT_EQ(read->username, "ana");
    EXPECT_EQ(read->locale, "de");
    EXPECT_TRUE(read->terms_acceptance_required);
    EXPECT_EQ(read->created_at, std::nullopt);
    EXPECT_EQ(read->email, std::nullopt);
    EXPECT_EQ(read->plan.access_through, std::nullopt);
    EXPECT_EQ(read->plan.store, std::nullopt);
    // The extra parentheses keep the comma inside the braces from splitting the macro's arguments.
    EXPECT_EQ(read->plan.action, (PlanAction{"upgrade", std::nullopt}));
    EXPECT_EQ(read->plan.kind, "free");

    // Spells out as null each of the five optional members that the first body leaves out: two on
    // the account, two on the plan and the action's label. The comparison of whole records below
    // then proves that null and absent read the same.
    const auto nulls = read_json<AccountInfo>(account(
        R"("username":"ana","email":null,"created_at":null,"locale":"de","terms_acceptance_required":true,"plan":{"action":{"kind":"upgrade","label":null},"kind":"free","name":"Free","renews":false,"status_label":"Active","tier":"t0","store":null,"access_through":null})"));
    ASSERT_TRUE(nulls.has_value()) << nulls.error().text();
    EXPECT_EQ(*read, *nulls);
}

TEST(AccountRecordsTest, FullAccountAndUnknownKindsRead) {
    // Two members are unknown to the records, `extra` inside the plan with a nested value and
    // `future` on the account, and both are skipped. The kinds and the tier are plain strings, so
    // a value the client has never seen still reads, unlike the enumerations, which refuse
    // unlisted texts.
    const auto read = read_json<AccountInfo>(
        R"({"created_at":"2024-05-01T12:00:00+02:00","email":"a@b.test","locale":"en","plan":{"access_through":"2030-01-01T00:00:00Z","action":{"kind":"brand_new_action","label":"Manage"},"kind":"brand_new_kind","name":"Pro","renews":true,"status_label":"Renews","store":"web","tier":"t9","extra":{"x":[1]}},"terms_acceptance_required":false,"username":"bo","future":1})");
    ASSERT_TRUE(read.has_value()) << read.error().text();
    // The offset is applied while reading: 12:00 at +02:00 is 10:00 UTC.
    EXPECT_EQ(read->created_at, utc_instant_from_civil(2024, 5, 1, 10, 0, 0));
    EXPECT_EQ(read->plan.access_through, utc_instant_from_civil(2030, 1, 1, 0, 0, 0));
    EXPECT_EQ(read->plan.kind, "brand_new_kind");
    EXPECT_EQ(read->plan.action, (PlanAction{"brand_new_action", "Manage"}));
    EXPECT_EQ(read->plan.store, "web");
}

TEST(AccountRecordsTest, FaultsNameWhatIsWrong) {
    const std::string plan(kMinimalPlan);
    // `username` is absent too, yet the reason names only `locale`, which comes earlier in the
    // field order that the array form below shows.
    EXPECT_EQ(failure_of<AccountInfo>(account(R"("terms_acceptance_required":true,"plan":)" + plan)),
              "missing field `locale`");
    // A repeated member fails the whole read; neither `t0` nor `t1` wins.
    EXPECT_EQ(
        failure_of<AccountInfo>(account(
            R"("locale":"de","terms_acceptance_required":true,"plan":{"action":{"kind":"x"},"kind":"free","name":"Free","renews":false,"status_label":"A","tier":"t0","tier":"t1"},"username":"u")")),
        "duplicate field `tier`");
    // The reason gives the bare field name without a path: the `kind` missing here is the
    // action's, although the plan has one of its own.
    EXPECT_EQ(
        failure_of<AccountInfo>(account(
            R"("locale":"de","terms_acceptance_required":true,"username":"u","plan":{"action":{},"kind":"free","name":"Free","renews":false,"status_label":"A","tier":"t0"})")),
        "missing field `kind`");
    // The date parser's own reason comes through unchanged, with no mention of `created_at`.
    EXPECT_EQ(
        failure_of<AccountInfo>(account(
            R"("locale":"de","terms_acceptance_required":true,"username":"u","created_at":"yesterday","plan":)" +
            plan)),
        "input contains invalid characters");
    EXPECT_EQ(failure_of<AccountInfo>(
                  account(R"("locale":"de","terms_acceptance_required":true,"username":7,"plan":)" + plan)),
              "invalid type: integer `7`, expected a string");
}

TEST(AccountRecordsTest, ArrayFormOfSixElements) {
    const std::string plan(kMinimalPlan);
    // The array form goes by position: created_at, email, locale, plan, terms_acceptance_required,
    // username.
    const auto read =
        read_json<AccountInfo>(R"(["2024-05-01T12:00:00Z",null,"fr",)" + plan + R"(,false,"cy"])");
    ASSERT_TRUE(read.has_value()) << read.error().text();
    EXPECT_EQ(read->username, "cy");
    EXPECT_EQ(read->email, std::nullopt);
    // Without the last element only five are left, and the read fails on the count instead of
    // naming `username`.
    EXPECT_EQ(failure_of<AccountInfo>(R"(["2024-05-01T12:00:00Z",null,"fr",)" + plan + R"(,false])"),
              "invalid length 5, expected struct AccountInfo with 6 elements");
}

TEST(AuthRecordsTest, DeviceAuthorizationAnswer) {
    // `interval` is signed and has no lower bound at this level, so -3 reads as it stands; code
    // that waits on it can't rely on a positive value.
    const auto read = read_json<DeviceAuthorizeOutput>(
        R"({"device_code":"dc","expires_in":900,"interval":-3,"user_code":"ABCD-EFGH","verification_uri":"https://v.test/a","verification_uri_complete":"https://v.test/a?c=ABCD-EFGH"})");
    ASSERT_TRUE(read.has_value()) << read.error().text();
    EXPECT_EQ(read->interval, -3);
    EXPECT_EQ(read->expires_in, 900);
    EXPECT_EQ(read->user_code, "ABCD-EFGH");
    // A number with a fraction part is refused for an integer field even when it is whole, as 5.0
    // is.
    EXPECT_EQ(
        failure_of<DeviceAuthorizeOutput>(
            R"({"device_code":"dc","expires_in":900,"interval":5.0,"user_code":"u","verification_uri":"v","verification_uri_complete":"w"})"),
        "invalid type: floating point `5.0`, expected i64");
    EXPECT_EQ(failure_of<DeviceAuthorizeOutput>(
                  R"({"device_code":"dc","expires_in":900,"interval":5,"verification_uri_complete":"w"})"),
              "missing field `user_code`");
}

TEST(AuthRecordsTest, OnlyBearerTokensRead) {
    EXPECT_EQ(read_json<DeviceTokenOutput>(R"({"access_token":"t0k","token_type":"Bearer"})"),
              (DeviceTokenOutput{"t0k", TokenType::Bearer}));
    // The match is case-sensitive, so `bearer` fails just as an unrelated scheme does.
    EXPECT_EQ(failure_of<DeviceTokenOutput>(R"({"access_token":"t0k","token_type":"bearer"})"),
              "unknown variant `bearer`, expected `Bearer`");
    EXPECT_EQ(failure_of<DeviceTokenOutput>(R"({"access_token":"t0k","token_type":"MAC"})"),
              "unknown variant `MAC`, expected `Bearer`");
    EXPECT_EQ(failure_of<DeviceTokenOutput>(R"({"token_type":"Bearer"})"), "missing field `access_token`");
}

TEST(AuthRecordsTest, SmallAnswers) {
    EXPECT_EQ(read_json<SessionStatus>(R"({"authenticated":false})"), SessionStatus{false});
    EXPECT_EQ(failure_of<SessionStatus>("{}"), "missing field `authenticated`");
    // An empty object fails on the field name, an empty array on the element count.
    EXPECT_EQ(failure_of<SessionStatus>("[]"),
              "invalid length 0, expected struct SessionStatus with 1 element");
    EXPECT_EQ(read_json<WebHandoffOutput>(R"({"handoff_url":"https://w.test/h"})").value().handoff_url,
              "https://w.test/h");
    EXPECT_EQ(failure_of<WebHandoffOutput>("{}"), "missing field `handoff_url`");

    // The watermark is optional, so null and an absent member both give the default record.
    EXPECT_EQ(read_json<MarkReadResult>(R"({"read_watermark":null})"), MarkReadResult{});
    EXPECT_EQ(read_json<MarkReadResult>("{}"), MarkReadResult{});
    EXPECT_EQ(read_json<MarkReadResult>(R"({"read_watermark":41})"), MarkReadResult{41});
    EXPECT_EQ(read_json<MarkReadResult>("[null]"), MarkReadResult{});
    // Leaving out an optional value works only in the object form; an array must still hold null
    // in its place, as `[null]` does above.
    EXPECT_EQ(failure_of<MarkReadResult>("[]"),
              "invalid length 0, expected struct MarkReadResult with 1 element");
    EXPECT_EQ(read_json<DeleteAllResult>(R"({"delete_watermark":-2})"), DeleteAllResult{-2});
    EXPECT_EQ(read_json<DeleteAllResult>("{}"), DeleteAllResult{});
}

TEST(AuthRecordsTest, RequestBodiesAreWrittenByteForByte) {
    // The caller passes only the device code; the serializer adds the grant type itself.
    EXPECT_EQ(serialize_device_token_request({"dc-123"}),
              R"({"device_code":"dc-123","grant_type":"urn:ietf:params:oauth:grant-type:device_code"})");
    // An unset optional member is left out altogether, not written as null.
    EXPECT_EQ(serialize_label_request({}), "{}");
    // The label is `laptop "7"` with plain quotes; the backslashes in the expected body come from
    // JSON escaping.
    EXPECT_EQ(serialize_label_request({parse_text_up_to_100("laptop \"7\"").value()}),
              R"({"label":"laptop \"7\""})");
    EXPECT_EQ(serialize_device_body({"d1"}), R"({"device":"d1"})");
    EXPECT_EQ(serialize_device_body({}), "{}");
    // Slashes are written as they are, without the `\/` escape that JSON also permits.
    EXPECT_EQ(serialize_handoff_request({parse_return_to_path("/settings/destinations").value()}),
              R"({"return_to":"/settings/destinations"})");
    EXPECT_EQ(serialize_handoff_request({}), "{}");
}

}  // namespace
}  // namespace vorna::api
