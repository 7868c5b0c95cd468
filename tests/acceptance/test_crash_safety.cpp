// The offline store survives being killed in the middle of a sync. A child
// process (crash_child) opens a data directory with the program's opener and
// syncs a large inbox from the service double over HTTPS; this test kills it
// with SIGKILL at random moments. After every kill the file must pass SQLite's
// integrity check and hold exactly the pages up to its stored cursor: every
// page is one transaction, so a page is either all there with its cursor or
// not there at all. A last child resumes from whatever was kept and must reach
// the double's inbox exactly: ids, read flags and contents.
//
// The double's cursor is base64 of a format byte (1), the epoch (4 bytes) and
// the change-log position (8 bytes), all big-endian; with a freshly seeded log
// position p means "the first p notifications seeded", and a page ends on a
// multiple of the page size.
//
// Environment, for longer manual runs or a replay:
//   VORNA_CRASH_SEED           the seed of the kill delays (printed every run)
//   VORNA_CRASH_KILLS          how many kills (default 24, at least 20)
//   VORNA_CRASH_NOTIFICATIONS  the inbox size (default 100000)
//   VORNA_CRASH_MAX_DELAY_MS   the longest a child runs before its kill (default 2500;
//                              the delays are otherwise fitted to the measured pace)

#include <glib.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <simdjson.h>
#include <sqlite3.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <format>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include "python_server.h"
#include "service_double.h"
#include "store/encoding.h"
#include "store/notification_queries.h"
#include "store/store_opening.h"
#include "store/sync_state.h"

namespace vorna {
namespace {

using namespace std::chrono_literals;

constexpr std::int64_t kPageSize = 50;  // the double's own page size, left as it is
constexpr std::int64_t kReadWatermark = 61'234;

std::uint64_t env_number(const char* name, std::uint64_t fallback) {
    const char* text = std::getenv(name);
    if (text == nullptr || *text == '\0') return fallback;
    return std::strtoull(text, nullptr, 10);
}

// What the test seeds as notification `index` (0-based): a spread of the
// shapes the service sends (absent optionals, non-ASCII and markup-like text,
// quotes and newlines, dates before 1970 and with milliseconds).
struct SeededNote {
    std::string application;
    std::string event;
    std::optional<std::string> description;
    std::optional<std::string> url;
    api::Priority priority;
    std::optional<std::int64_t> source_id;
    std::int64_t date_millis;
};

constexpr const char* kApplications[] = {"Backups", "Z\u00fcrich \u2602 Monitor", "Deploys",
                                         "Cron <jobs> & more"};
constexpr const char* kPriorityTexts[] = {"very_low", "moderate", "normal", "high", "emergency"};

SeededNote seeded_note(std::int64_t index) {
    SeededNote note;
    note.application = kApplications[index % 4];
    note.event = std::format("Event {} \"quoted\"", index);
    if (index % 5 != 0) note.description = std::format("Line one\nline {}", index);
    if (index % 3 == 0) note.url = std::format("https://example.invalid/n/{}", index);
    note.priority = static_cast<api::Priority>(index % 5);
    if (index % 7 != 0) note.source_id = 100 + index % 11;
    std::int64_t seconds = 1'700'000'000 + index * 37;
    if (index % 13 == 0) seconds -= 1'800'000'000;  // before 1970
    note.date_millis = seconds * 1000 + index % 1000;
    return note;
}

std::string rfc3339(std::int64_t millis) {
    const std::int64_t seconds = millis >= 0 ? millis / 1000 : -((-millis + 999) / 1000);
    const std::int64_t fraction = millis - seconds * 1000;
    const std::time_t time = static_cast<std::time_t>(seconds);
    std::tm parts{};
    ::gmtime_r(&time, &parts);
    char text[32];
    std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%S", &parts);
    return std::format("{}.{:03}Z", text, fraction);
}

std::string json_string(const std::string& text) {
    std::string out = "\"";
    for (char c : text) {
        if (c == '"' || c == '\\') {
            out += '\\';
            out += c;
        } else if (c == '\n') {
            out += "\\n";
        } else {
            out += c;
        }
    }
    return out + "\"";
}

std::string seeded_json(std::int64_t index) {
    const SeededNote note = seeded_note(index);
    return std::format(
        R"({{"application":{},"event":{},"description":{},"url":{},"priority":"{}","source_id":{},"date":"{}"}})",
        json_string(note.application), json_string(note.event),
        note.description ? json_string(*note.description) : "null",
        note.url ? json_string(*note.url) : "null", kPriorityTexts[index % 5],
        note.source_id ? std::to_string(*note.source_id) : "null", rfc3339(note.date_millis));
}

// The log position inside one of the double's cursors, after checking its
// format byte and epoch.
std::optional<std::uint64_t> cursor_position(const std::string& cursor, std::int64_t epoch) {
    gsize length = 0;
    guchar* raw = g_base64_decode(cursor.c_str(), &length);
    std::optional<std::uint64_t> position;
    if (length == 13 && raw[0] == 1) {
        std::int64_t cursor_epoch = 0;
        for (int i = 1; i <= 4; ++i) cursor_epoch = (cursor_epoch << 8) | raw[i];
        std::uint64_t seq = 0;
        for (int i = 5; i <= 12; ++i) seq = (seq << 8) | raw[i];
        if (cursor_epoch == epoch) position = seq;
    }
    g_free(raw);
    return position;
}

// A short account of how two id lists differ (they can hold 100,000 ids).
std::string id_difference(const std::vector<std::int64_t>& stored,
                          const std::vector<std::int64_t>& expected) {
    std::size_t at = 0;
    while (at < stored.size() && at < expected.size() && stored[at] == expected[at]) ++at;
    if (at == stored.size() && at == expected.size()) return {};
    return std::format("{} ids stored, {} expected; first difference at position {} (stored {}, expected {})",
                       stored.size(), expected.size(), at,
                       at < stored.size() ? std::to_string(stored[at]) : "none",
                       at < expected.size() ? std::to_string(expected[at]) : "none");
}

struct RawLook {
    std::string integrity;
    std::vector<std::int64_t> ids;
};

// Looks at the file with a connection of the test's own, before the store
// opener touches it: the integrity check and the ids as the table holds them.
RawLook look_at_file(const std::string& path) {
    RawLook look;
    sqlite3* db = nullptr;
    if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE, nullptr) != SQLITE_OK) {
        look.integrity = std::format("cannot open: {}", db ? sqlite3_errmsg(db) : "no handle");
        sqlite3_close(db);
        return look;
    }
    sqlite3_stmt* statement = nullptr;
    if (sqlite3_prepare_v2(db, "PRAGMA integrity_check", -1, &statement, nullptr) == SQLITE_OK) {
        while (sqlite3_step(statement) == SQLITE_ROW) {
            if (!look.integrity.empty()) look.integrity += "; ";
            look.integrity += reinterpret_cast<const char*>(sqlite3_column_text(statement, 0));
        }
    } else {
        look.integrity = sqlite3_errmsg(db);
    }
    sqlite3_finalize(statement);
    if (sqlite3_prepare_v2(db, "SELECT id FROM notification ORDER BY id", -1, &statement, nullptr) ==
        SQLITE_OK) {
        while (sqlite3_step(statement) == SQLITE_ROW) look.ids.push_back(sqlite3_column_int64(statement, 0));
    } else {
        look.integrity += std::format(" (no notification table: {})", sqlite3_errmsg(db));
    }
    sqlite3_finalize(statement);
    sqlite3_close(db);
    return look;
}

