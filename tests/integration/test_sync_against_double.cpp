// The sync pass end to end: the real HTTP transport over HTTPS on loopback,
// the service double, and a real store in a temporary directory. After every
// step the stored inbox must equal the double's: the same ids, and the same
// read flags under the double's read watermark.

#include <glib.h>
#include <gtest/gtest.h>
#include <simdjson.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <format>
#include <fstream>
#include <string>
#include <vector>

#include "async/block_on.h"
#include "async/manual_clock.h"
#include "core/endpoints.h"
#include "core/sync_pass.h"
#include "core/vorna.h"
#include "fake_credential_store.h"
#include "service_double.h"
#include "store/notification_queries.h"
#include "store/store_opening.h"
#include "store/sync_state.h"
#include "transport/http.h"
#include "transport/runtime.h"

namespace vorna::core {
namespace {

using namespace std::chrono_literals;

struct DoubleInbox {
    std::vector<std::int64_t> ids;
    std::optional<std::int64_t> read_watermark;
};

DoubleInbox double_inbox(vorna::test::ServiceDouble& service) {
    DoubleInbox inbox;
    auto reply = service.control("GET", "/state");
    EXPECT_TRUE(reply.has_value());
    if (!reply) return inbox;
    simdjson::dom::parser parser;
    auto state = parser.parse(reply->body);
    for (auto id : state["notifications"].get_array()) inbox.ids.push_back(id.get_int64());
    auto watermark = state["watermarks"]["read_watermark"];
    if (!watermark.error() && watermark.is_int64()) inbox.read_watermark = watermark.get_int64().value();
    return inbox;
}

class SyncAgainstDouble : public vorna::test::ServiceDoubleTest {
  protected:
    void SetUp() override {
        ServiceDoubleTest::SetUp();
        directory_ = std::filesystem::temp_directory_path() /
                     std::format("vorna-sync-e2e-{}-{}", ::getpid(),
                                 ::testing::UnitTest::GetInstance()->random_seed());
        std::filesystem::create_directories(directory_);
        auto opened = store::open_store_with_recovery((directory_ / "store.sqlite").string());
        auto* store = std::get_if<store::Opened>(&opened);
        ASSERT_NE(store, nullptr) << "the store did not open as a file";
        store_ = store->store;

        auto runtime = transport::shared_runtime();
        ASSERT_TRUE(runtime.has_value());
        auto http = transport::http_transport_new(*runtime);
        ASSERT_TRUE(http.has_value());
        credentials_->set_load_answer(CredentialPresent{token_});
        CoreConfig config = core_config_default();
        config.api_base = service().api_base();
        config.api_version = service().api_version();
        core_ = new_vorna(std::move(config), *http, credentials_, store_,
                          std::make_shared<async::ManualClock>(), nullptr);
    }

    void TearDown() override {
        core_.reset();
        store_.reset();
        std::error_code ignored;
        std::filesystem::remove_all(directory_, ignored);
    }

    void sync_and_compare(const char* step) {
        auto result = async::block_on(run_sync_pass(core_), 60s);
        ASSERT_TRUE(result.has_value()) << step << ": timed out";
        ASSERT_TRUE(result->has_value()) << step << ": " << result->error().display();

        auto expected = double_inbox(service());
        auto rows = store::list_notifications(*store_, store::NotificationQuery{});
        ASSERT_TRUE(rows.has_value()) << step;
        std::vector<std::int64_t> ids;
        std::size_t wrong_read_flags = 0;
        for (const auto& row : *rows) {
            ids.push_back(row.id);
            const bool read = expected.read_watermark && row.id <= *expected.read_watermark;
            if (row.read != read) ++wrong_read_flags;
        }
        std::ranges::sort(ids);
        EXPECT_EQ(ids, expected.ids) << step;
        EXPECT_EQ(wrong_read_flags, 0u) << step;
    }

