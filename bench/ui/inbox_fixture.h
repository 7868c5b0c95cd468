#pragma once

// The inbox benchmark's data: 100,000 notifications over 30 applications of
// very different volume and all five priorities, two thirds read, bodies of
// a few hundred bytes, dates over the last three months up to the morning of
// the benchmark's day (so the inbox has Today, Yesterday and Earlier), about
// one in a hundred carrying the phrase the search looks for. Generated from
// the id alone, so every run measures the same data.

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "api/date_time.h"
#include "api/sync_records.h"
#include "store/sync_apply.h"

namespace vorna::bench {

inline constexpr std::int64_t kNotifications = 100'000;
inline constexpr int kApplications = 30;
inline constexpr std::int64_t kPageSize = 100;
inline constexpr std::int64_t kReadWatermark = kNotifications * 2 / 3;

// The moment the data is made for: 2026-12-17 12:00 UTC.
inline constexpr api::UtcInstant kNow{1'797'508'800, 0};

// In about one notification of a hundred, in its body.
inline constexpr const char* kSearchText = "abc";

std::string application_name(int rank);

// Notification `id` as a sync page carries it.
api::SyncOp notification_upsert(std::int64_t id);

// Pages of kPageSize upserts for the ids first .. first + count - 1, oldest
// page first, each raising the read watermark.
struct Page {
    std::vector<api::SyncOp> changes;
    store::SyncWatermarks watermarks;
};
std::vector<Page> notification_pages(std::int64_t first, std::int64_t count);

// Writes the whole cache (kNotifications rows, the read watermark set) into
// a new store file at `path`, schema and all.
void write_cache_file(const std::filesystem::path& path);

}  // namespace vorna::bench
