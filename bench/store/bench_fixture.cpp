/*
 * Generates repeatable notifications and writes them into SQLite files or sync pages for the store
 * benchmarks. A record depends on its id alone: a small generator seeded from the id supplies the
 * draws for application, priority, date and texts in a fixed order. Adding or moving a draw
 * therefore changes the values that follow it. The cache file takes ids 1 to 100,000 and the pages
 * go on from 100,001, so the two join without a gap. A failing store call ends the process,
 * because figures from a half-built cache would mean nothing.
 */
#include "bench_fixture.h"

#include <unistd.h>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <format>
#include <stdexcept>

#include "store/encoding.h"
#include "store/schema.h"
#include "store/sqlite.h"

namespace vorna::bench {

namespace {

// Unsigned arithmetic wraps modulo 2^64, which the hash relies on. Neighbouring inputs give
// unrelated outputs, so a plain counter is enough as the generator's state.
std::uint64_t mix(std::uint64_t value) {
    // splitmix64: a fixed, well-spread hash of the id and a salt.
    value += 0x9e3779b97f4a7c15ULL;
    value = (value ^ (value >> 30)) * 0xbf58476d1ce4e5b9ULL;
    value = (value ^ (value >> 27)) * 0x94d049bb133111ebULL;
    return value ^ (value >> 31);
}

class Draw {
  public:
    // The multiplication moves neighbouring ids far apart. If the state started at the id itself,
    // the second draw of id 1 would equal the first draw of id 2.
    explicit Draw(std::int64_t id) : state_(static_cast<std::uint64_t>(id) * 0x2545f4914f6cdd1dULL) {}
    std::uint64_t next() { return mix(state_++); }
    // The bound must not be zero. The bias of the remainder is negligible for bounds as small as
    // the ones used here.
    std::uint64_t below(std::uint64_t bound) { return next() % bound; }
    // Keeps the upper 53 bits, as many as a double holds exactly, so the result is at least 0 and
    // stays below 1.
    double unit() { return static_cast<double>(next() >> 11) / static_cast<double>(1ULL << 53); }

