// Problem documents, and the destination record with its quiet hours, sound
// set and the three request bodies.

#include <gtest/gtest.h>

#include <string>

#include "api/destination_records.h"
#include "api/problem_records.h"
#include "read_failure.h"

namespace vorna::api {
namespace {

// Leaves the object open after five members, so more has to be empty or start with a comma. With
// an empty more the result is a complete document without invalid_params.
std::string problem(std::string_view more) {
    return R"({"code":"invalid_parameters","title":"Invalid","status":422,"detail":"bad","instance":"/i/1")" +
           std::string(more) + "}";
}

// The default stands in for a missing key alone. A null is a value that is present, so it goes to
// the list reader and is refused as not being a sequence.
TEST(ProblemRecordsTest, InvalidParamsDefaultsToEmptyButRefusesNull) {
    const auto absent = read_json<Problem>(problem(""));
    ASSERT_TRUE(absent.has_value()) << absent.error().text();
    EXPECT_EQ(absent->code, ProblemCode::InvalidParameters);
    EXPECT_EQ(absent->status, 422);
    EXPECT_TRUE(absent->invalid_params.empty());
    const auto empty = read_json<Problem>(problem(R"(,"invalid_params":[])"));
    ASSERT_TRUE(empty.has_value());
    // An empty list and a missing key give equal records, so a caller cannot tell afterwards which
    // of the two the reply had.
    EXPECT_EQ(*empty, *absent);
    EXPECT_EQ(failure_of<Problem>(problem(R"(,"invalid_params":null)")),
              "invalid type: null, expected a sequence");

    // The second entry gives reason before name: members are matched by key, so their order in the
    // text does not matter. The InvalidParam it is compared with is filled by position, as name,
    // pointer, reason.
    const auto listed = read_json<Problem>(problem(
        R"(,"invalid_params":[{"name":"a","pointer":"/a","reason":"r1"},{"reason":"r2","name":"b","pointer":"/b"}])"));
    ASSERT_TRUE(listed.has_value());
    ASSERT_EQ(listed->invalid_params.size(), 2u);
    EXPECT_EQ(listed->invalid_params[1], (InvalidParam{"b", "/b", "r2"}));
}

TEST(ProblemRecordsTest, FaultsNameWhatIsWrong) {
    // When several members are missing, the first in declaration order is named: the second body
    // lacks both instance and status and reports instance. The array form counts the same way. Its
    // three values fill code, detail and instance, the defaulted invalid_params at index 3 is
    // passed over, and status at index 4 has no value, hence length 4 although three values were
    // given.
    const struct {
        std::string body;
        const char* reason;
    } cases[] = {
        {R"({"code":"quota_exceeded","title":"t","status":429,"detail":"d","instance":"i"})",
         "unknown variant `quota_exceeded`, expected one of `access_denied`, `authorization_pending`, "
         "`destination_limit_reached`, `expired_token`, `interactive_login_required`, `invalid_api_key`, "
         "`invalid_credentials`, `invalid_grant`, `invalid_idempotency_key`, `invalid_parameters`, "
         "`invalid_provider_key`, `invalid_token`, `not_found`, `pause_not_clearable`, `server_error`, "
         "`throttled`, `unsupported_media_type`"},
        {R"({"code":"not_found","title":"t","detail":"d"})", "missing field `instance`"},
        {R"({"code":"not_found","title":"t","instance":"i","status":404})", "missing field `detail`"},
        {R"({"code":"not_found","title":"t","status":"422","detail":"d","instance":"i"})",
         "invalid type: string \"422\", expected i64"},
        {R"({"code":"not_found","title":"t","status":422.0,"detail":"d","instance":"i"})",
         "invalid type: floating point `422.0`, expected i64"},
        {problem(R"(,"invalid_params":[{"name":"a","pointer":"/a"}])"), "missing field `reason`"},
        {R"(["not_found","d","i"])", "invalid length 4, expected struct Problem with 6 elements"},
        {"", "EOF while parsing a value"},
        {"<html>503</html>", "expected value"},
    };
    for (const auto& tc : cases) {
        EXPECT_EQ(failure_of<Problem>(tc.body), tc.reason) << tc.body;
    }
    const auto empty = read_json<Problem>("");
    ASSERT_FALSE(empty.has_value());
    EXPECT_EQ(empty.error().text(), "EOF while parsing a value at line 1 column 0");
}

// Ends in a comma inside an open object, so what a test appends must begin with a member and close
// the object. The appended parts supply quiet_hours, sounds and type.
constexpr std::string_view kDestinationStart =
    R"({"confirmed":true,"dnd":false,"id":-12,"min_priority":"moderate","paused":false,)";

TEST(DestinationRecordsTest, EmptyNestedObjectsTakeTheirDefaults) {
    // Both nested objects are present but empty, so it is their own members that fall back to
    // defaults. The fault table further down shows that sounds may not be left out and quiet_hours
    // may not be null. unknown_key is skipped together with its nested value.
    const auto read =
        read_json<Destination>(std::string(kDestinationStart) +
                               R"("quiet_hours":{},"sounds":{},"type":"linux","unknown_key":[{}]})");
    ASSERT_TRUE(read.has_value()) << read.error().text();
    EXPECT_EQ(read->id, -12);
    EXPECT_EQ(read->type, DestinationType::Linux);
    EXPECT_EQ(read->min_priority, Priority::Moderate);
    EXPECT_EQ(read->quiet_hours, QuietHours{});
    EXPECT_FALSE(read->quiet_hours.enabled);
    EXPECT_FALSE(read->quiet_hours.allow_emergency);
    EXPECT_EQ(read->sounds, SoundSet{});
}

TEST(DestinationRecordsTest, QuietHoursAndSoundsRead) {
    const auto read = read_json<Destination>(
        std::string(kDestinationStart) +
        R"("quiet_hours":{"enabled":true,"allow_emergency":true,"start":"22:00","end":"07:00","utc_offset":-300},"sounds":{"high":"chime","very_low":"none","normal":null},"type":"jsm_ops"})");
    ASSERT_TRUE(read.has_value()) << read.error().text();
    EXPECT_TRUE(read->quiet_hours.enabled);
    // Both times must be there before the arrows below use them; the assertion ends the test
    // otherwise.
    ASSERT_TRUE(read->quiet_hours.start && read->quiet_hours.end);
    EXPECT_EQ(read->quiet_hours.start->text(), "22:00");
    EXPECT_EQ(read->quiet_hours.end->text(), "07:00");
    EXPECT_EQ(read->quiet_hours.utc_offset, -300);
    EXPECT_EQ(read->sounds.high, Sound::Chime);
    EXPECT_EQ(read->sounds.very_low, Sound::None);  // the sound "none" is not an absent sound
    // A null sound reads as no value, the same as a key left out.
    EXPECT_EQ(read->sounds.normal, std::nullopt);
    EXPECT_EQ(read->type, DestinationType::JsmOps);

    // Null is judged member by member: start may be without a value and takes null as absence,
    // while enabled is a plain boolean with a default and refuses it.
    const auto start_null = read_json<QuietHours>(R"({"enabled":true,"start":null})");
    ASSERT_TRUE(start_null.has_value());
    EXPECT_EQ(start_null->start, std::nullopt);
    EXPECT_EQ(failure_of<QuietHours>(R"({"enabled":null})"), "invalid type: null, expected a boolean");
    // A repeated key fails even though both values agree, so the question of which one wins does
    // not arise.
    EXPECT_EQ(failure_of<QuietHours>(R"({"enabled":true,"enabled":true})"), "duplicate field `enabled`");
    EXPECT_EQ(
        failure_of<SoundSet>(R"({"high":"Chime"})"),
        "unknown variant `Chime`, expected one of `elysium`, `rezso`, `vibrate`, `none`, `bidi`, `beep`, "
        "`bleep`, `chime`");
}

TEST(DestinationRecordsTest, FaultsMakeTheWholeReplyUnreadable) {
    const std::string tail = R"("quiet_hours":{},"sounds":{},"type":"linux"})";
    // The 7:00 body fails because the pattern wants two digits for the hour. The last id is one
    // above the largest signed 64-bit value but still fits an unsigned one, so it is read as an
    // integer and refused as an invalid value, not as an invalid type.
    const struct {
        std::string body;
        const char* reason;
    } cases[] = {
        {std::string(kDestinationStart) + R"("quiet_hours":{},"type":"linux"})", "missing field `sounds`"},
        {R"({"dnd":false,"id":1,"min_priority":"normal","paused":false,"quiet_hours":{},"sounds":{}})",
         "missing field `confirmed`"},
        {std::string(kDestinationStart) + R"("quiet_hours":{},"sounds":{},"type":"carrier_pigeon"})",
         "unknown variant `carrier_pigeon`, expected one of `unknown`, `ios`, `mac`, `android`, `linux`, "
         "`windows`, `web`, `slack`, `discord`, `telegram`, `forward`, `email`, `webhook`, `teams`, "
         "`pagerduty`, `jsm_ops`, `mattermost`, `rocketchat`"},
        {std::string(kDestinationStart) + R"("quiet_hours":{"start":"7:00"},"sounds":{},"type":"linux"})",
         "doesn't match pattern \"^([01][0-9]|2[0-3]):[0-5][0-9]$\""},
        {std::string(kDestinationStart) + R"("quiet_hours":null,"sounds":{},"type":"linux"})",
         "invalid type: null, expected struct QuietHours"},
        {R"({"confirmed":true,"dnd":false,"id":9223372036854775808,"min_priority":"normal","paused":false,)" +
             tail,
         "invalid value: integer `9223372036854775808`, expected i64"},
    };
    for (const auto& tc : cases) {
        EXPECT_EQ(failure_of<Destination>(tc.body), tc.reason) << tc.body;
    }
    const auto early = read_json<Destination>(
        std::string(kDestinationStart) + R"("quiet_hours":{"start":"7:00"},"sounds":{},"type":"linux"})");
    ASSERT_FALSE(early.has_value());
    // Comparing the start pins the line and leaves the column open, so the test does not depend on
    // where around the value the fault is placed.
    EXPECT_TRUE(early.error().text().starts_with(
        "doesn't match pattern \"^([01][0-9]|2[0-3]):[0-5][0-9]$\" at line 1"));
}

// The texts are compared whole, so key order, the lack of blanks and the choice of members left
// out all count. The keys in these bodies come out in alphabetical order, whatever the order of
// assignment.
TEST(DestinationRecordsTest, BodiesAreWrittenByteForByte) {
    const DeviceText device = parse_text_1_to_255("dev-7f").value();
    // Filled by position: device, name, type, variant. The variant holds no value, so its key is
    // left out instead of being written as null.
    RegisterDestinationInput registration{device, parse_text_1_to_255("my host").value(),
                                          DevicePlatform::Linux, std::nullopt};
    EXPECT_EQ(serialize_device_registration(registration),
              R"({"device":"dev-7f","name":"my host","type":"linux"})");
    // The same object is changed step by step: from here on it has no name, which is why the next
    // two expected texts lack one.
    registration.name.reset();
    EXPECT_EQ(serialize_device_registration(registration), R"({"device":"dev-7f","type":"linux"})");
    registration.variant = DeviceVariant::DeveloperId;
    registration.type = DevicePlatform::Mac;
    EXPECT_EQ(serialize_device_registration(registration),
              R"({"device":"dev-7f","type":"mac","variant":"developer_id"})");

    QuietHours quiet;
    quiet.allow_emergency = true;
    quiet.enabled = true;
    quiet.end = parse_quiet_hours_end("07:00").value();
    quiet.start = parse_quiet_hours_start("22:00").value();
    quiet.utc_offset = 60;
    // By position: device, dnd, min_priority, quiet_hours, sounds.
    const UpdateDestinationInput settings{device, false, Priority::Normal, quiet, std::nullopt};
    EXPECT_EQ(
        serialize_destination_settings(settings),
        R"({"device":"dev-7f","dnd":false,"min_priority":"normal","quiet_hours":{"allow_emergency":true,"enabled":true,"end":"07:00","start":"22:00","utc_offset":60}})");
    SoundSet sounds;
    sounds.high = Sound::Chime;
    // One sound is set, so the nested object holds that one key; the four unset ones are left out.
    EXPECT_EQ(serialize_destination_settings({device, true, Priority::Emergency, std::nullopt, sounds}),
              R"({"device":"dev-7f","dnd":true,"min_priority":"emergency","sounds":{"high":"chime"}})");
    SoundSet every;
    every.emergency = Sound::Elysium;
    every.high = Sound::Rezso;
    every.moderate = Sound::Vibrate;
    // Sound::None is a real choice and is written as none, unlike an unset member, whose key would
    // disappear.
    every.normal = Sound::None;
    every.very_low = Sound::Bidi;
    EXPECT_EQ(
        write_json(every),
        R"({"emergency":"elysium","high":"rezso","moderate":"vibrate","normal":"none","very_low":"bidi"})");
    EXPECT_EQ(write_json(SoundSet{}), "{}");

    // The two booleans are written even at their default, so allow_emergency appears as false
    // though nothing set it. The unset times and offset stay out.
    QuietHours only_enabled;
    only_enabled.enabled = true;
    EXPECT_EQ(write_json(only_enabled), R"({"allow_emergency":false,"enabled":true})");

    EXPECT_EQ(serialize_pause_request({true}), R"({"paused":true})");
    EXPECT_EQ(serialize_pause_request({false}), R"({"paused":false})");
}

TEST(DestinationRecordsTest, WrittenQuietHoursAndSoundsReadBack) {
    QuietHours quiet;
    quiet.enabled = true;
    quiet.start = parse_quiet_hours_start("23:59").value();
    quiet.utc_offset = -570;
    // A failed read holds no value and compares unequal, so this checks success and content
    // together. end was left unset, is therefore not written, and has to come back unset.
    EXPECT_EQ(read_json<QuietHours>(write_json(quiet)), quiet);
    SoundSet sounds;
    sounds.moderate = Sound::Beep;
    sounds.very_low = Sound::Bleep;
    EXPECT_EQ(read_json<SoundSet>(write_json(sounds)), sounds);
}

}  // namespace
}  // namespace vorna::api