    std::filesystem::path directory_;
    store::StoreHandle store_;
    std::shared_ptr<test::FakeCredentialStore> credentials_ = std::make_shared<test::FakeCredentialStore>();
    VornaHandle core_;
};

TEST_F(SyncAgainstDouble, TenThousandNotificationsThenChangesReachTheStoreExactly) {
    service().configure(R"({"page_size": 100})");
    ASSERT_EQ(service().seed_notifications(10'000).size(), 10'000u);
    sync_and_compare("first sync");
    std::size_t pages = 0;
    for (const auto& request : service().requests(0))
        if (request.endpoint == "/sync") ++pages;
    EXPECT_EQ(pages, 100u);

    // New notifications, a read watermark and deletions.
    auto added = service().seed_notifications(25);
    ASSERT_EQ(added.size(), 25u);
    ASSERT_TRUE(service().control("POST", "/watermarks", R"({"read_watermark": 5000})").has_value());
    for (std::int64_t id : std::vector<std::int64_t>{1, 2, 9'999, added.front()}) {
        auto deleted = async::block_on(call_delete_notification(core_, token_, id), 10s);
        ASSERT_TRUE(deleted.has_value() && deleted->has_value()) << id;
    }
    sync_and_compare("changes");

    // An older cursor after a new epoch gets a reset page.
    service().new_epoch();
    service().seed_notifications(3);
    sync_and_compare("after a reset page");
}

// ---------------------------------------------------------------- pages near the body limit

// The sanitizers' allocator keeps freed memory in quarantine and adds shadow
// memory, so the resident size says nothing about the program's own use
// there, and everything runs a few times slower: the pages shrink and the
// memory bound is left to the plain build.
#if defined(__SANITIZE_ADDRESS__)
constexpr bool kSanitized = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
constexpr bool kSanitized = true;
#else
constexpr bool kSanitized = false;
#endif
#else
constexpr bool kSanitized = false;
#endif
constexpr std::int64_t kShrink = kSanitized ? 4 : 1;

// The client refuses bodies over 64 MiB; these pages stay just below.
constexpr std::size_t kBodyLimit = std::size_t{64} << 20;

// A page in the compact array form a server may send: about 100 bytes an
// upsert and 39 a delete, so that 600,000 upserts or 1,700,000 deletes come
// close to the body limit.
std::string large_page(std::string_view cursor, std::string_view when, std::int64_t first, std::int64_t count,
                       bool upserts, std::string_view last_op = {}) {
    std::string body;
    body.reserve(static_cast<std::size_t>(count) * (upserts ? 104 : 40) + 256);
    body +=
        std::format(R"({{"cursor":"{}","next_pull":{{"delay_ms":0,"when":"{}"}},"notification":null,"ops":[)",
                    cursor, when);
    for (std::int64_t id = first; id < first + count; ++id) {
        if (id != first) body += ',';
        if (upserts) {
            std::format_to(
                std::back_inserter(body),
                R"(["notification",{0},["app-{1}","2026-12-01T10:00:00Z",null,"event {0}",{0},"normal"],"upsert"])",
                id, id % 7);
        } else {
            std::format_to(std::back_inserter(body), R"(["notification",{},null,"delete"])", id);
        }
    }
    if (!last_op.empty()) body += std::format(",{}", last_op);
    body += R"(],"reset":false})";
    return body;
}

// Nanoseconds this thread has spent runnable but waiting for a CPU, or
// nothing where the kernel does not tell.
std::optional<std::int64_t> run_queue_wait_ns() {
    std::ifstream stat("/proc/thread-self/schedstat");
    std::int64_t on_cpu = 0;
    std::int64_t waiting = 0;
    if (!(stat >> on_cpu >> waiting)) return std::nullopt;
    return waiting;
}

// The longest time the pass's loop was held at a stretch: from leaving its
// poll to entering it again (one turn's preparing and dispatching), less
// the time the thread merely waited for a CPU. Time asleep in poll is the
// loop being free, however late a busy machine wakes it; only the turns
// count, and in them whatever ran on the loop or blocked it.
class LoopStallWatch {
  public:
    explicit LoopStallWatch(GMainContext* context)
        : context_(context),
          previous_(g_main_context_get_poll_func(context)),
          left_poll_(g_get_monotonic_time()),
          wait_at_leaving_(run_queue_wait_ns()) {
        watching_ = this;
        g_main_context_set_poll_func(context_, &LoopStallWatch::poll);
    }
    LoopStallWatch(const LoopStallWatch&) = delete;
    LoopStallWatch& operator=(const LoopStallWatch&) = delete;
    ~LoopStallWatch() {
        g_main_context_set_poll_func(context_, previous_);
        watching_ = nullptr;
    }
    // The longest turn, the one running now included.
    std::chrono::milliseconds longest() {
        note_turn();
        return std::chrono::milliseconds(longest_us_ / 1000);
    }

  private:
    static gint poll(GPollFD* fds, guint count, gint timeout) {
        LoopStallWatch* self = watching_;
        self->note_turn();
        const gint ready = self->previous_(fds, count, timeout);
        self->left_poll_ = g_get_monotonic_time();
        self->wait_at_leaving_ = run_queue_wait_ns();
        return ready;
    }
    void note_turn() {
        gint64 held = g_get_monotonic_time() - left_poll_;
        const auto wait = run_queue_wait_ns();
        if (wait && wait_at_leaving_) held -= (*wait - *wait_at_leaving_) / 1000;
        longest_us_ = std::max(longest_us_, held);
    }

    static inline thread_local LoopStallWatch* watching_ = nullptr;
    GMainContext* context_;
    GPollFunc previous_;
    gint64 left_poll_;
    std::optional<std::int64_t> wait_at_leaving_;
    gint64 longest_us_ = 0;
};

struct WatchedPass {
    CoreResult<api::NextPullWhen> result;
    std::chrono::milliseconds longest_stall;
};

async::Task<WatchedPass> watched_pass(VornaHandle core) {
    LoopStallWatch watch(g_main_context_get_thread_default());
    auto result = co_await run_sync_pass(std::move(core));
    co_return WatchedPass{std::move(result), watch.longest()};
}

// This process's resident memory in bytes: now, or at its peak since
// reset_peak_memory().
std::size_t status_bytes(std::string_view field) {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.starts_with(field) && line.size() > field.size() && line[field.size()] == ':')
            return static_cast<std::size_t>(std::stoull(line.substr(field.size() + 1))) * 1024;
    }
    return 0;
}
bool reset_peak_memory() {
    std::ofstream clear("/proc/self/clear_refs");
    clear << "5";
    clear.flush();
    return static_cast<bool>(clear);
}

class LargeSyncPages : public SyncAgainstDouble {
  protected:
    void serve(std::string body) {
        ASSERT_LT(body.size(), kBodyLimit);
        service().add_fault(vorna::test::Fault::answer("/sync", 200)
                                .with_body(std::move(body))
                                .with_content_type("application/json"));
    }

