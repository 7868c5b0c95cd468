/*
 * Turns a notification id into a complete notification by hashing: the id seeds its own Draw, and
 * the fields are picked from the numbers it yields. The same generator feeds the sync pages built
 * in memory and the rows of the SQLite file, so both agree on an id they share. Draws are taken in
 * a fixed order, so adding, removing or moving one changes the fields picked after it. Store
 * errors while the file is written end the process instead of reaching the caller.
 */
#include "inbox_fixture.h"

#include <array>
#include <cstdio>
#include <cstdlib>
#include <format>

#include "store/encoding.h"
#include "store/schema.h"
#include "store/sqlite.h"

namespace vorna::bench {

namespace {

// Unsigned overflow wraps by design here. Each step can be undone, so two different inputs never
// give the same output.
std::uint64_t mix(std::uint64_t value) {
    // splitmix64: a fixed, well-spread hash.
    value += 0x9e3779b97f4a7c15ULL;
    value = (value ^ (value >> 30)) * 0xbf58476d1ce4e5b9ULL;
    value = (value ^ (value >> 27)) * 0x94d049bb133111ebULL;
    return value ^ (value >> 31);
}

class Draw {
  public:
    // The multiplier is odd, so distinct ids start from distinct states, spread far apart instead
    // of one step from each other.
    explicit Draw(std::int64_t id) : state_(static_cast<std::uint64_t>(id) * 0x2545f4914f6cdd1dULL) {}
    // Gives 0 to bound - 1; bound must not be zero. The state only counts up by one, and mix()
    // does the scattering.
    std::uint64_t below(std::uint64_t bound) { return mix(state_++) % bound; }
    // Dropping 11 bits leaves 53, as many as a double holds exactly, so the result can be 0 but
    // never reaches 1.
    double unit() { return static_cast<double>(mix(state_++) >> 11) / static_cast<double>(1ULL << 53); }

