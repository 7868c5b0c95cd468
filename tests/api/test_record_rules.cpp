// The rules every record shares, shown on real records: object and array
// forms, presence kinds, duplicates, undeclared keys, integer ranges, the
// value kinds' messages and what may follow a body.

#include <gtest/gtest.h>

#include <string>

#include "api/api.h"
#include "read_failure.h"

namespace vorna::api {
namespace {

// A complete, valid next_pull value, so the bodies built from it fail for the member under test
// and not for this one.
constexpr std::string_view kNextPull = R"({"delay_ms":0,"when":"immediately"})";

// members carries its own quotes and commas; just the braces are added, which lets a case repeat,
// drop or reorder keys freely.
std::string page(std::string_view members) {
    return "{" + std::string(members) + "}";
}

TEST(RecordRulesTest, ObjectFormReadsKeysInAnyOrderAndSkipsUndeclaredOnes) {
    // The keys are not in declaration order, and the undeclared extra sits between declared ones.
    // Its string c holds a closing brace, which must not end the object; if it did, the members
    // after it would be misread.
    const auto read = read_json<SyncResponse>(
        R"({"reset":false,"extra":{"a":[1,{"b":null}],"c":"}"},"ops":[],"next_pull":{"when":"routinely","delay_ms":250},"cursor":"c1","notification":{"min_id":3}})");
    ASSERT_TRUE(read.has_value()) << read.error().text();
    EXPECT_EQ(read->cursor, "c1");
    EXPECT_EQ(read->next_pull, (NextPull{250, NextPullWhen::Routinely}));
    EXPECT_EQ(read->notification, (SyncNotificationMeta{std::nullopt, 3, std::nullopt}));
    EXPECT_TRUE(read->ops.empty());
    EXPECT_FALSE(read->reset);

