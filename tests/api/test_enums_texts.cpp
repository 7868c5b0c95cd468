// The enumerations (ordinals, texts, strict reading, the list of accepted
// texts in a failure) and the constrained texts (length before pattern,
// characters not bytes, the time and slash patterns).

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "api/constrained_text.h"
#include "api/enums.h"
#include "api/record.h"
#include "read_failure.h"

namespace vorna::api {
namespace {

// Checks the link between enumerators, their ordinals and their wire texts, then the rules for
// strings with length or pattern limits. Both kinds are tested directly, through enum_text or the
// parse functions, and again through read_json, where the same checks decide whether a body reads.
// This helper walks an enumeration's text table by index, and fault_of turns the result of a check
// into a comparable string. The expected strings are exact, so a new enumerator also changes the
// lists of accepted texts in the failure messages below.
template <ApiEnum E>
std::vector<std::string> texts_of() {
    std::vector<std::string> out;
    // Casting the index works because ordinals start at 0 and have no gaps.
    for (std::size_t i = 0; i < EnumInfo<E>::texts.size(); ++i) {
        out.emplace_back(enum_text(static_cast<E>(i)));
    }
    return out;
}

// The check's error text, or "(passes)" when the text passes.
template <class Checked>
std::string fault_of(const Checked& checked) {
    return checked ? std::string("(passes)") : std::string(checked.error());
}

TEST(EnumerationTest, OrdinalsAndTextsFollowDeclarationOrder) {
    using V = std::vector<std::string>;
    // The lists are wrapped in parentheses because the macro would otherwise split them at the
    // commas inside the braces.
    EXPECT_EQ(texts_of<Priority>(), (V{"very_low", "moderate", "normal", "high", "emergency"}));
    EXPECT_EQ(texts_of<NextPullWhen>(), (V{"immediately", "withheld", "routinely"}));
    EXPECT_EQ(texts_of<TokenType>(), (V{"Bearer"}));
    EXPECT_EQ(texts_of<GrantType>(), (V{"urn:ietf:params:oauth:grant-type:device_code"}));
    EXPECT_EQ(texts_of<DevicePlatform>(), (V{"ios", "mac", "android", "linux", "windows"}));
    EXPECT_EQ(texts_of<DeviceVariant>(), (V{"app_store", "developer_id"}));
    EXPECT_EQ(texts_of<Sound>(),
              (V{"elysium", "rezso", "vibrate", "none", "bidi", "beep", "bleep", "chime"}));
    EXPECT_EQ(texts_of<ProblemCode>(),
              (V{"access_denied", "authorization_pending", "destination_limit_reached", "expired_token",
                 "interactive_login_required", "invalid_api_key", "invalid_credentials", "invalid_grant",
                 "invalid_idempotency_key", "invalid_parameters", "invalid_provider_key", "invalid_token",
                 "not_found", "pause_not_clearable", "server_error", "throttled", "unsupported_media_type"}));
    EXPECT_EQ(texts_of<DestinationType>(), (V{"unknown", "ios", "mac", "android", "linux", "windows", "web",
                                              "slack", "discord", "telegram", "forward", "email", "webhook",
                                              "teams", "pagerduty", "jsm_ops", "mattermost", "rocketchat"}));

    // texts_of only casts numbers, so it can't notice an enumerator that has moved away from its
    // text. These checks tie names to numbers: if None and Vibrate changed places in the enum
    // alone, the list above would still pass, but None would be 2 instead of 3.
    EXPECT_EQ(static_cast<int>(Priority::Emergency), 4);
    EXPECT_EQ(static_cast<int>(Sound::Elysium), 0);
    EXPECT_EQ(static_cast<int>(Sound::None), 3);
    EXPECT_EQ(static_cast<int>(Sound::Chime), 7);
    // Linux is 3 here but 4 among the destination types, which begin with `unknown`. Convert
    // between the two enumerations by text or by name, not by casting the number.
    EXPECT_EQ(static_cast<int>(DevicePlatform::Linux), 3);
    EXPECT_EQ(static_cast<int>(DestinationType::Linux), 4);
    EXPECT_EQ(static_cast<int>(DestinationType::JsmOps), 15);
    EXPECT_EQ(static_cast<int>(ProblemCode::UnsupportedMediaType), 16);
    EXPECT_EQ(priority_as_str(Priority::VeryLow), "very_low");
    EXPECT_EQ(problem_code_as_str(ProblemCode::NotFound), "not_found");
    EXPECT_EQ(priority_from_str("high"), Priority::High);
    // An unlisted text, here one that differs only in case, gives no value.
    EXPECT_EQ(priority_from_str("High"), std::nullopt);
    EXPECT_EQ(write_json(Sound::Elysium), R"("elysium")");
    // None is an ordinary sound and is written as the string "none", not as null.
    EXPECT_EQ(write_json(Sound::None), R"("none")");
    EXPECT_EQ(write_json(DevicePlatform::Linux), R"("linux")");
}

TEST(EnumerationTest, ReadingIsExactAndListsTheAcceptedTexts) {
    EXPECT_EQ(read_json<Priority>(R"("normal")"), Priority::Normal);
    EXPECT_EQ(read_json<Priority>(R"("\u0068igh")"), Priority::High);  // compared after unescaping
    // The object form is accepted too: a single member whose name is the text and whose value is
    // null.
    EXPECT_EQ(read_json<Priority>(R"({"high":null})"), Priority::High);
    EXPECT_EQ(read_json<TokenType>(R"("Bearer")"), TokenType::Bearer);
    EXPECT_EQ(read_json<DestinationType>(R"("telegram")"), DestinationType::Telegram);
    EXPECT_EQ(read_json<DestinationType>(R"("jsm_ops")"), DestinationType::JsmOps);
    // `unknown` is a listed text like the others, not a fallback; a text outside the list fails,
    // as `Telegram` does below.
    EXPECT_EQ(read_json<DestinationType>(R"("unknown")"), DestinationType::Unknown);

    EXPECT_EQ(
        failure_of<Priority>(R"("Normal")"),
        "unknown variant `Normal`, expected one of `very_low`, `moderate`, `normal`, `high`, `emergency`");
    // The wording depends on how many texts are accepted: one stands alone, two are joined by
    // `or`, and three or more follow `one of`.
    EXPECT_EQ(failure_of<TokenType>(R"("bearer")"), "unknown variant `bearer`, expected `Bearer`");
    EXPECT_EQ(failure_of<TokenType>(R"("BEARER")"), "unknown variant `BEARER`, expected `Bearer`");
    EXPECT_EQ(failure_of<DeviceVariant>(R"("x")"),
              "unknown variant `x`, expected `app_store` or `developer_id`");
    // The leading space is kept and shown in the reason, so texts aren't trimmed before the
    // comparison.
    EXPECT_EQ(failure_of<NextPullWhen>(R"(" routinely")"),
              "unknown variant ` routinely`, expected one of `immediately`, `withheld`, `routinely`");
    EXPECT_EQ(failure_of<DestinationType>(R"("Telegram")"),
              "unknown variant `Telegram`, expected one of `unknown`, `ios`, `mac`, `android`, `linux`, "
              "`windows`, `web`, `slack`, `discord`, `telegram`, `forward`, `email`, `webhook`, `teams`, "
              "`pagerduty`, `jsm_ops`, `mattermost`, `rocketchat`");
    EXPECT_EQ(
        failure_of<ProblemCode>(R"("quota_exceeded")"),
        "unknown variant `quota_exceeded`, expected one of `access_denied`, `authorization_pending`, "
        "`destination_limit_reached`, `expired_token`, `interactive_login_required`, `invalid_api_key`, "
        "`invalid_credentials`, `invalid_grant`, `invalid_idempotency_key`, `invalid_parameters`, "
        "`invalid_provider_key`, `invalid_token`, `not_found`, `pause_not_clearable`, `server_error`, "
        "`throttled`, `unsupported_media_type`");
    EXPECT_EQ(failure_of<Priority>("null"), "invalid type: null, expected enum Priority");
    // Ordinals aren't accepted on the wire, although 3 is the number of High.
    EXPECT_EQ(failure_of<Priority>("3"), "invalid type: integer `3`, expected enum Priority");
    // The name is accepted here, but the value beside it must be null.
    EXPECT_EQ(failure_of<Priority>(R"({"high":1})"), "invalid type: integer `1`, expected unit");
    // After the first member the reader wants the closing brace, so the failure is about the brace
    // and not about `low`, which isn't a priority text either.
    EXPECT_EQ(failure_of<Priority>(R"({"high":null,"low":null})"), "expected `}`");
}

TEST(ConstrainedTextTest, LengthsCountCharactersAndBoundsAreInclusive) {
    // Repeats a whole unit, so a character of several bytes is never cut in the middle.
    auto repeat = [](std::string_view unit, std::size_t n) {
        std::string out;
        for (std::size_t i = 0; i < n; ++i) out += unit;
        return out;
    };
    // Two bytes in UTF-8 but one character, so a limit counted in bytes would already refuse 51 of
    // them.
    const std::string e_acute = "\xC3\xA9";
    // Four bytes in UTF-8 and two units in UTF-16; 255 of them pass below, which rules out
    // counting either of those.
    const std::string four_byte = "\xF0\x9F\x98\x80";
    // This type has no lower bound, so the empty text passes, unlike the 1 to 255 type.
    EXPECT_TRUE(parse_text_up_to_100("").has_value());
    EXPECT_TRUE(parse_text_up_to_100(repeat(e_acute, 100)).has_value());  // 200 bytes
    EXPECT_EQ(fault_of(parse_text_up_to_100(repeat(e_acute, 101))), "longer than 100 characters");

    EXPECT_EQ(fault_of(parse_text_1_to_255("")), "shorter than 1 characters");
    EXPECT_TRUE(parse_text_1_to_255("a").has_value());
    EXPECT_TRUE(parse_text_1_to_255(repeat("a", 255)).has_value());
    EXPECT_EQ(fault_of(parse_text_1_to_255(repeat("a", 256))), "longer than 255 characters");
    EXPECT_TRUE(parse_text_1_to_255(repeat(four_byte, 255)).has_value());  // 1,020 bytes

    EXPECT_TRUE(parse_return_to_path("/settings").has_value());
    EXPECT_EQ(fault_of(parse_return_to_path("settings")), "doesn't match pattern \"^/\"");
    // The path has no minimum length of its own; the empty text fails because it lacks the leading
    // slash.
    EXPECT_EQ(fault_of(parse_return_to_path("")), "doesn't match pattern \"^/\"");
    // The slash counts toward the limit: 1 + 2,047 is exactly 2,048.
    EXPECT_TRUE(parse_return_to_path("/" + repeat("a", 2047)).has_value());
    EXPECT_EQ(fault_of(parse_return_to_path("/" + repeat("a", 2048))), "longer than 2048 characters");
    // This text breaks both rules, being too long and having no slash, so the reason shows which
    // check runs first.
    EXPECT_EQ(fault_of(parse_return_to_path(repeat("a", 2049))),
              "longer than 2048 characters");  // length first

    // The slash message has 22 characters up to the opening quote and 4 for the quoted pattern.
    // The sizes count no terminating zero.
    EXPECT_EQ(kSlashPatternError.size(), 26u);
    EXPECT_EQ(kTimePatternError.size(), 55u);
    // Nothing is trimmed or changed.
    EXPECT_EQ(parse_text_1_to_255("  x ").value().text(), "  x ");
}

TEST(ConstrainedTextTest, QuietHoursTimesFollowTheTimePattern) {
    // These cover the edges of the range: hours from 00 to 23 with each possible first digit, and
    // minutes up to 59.
    for (const char* ok : {"00:00", "07:00", "09:59", "19:30", "22:00", "23:59"}) {
        EXPECT_TRUE(parse_quiet_hours_start(ok).has_value()) << ok;
        EXPECT_TRUE(parse_quiet_hours_end(ok).has_value()) << ok;
    }
    // The pattern must cover the whole text. The trailing newline matters because in some regex
    // dialects `$` also matches just before a final line break. The last entry starts with a
    // full-width zero, which is a digit in Unicode but not in ASCII. Its literal is split because
    // a hex escape takes every hex digit that follows and would swallow the 7.
    for (const char* bad : {"24:00", "7:00", "07:60", " 07:00", "07:00 ", "07:00:00", "07:00\n", "", "0700",
                            "07-00", "2a:00", "07:0a",
                            "\xEF\xBC\x90"
                            "7:00"}) {
        // Every fault gives the same reason, the empty text included, so no separate length
        // message exists for these times.
        EXPECT_EQ(fault_of(parse_quiet_hours_start(bad)), kTimePatternError) << bad;
        EXPECT_EQ(fault_of(parse_quiet_hours_end(bad)), kTimePatternError) << bad;
    }
}

TEST(ConstrainedTextTest, ReadingRunsTheCheck) {
    EXPECT_EQ(read_json<DeviceText>(R"("abc")").value().text(), "abc");
    auto empty = read_json<DeviceText>(R"("")");
    ASSERT_FALSE(empty.has_value());
    // text() adds the position to the reason. The body is just two quotes, and column 2 is the
    // closing one, where the string ends and the check fails.
    EXPECT_EQ(empty.error().text(), "shorter than 1 characters at line 1 column 2");
    auto start = read_json<QuietHoursStart>(R"("7:00")");
    ASSERT_FALSE(start.has_value());
    EXPECT_EQ(start.error().reason, kTimePatternError);
    // The JSON type is checked before the pattern, so a bare number gives a type error and not the
    // time message.
    EXPECT_EQ(failure_of<QuietHoursStart>("7"), "invalid type: integer `7`, expected a string");
}

}  // namespace
}  // namespace vorna::api