  private:
    std::uint64_t state_;
};

// The position is the application's rank, and lower ranks get more notifications. The array must
// be filled to kApplications, as missing entries would be null pointers.
constexpr std::array<const char*, kApplications> kNames = {
    "Mail",          "Build Server", "Calendar",    "Chat",
    "Backup",        "Monitoring",   "Git Hosting", "Home",
    "Bank",          "Shop",         "Weather",     "Uptime Check",
    "Password Safe", "CI Runner",    "Photos",      "Package Updates",
    "News",          "Router",       "NAS",         "Printer",
    "Doorbell",      "Thermostat",   "Fitness",     "Podcasts",
    "Tickets",       "Wiki",         "Tracker",     "Forum",
    "Newsletter",    "Parcel",
};

constexpr std::array<const char*, 40> kWords = {
    "the",      "server", "reported", "a",      "new",    "event",   "for",   "your",  "account", "backup",
    "finished", "with",   "warnings", "please", "review", "details", "job",   "took",  "minutes", "and",
    "copied",   "files",  "storage",  "usage",  "is",     "now",     "above", "limit", "cleaned", "old",
    "copies",   "from",   "volume",   "check",  "passed", "failed",  "retry", "later", "network", "update",
};

constexpr std::array<const char*, 10> kTitles = {
    "Backup finished", "Build failed", "Build passed", "New message",   "Payment received",
    "Alert",           "Reminder",     "Update ready", "Order shipped", "Certificate expires soon",
};

// Picks a rank with weight 1 / (rank + 1) by walking a running total scaled to end at 1. The
// weights of 30 ranks sum to about 3.995, so rank 0 gets about 25 % of the notifications and rank
// 29 about 0.8 %. The table is built once, on the first call. A roll of 0.30 passes the first
// bound (0.250) but not the second (0.375), giving rank 1.
int application_rank(Draw& draw) {
    static const std::array<double, kApplications> cumulative = [] {
        std::array<double, kApplications> weights{};
        double total = 0;
        for (std::size_t rank = 0; rank < weights.size(); ++rank) {
            total += 1.0 / static_cast<double>(rank + 1);
            weights[rank] = total;
        }
        for (auto& weight : weights) weight /= total;
        return weights;
    }();
    const double roll = draw.unit();
    int rank = 0;
    while (rank + 1 < kApplications && roll > cumulative[static_cast<std::size_t>(rank)]) ++rank;
    return rank;
}

// The bounds are cumulative, so the shares are 10, 20, 45, 17 and 8 percent from VeryLow to
// Emergency.
api::Priority priority(Draw& draw) {
    const auto roll = draw.below(100);
    if (roll < 10) return api::Priority::VeryLow;
    if (roll < 30) return api::Priority::Moderate;
    if (roll < 75) return api::Priority::Normal;
    if (roll < 92) return api::Priority::High;
    return api::Priority::Emergency;
}

api::Notification notification(std::int64_t id) {
    Draw draw(id);
    api::Notification made;
    made.id = id;
    const int rank = application_rank(draw);
    made.application = kNames[static_cast<std::size_t>(rank)];
    made.priority = priority(draw);
    // About 77 s apart: 100,000 cover three months; the newest is from this
    // morning, and about 370 are from today.
    made.date = api::UtcInstant{
        kNow.seconds - 3'600 - (kNotifications - id) * 77 - static_cast<std::int64_t>(draw.below(60)), 0};
    // Seven in ten get a source. Steps of 100 per rank keep the applications apart: rank 3 uses
    // 300 to 306. When this is skipped, the inner draw is not taken either, which still depends on
    // the id alone.
    if (draw.below(10) < 7)
        made.source_id = std::int64_t{rank} * 100 + static_cast<std::int64_t>(draw.below(7));
    made.event = std::format("{} #{}", kTitles[draw.below(kTitles.size())], id);
    if (draw.below(100) < 85) {
        std::string body;
        // 150 to 499 bytes as the target. Whole words are added until it is reached, so a body may
        // run over by up to 8 bytes.
        const auto length = 150 + draw.below(350);
        while (body.size() < length) {
            if (!body.empty()) body += ' ';
            body += kWords[draw.below(kWords.size())];
        }
        // The words above never form the search text themselves, so this suffix alone makes a body
        // match, and only when case is ignored. It falls on 1 % of the 85 % that have a body.
        if (draw.below(100) == 0) body += " (code ABC-7)";
        made.description = std::move(body);
    }
    if (draw.below(2) == 0) made.url = std::format("https://app-{}.example.invalid/items/{}", rank, id);
    return made;
}

// Unlike assert, this also stops a build with NDEBUG defined, so a benchmark never goes on with a
// half-made store.
void check(bool ok, const std::string& what) {
    if (!ok) {
        std::fprintf(stderr, "bench fixture: %s\n", what.c_str());
        std::abort();
    }
}

// Unwraps a store result or aborts with the failed step's name and the store's message. A void
// result has nothing to move out, hence the compile-time branch.
template <typename T>
T checked(store::StoreResult<T> result, const char* what) {
    check(result.has_value(), std::string(what) + ": " + (result ? "" : result.error().message));
    if constexpr (!std::is_void_v<T>) return std::move(*result);
}

}  // namespace

// at() throws std::out_of_range for a rank outside the table; a negative one becomes a huge index
// and throws too.
std::string application_name(int rank) {
    return kNames.at(static_cast<std::size_t>(rank));
}

api::SyncOp notification_upsert(std::int64_t id) {
    return api::SyncOp{"notification", id, notification(id), "upsert"};
}

std::vector<Page> notification_pages(std::int64_t first, std::int64_t count) {
    std::vector<Page> pages;
    for (std::int64_t start = first; start < first + count; start += kPageSize) {
        Page page;
        for (std::int64_t id = start; id < std::min(start + kPageSize, first + count); ++id)
            page.changes.push_back(notification_upsert(id));
        // The read watermark trails the page's first id by three pages and is held at 0 until
        // then: pages starting at 1, 101, 201, 301 and 401 carry 0, 0, 0, 1 and 101.
        page.watermarks.read_watermark = std::max<std::int64_t>(start - kPageSize * 3, 0);
        pages.push_back(std::move(page));
    }
    return pages;
}

void write_cache_file(const std::filesystem::path& path) {
    std::filesystem::create_directories(path.parent_path());
    auto db =
        checked(store::Connection::open(path.string(), SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE), "open");
    // Must run before BEGIN, because SQLite can't switch to WAL inside a transaction.
    checked(db.execute_batch("PRAGMA journal_mode = WAL; PRAGMA synchronous = NORMAL;"), "pragmas");
    checked(store::migrate_store(db), "migrate");
    // One transaction around all the inserts; otherwise SQLite would commit each row on its own,
    // which is far slower.
    checked(db.execute("BEGIN"), "begin");
    for (std::int64_t id = 1; id <= kNotifications; ++id) {
        const api::Notification made = notification(id);
        checked(db.execute(
                    "INSERT INTO notification (id, source_id, date, application, event, description, url, "
                    "priority) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8)",
                    made.id, made.source_id, store::epoch_millis_from_time(made.date), made.application,
                    made.event, made.description, made.url, std::string(api::priority_as_str(made.priority))),
                "insert");
    }
    // An UPDATE that matches no row still succeeds, so this relies on the migration having made
    // the row with id 0.
    checked(
        db.execute("UPDATE sync_meta SET read_watermark = ?1, cursor = 'bench' WHERE id = 0", kReadWatermark),
        "watermark");
    checked(db.execute("COMMIT"), "commit");
    db.close();
}

}  // namespace vorna::bench
