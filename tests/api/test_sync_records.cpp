// Sync pages, changes, watermarks, pull advice and notifications.

#include <gtest/gtest.h>

#include <string>

#include "api/sync_records.h"
#include "read_failure.h"

namespace vorna::api {
namespace {

constexpr std::string_view kNotification =
    R"({"application":"Backups","date":"2024-03-10T08:15:00-05:00","event":"done","id":9,"priority":"high"})";

std::string sync_page(std::string_view ops, std::string_view extra = "") {
    return R"({"cursor":"cur-2","next_pull":{"delay_ms":0,"when":"immediately"},"ops":)" + std::string(ops) +
           R"(,"reset":false)" + std::string(extra) + "}";
}

TEST(SyncRecordsTest, APageReadsWithItsChangesInOrder) {
    const auto read = read_json<SyncResponse>(sync_page(
        R"([{"entity":"notification","id":7,"op":"upsert","notification":)" + std::string(kNotification) +
            R"(},{"entity":"notification","id":3,"op":"delete"},{"entity":"destination","id":1,"op":"patch"},{"entity":"notification","id":4,"op":"upsert","notification":null}])",
        R"(,"notification":{"min_id":2,"read_watermark":8,"delete_watermark":1})"));
    ASSERT_TRUE(read.has_value()) << read.error().text();
    ASSERT_EQ(read->ops.size(), 4u);
    EXPECT_EQ(read->ops[0].id, 7);  // the change's id, whatever the notification's own id
    ASSERT_TRUE(read->ops[0].notification.has_value());
    EXPECT_EQ(read->ops[0].notification->id, 9);
    EXPECT_EQ(read->ops[0].notification->date, utc_instant_from_civil(2024, 3, 10, 13, 15, 0));
    EXPECT_EQ(read->ops[0].notification->priority, Priority::High);
    EXPECT_EQ(read->ops[1], (SyncOp{"notification", 3, std::nullopt, "delete"}));
    EXPECT_EQ(read->ops[2], (SyncOp{"destination", 1, std::nullopt, "patch"}));  // free texts read
    EXPECT_EQ(read->ops[3], (SyncOp{"notification", 4, std::nullopt, "upsert"}));
    EXPECT_EQ(read->notification, (SyncNotificationMeta{1, 2, 8}));
    EXPECT_EQ(read->next_pull, (NextPull{0, NextPullWhen::Immediately}));
}

TEST(SyncRecordsTest, EmptyPagesAndResetPagesRead) {
    const auto plain = read_json<SyncResponse>(sync_page("[]"));
    const auto null_meta = read_json<SyncResponse>(sync_page("[]", R"(,"notification":null)"));
    ASSERT_TRUE(plain && null_meta);
    EXPECT_EQ(*plain, *null_meta);
    EXPECT_TRUE(plain->ops.empty());
    const auto reset = read_json<SyncResponse>(
        R"({"cursor":"","next_pull":{"delay_ms":5,"when":"routinely"},"ops":[],"reset":true})");
    ASSERT_TRUE(reset.has_value());
    EXPECT_TRUE(reset->reset);
    EXPECT_EQ(reset->cursor, "");
}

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
    const auto nulls = read_json<Notification>(
        R"({"application":"Backups","date":"2024-03-10T08:15:00-05:00","description":null,"event":"done","id":9,"priority":"high","source_id":null,"url":null,"read":true})");
    ASSERT_TRUE(bare && nulls);
    EXPECT_EQ(*bare, *nulls);
    EXPECT_EQ(bare->description, std::nullopt);
    EXPECT_EQ(bare->source_id, std::nullopt);
    EXPECT_EQ(bare->url, std::nullopt);

    const auto full = read_json<Notification>(
        R"({"application":"","date":"2024-03-10T13:15:00Z","description":"body","event":"","id":-1,"priority":"very_low","source_id":0,"url":"https://x.test/"})");
    ASSERT_TRUE(full.has_value());
    EXPECT_EQ(full->description, "body");
    EXPECT_EQ(full->source_id, 0);
    EXPECT_EQ(full->url, "https://x.test/");
    EXPECT_EQ(full->id, -1);
}

TEST(SyncRecordsTest, FaultsNameWhatIsWrong) {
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
    EXPECT_EQ(failure_of<SyncNotificationMeta>("[null,5]"),
              "invalid length 2, expected struct SyncNotificationMeta with 3 elements");
    EXPECT_EQ(failure_of<Notification>(R"(["a","2024-01-01T00:00:00Z",null,"e",5,"low"])"),
              "unknown variant `low`, expected one of `very_low`, `moderate`, `normal`, `high`, `emergency`");
    EXPECT_EQ(failure_of<Notification>(R"(["a","2024-01-01T00:00:00Z",null,"e",5])"),
              "invalid length 5, expected struct Notification with 8 elements");
    EXPECT_EQ(failure_of<Notification>(R"(["a","2024-01-01T00:00:00Z",null,"e",5,"low"])"),
              "unknown variant `low`, expected one of `very_low`, `moderate`, `normal`, `high`, `emergency`");
    EXPECT_EQ(failure_of<Notification>(R"(["a","2024-01-01T00:00:00Z",null,"e",5,"high"])"), "(read)");
}

}  // namespace
}  // namespace vorna::api
