#pragma once

// A realistic cache for the store benchmarks: 100,000 notifications from 40
// applications of very different volume, all five priorities, a third of
// them unread, bodies of a few hundred bytes, dates over the last three
// months; plus 1,000 sync pages of 100 new notifications each. Everything is
// generated from a fixed seed, so every run measures the same data.

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "api/date_time.h"
#include "api/sync_records.h"
#include "store/sync_apply.h"

namespace vorna::bench {

inline constexpr std::int64_t kCachedNotifications = 100'000;
inline constexpr std::int64_t kPages = 1'000;
inline constexpr std::int64_t kPageSize = 100;
// Two thirds read: the stored read watermark.
inline constexpr std::int64_t kReadWatermark = kCachedNotifications * 2 / 3;

// The moment the cache was generated for; the newest rows are from its
// morning, so the inbox has Today, Yesterday and Earlier sections.
inline constexpr api::UtcInstant kNow{1'797'508'800, 0};  // 2026-12-17T12:00:00Z
inline constexpr api::UtcInstant kTodayStart{1'797'465'600, 0};
inline constexpr api::UtcInstant kYesterdayStart{1'797'379'200, 0};

// The phrase that about one notification in a hundred carries, in a case the
// search does not use.
inline constexpr const char* kRarePhrase = "Disk full";
inline constexpr const char* kSearchText = "disk FULL";

struct Page {
    std::vector<api::SyncOp> changes;
    store::SyncWatermarks watermarks;
    std::string cursor;
};

// Notification `id` as the generator makes it (the same id always gives the
// same record).
store::NotificationRecord generated_notification(std::int64_t id);

// The same notification as a sync page carries it.
api::Notification generated_api_notification(std::int64_t id);

// An upsert of the generated notification `id`, as the service sends it.
api::SyncOp generated_upsert(std::int64_t id);

// The name of the application ranked `rank` by volume (0 = most rows).
std::string application_name(int rank);

// The pages that follow the cache: ids from kCachedNotifications + 1 on,
// each page raising the read watermark and carrying the minimum id 1.
std::vector<Page> generated_pages();

// A directory of the benchmark's own, removed when the object goes.
class ScratchDir {
  public:
    ScratchDir();
    ~ScratchDir();
    ScratchDir(const ScratchDir&) = delete;
    ScratchDir& operator=(const ScratchDir&) = delete;
    std::filesystem::path file(const std::string& name) const { return path_ / name; }

  private:
    std::filesystem::path path_;
};

// Writes the 100,000-row cache into a new database at `path` with exactly
// the declared schema (no query indexes), in WAL mode, with the read
// watermark and a cursor set.
void write_cache_file(const std::filesystem::path& path);

// Copies a closed database file (no -wal or -shm beside it).
void copy_database(const std::filesystem::path& from, const std::filesystem::path& to);

}  // namespace vorna::bench