    // Keys are compared after unescaping, and exactly: a key in other letter
    // case is an undeclared key.
    EXPECT_EQ(failure_of<NextPull>(R"({"d\u0065lay_ms":1,"when":"withheld"})"), "(read)");
    // failure_of gives (read) for a body that reads, as above, and the reason otherwise. Delay_ms
    // is skipped like other unknown keys, so the fault reported is the absence of delay_ms and not
    // an unexpected key.
    EXPECT_EQ(failure_of<NextPull>(R"({"Delay_ms":1,"when":"withheld"})"), "missing field `delay_ms`");
}

TEST(RecordRulesTest, MissingDuplicateAndNullFieldsFailWithTheirMessages) {
    const std::string next = "\"next_pull\":" + std::string(kNextPull);
    // A wrong value is reported with the type wanted at that spot: a null ops asks for a sequence,
    // a null inside the list for struct SyncOp. Values are not converted, so neither 1 nor the
    // text true passes for a boolean. The last two bodies fail at the outermost value, which has
    // to be a record.
    const struct {
        std::string body;
        const char* reason;
    } cases[] = {
        {page(R"("cursor":"c",)" + next + R"(,"ops":[])"), "missing field `reset`"},
        {page(next + R"(,"ops":[])"), "missing field `cursor`"},  // declaration order: cursor before reset
        {page(R"("cursor":"c",)" + next + R"(,"ops":[],"ops":[],"reset":true)"), "duplicate field `ops`"},
        {page(R"("cursor":"c","cursor":"c",)" + next + R"(,"ops":[],"reset":true)"),
         "duplicate field `cursor`"},
        {page(R"("cursor":null,)" + next + R"(,"ops":[],"reset":true)"),
         "invalid type: null, expected a string"},
        {page(R"("cursor":"c",)" + next + R"(,"ops":null,"reset":true)"),
         "invalid type: null, expected a sequence"},
        {page(R"("cursor":"c",)" + next + R"(,"ops":{},"reset":true)"),
         "invalid type: map, expected a sequence"},
        {page(R"("cursor":"c",)" + next + R"(,"ops":[null],"reset":true)"),
         "invalid type: null, expected struct SyncOp"},
        {page(R"("cursor":"c","next_pull":null,"ops":[],"reset":true)"),
         "invalid type: null, expected struct NextPull"},
        {page(R"("cursor":"c",)" + next + R"(,"ops":[],"reset":1)"),
         "invalid type: integer `1`, expected a boolean"},
        {page(R"("cursor":"c",)" + next + R"(,"ops":[],"reset":"true")"),
         "invalid type: string \"true\", expected a boolean"},
        {"\"page\"", "invalid type: string \"page\", expected struct SyncResponse"},
        {"7", "invalid type: integer `7`, expected struct SyncResponse"},
    };
    for (const auto& tc : cases) {
        EXPECT_EQ(failure_of<SyncResponse>(tc.body), tc.reason) << tc.body;
    }
}

TEST(RecordRulesTest, NullAndAbsenceAreAlikeForOptionalAndDefaultedToNoValue) {
    const auto absent = read_json<SyncNotificationMeta>(R"({"min_id":1})");
    const auto nulls =
        read_json<SyncNotificationMeta>(R"({"min_id":1,"read_watermark":null,"delete_watermark":null})");
    ASSERT_TRUE(absent && nulls);
    EXPECT_EQ(*absent, *nulls);
    EXPECT_EQ(absent->read_watermark, std::nullopt);

    // Holds four members without the braces, so the same text can be closed as it is or extended
    // with a null notification.
    const std::string base =
        R"("cursor":"c","next_pull":)" + std::string(kNextPull) + R"(,"ops":[],"reset":false)";
    const auto without = read_json<SyncResponse>(page(base));
    const auto with_null = read_json<SyncResponse>(page(base + R"(,"notification":null)"));
    ASSERT_TRUE(without && with_null);
    EXPECT_EQ(*without, *with_null);
    EXPECT_EQ(without->notification, std::nullopt);

    // A defaulted (not to no value) field refuses null.
    EXPECT_EQ(failure_of<QuietHours>(R"({"enabled":null})"), "invalid type: null, expected a boolean");
    // The rule also covers a list with a default: the key may be left out, but null is refused.
    EXPECT_EQ(
        failure_of<Problem>(
            R"({"code":"not_found","detail":"d","instance":"i","invalid_params":null,"status":404,"title":"t"})"),
        "invalid type: null, expected a sequence");
}

TEST(RecordRulesTest, ArrayFormTakesValuesInDeclarationOrder) {
    // The two values go to delay_ms and when, the order in which the fields are declared.
    EXPECT_EQ(read_json<NextPull>(R"([0,"routinely"])"), (NextPull{0, NextPullWhen::Routinely}));
    EXPECT_EQ(read_json<NextPull>(" [ 5 , \"withheld\" ] "), (NextPull{5, NextPullWhen::Withheld}));
    // A comma followed by the closing bracket is a trailing comma, not a missing element, while
    // [0] ends properly and is one value short. A value beyond the last field is reported as
    // trailing characters, not as a wrong length.
    const struct {
        const char* body;
        const char* reason;
    } cases[] = {
        {R"([0])", "invalid length 1, expected struct NextPull with 2 elements"},
        {R"([])", "invalid length 0, expected struct NextPull with 2 elements"},
        {R"([0,"routinely",1])", "trailing characters"},
        {R"([0,"routinely",])", "trailing comma"},
        {R"([0,"routinely")", "EOF while parsing a list"},
        {R"([0 "routinely"])", "expected `,` or `]`"},
        {R"([0,])", "trailing comma"},
    };
    for (const auto& tc : cases) {
        EXPECT_EQ(failure_of<NextPull>(tc.body), tc.reason) << tc.body;
    }
    // An optional element must be there; only defaulted ones may be missing.
    EXPECT_EQ(failure_of<SyncNotificationMeta>("[null,5]"),
              "invalid length 2, expected struct SyncNotificationMeta with 3 elements");
    // With the third element given, even as null, the same record reads.
    EXPECT_EQ(read_json<SyncNotificationMeta>("[null,5,null]"),
              (SyncNotificationMeta{std::nullopt, 5, std::nullopt}));
    EXPECT_EQ(read_json<SyncOp>(R"(["e",1,null,"upsert"])"), (SyncOp{"e", 1, std::nullopt, "upsert"}));
    // The length named is the index of the first field that cannot be filled, not the number of
    // values given. Two values fill entity and id, notification at index 2 has a default and is
    // passed over, and op at index 3 is required, so the message says 3.
    EXPECT_EQ(failure_of<SyncOp>(R"(["e",1])"), "invalid length 3, expected struct SyncOp with 4 elements");
    // The message uses the singular for a record with one field. That field is optional and still
    // needs an element, for which the null below is enough.
    EXPECT_EQ(failure_of<MarkReadResult>("[]"),
              "invalid length 0, expected struct MarkReadResult with 1 element");
    EXPECT_EQ(read_json<MarkReadResult>("[null]"), MarkReadResult{});
    // All fields defaulted: an empty array reads with every default.
    EXPECT_EQ(read_json<QuietHours>("[]"), QuietHours{});
    // One value fills the first declared field, allow_emergency, and the others take their
    // defaults.
    EXPECT_EQ(read_json<QuietHours>("[true]").value().allow_emergency, true);
}

TEST(RecordRulesTest, IntegersAreSigned64BitExceptDelayMs) {
    // value is put into the body as it stands, so a case can pass a number, null or a string with
    // its own quotes.
    auto meta = [](std::string_view value) { return "{\"min_id\":" + std::string(value) + "}"; };
    EXPECT_EQ(read_json<SyncNotificationMeta>(meta("9223372036854775807")).value().min_id, INT64_MAX);
    EXPECT_EQ(read_json<SyncNotificationMeta>(meta("-9223372036854775808")).value().min_id, INT64_MIN);
    EXPECT_EQ(read_json<SyncNotificationMeta>(meta("0")).value().min_id, 0);
    // Two kinds of refusal meet here. 9223372036854775808 up to 18446744073709551615 are still
    // integers to the reader and are an invalid value for i64. One more, 18446744073709551616, has
    // already become a floating point number, so it is an invalid type and shows rounded digits. A
    // whole number written as 1.0 or 1e3 is not converted either.
    const struct {
        const char* value;
        const char* reason;
    } cases[] = {
        {"9223372036854775808", "invalid value: integer `9223372036854775808`, expected i64"},
        {"18446744073709551615", "invalid value: integer `18446744073709551615`, expected i64"},
        {"18446744073709551616", "invalid type: floating point `18446744073709552000.0`, expected i64"},
        {"-9223372036854775809", "invalid type: floating point `-9223372036854776000.0`, expected i64"},
        {"1.0", "invalid type: floating point `1.0`, expected i64"},
        {"1e3", "invalid type: floating point `1000.0`, expected i64"},
        {"-0", "invalid type: floating point `-0.0`, expected i64"},
        {"-0.0", "invalid type: floating point `-0.0`, expected i64"},
        {"\"5\"", "invalid type: string \"5\", expected i64"},
        {"null", "invalid type: null, expected i64"},
    };
    for (const auto& tc : cases) {
        EXPECT_EQ(failure_of<SyncNotificationMeta>(meta(tc.value)), tc.reason) << tc.value;
    }

    auto pull = [](std::string_view value) { return "[" + std::string(value) + ",\"immediately\"]"; };
    // The same number is refused for min_id above. delay_ms is unsigned and takes the full 64-bit
    // range, so code that moves it into a signed integer has to mind the upper half.
    EXPECT_EQ(read_json<NextPull>(pull("18446744073709551615")).value().delay_ms, UINT64_MAX);
    EXPECT_EQ(read_json<NextPull>(pull("0")).value().delay_ms, 0u);
    // -1 is an integer outside the range, hence an invalid value; 2.5 below is of the wrong kind,
    // hence an invalid type.
    EXPECT_EQ(failure_of<NextPull>(pull("-1")), "invalid value: integer `-1`, expected u64");
    EXPECT_EQ(failure_of<NextPull>(pull("18446744073709551616")),
              "invalid type: floating point `18446744073709552000.0`, expected u64");
    EXPECT_EQ(failure_of<NextPull>(pull("2.5")), "invalid type: floating point `2.5`, expected u64");
}

TEST(RecordRulesTest, DateTimesAreHeldInUtc) {
    // date goes in without added quotes, so that the number 5 and null can be tried as well as
    // strings.
    auto notification = [](std::string_view date) {
        return R"({"application":"a","date":)" + std::string(date) +
               R"(,"event":"e","id":1,"priority":"normal"})";
    };
    const auto shifted = read_json<Notification>(notification(R"("2024-05-01T12:00:00+02:00")"));
    const auto utc = read_json<Notification>(notification(R"("2024-05-01T10:00:00Z")"));
    ASSERT_TRUE(shifted && utc);
    EXPECT_EQ(shifted->date, utc->date);
    // Two equal instants could both be wrong in the same way, so the result is also checked
    // against one built from its parts: 12:00 at +02:00 is 10:00 in UTC.
    EXPECT_EQ(shifted->date, utc_instant_from_civil(2024, 5, 1, 10, 0, 0));

    // Without a Z or an offset the text ends where one is due; a bare local time is not taken as
    // UTC.
    EXPECT_EQ(failure_of<Notification>(notification(R"("2024-05-01T12:00:00")")), "premature end of input");
    // 2024 is a leap year, but its February ends on the 29th, so this date is well formed and
    // still out of range.
    EXPECT_EQ(failure_of<Notification>(notification(R"("2024-02-30T12:00:00Z")")), "input is out of range");
    EXPECT_EQ(failure_of<Notification>(notification("5")),
              "invalid type: integer `5`, expected an RFC 3339 formatted date and time string");
    EXPECT_EQ(failure_of<Notification>(notification("null")),
              "invalid type: null, expected an RFC 3339 formatted date and time string");
}

TEST(RecordRulesTest, OnlyBlanksMayFollowTheBody) {
    const std::string body = R"({"delay_ms":1,"when":"withheld"})";
    EXPECT_EQ(failure_of<NextPull>(body + " \n\t\r\n"), "(read)");
    // What follows is refused even when it is a valid value itself, so two records written back to
    // back do not read as one. A comma after the closing brace counts as trailing text, while the
    // one inside the braces further down is a fault of the object.
    EXPECT_EQ(failure_of<NextPull>(body + body), "trailing characters");
    EXPECT_EQ(failure_of<NextPull>(body + " 1"), "trailing characters");
    EXPECT_EQ(failure_of<NextPull>(body + ","), "trailing characters");
    EXPECT_EQ(failure_of<NextPull>(R"({"delay_ms":1,"when":"withheld",})"), "trailing comma");

    const auto empty = read_json<NextPull>("");
    ASSERT_FALSE(empty.has_value());
    EXPECT_EQ(empty.error().text(), "EOF while parsing a value at line 1 column 0");
    // A newline starts the column count afresh. The last line has 17 bytes, 6 for the quoted key,
    // 1 for the colon and 10 for the quoted value, and the end of the text is reported at the last
    // of them.
    const auto truncated = read_json<NextPull>("{\n\"delay_ms\":1,\n\"when\":\"withheld\"");
    ASSERT_FALSE(truncated.has_value());
    EXPECT_EQ(truncated.error().text(), "EOF while parsing an object at line 3 column 17");
}

TEST(RecordRulesTest, DeepUndeclaredValuesAreSkipped) {
    // The extra value comes first, so the declared keys after it can be read only if skipping
    // stops exactly at its end.
    auto with_extra = [](const std::string& extra) {
        return R"({"extra":)" + extra + R"(,"delay_ms":1,"when":"withheld"})";
    };
    EXPECT_EQ(failure_of<NextPull>(with_extra(std::string(1000, '[') + std::string(1000, ']'))), "(read)");
    // One bracket short, the outermost list runs on into the rest of the record: the comma
    // separates, the text delay_ms is taken as an element, and the colon after it stands where a
    // comma or bracket was expected.
    EXPECT_EQ(failure_of<NextPull>(with_extra(std::string(1000, '[') + std::string(999, ']'))),
              "expected `,` or `]`");
    std::string deep_objects;
    for (int i = 0; i < 1000; ++i) deep_objects += R"({"k":)";
    // The innermost key needs a value before the braces can close, or the text would not be
    // well-formed.
    deep_objects += "[]";
    deep_objects += std::string(1000, '}');
    EXPECT_EQ(failure_of<NextPull>(with_extra(deep_objects)), "(read)");
    // A million levels: no stack is spent per level, so this reads too.
    EXPECT_EQ(failure_of<NextPull>(with_extra(std::string(1'000'000, '[') + std::string(1'000'000, ']'))),
              "(read)");
    // The first bracket opens the array form of NextPull and the second stands where delay_ms is
    // due, so reading fails there.
    EXPECT_EQ(failure_of<NextPull>(std::string(1'000'000, '[')), "invalid type: sequence, expected u64")
        << "an array form whose first element is an array is a type error, never a deep descent";
}

TEST(RecordRulesTest, AFailureDeepInsideFailsTheWholeRecord) {
    // The unknown priority sits in a notification, inside an op, inside ops. The members read well
    // before it do not survive: the caller gets a failure and no partial record.
    const auto read = read_json<SyncResponse>(
        R"({"cursor":"c","next_pull":{"delay_ms":0,"when":"immediately"},"reset":false,"ops":[)"
        R"({"entity":"notification","id":1,"op":"upsert","notification":{"application":"a","date":"2024-01-01T00:00:00Z","event":"e","id":1,"priority":"urgent"}}]})");
    ASSERT_FALSE(read.has_value());
    EXPECT_EQ(
        read.error().reason,
        "unknown variant `urgent`, expected one of `very_low`, `moderate`, `normal`, `high`, `emergency`");
    EXPECT_EQ(read.error().line, 1u);
    // The position is that of the nested fault and not of the op's beginning, which lies before
    // column 100. A lower bound avoids tying the test to the exact byte.
    EXPECT_GT(read.error().column, 200u);
}

}  // namespace
}  // namespace vorna::api