class CrashSafety : public ::testing::Test {
  protected:
    void SetUp() override {
        const char* child = std::getenv("VORNA_CRASH_CHILD");
        ASSERT_NE(child, nullptr) << "VORNA_CRASH_CHILD names the child executable";
        child_ = child;
        auto started = test::ServiceDouble::start();
        ASSERT_TRUE(started.has_value()) << started.error();
        double_ = std::move(*started);
        double_->trust_in_this_process();
        directory_ = std::filesystem::temp_directory_path() / std::format("vorna-crash-{}", ::getpid());
        std::filesystem::remove_all(directory_);
        std::filesystem::create_directories(directory_);
        store_path_ = (directory_ / "vorna" / "store.sqlite").string();
    }

    void TearDown() override {
        std::error_code ignored;
        std::filesystem::remove_all(directory_, ignored);
    }

    // Seeds `count` notifications in batches the control port accepts; returns their ids in log order.
    std::vector<std::int64_t> seed(std::int64_t count) {
        std::vector<std::int64_t> ids;
        simdjson::dom::parser parser;
        for (std::int64_t start = 0; start < count; start += 2000) {
            std::string body = R"({"notifications":[)";
            for (std::int64_t index = start; index < std::min(count, start + 2000); ++index) {
                if (index != start) body += ',';
                body += seeded_json(index);
            }
            body += "]}";
            auto reply = double_->control("POST", "/notifications", body);
            if (!reply || reply->status != 200) {
                ADD_FAILURE() << "seeding failed: " << (reply ? reply->body : reply.error());
                return {};
            }
            auto parsed = parser.parse(reply->body);
            for (auto id : parsed["ids"].get_array()) ids.push_back(id.get_int64());
        }
        return ids;
    }

