#pragma once

// Small builders shared by the tests of page application, queries and the
// inbox: records, changes, and a file store with a change counter.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "store/notification_queries.h"
#include "store/store_opening.h"
#include "store/sync_apply.h"
#include "store/sync_state.h"
#include "store_test_support.h"

namespace vorna::store::testing {

inline NotificationRecord record(std::int64_t id, std::string application = "app",
                                 api::Priority priority = api::Priority::Normal, api::UtcInstant date = {}) {
    NotificationRecord made;
    made.id = id;
    made.application = std::move(application);
    made.event = "event " + std::to_string(id);
    made.priority = priority;
    made.date = date;
    return made;
}

// The service's form of a record, as a page carries it (`read` has no
// counterpart there).
inline api::Notification api_notification(const NotificationRecord& record) {
    api::Notification made;
    made.application = record.application;
    made.date = record.date;
    made.description = record.description;
    made.event = record.event;
    made.id = record.id;
    made.priority = record.priority;
    made.source_id = record.source_id;
    made.url = record.url;
    return made;
}

// A change as the service sends it: entity, id, notification, op.
inline api::SyncOp change(std::string entity, std::int64_t id, std::string op,
                          std::optional<NotificationRecord> notification) {
    std::optional<api::Notification> carried;
    if (notification) carried = api_notification(*notification);
    return api::SyncOp{std::move(entity), id, std::move(carried), std::move(op)};
}

inline api::SyncOp upsert(std::int64_t id, const NotificationRecord& notification) {
    return change("notification", id, "upsert", notification);
}

inline api::SyncOp upsert(std::int64_t id) {
    return upsert(id, record(id));
}

inline api::SyncOp deletion(std::int64_t id) {
    return change("notification", id, "delete", std::nullopt);
}

inline std::vector<std::int64_t> ids_of(const std::vector<NotificationRecord>& rows) {
    std::vector<std::int64_t> ids;
    for (const auto& row : rows) ids.push_back(row.id);
    return ids;
}

// A file store in a temporary directory whose changes are counted.
class StoreFixture : public ::testing::Test {
  protected:
    void SetUp() override { open("store.sqlite"); }

    // Opens (and from then on uses) the store file `name` of the temporary
    // directory; table tests open one file per case.
    void open(const std::string& name) {
        subscription_.reset();
        store_.reset();
        file_ = dir_.file(name);
        auto opened = open_file_store(file_);
        ASSERT_TRUE(opened.has_value()) << opened.error().message;
        store_ = std::move(*opened);
        subscription_ = store_subscribe(*store_, [this] { ++notifications_; });
        notifications_ = 0;
    }

    // Applies a page of changes that must succeed.
    void apply(std::vector<api::SyncOp> changes, SyncWatermarks watermarks = {}, std::string cursor = "c") {
        auto applied = apply_sync_page(*store_, changes, cursor, watermarks);
        ASSERT_TRUE(applied.has_value()) << applied.error().message;
    }

    void seed(std::initializer_list<std::int64_t> ids) {
        std::vector<api::SyncOp> changes;
        for (const auto id : ids) changes.push_back(upsert(id));
        apply(std::move(changes));
    }

    std::vector<std::int64_t> stored_ids() {
        auto rows = list_notifications(*store_, {});
        EXPECT_TRUE(rows.has_value());
        return rows ? ids_of(*rows) : std::vector<std::int64_t>{};
    }

    std::optional<std::int64_t> stored_watermark() {
        auto access = store_->read();
        return load_read_watermark(access.reader).value();
    }

    TempDir dir_;
    std::string file_;
    StoreHandle store_;
    base::Subscription subscription_;
    std::atomic<int> notifications_ = 0;
};

}  // namespace vorna::store::testing
