// Sync pages, changes, watermarks, pull advice and notifications.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "api/sync_records.h"
#include "read_failure.h"

namespace vorna::api {
namespace {

// The embedded id is 9 while the change that carries this text in the tests has id 7, so a mix-up
// of the two ids shows. The date has an offset of -05:00, and the three optional fields,
// description, source_id and url, are left out.
constexpr std::string_view kNotification =
    R"({"application":"Backups","date":"2024-03-10T08:15:00-05:00","event":"done","id":9,"priority":"high"})";

// Both arguments are spliced in as raw JSON text, unchecked, so a test can pass a broken list on
// purpose. A non-empty extra must start with its own comma because it follows "reset":false
// directly: sync_page("[]", R"(,"ops":[])") gives a page that names ops twice.
std::string sync_page(std::string_view ops, std::string_view extra = "") {
    return R"({"cursor":"cur-2","next_pull":{"delay_ms":0,"when":"immediately"},"ops":)" + std::string(ops) +
           R"(,"reset":false)" + std::string(extra) + "}";
}

// Four changes cover the ways a change can carry a notification: a full record, no key at all,
// another entity without one, and an explicit null.
TEST(SyncRecordsTest, APageReadsWithItsChangesInOrder) {
    const auto read = read_json<SyncResponse>(sync_page(
        R"([{"entity":"notification","id":7,"op":"upsert","notification":)" + std::string(kNotification) +
            R"(},{"entity":"notification","id":3,"op":"delete"},{"entity":"destination","id":1,"op":"patch"},{"entity":"notification","id":4,"op":"upsert","notification":null}])",
        R"(,"notification":{"min_id":2,"read_watermark":8,"delete_watermark":1})"));
    // Asserted, not expected: the lines below dereference the result, and the size check after it
    // guards the indexing in the same way.
    ASSERT_TRUE(read.has_value()) << read.error().text();
    ASSERT_EQ(read->ops.size(), 4u);
    EXPECT_EQ(read->ops[0].id, 7);  // the change's id, whatever the notification's own id
    ASSERT_TRUE(read->ops[0].notification.has_value());
    EXPECT_EQ(read->ops[0].notification->id, 9);
    // 08:15 at five hours behind UTC is 13:15 UTC, so the offset has to be applied while reading,
    // not dropped.
    EXPECT_EQ(read->ops[0].notification->date, utc_instant_from_civil(2024, 3, 10, 13, 15, 0));
    EXPECT_EQ(read->ops[0].notification->priority, Priority::High);
    EXPECT_EQ(read->ops[1], (SyncOp{"notification", 3, std::nullopt, "delete"}));
    EXPECT_EQ(read->ops[2], (SyncOp{"destination", 1, std::nullopt, "patch"}));  // free texts read
    // An upsert with a null notification reads without one, just as if the key were absent; the op
    // text alone does not demand a record.
    EXPECT_EQ(read->ops[3], (SyncOp{"notification", 4, std::nullopt, "upsert"}));
    // The members are in the order delete_watermark, min_id, read_watermark, while the body gives
    // min_id first: keys are matched by name, not by place.
    EXPECT_EQ(read->notification, (SyncNotificationMeta{1, 2, 8}));
    EXPECT_EQ(read->next_pull, (NextPull{0, NextPullWhen::Immediately}));
}

TEST(SyncRecordsTest, EmptyPagesAndResetPagesRead) {
    // One page lacks the notification key and the other holds null there; comparing the whole
    // records shows that neither leaves a trace of which form was sent.
    const auto plain = read_json<SyncResponse>(sync_page("[]"));
    const auto null_meta = read_json<SyncResponse>(sync_page("[]", R"(,"notification":null)"));
    ASSERT_TRUE(plain && null_meta);
    EXPECT_EQ(*plain, *null_meta);
    EXPECT_TRUE(plain->ops.empty());
    // Written out in full because sync_page fixes the cursor at "cur-2" and reset at false. An
    // empty cursor is a value here, not a missing field.
    const auto reset = read_json<SyncResponse>(
        R"({"cursor":"","next_pull":{"delay_ms":5,"when":"routinely"},"ops":[],"reset":true})");
    ASSERT_TRUE(reset.has_value());
    EXPECT_TRUE(reset->reset);
    EXPECT_EQ(reset->cursor, "");
}

// The watermarks record as a whole may be absent or null, but once an object is given it must hold
// min_id, even if another watermark is present. The other two are optional, and a negative min_id
// is accepted.
TEST(SyncRecordsTest, WatermarksNeedMinId) {
    EXPECT_EQ(failure_of<SyncResponse>(sync_page("[]", R"(,"notification":{})")), "missing field `min_id`");
    EXPECT_EQ(failure_of<SyncResponse>(sync_page("[]", R"(,"notification":{"read_watermark":3})")),
              "missing field `min_id`");
    const auto only_min = read_json<SyncNotificationMeta>(R"({"min_id":-4})");
    ASSERT_TRUE(only_min.has_value());
    EXPECT_EQ(*only_min, (SyncNotificationMeta{std::nullopt, -4, std::nullopt}));
}

TEST(SyncRecordsTest, NotificationOptionalFieldsAbsentOrNullReadAlike) {
    const auto bare = read_json<Notification>(kNotification);
    // The body also holds a key "read" that the bare one lacks. The two records still compare
    // equal, so an unknown key neither fails the reading nor changes the result.
    const auto nulls = read_json<Notification>(
        R"({"application":"Backups","date":"2024-03-10T08:15:00-05:00","description":null,"event":"done","id":9,"priority":"high","source_id":null,"url":null,"read":true})");
    ASSERT_TRUE(bare && nulls);
    EXPECT_EQ(*bare, *nulls);
    EXPECT_EQ(bare->description, std::nullopt);
    EXPECT_EQ(bare->source_id, std::nullopt);
    EXPECT_EQ(bare->url, std::nullopt);

    // Empty texts, a zero source_id and a negative id are all values. None of them may be folded
    // into "absent".
    const auto full = read_json<Notification>(
        R"({"application":"","date":"2024-03-10T13:15:00Z","description":"body","event":"","id":-1,"priority":"very_low","source_id":0,"url":"https://x.test/"})");
    ASSERT_TRUE(full.has_value());
    EXPECT_EQ(full->description, "body");
    // An empty optional never equals 0, so this checks that the field is present as well as its
    // number.
    EXPECT_EQ(full->source_id, 0);
    EXPECT_EQ(full->url, "https://x.test/");
    EXPECT_EQ(full->id, -1);
}

TEST(SyncRecordsTest, FaultsNameWhatIsWrong) {
    // Where several fields are missing, one is named: {"id":1} lacks entity and op and reports
    // entity, and an empty next_pull reports delay_ms. In array form the place decides the field.
    // The third place of a change is its notification, so "upsert" there is a wrong type, while
    // null there is accepted and the reading fails only for the absent fourth value, op. Variant
    // names are case-sensitive, and a date without an offset ends too early.
    const struct {
        std::string body;
        const char* reason;
    } cases[] = {
        {sync_page(R"([{"entity":"notification","id":1}])"), "missing field `op`"},
        {sync_page(R"([{"id":1}])"), "missing field `entity`"},
        {sync_page(R"([["notification",1,"upsert"]])"),
         "invalid type: string \"upsert\", expected struct Notification"},
        {sync_page(
             R"([{"entity":"notification","id":1,"op":"upsert","notification":{"application":"a","date":"2024-01-01T00:00:00Z","event":"e","id":1,"priority":"Normal"}}])"),
         "unknown variant `Normal`, expected one of `very_low`, `moderate`, `normal`, `high`, `emergency`"},
        {sync_page(
             R"([{"entity":"notification","id":1,"op":"upsert","notification":{"application":"a","date":"2024-01-01T00:00:00","event":"e","id":1,"priority":"normal"}}])"),
         "premature end of input"},
        {sync_page(
             R"([{"entity":"notification","id":1,"op":"upsert","notification":{"date":"2024-01-01T00:00:00Z"}}])"),
         "missing field `application`"},
        {sync_page(R"([["notification",1,null]])"),
         "invalid length 3, expected struct SyncOp with 4 elements"},
        {R"({"cursor":"c","next_pull":{"delay_ms":0,"when":"soon"},"ops":[],"reset":false})",
         "unknown variant `soon`, expected one of `immediately`, `withheld`, `routinely`"},
        {R"({"cursor":"c","next_pull":{"delay_ms":-1,"when":"withheld"},"ops":[],"reset":false})",
         "invalid value: integer `-1`, expected u64"},
        {R"({"cursor":"c","next_pull":{"when":"withheld"},"ops":[],"reset":false})",
         "missing field `delay_ms`"},
        {R"({"cursor":"c","next_pull":{},"ops":[],"reset":false})", "missing field `delay_ms`"},
    };
    for (const auto& tc : cases) {
        EXPECT_EQ(failure_of<SyncResponse>(tc.body), tc.reason) << tc.body;
    }
}

TEST(SyncRecordsTest, ArrayFormsOfTheNestedRecords) {
    // Values go by place: cursor, next_pull, notification, ops, reset for the page, and entity,
    // id, notification, op for a change. So [null,1,2] means no delete_watermark, min_id 1 and
    // read_watermark 2.
    const auto read = read_json<SyncResponse>(
        R"(["c",[0,"immediately"],[null,1,2],[["notification",5,["a","2024-01-01T00:00:00Z",null,"e",5,"emergency",null,null],"upsert"]],false])");
    ASSERT_TRUE(read.has_value()) << read.error().text();
    EXPECT_EQ(read->notification, (SyncNotificationMeta{std::nullopt, 1, 2}));
    ASSERT_EQ(read->ops.size(), 1u);
    ASSERT_TRUE(read->ops[0].notification.has_value());
    EXPECT_EQ(read->ops[0].notification->priority, Priority::Emergency);
    // The defaulted watermarks record may be missing when the array ends;
    // the list after it is then the first missing value.
    EXPECT_EQ(failure_of<SyncResponse>(R"(["c",[0,"immediately"]])"),
              "invalid length 3, expected struct SyncResponse with 5 elements");
    // The absent last value is the optional read_watermark, yet the array is refused. In object
    // form the same record reads with min_id alone, so the two forms have different rules for what
    // may be left out.
    EXPECT_EQ(failure_of<SyncNotificationMeta>("[null,5]"),
              "invalid length 2, expected struct SyncNotificationMeta with 3 elements");
    EXPECT_EQ(failure_of<Notification>(R"(["a","2024-01-01T00:00:00Z",null,"e",5,"low"])"),
              "unknown variant `low`, expected one of `very_low`, `moderate`, `normal`, `high`, `emergency`");
    // Five values stop just before priority, which is required. Six are enough, as the last check
    // here shows: source_id and url may be missing at the end of the array.
    EXPECT_EQ(failure_of<Notification>(R"(["a","2024-01-01T00:00:00Z",null,"e",5])"),
              "invalid length 5, expected struct Notification with 8 elements");
    EXPECT_EQ(failure_of<Notification>(R"(["a","2024-01-01T00:00:00Z",null,"e",5,"low"])"),
              "unknown variant `low`, expected one of `very_low`, `moderate`, `normal`, `high`, `emergency`");
    EXPECT_EQ(failure_of<Notification>(R"(["a","2024-01-01T00:00:00Z",null,"e",5,"high"])"), "(read)");
}

// A page too large to hold as records is read with its changes checked and
// left in the body. Whatever the body, that reading must agree with the
// reading into records: the same head, the same changes when they are read
// again, or the same failure at the same place.
TEST(SyncRecordsTest, APageWithItsChangesLeftInTheBodyReadsLikeAPageReadWhole) {
    const std::string upsert =
        R"({"entity":"notification","id":7,"op":"upsert","notification":)" + std::string(kNotification) + "}";
    // The first four bodies read and the rest are refused. The mix covers object and array forms,
    // unknown keys, keys in another order and faults before, inside and after the list. Some
    // bodies contain line breaks, so that line and column are both put to the test. The last one
    // never closes its list, so the rest of the page is met while still inside it.
    const std::vector<std::string> bodies = {
        // Read.
        sync_page("[]"),
        sync_page("[" + upsert + R"(,{"entity":"notification","id":3,"op":"delete"},)" +
                      R"({"entity":"destination","id":1,"op":"patch","extra":[1,{"a":2}]},)" +
                      R"({"entity":"notification","id":4,"op":"upsert","notification":null}])",
                  R"(,"notification":{"min_id":2,"read_watermark":8,"delete_watermark":1})"),
        R"(["c",[0,"immediately"],[null,1,2],[["notification",5,["a","2024-01-01T00:00:00Z",null,"e",5,"emergency"],"upsert"],["notification",6,null,"delete"]],false])",
        "{\n  \"ops\" : [ \n [\"notification\", 1, null, \"delete\"] "
        ",\n\t{\"op\":\"delete\",\"entity\":\"notification\",\"id\":2} ],\n"
        "  \"reset\": true, \"cursor\": \"\", \"next_pull\": {\"when\": \"withheld\", \"delay_ms\": 9} }  ",
        // Refused: inside the changes, after them, and in what holds them.
        sync_page("[" + upsert + R"(,{"entity":"notification","id":1}])"),
        sync_page(R"([["notification",1,null]])"),
        sync_page("[" + upsert + R"(,{"entity":"notification","id":1,"op":"delete","id":2}])"),
        sync_page("[" + upsert + ",]"),
        sync_page("[" + upsert + " " + upsert + "]"),
        sync_page(R"({"entity":"notification"})"),
        sync_page("[]", R"(,"ops":[])"),
        R"({"cursor":"c","next_pull":{"delay_ms":0,"when":"soon"},"ops":[{"entity":"x","id":1,"op":"y"}],"reset":false})",
        R"({"ops":[{"entity":"x","id":1,"op":"y"}],"cursor":"c","next_pull":{"delay_ms":0,"when":"routinely"}})",
        "{\"cursor\":\"c\",\n\"ops\":[{\"entity\":\"x\",\n\"id\":1.5,\"op\":\"y\"}]}",
        sync_page("[" + upsert),
    };
    // Counts the bodies that read. Without it the test would also pass if both readings refused
    // everything for the same reason.
    std::size_t read = 0;
    for (const auto& body : bodies) {
        const auto whole = read_json<SyncResponse>(body);
        const auto in_body = read_json<SyncResponseInBody>(body);
        // Has to stop the test on a mismatch: the code below looks only at whole to decide whether
        // to take the error or the value from both results.
        ASSERT_EQ(whole.has_value(), in_body.has_value()) << body;
        read += whole.has_value() ? 1 : 0;
        // A refused body has no record to compare, so reason, line and column are checked and the
        // rest is skipped.
        if (!whole) {
            EXPECT_EQ(in_body.error().reason, whole.error().reason) << body;
            EXPECT_EQ(in_body.error().line, whole.error().line) << body;
            EXPECT_EQ(in_body.error().column, whole.error().column) << body;
            continue;
        }
        EXPECT_EQ(in_body->cursor, whole->cursor) << body;
        EXPECT_EQ(in_body->next_pull, whole->next_pull) << body;
        EXPECT_EQ(in_body->notification, whole->notification) << body;
        EXPECT_EQ(in_body->reset, whole->reset) << body;
        // Here ops holds a count in place of the records, so the changes themselves can be
        // compared only after they are read again from the body.
        EXPECT_EQ(in_body->ops.count, whole->ops.size()) << body;
        std::vector<SyncOp> again;
        // The same body text must be passed again along with ops. Returning true asks for the next
        // change, and the call itself gives true once all of them were handed over.
        EXPECT_TRUE(for_each_sync_op(body, in_body->ops, [&again](const SyncOp& op) {
            again.push_back(op);
            return true;
        })) << body;
        EXPECT_EQ(again, whole->ops) << body;
    }
    // Must be raised or lowered together with the number of readable bodies in the list above.
    EXPECT_EQ(read, 4u);
}

TEST(SyncRecordsTest, ChangesLeftInTheBodyAreReadAgainOnlyFromThatBody) {
    const std::string body = sync_page(
        R"([["notification",1,null,"delete"],["notification",2,null,"delete"],["notification",3,null,"delete"]])");
    const auto page = read_json<SyncResponseInBody>(body);
    ASSERT_TRUE(page.has_value()) << page.error().text();
    // Stopped by the reader after the second change.
    std::vector<std::int64_t> ids;
    // After id 1 the size is 1 and the reader goes on; after id 2 it is 2 and the reader answers
    // false. The call then returns false too, and the ids show that the third change was not
    // handed over.
    EXPECT_FALSE(for_each_sync_op(body, page->ops, [&ids](const SyncOp& op) {
        ids.push_back(op.id);
        return ids.size() < 2;
    }));
    EXPECT_EQ(ids, (std::vector<std::int64_t>{1, 2}));
    // Another body, a shorter one, or one whose text there no longer reads
    // as the changes that were counted: nothing is handed over as if it were.
    const auto hand_none = [](const SyncOp&) { return true; };
    // Half of this body ends inside the list of changes. Since hand_none accepts everything, a
    // false result here and below comes from for_each_sync_op and not from the reader.
    EXPECT_FALSE(for_each_sync_op(body.substr(0, body.size() / 2), page->ops, hand_none));
    std::string changed = body;
    // One character is swapped for another, so the length and all positions stay the same and only
    // the third change stops being readable.
    changed.replace(changed.find("[\"notification\",3"), 1, "{");
    EXPECT_FALSE(for_each_sync_op(changed, page->ops, hand_none));
    const std::string third = R"(,["notification",3,null,"delete"])";
    std::string fewer = body;
    // Blanking the third change with as many spaces leaves valid JSON of the same length, with the
    // list's end where it was. Only the count gives it away: two changes are found where three
    // were counted.
    fewer.replace(fewer.find(third), third.size(), std::string(third.size(), ' '));
    EXPECT_FALSE(for_each_sync_op(fewer, page->ops, hand_none));
}

}  // namespace
}  // namespace vorna::api