    // The double's own view: its epoch, its inbox's ids and its read watermark.
    struct DoubleState {
        std::int64_t epoch = -1;
        std::vector<std::int64_t> ids;
        std::optional<std::int64_t> read_watermark;
    };
    DoubleState double_state() {
        DoubleState out;
        auto reply = double_->control("GET", "/state");
        if (!reply) return out;
        simdjson::dom::parser parser;
        auto state = parser.parse(reply->body);
        out.epoch = state["epoch"].get_int64().value();
        for (auto id : state["notifications"].get_array()) out.ids.push_back(id.get_int64());
        auto watermark = state["watermarks"]["read_watermark"];
        if (!watermark.error() && watermark.is_int64()) out.read_watermark = watermark.get_int64().value();
        return out;
    }

    // Starts a child on the data directory; the pid once it reports that it
    // syncs. Its output pipe stays open until it has ended (reap_child), so a
    // last line never meets a closed pipe.
    pid_t start_child() {
        auto started = test::start_child_reading_first_line(
            {child_, directory_.string(), double_->api_base(), double_->api_version()}, false, 30s);
        if (!started) {
            ADD_FAILURE() << "the child did not start: " << started.error();
            return -1;
        }
        std::string line = started->second;
        while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
        EXPECT_EQ(line, "syncing");
        child_stdout_ = started->first.stdout_fd;
        return started->first.pid;
    }

    // Waits for the child to end; its wait status.
    int reap_child(pid_t pid) {
        int status = 0;
        const pid_t reaped = ::waitpid(pid, &status, 0);
        EXPECT_EQ(reaped, pid);
        if (child_stdout_ >= 0) ::close(child_stdout_);
        child_stdout_ = -1;
        return status;
    }

    // After a kill: the file is sound and holds exactly the pages up to its
    // cursor. Answers the cursor's log position (0 without a cursor).
    std::uint64_t check_consistent(const std::vector<std::int64_t>& seeded, std::int64_t epoch, int round) {
        SCOPED_TRACE(std::format("after kill {}", round));
        const RawLook look = look_at_file(store_path_);
        EXPECT_EQ(look.integrity, "ok");

        auto opening = store::open_store_with_recovery(store_path_);
        auto* opened = std::get_if<store::Opened>(&opening);
        if (opened == nullptr) {
            ADD_FAILURE() << "the store did not reopen as the same file (opening kind " << opening.index()
                          << ")";
            return 0;
        }
        auto cursor = store::read_sync_cursor(*opened->store);
        if (!cursor) {
            ADD_FAILURE() << cursor.error().display();
            return 0;
        }
        std::optional<std::int64_t> watermark;
        {
            auto access = opened->store->read();
            auto read = store::load_read_watermark(access.reader);
            EXPECT_TRUE(read.has_value());
            if (read) watermark = *read;
        }
        if (!cursor->has_value()) {
            EXPECT_TRUE(look.ids.empty()) << look.ids.size() << " rows stored without a cursor";
            EXPECT_FALSE(watermark.has_value());
            return 0;
        }
        const auto position = cursor_position(**cursor, epoch);
        if (!position) {
            ADD_FAILURE() << "the stored cursor is not one the double handed out: " << **cursor;
            return 0;
        }
        EXPECT_TRUE(*position % kPageSize == 0 || *position == seeded.size())
            << "the cursor ends inside a page: " << *position;
        EXPECT_LE(*position, seeded.size());
        const std::vector<std::int64_t> expected(
            seeded.begin(), seeded.begin() + std::min<std::size_t>(*position, seeded.size()));
        EXPECT_EQ(id_difference(look.ids, expected), "")
            << "the rows are not the first " << *position / kPageSize << " pages";
        EXPECT_EQ(watermark, std::optional<std::int64_t>(kReadWatermark));
        return *position;
    }

    std::string child_;
    int child_stdout_ = -1;
    std::unique_ptr<test::ServiceDouble> double_;
    std::filesystem::path directory_;
    std::string store_path_;
};