    struct Cache {
        std::int64_t count = -1;
        std::int64_t min_id = -1;
        std::int64_t max_id = -1;
        friend bool operator==(const Cache&, const Cache&) = default;
    };
    Cache cache() {
        auto read = store_->read();
        auto statement = read.reader.cached(
            "SELECT count(*), coalesce(min(id), 0), coalesce(max(id), 0) FROM notification");
        Cache cache;
        if (!statement || !(*statement)->step().value_or(false)) return cache;
        cache.count = (*statement)->column_int64(0).value_or(-1);
        cache.min_id = (*statement)->column_int64(1).value_or(-1);
        cache.max_id = (*statement)->column_int64(2).value_or(-1);
        return cache;
    }

    std::optional<std::string> cursor() {
        auto stored = store::read_sync_cursor(*store_);
        EXPECT_TRUE(stored.has_value());
        return stored ? *stored : std::nullopt;
    }
};

// 600,000 upserts and then 1,700,000 deletes, each page just below the body
// limit, in one pull: the window's loop is never held for more than 100 ms,
// memory grows by at most four times the larger body, and every change lands.
TEST_F(LargeSyncPages, PagesNearTheBodyLimitNeitherHoldTheLoopNorCostMuchMoreThanTheirBody) {
    const std::int64_t upserts = 600'000 / kShrink;
    const std::int64_t deletes = 1'700'000 / kShrink;
    const std::int64_t kept = upserts / 2;
    std::string upsert_page = large_page("after-upserts", "immediately", 1, upserts, true);
    std::string delete_page = large_page("after-deletes", "routinely", kept + 1, deletes, false);
    const std::size_t largest_body = std::max(upsert_page.size(), delete_page.size());
    serve(std::move(upsert_page));
    serve(std::move(delete_page));

    const bool peak_reset = reset_peak_memory();
    const std::size_t before = status_bytes("VmRSS");
    auto watched = async::block_on(watched_pass(core_), 300s);
    const std::size_t peak = status_bytes("VmHWM");

    ASSERT_TRUE(watched.has_value()) << "timed out";
    ASSERT_TRUE(watched->result.has_value()) << watched->result.error().display();
    EXPECT_EQ(*watched->result, api::NextPullWhen::Routinely);
    EXPECT_LE(watched->longest_stall, 100ms) << "the longest stall of the loop";
    const std::size_t growth = peak > before ? peak - before : 0;
    std::printf("longest stall of the loop %lld ms; memory grew by %zu MiB for bodies of %zu MiB at most\n",
                static_cast<long long>(watched->longest_stall.count()), growth >> 20, largest_body >> 20);
    if (!kSanitized && peak_reset) {
        EXPECT_LE(growth, 4 * largest_body)
            << "grew by " << (growth >> 20) << " MiB for a body of " << (largest_body >> 20) << " MiB";
    }

    // Every upsert landed, and every delete: what is left is exactly the ids
    // below the deleted range, each with its own fields.
    EXPECT_EQ(cache(), (Cache{kept, 1, kept}));
    EXPECT_EQ(cursor(), "after-deletes");
    for (std::int64_t id : {std::int64_t{1}, kept / 3, kept}) {
        auto row = store::read_notification(*store_, id);
        ASSERT_TRUE(row.has_value() && row->has_value()) << id;
        EXPECT_EQ((*row)->application, std::format("app-{}", id % 7));
        EXPECT_EQ((*row)->event, std::format("event {}", id));
    }
    std::size_t pages = 0;
    for (const auto& request : service().requests(0))
        if (request.endpoint == "/sync") ++pages;
    EXPECT_EQ(pages, 2u);
}

// A refusal of the cursor whose problem document is as large as a page is
// read off the loop as well; the pull then starts over without the cursor.
TEST_F(LargeSyncPages, ARefusalAsLargeAsAPageDoesNotHoldTheLoopEither) {
    serve(large_page("seeded", "routinely", 1, 10, true));
    auto seeded = async::block_on(run_sync_pass(core_), 60s);
    ASSERT_TRUE(seeded.has_value() && seeded->has_value());
    // Padded with a list of small numbers, the slowest text to pass over.
    const std::size_t size = (kBodyLimit - 4096) / static_cast<std::size_t>(kShrink);
    std::string body = R"({"code":"not_found","title":"gone","status":404,"detail":"d","instance":"/sync",)"
                       R"("padding":[0)";
    body.reserve(size + 16);
    while (body.size() < size) body += ",0";
    body += "]}";
    service().add_fault(vorna::test::Fault::answer("/sync", 404)
                            .with_content_type("application/problem+json")
                            .with_body(std::move(body)));

    auto watched = async::block_on(watched_pass(core_), 300s);
    ASSERT_TRUE(watched.has_value()) << "timed out";
    ASSERT_TRUE(watched->result.has_value()) << watched->result.error().display();
    EXPECT_LE(watched->longest_stall, 100ms) << "the longest stall of the loop";
    std::printf("longest stall of the loop %lld ms\n",
                static_cast<long long>(watched->longest_stall.count()));
    // The refused cursor emptied the cache; the double's own inbox is empty.
    EXPECT_EQ(cache(), (Cache{0, 0, 0}));
    EXPECT_NE(cursor(), "seeded");
}

// A store failure in the middle of a page of 1,700,000 deletes leaves nothing
// of the page: the rows it had already deleted are back, the cursor is the
// one before.
TEST_F(LargeSyncPages, AFailureInTheMiddleOfALargePageLeavesNothingOfIt) {
    const std::int64_t deletes = 1'700'000 / kShrink;
    const std::int64_t middle = deletes / 2;
    // The cached rows sit in the middle of the deleted range.
    serve(large_page("seeded", "routinely", middle - 500, 1000, true));
    auto seeded = async::block_on(run_sync_pass(core_), 60s);
    ASSERT_TRUE(seeded.has_value() && seeded->has_value());
    ASSERT_EQ(cache(), (Cache{1000, middle - 500, middle + 499}));
    {
        auto write = store_->write();
        ASSERT_TRUE(
            write.writer
                .execute(std::format("CREATE TEMP TRIGGER fail_midway BEFORE DELETE ON notification "
                                     "WHEN old.id = {} BEGIN SELECT RAISE(ABORT, 'failed midway'); END",
                                     middle))
                .has_value());
    }

    serve(large_page("never", "routinely", 1, deletes, false));
    auto result = async::block_on(run_sync_pass(core_), 300s);
    ASSERT_TRUE(result.has_value()) << "timed out";
    ASSERT_FALSE(result->has_value());
    EXPECT_EQ(result->error().kind, CoreErrorKind::Storage);
    EXPECT_NE(result->error().display().find("failed midway"), std::string::npos)
        << result->error().display();
    EXPECT_EQ(cache(), (Cache{1000, middle - 500, middle + 499}));
    EXPECT_EQ(cursor(), "seeded");
}

}  // namespace
}  // namespace vorna::core