namespace vorna::api {

// A record whose list holds its own kind: lists are gathered through a
// per-thread spare buffer, and a list read inside another list of the same
// kind must not share it.
struct Tree {
    // A vector may be a member while its element type is still incomplete, which is what lets Tree
    // contain itself by value.
    std::vector<Tree> kids;
    std::int64_t value = 0;
    // The vector's equality uses this same operator on the children, so one comparison covers a
    // whole subtree.
    friend bool operator==(const Tree&, const Tree&) = default;
};

// Stands outside the unnamed namespace because a template is specialized in a namespace that
// encloses it, and ahead of the first read of a Tree, which relies on it.
template <>
struct RecordSchema<Tree> {
    static constexpr std::string_view name = "Tree";
    // This order is the order of the written keys. kids is defaulted so that a leaf can be given
    // by its value alone, as {"value":3}.
    static constexpr auto fields = std::tuple{
        defaulted<&Tree::kids>("kids"),
        required<&Tree::value>("value"),
    };
};

namespace {

TEST(RecordRulesTest, NestedListsOfTheSameKindReadIntact) {
    // The inner list with 3 and 4 is read while the outer one is half gathered. With one shared
    // buffer, 3 and 4 would end up among, or in place of, the nodes 2 and 5.
    const auto tree =
        read_json<Tree>(R"({"value":1,"kids":[{"value":2,"kids":[{"value":3},{"value":4}]},{"value":5}]})");
    ASSERT_TRUE(tree.has_value()) << tree.error().text();
    ASSERT_EQ(tree->kids.size(), 2u);
    EXPECT_EQ(tree->kids[0].kids, (std::vector<Tree>{Tree{{}, 3}, Tree{{}, 4}}));
    EXPECT_EQ(tree->kids[1], (Tree{{}, 5}));
    // kids is written first though value came first in the input, and an empty list is written as
    // [] instead of being left out, so the text differs from the body that was read.
    EXPECT_EQ(
        write_json(*tree),
        R"({"kids":[{"kids":[{"kids":[],"value":3},{"kids":[],"value":4}],"value":2},{"kids":[],"value":5}],"value":1})");

    // A list that fails half-way leaves nothing behind for the next read.
    EXPECT_EQ(failure_of<std::vector<SyncOp>>(R"([{"entity":"e","id":1,"op":"x"},{"entity":"e"}])"),
              "missing field `id`");
    // Uses the same element type as the failed read, whose first op was complete when the second
    // one failed. Had that op been kept, this list would hold two ops, beginning with id 1.
    const auto after = read_json<std::vector<SyncOp>>(R"([{"entity":"e","id":2,"op":"y"}])");
    ASSERT_TRUE(after.has_value());
    EXPECT_EQ(*after, (std::vector<SyncOp>{SyncOp{"e", 2, std::nullopt, "y"}}));
}

}  // namespace
}  // namespace vorna::api