TEST_F(CrashSafety, KilledMidSyncTheStoreKeepsWholePagesAndResumesToTheFullInbox) {
    const std::uint64_t kill_seed = env_number("VORNA_CRASH_SEED", std::random_device{}());
    const int kills = static_cast<int>(std::max<std::uint64_t>(20, env_number("VORNA_CRASH_KILLS", 24)));
    const auto total = static_cast<std::int64_t>(env_number("VORNA_CRASH_NOTIFICATIONS", 100'000));
    const auto max_delay = static_cast<int>(env_number("VORNA_CRASH_MAX_DELAY_MS", 2500));
    std::printf("crash safety: VORNA_CRASH_SEED=%llu kills=%d notifications=%lld\n",
                static_cast<unsigned long long>(kill_seed), kills, static_cast<long long>(total));
    std::fflush(stdout);
    RecordProperty("seed", std::to_string(kill_seed));

    const std::vector<std::int64_t> seeded = seed(total);
    ASSERT_EQ(seeded.size(), static_cast<std::size_t>(total));
    ASSERT_TRUE(
        double_->control("POST", "/watermarks", std::format(R"({{"read_watermark": {}}})", kReadWatermark))
            .has_value());
    const DoubleState inbox = double_state();
    const std::int64_t epoch = inbox.epoch;
    ASSERT_GT(epoch, 0);
    ASSERT_EQ(inbox.ids, seeded) << "the double's inbox is not what was seeded";
    ASSERT_EQ(inbox.read_watermark, std::optional<std::int64_t>(kReadWatermark));
    ::setenv("VORNA_CRASH_BEARER", double_->issue_token().c_str(), 1);
    // A wiped or in-memory store, or any other warning, ends the child at once.
    ::setenv("G_DEBUG", "fatal-warnings", 1);

    std::mt19937_64 random(kill_seed);
    std::vector<std::uint64_t> positions;
    // The kills must spread over the sync whatever this machine's speed: the
    // first child runs for a short while to measure how fast pages land, and
    // each later delay is drawn so that the remaining kills together cover
    // about a sixth of what is left on average (a third at most).
    const std::uint64_t total_pages = (seeded.size() + kPageSize - 1) / kPageSize;
    std::int64_t synced_ms = 0;
    for (int round = 1; round <= kills; ++round) {
        int bound = std::min(max_delay, 300);
        if (!positions.empty() && positions.back() > 0) {
            const double pages_per_ms = static_cast<double>(positions.back() / kPageSize) /
                                        static_cast<double>(std::max<std::int64_t>(synced_ms, 1));
            const double left = static_cast<double>(total_pages - positions.back() / kPageSize);
            const int kills_left = kills - round + 1;
            bound = static_cast<int>(std::clamp(left / std::max(pages_per_ms, 1e-6) / (3.0 * kills_left), 2.0,
                                                static_cast<double>(max_delay)));
        }
        const int wait_ms = std::uniform_int_distribution<int>(1, bound)(random);
        synced_ms += wait_ms;
        const pid_t pid = start_child();
        ASSERT_GT(pid, 0);
        std::this_thread::sleep_for(std::chrono::milliseconds(wait_ms));
        ::kill(pid, SIGKILL);
        const int status = reap_child(pid);
        if (WIFEXITED(status)) {
            // The inbox was complete before this kill: nothing more to interrupt.
            ASSERT_EQ(WEXITSTATUS(status), 0) << "the child failed before its kill";
            ADD_FAILURE() << "the sync finished after " << round - 1
                          << " kills; raise VORNA_CRASH_NOTIFICATIONS";
            break;
        }
        ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL)
            << "the child ended by itself (status " << status << ")";
        const std::uint64_t position = check_consistent(seeded, epoch, round);
        ASSERT_FALSE(HasFailure()) << "seed " << kill_seed;
        if (!positions.empty()) {
            EXPECT_GE(position, positions.back()) << "a kill lost pages already written";
        }
        positions.push_back(position);
    }
    std::string trail;
    for (auto position : positions) trail += std::format(" {}", position / kPageSize);
    std::printf("pages kept after each kill:%s\n", trail.c_str());
    ASSERT_GT(positions.back(), 0u) << "no page was ever written before a kill";

    // A last child resumes from what was kept and runs to the end.
    const pid_t pid = start_child();
    ASSERT_GT(pid, 0);
    const int status = reap_child(pid);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0)
        << "the resumed sync failed (status " << status << ")";
    EXPECT_EQ(check_consistent(seeded, epoch, kills + 1), seeded.size());

    auto opening = store::open_store_with_recovery(store_path_);
    auto* opened = std::get_if<store::Opened>(&opening);
    ASSERT_NE(opened, nullptr);
    auto rows = store::list_notifications(*opened->store, store::NotificationQuery{});
    ASSERT_TRUE(rows.has_value()) << rows.error().display();
    ASSERT_EQ(rows->size(), seeded.size());
    std::size_t wrong = 0;
    std::string first_wrong;
    for (const auto& row : *rows) {
        const std::int64_t index = row.id - seeded.front();
        const SeededNote note = seeded_note(index);
        const bool same = index >= 0 && index < total && seeded[index] == row.id &&
                          row.application == note.application && row.event == note.event &&
                          row.description == note.description && row.url == note.url &&
                          row.priority == note.priority && row.source_id == note.source_id &&
                          store::epoch_millis_from_time(row.date) == note.date_millis &&
                          row.read == (row.id <= kReadWatermark);
        if (!same && wrong++ == 0) first_wrong = std::format("id {} ({})", row.id, row.event);
    }
    EXPECT_EQ(wrong, 0u) << "first differing row: " << first_wrong;
}

}  // namespace
}  // namespace vorna