  private:
    std::uint64_t state_;
};

// The position is the rank by volume, so reordering the names changes which application sends
// most. Rank 2 is "Calendar".
constexpr std::array<const char*, 40> kApplications = {
    "Mail",          "Build Server", "Calendar",      "Chat",
    "Backup",        "Monitoring",   "Git Hosting",   "Home Assistant",
    "Bank",          "Shop",         "Weather",       "Uptime Check",
    "Password Safe", "CI Runner",    "Photo Library", "Package Updates",
    "News",          "Router",       "NAS",           "Printer",
    "Doorbell",      "Thermostat",   "Fitness",       "Podcasts",
    "Tickets",       "Wiki",         "Tracker",       "Forum",
    "Newsletter",    "Parcel",       "Crypto Alerts", "Reminders",
    "Billing",       "Support Desk", "Cron",          "Load Balancer",
    "DNS",           "Certificates", "Media Server",  "Garden Sensor",
};

constexpr std::array<const char*, 48> kWords = {
    "the",     "server",   "reported", "a",         "new",       "event",   "for",       "your",
    "account", "backup",   "finished", "with",      "warnings",  "please",  "review",    "details",
    "job",     "took",     "minutes",  "and",       "copied",    "files",   "storage",   "usage",
    "is",      "now",      "above",    "threshold", "cleaned",   "old",     "snapshots", "from",
    "volume",  "check",    "passed",   "failed",    "retry",     "later",   "network",   "latency",
    "high",    "restored", "service",  "update",    "available", "version", "released",  "today",
};

constexpr std::array<const char*, 12> kVerbs = {
    "Backup finished", "Build failed", "Build passed", "New message",   "Payment received",    "Alert",
    "Reminder",        "Update ready", "Login from",   "Order shipped", "Certificate expires", "Sensor",
};

// Volume by rank: the first applications send far more than the last.
const std::array<double, 40>& application_weights() {
    // Weights 1, 1/2, 1/3 and so on are summed and divided by their total of about 4.28. The
    // cumulative shares start 0.234, 0.351, 0.428 and end at exactly 1. The table is computed
    // once, on first use.
    static const std::array<double, 40> cumulative = [] {
        std::array<double, 40> weights{};
        double total = 0;
        for (std::size_t rank = 0; rank < weights.size(); ++rank) {
            total += 1.0 / static_cast<double>(rank + 1);
            weights[rank] = total;
        }
        for (auto& weight : weights) weight /= total;
        return weights;
    }();
    return cumulative;
}

api::Priority draw_priority(Draw& draw) {
    // The limits are cumulative and give shares of 10, 20, 45, 17 and 8 percent; a roll of 80 is
    // High.
    const auto roll = draw.below(100);
    if (roll < 10) return api::Priority::VeryLow;
    if (roll < 30) return api::Priority::Moderate;
    if (roll < 75) return api::Priority::Normal;
    if (roll < 92) return api::Priority::High;
    return api::Priority::Emergency;
}

api::UtcInstant date_of(std::int64_t id, Draw& draw) {
    // About 77 seconds apart, so 100,000 rows cover three months up to the
    // generation moment; newer ids are newer.
    const std::int64_t seconds =
        kNow.seconds - (kCachedNotifications - id) * 77 - static_cast<std::int64_t>(draw.below(60));
    // The fraction is a whole number of milliseconds, so writing the date as epoch milliseconds
    // loses nothing.
    return {seconds, static_cast<std::uint32_t>(draw.below(1000)) * 1'000'000};
}

void check(bool ok, const std::string& what) {
    if (!ok) {
        std::fprintf(stderr, "bench fixture: %s\n", what.c_str());
        std::abort();
    }
}

template <typename T>
T checked(store::StoreResult<T> result, const char* what) {
    // The error is read only on the failing branch, since a result that holds a value has none.
    check(result.has_value(), std::string(what) + ": " + (result ? "" : result.error().message));
    if constexpr (!std::is_void_v<T>) return std::move(*result);
}

}  // namespace

std::string application_name(int rank) {
    // at() throws for a rank outside 0 to 39; a negative rank turns into a huge index and throws
    // as well.
    return kApplications.at(static_cast<std::size_t>(rank));
}

store::NotificationRecord generated_notification(std::int64_t id) {
    Draw draw(id);
    store::NotificationRecord record;
    record.id = id;

    const double roll = draw.unit();
    const auto& weights = application_weights();
    // Finds the first rank whose cumulative share reaches the roll: 0.30 is above 0.234 but not
    // above 0.351, so it picks rank 1, "Build Server". The bound on rank keeps the walk inside the
    // table.
    std::size_t rank = 0;
    while (rank + 1 < weights.size() && roll > weights[rank]) ++rank;
    record.application = kApplications[rank];
    record.priority = draw_priority(draw);
    record.date = date_of(id, draw);
    // Seven in ten records have a source. Multiplying the rank by 100 keeps the sources of
    // different applications apart: rank 2 gets 200 to 206.
    if (draw.below(10) < 7)
        record.source_id = static_cast<std::int64_t>(rank) * 100 + static_cast<std::int64_t>(draw.below(7));

    record.event = std::format("{} #{}", kVerbs[draw.below(kVerbs.size())], id);
    // None of the name, verb and word tables contains this phrase, so a search for it finds just
    // these rows, about 1,000 in the cache.
    if (draw.below(100) == 0) record.event += std::format(" ({} on volume {})", kRarePhrase, draw.below(9));

    if (draw.below(100) < 85) {
        std::string body;
        const auto length = 150 + draw.below(350);
        // Whole words are added until the drawn length of 150 to 499 bytes is reached, so a body
        // can run over it by up to nine bytes.
        while (body.size() < length) {
            if (!body.empty()) body += ' ';
            body += kWords[draw.below(kWords.size())];
        }
        record.description = std::move(body);
    }
    if (draw.below(2) == 0) record.url = std::format("https://app-{}.example.invalid/items/{}", rank, id);
    return record;
}

api::Notification generated_api_notification(std::int64_t id) {
    store::NotificationRecord record = generated_notification(id);
    api::Notification made;
    made.application = std::move(record.application);
    made.date = record.date;
    made.description = std::move(record.description);
    made.event = std::move(record.event);
    made.id = record.id;
    made.priority = record.priority;
    made.source_id = record.source_id;
    made.url = std::move(record.url);
    return made;
}

api::SyncOp generated_upsert(std::int64_t id) {
    // The op and its record get the same id, so the two cannot disagree.
    return api::SyncOp{"notification", id, generated_api_notification(id), "upsert"};
}

std::vector<Page> generated_pages() {
    std::vector<Page> pages;
    pages.reserve(kPages);
    for (std::int64_t page = 0; page < kPages; ++page) {
        Page made;
        // Page 0 holds ids 100,001 to 100,100 and page 999 ends at 200,000.
        const std::int64_t first = kCachedNotifications + 1 + page * kPageSize;
        made.changes.reserve(kPageSize);
        for (std::int64_t id = first; id < first + kPageSize; ++id)
            made.changes.push_back(generated_upsert(id));
        // The integer division gives 33, so page 0 carries 99,968 and each later page 100 more.
        made.watermarks.read_watermark = first - kPageSize / 3;
        // The ids start at 1, so a prune below this minimum runs but removes no row.
        made.watermarks.min_id = 1;
        // The cache file stores cursor-000000, and page 0 moves it on to cursor-000001.
        made.cursor = std::format("cursor-{:06}", page + 1);
        pages.push_back(std::move(made));
    }
    return pages;
}

ScratchDir::ScratchDir() {
    // The name varies only by process, so a process may have one live ScratchDir at a time: a
    // second would empty the directory of the first.
    path_ = std::filesystem::temp_directory_path() / std::format("vorna-bench-store-{}", ::getpid());
    std::filesystem::remove_all(path_);
    std::filesystem::create_directories(path_);
}

ScratchDir::~ScratchDir() {
    // The overload with an error code is used because a destructor must not throw; a directory
    // that cannot be removed stays behind.
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
}

void write_cache_file(const std::filesystem::path& path) {
    auto db =
        checked(store::Connection::open(path.string(), SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE), "open");
    checked(db.execute_batch("PRAGMA journal_mode = WAL; PRAGMA synchronous = NORMAL;"), "pragmas");
    checked(store::migrate_store(db), "migrate");
    // One transaction covers all rows; without it each of the 100,000 inserts would be a commit of
    // its own.
    checked(db.execute("BEGIN"), "begin");
    for (std::int64_t id = 1; id <= kCachedNotifications; ++id) {
        const auto record = generated_notification(id);
        checked(
            db.execute("INSERT INTO notification (id, source_id, date, application, event, description, url, "
                       "priority) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8)",
                       record.id, record.source_id, store::epoch_millis_from_time(record.date),
                       std::string_view(record.application), std::string_view(record.event),
                       record.description, record.url, api::priority_as_str(record.priority)),
            "insert");
    }
    // An UPDATE that matches no row still succeeds, so row 0 of sync_meta has to exist after
    // migrate_store.
    checked(db.execute("UPDATE sync_meta SET read_watermark = ?1, cursor = 'cursor-000000' WHERE id = 0",
                       kReadWatermark),
            "watermark");
    checked(db.execute("COMMIT"), "commit");
    // Closing the last connection moves the WAL into the main file and removes it, which
    // copy_database depends on.
    db.close();
}

void copy_database(const std::filesystem::path& from, const std::filesystem::path& to) {
    // copy_file refuses an existing target, and a -wal left from an earlier copy would not belong
    // to the new database. Removing a name that does not exist is no error.
    for (const char* suffix : {"", "-wal", "-shm"}) std::filesystem::remove(to.string() + suffix);
    std::filesystem::copy_file(from, to);
}

}  // namespace vorna::bench
