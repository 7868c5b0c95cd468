// The notification writes against a scripted transport that holds requests
// open, over a real in-memory store and the inbox model the window reads:
// what the inbox shows while a write is outstanding, after the service
// accepted it, and after it refused.

#include <gtest/gtest.h>

#include <chrono>
#include <format>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "async/block_on.h"
#include "async/spawn.h"
#include "async/wait.h"
#include "core/notification_writes.h"
#include "core/registries.h"
#include "core/signals.h"
#include "core/vorna.h"
#include "core_rig.h"
#include "store/inbox.h"
#include "store/pending_writes.h"
#include "store/sync_apply.h"

namespace vorna::core {
namespace {

using namespace std::chrono_literals;
using test::CoreRig;
using test::FakeHttpTransport;

// One inbox row as the user sees it: its id and whether it reads as read.
struct Row {
    std::int64_t id;
    bool read;
    // Lets one EXPECT_EQ on Rows check ids, order and read flags together.
    friend bool operator==(const Row&, const Row&) = default;
};
using Rows = std::vector<Row>;

// GoogleTest finds this by argument-dependent lookup, so it has to stay in Row's namespace. A
// failure then prints {3, false} as 3u and {1, true} as 1r.
void PrintTo(const Row& row, std::ostream* out) {
    *out << row.id << (row.read ? "r" : "u");
}

api::Notification notification(std::int64_t id) {
    api::Notification n;
    n.id = id;
    n.application = "app";
    n.event = std::format("event {}", id);
    // Each id is one second later than the one before, so newest first is also highest id first:
    // ids 1, 2, 3 show as 3, 2, 1.
    n.date = api::UtcInstant{1'797'508'800 + id, 0};
    n.priority = api::Priority::Normal;
    return n;
}

// Tests pick the error kind through the code, for example "not_found" for NotFound; title, detail
// and instance are filler.
transport::HttpOutcome problem(std::uint16_t status, std::string_view code) {
    return FakeHttpTransport::reply(
        status,
        std::format(R"({{"code":"{}","title":"t","status":{},"detail":"d","instance":"/i"}})", code, status));
}

// A sync page with no changes: the follow-up pass has something to read.
transport::HttpOutcome quiet_page() {
    return FakeHttpTransport::reply(
        200, R"({"cursor":"c9","next_pull":{"when":"routinely","delay_ms":0},"ops":[],"reset":false})");
}

// A sync page that deletes these ids, as the service sends after a write.
transport::HttpOutcome page_deleting(const std::vector<std::int64_t>& ids) {
    std::string ops;
    for (auto id : ids) {
        // The comma goes in front of every entry but the first, so {1, 2, 3} gives three objects
        // without a trailing comma and an empty list gives "ops":[].
        ops +=
            std::format(R"({}{{"entity":"notification","id":{},"op":"delete"}})", ops.empty() ? "" : ",", id);
    }
    return FakeHttpTransport::reply(
        200,
        std::format(
            R"({{"cursor":"c9","next_pull":{{"when":"routinely","delay_ms":0}},"ops":[{}],"reset":false}})",
            ops));
}

// Records the history notices in the order they arrive.
class HistoryLog final : public HistoryListener {
  public:
    // std::format writes a bool as a word, so the start of deleting notification 2 is logged as
    // "delete 2 true" and its end as "delete 2 false".
    void notification_pending(std::int64_t id, bool pending) override {
        events.push_back(std::format("delete {} {}", id, pending));
    }
    void clear_all_pending(bool pending) override { events.push_back(std::format("clear {}", pending)); }
    std::vector<std::string> events;
};

enum class Write { DeleteOne, MarkAllRead, DeleteAll };

const char* name_of(Write write) {
    switch (write) {
        case Write::DeleteOne:
            return "delete one";
        case Write::MarkAllRead:
            return "mark all read";
        case Write::DeleteAll:
            return "delete all";
    }
    // The switch handles every enumerator; this return is for a value outside them.
    return "?";
}

// Every write as one task type: the outcome reduced to "ok" or the error.
async::Task<CoreResult<void>> run_write(VornaHandle core, Write write, std::int64_t id) {
    // Only DeleteOne uses the id. The bulk writes return a reply with a watermark, which is
    // dropped here, so their errors have to be moved into a CoreResult<void> by hand. Tests that
    // need the watermark call the write directly.
    switch (write) {
        case Write::DeleteOne:
            co_return co_await delete_notification(std::move(core), id);
        case Write::MarkAllRead: {
            auto marked = co_await mark_all_read(std::move(core));
            if (!marked) co_return std::unexpected(std::move(marked.error()));
            co_return CoreResult<void>{};
        }
        case Write::DeleteAll: {
            auto cleared = co_await delete_all_notifications(std::move(core));
            if (!cleared) co_return std::unexpected(std::move(cleared.error()));
            co_return CoreResult<void>{};
        }
    }
    co_return CoreResult<void>{};
}

async::Task<void> until_held(FakeHttpTransport* http, std::size_t count) {
    // Compares for equality, so the count must be exact: if more requests than that are held, the
    // wait goes on until the caller's block_on gives up. Waking on each call keeps the condition
    // polled.
    co_await async::wait_until([http, count](const async::Waker& waker) {
        waker.wake();
        return http->held_count() == count;
    });
}

std::string method_text(transport::HttpMethod method) {
    switch (method) {
        case transport::HttpMethod::Get:
            return "GET";
        case transport::HttpMethod::Post:
            return "POST";
        case transport::HttpMethod::Put:
            return "PUT";
        case transport::HttpMethod::Delete:
            return "DELETE";
        default:
            // An unexpected method then fails the comparison of request lines visibly instead of
            // passing for one of the four.
            return "OTHER";
    }
}

// A core over a fresh store, the inbox model the window reads and a record
// of the history notices.
struct Bench {
    // The members are already built when this body runs, so the history listener exists before it
    // is subscribed. The bearer answer is set before any write asks for it; a test may still
    // replace it until then.
    Bench() {
        rig.credentials->set_load_answer(CredentialPresent{"token-1"});
        history_subscription = subscribe_history(*rig.core, history);
    }

    // Leaves the store at cursor "c1", which shows up later in the follow-up sync's URL. The
    // watermark marks ids up to and including it as read: cache({1, 2, 3}, 1) shows 3 and 2 unread
    // and 1 read.
    void cache(const std::vector<std::int64_t>& ids,
               std::optional<std::int64_t> read_watermark = std::nullopt) {
        std::vector<api::SyncOp> ops;
        ops.reserve(ids.size());
        for (auto id : ids) ops.push_back({"notification", id, notification(id), "upsert"});
        store::SyncWatermarks marks;
        marks.read_watermark = read_watermark;
        ASSERT_TRUE(store::apply_sync_page(*rig.store, ops, "c1", marks).has_value());
    }

    // What the inbox shows, newest first.
    Rows shown() {
        auto page = store::inbox_load_page(*inbox);
        // ASSERT needs a function returning void, so a failed load is recorded with EXPECT and the
        // function then returns no rows.
        EXPECT_TRUE(page.has_value());
        Rows rows;
        if (!page) return rows;
        for (const auto& section : page->sections)
            for (const auto& record : section.rows) rows.push_back({record.id, record.read});
        return rows;
    }

    // Complements shown(): an entry left behind may hide nothing today and so be invisible in the
    // rows, yet still affect them later.
    bool overlay_empty() {
        auto access = rig.store->read();
        return access.pending.pending_deletes.empty() && access.pending.pending_mark_read.empty() &&
               access.pending.pending_clear_all.empty();
    }

    std::vector<std::string> request_lines() {
        std::vector<std::string> lines;
        for (const auto& request : rig.http->requests()) {
            lines.push_back(std::format("{} {}", method_text(request.method), request.url));
        }
        return lines;
    }

    // Declaration order matters. The inbox is built from rig.store, so the rig comes first; the
    // subscription comes last and is therefore destroyed before the listener and the core it
    // refers to.
    CoreRig rig;
    store::InboxHandle inbox = store::inbox_new(rig.store);
    std::shared_ptr<HistoryLog> history = std::make_shared<HistoryLog>();
    base::Subscription history_subscription;
};

// Holds the write's request, looks at the inbox while it is outstanding,
// then lets the service answer and waits for the write to end.
struct Observed {
    Rows during;
    std::vector<std::string> notices_during;
    CoreResult<void> result;
};

// The write runs as a spawned task beside this coroutine, since blocking on it directly would
// leave no moment to look while its request is open. The look function is held by value in the
// coroutine frame; what it captures by reference must outlive the block_on call.
async::Task<Observed> observe(VornaHandle core, Write write, std::int64_t id, FakeHttpTransport* http,
                              std::function<Rows()> look, HistoryLog* history) {
    auto running = async::spawn_local(run_write(core, write, id));
    co_await until_held(http, 1);
    // Both looks happen before the release, and the events are copied because the log goes on
    // growing. The empty result only fills the slot until the write has ended.
    Observed observed{look(), history->events, CoreResult<void>{}};
    http->release_all();
    auto ended = co_await running;
    // Two layers: the outer one belongs to the spawned task, the inner one is the write's own
    // outcome.
    observed.result = std::move(*ended);
    co_return observed;
}

TEST(NotificationWrites, EachWriteShowsAtOnceAndSendsItsRequest) {
    struct Case {
        Write write;
        std::string request;
        std::string reply;
        Rows during;
        std::vector<std::string> notices;
    };
    // All cases start from 3 and 2 unread and 1 read. Deleting 2 must leave the read flags of the
    // others alone, marking all must change only flags, and a clear must empty the list. Marking
    // read sends no history notice.
    const std::vector<Case> cases = {
        {Write::DeleteOne,
         "DELETE https://api.vorna.test/2/notifications/2",
         "",
         {{3, false}, {1, true}},
         {"delete 2 true"}},
        {Write::MarkAllRead,
         "POST https://api.vorna.test/2/notifications/mark-read",
         R"({"read_watermark":3})",
         {{3, true}, {2, true}, {1, true}},
         {}},
        {Write::DeleteAll,
         "DELETE https://api.vorna.test/2/notifications",
         R"({"delete_watermark":3})",
         {},
         {"clear true"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(name_of(c.write));
        Bench b;
        b.cache({1, 2, 3}, 1);
        ASSERT_EQ(b.shown(), (Rows{{3, false}, {2, false}, {1, true}}));
        // The write's own request takes the next answer and is held; the sync that follows is
        // answered by its path and is not.
        b.rig.http->answer_next(FakeHttpTransport::reply(200, c.reply), /*hold=*/true);
        b.rig.http->answer_path("/sync", quiet_page());

        auto observed = async::block_on(
            observe(
                b.rig.core, c.write, 2, b.rig.http.get(), [&b] { return b.shown(); }, b.history.get()),
            5s);
        ASSERT_TRUE(observed.has_value());
        ASSERT_TRUE(observed->result.has_value()) << observed->result.error().display();
        EXPECT_EQ(observed->during, c.during);
        EXPECT_EQ(observed->notices_during, c.notices);
        // The follow-up pass ran, and the overlay stays after a success.
        EXPECT_EQ(b.request_lines(),
                  (std::vector<std::string>{c.request, "GET https://api.vorna.test/2/sync?cursor=c1"}));
        // The quiet page removed no row and set no watermark, so row 2 is still in the table after
        // DeleteOne. Only the overlay keeps it out of sight, and lifting it on success would make
        // the row flash back.
        EXPECT_EQ(b.shown(), c.during);
        // A success adds no closing notice: the log still ends with "delete 2 true" or "clear
        // true".
        EXPECT_EQ(b.history->events, c.notices);
        const auto request = b.rig.http->requests()[0];
        // The list is compared whole, so an extra header fails too. Even the POST goes out without
        // a body, and so without a content type.
        EXPECT_EQ(request.headers, (std::vector<transport::HttpHeader>{{"accept", "application/json"},
                                                                       {"authorization", "Bearer token-1"}}));
        EXPECT_FALSE(request.body.has_value());
    }
}

TEST(NotificationWrites, RepliesCarryTheServiceWatermarks) {
    Bench b;
    b.cache({4, 5});
    b.rig.http->answer_path("/notifications/mark-read",
                            FakeHttpTransport::reply(200, R"({"read_watermark":5})"));
    b.rig.http->answer_path("/notifications", FakeHttpTransport::reply(200, R"({"delete_watermark":5})"));
    // More than one write below succeeds and each success starts a sync, so this answer has to
    // serve repeatedly.
    b.rig.http->answer_path("/sync", quiet_page(), -1);

    auto marked = async::block_on(mark_all_read(b.rig.core), 5s);
    // The first check is that the task ended in time, the second that the write succeeded. The
    // order matters, as the second dereferences the first.
    ASSERT_TRUE(marked.has_value() && marked->has_value());
    EXPECT_EQ((*marked)->read_watermark, 5);
    auto cleared = async::block_on(delete_all_notifications(b.rig.core), 5s);
    ASSERT_TRUE(cleared.has_value() && cleared->has_value());
    EXPECT_EQ((*cleared)->delete_watermark, 5);

    // A reply without a watermark is still a success; one that does not read is not.
    b.rig.http->answer_path("/notifications/mark-read", FakeHttpTransport::reply(200, "{}"));
    auto bare = async::block_on(mark_all_read(b.rig.core), 5s);
    ASSERT_TRUE(bare.has_value() && bare->has_value());
    EXPECT_EQ((*bare)->read_watermark, std::nullopt);
    // An array is valid JSON but not the object the reply should be, so the write ends with
    // Serialization although the status was 200.
    b.rig.http->answer_path("/notifications", FakeHttpTransport::reply(200, "[]"));
    auto unreadable = async::block_on(delete_all_notifications(b.rig.core), 5s);
    ASSERT_TRUE(unreadable.has_value() && !unreadable->has_value());
    EXPECT_EQ(unreadable->error().kind, CoreErrorKind::Serialization);
}

// Looks at the inbox in the gap between the service accepting the delete and the sync page
// arriving, when only the overlay can hide the row.
async::Task<Rows> delete_then_look_during_sync(VornaHandle core, FakeHttpTransport* http,
                                               std::function<Rows()> look) {
    auto running = async::spawn_local(delete_notification(core, 2));
    co_await until_held(http, 1);
    // Releases the write's answer first; the sync request that follows has to be held in its turn.
    http->release();
    // Now the follow-up sync's request is the one held.
    co_await async::wait_until([http](const async::Waker& waker) {
        waker.wake();
        // A held count of 1 alone could still be the delete itself. The second request proves that
        // it is the sync.
        return http->held_count() == 1 && http->request_count() == 2;
    });
    auto during_sync = look();
    http->release_all();
    (void)co_await running;
    co_return during_sync;
}

TEST(NotificationWrites, AcceptedDeleteStaysHiddenUntilTheSyncRemovesTheRow) {
    Bench b;
    b.cache({1, 2, 3});
    // A 204 has no body, and a single delete must count that as success.
    b.rig.http->answer_next(FakeHttpTransport::reply(204), /*hold=*/true);
    b.rig.http->answer_next(page_deleting({2}), /*hold=*/true);

    auto during_sync = async::block_on(
        delete_then_look_during_sync(b.rig.core, b.rig.http.get(), [&b] { return b.shown(); }), 5s);
    ASSERT_TRUE(during_sync.has_value());
    // The same rows are expected twice for different reasons: here the overlay hides row 2, and
    // after the page the table no longer has it.
    EXPECT_EQ(*during_sync, (Rows{{3, false}, {1, false}}));
    EXPECT_EQ(b.shown(), (Rows{{3, false}, {1, false}}));
    // The row itself is gone from the table now: the page settled the entry.
    auto access = b.rig.store->read();
    // Asks the table directly, because the inbox looks the same whether a row is hidden or gone.
    auto row = access.reader.cached("SELECT count(*) FROM notification WHERE id = 2");
    ASSERT_TRUE(row.has_value());
    ASSERT_TRUE((*row)->step().value_or(false));
    // The fallback is -1 so that a failed column read cannot pass for a count of 0.
    EXPECT_EQ((*row)->column_int64(0).value_or(-1), 0);
}

TEST(NotificationWrites, RefusedWritesPutTheInboxBackAsItWas) {
    struct Case {
        Write write;
        transport::HttpOutcome answer;
        CoreErrorKind kind;
        std::vector<std::string> notices;
    };
    // A 200 whose body cannot be read counts as a failure as well and has to be undone like a 500
    // or a timeout. Each delete or clear that began with a "true" notice must close with a "false"
    // one, so that listeners can show the rows again.
    const std::vector<Case> cases = {
        {Write::DeleteOne,
         problem(404, "not_found"),
         CoreErrorKind::NotFound,
         {"delete 2 true", "delete 2 false"}},
        {Write::DeleteOne,
         problem(500, "server_error"),
         CoreErrorKind::ServerError,
         {"delete 2 true", "delete 2 false"}},
        {Write::DeleteOne,
         std::unexpected(transport::TransportError::timeout()),
         CoreErrorKind::Transport,
         {"delete 2 true", "delete 2 false"}},
        {Write::MarkAllRead, problem(500, "server_error"), CoreErrorKind::ServerError, {}},
        {Write::MarkAllRead, problem(429, "throttled"), CoreErrorKind::Throttled, {}},
        {Write::MarkAllRead, FakeHttpTransport::reply(200, "not json"), CoreErrorKind::Serialization, {}},
        {Write::DeleteAll, problem(404, "not_found"), CoreErrorKind::NotFound, {"clear true", "clear false"}},
        {Write::DeleteAll,
         std::unexpected(transport::TransportError::timeout()),
         CoreErrorKind::Transport,
         {"clear true", "clear false"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::format("{}, {}", name_of(c.write), static_cast<int>(c.kind)));
        Bench b;
        // The watermark gives a mix of read and unread rows, so undoing a mark-all must bring back
        // 3 and 2 unread and 1 read, not one flag for all.
        b.cache({1, 2, 3}, 1);
        const Rows before = b.shown();
        b.rig.http->answer_next(c.answer, /*hold=*/true);

        auto observed = async::block_on(
            observe(
                b.rig.core, c.write, 2, b.rig.http.get(), [&b] { return b.shown(); }, b.history.get()),
            5s);
        ASSERT_TRUE(observed.has_value());
        // Without this the test would also pass for a write that showed nothing at all, since the
        // rows would then be unchanged at the end anyway.
        EXPECT_NE(observed->during, before);
        ASSERT_FALSE(observed->result.has_value());
        EXPECT_EQ(observed->result.error().kind, c.kind);
        EXPECT_EQ(b.shown(), before);
        // Equal rows are not enough: a leftover bound could still hide or mark rows that come
        // later.
        EXPECT_TRUE(b.overlay_empty());
        EXPECT_EQ(b.history->events, c.notices);
        // No sync follows a refusal, and the bearer is kept.
        EXPECT_EQ(b.rig.http->request_count(), 1u);
        EXPECT_TRUE(b.rig.credentials->rejections().empty());
    }
}

TEST(NotificationWrites, ARefusedBearerIsRejected) {
    struct Case {
        Write write;
        const char* code;
        std::uint16_t status;
    };
    // The 403 case matters as much as the 401s: "access_denied" also costs the bearer, while the
    // 404, 429 and 500 answers in the test above leave it in place.
    const std::vector<Case> cases = {
        {Write::DeleteOne, "invalid_token", 401},   {Write::MarkAllRead, "invalid_token", 401},
        {Write::DeleteAll, "invalid_token", 401},   {Write::DeleteOne, "expired_token", 401},
        {Write::MarkAllRead, "access_denied", 403},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::format("{}, {}", name_of(c.write), c.code));
        Bench b;
        b.cache({1, 2, 3});
        b.rig.http->answer_next(problem(c.status, c.code));
        auto result = async::block_on(run_write(b.rig.core, c.write, 2), 5s);
        ASSERT_TRUE(result.has_value());
        ASSERT_FALSE(result->has_value());
        // The expected kind comes from the same mapping the core offers, so this checks that the
        // code reaches the caller, not that the mapping is right.
        EXPECT_EQ(result->error().kind, core_error_kind_from_code(c.code));
        // Comparing the whole list also requires exactly one rejection for each refused request.
        EXPECT_EQ(b.rig.credentials->rejections(), std::vector<RejectionKind>{RejectionKind::Unauthorized});
        EXPECT_FALSE(has_bearer(b.rig.core->bearer_slot));
        EXPECT_EQ(b.rig.http->request_count(), 1u);
    }
}

TEST(NotificationWrites, NothingIsShownOrSentWithoutABearer) {
    for (auto write : {Write::DeleteOne, Write::MarkAllRead, Write::DeleteAll}) {
        SCOPED_TRACE(name_of(write));
        Bench b;
        // Replaces the token set by Bench; this works because no write has loaded a credential
        // yet.
        b.rig.credentials->set_load_answer(CredentialAbsent{});
        b.cache({1, 2});
        int store_changes = 0;
        // Subscribed after cache(), whose own change would otherwise be counted. A count of 0 then
        // shows that the overlay was not touched even briefly, which a look at the end could not
        // tell.
        auto watch = store::store_subscribe(*b.rig.store, [&store_changes] { ++store_changes; });
        auto result = async::block_on(run_write(b.rig.core, write, 2), 5s);
        ASSERT_TRUE(result.has_value());
        ASSERT_FALSE(result->has_value());
        EXPECT_EQ(result->error().kind, CoreErrorKind::NoBearerToken);
        EXPECT_EQ(b.rig.http->request_count(), 0u);
        EXPECT_TRUE(b.history->events.empty());
        EXPECT_EQ(store_changes, 0);
    }
}

TEST(NotificationWrites, AnUnreadableCacheEndsBulkWritesBeforeAnythingIsSent) {
    // DeleteOne is left out: it is handed its id, whereas the bulk writes must read the cache to
    // find their bound.
    for (auto write : {Write::MarkAllRead, Write::DeleteAll}) {
        SCOPED_TRACE(name_of(write));
        Bench b;
        {
            // The inner scope ends the write access before the write under test needs the store.
            auto access = b.rig.store->write();
            ASSERT_TRUE(access.writer.execute("DROP TABLE notification").has_value());
        }
        auto result = async::block_on(run_write(b.rig.core, write, 0), 5s);
        ASSERT_TRUE(result.has_value());
        ASSERT_FALSE(result->has_value());
        EXPECT_EQ(result->error().kind, CoreErrorKind::Storage);
        EXPECT_EQ(b.rig.http->request_count(), 0u);
        EXPECT_TRUE(b.history->events.empty());
    }
}

// With no rows there is no largest id to use as a bound, yet the service may hold notifications
// the cache has not seen, so the request must still go out. A clear also sends its notices without
// any bound.
TEST(NotificationWrites, EmptyCacheRegistersNoBoundButStillAsksAndSyncs) {
    struct Case {
        Write write;
        transport::HttpOutcome answer;
        bool succeeds;
        std::vector<std::string> notices;
    };
    const std::vector<Case> cases = {
        {Write::MarkAllRead, FakeHttpTransport::reply(200, "{}"), true, {}},
        {Write::MarkAllRead, problem(500, "server_error"), false, {}},
        {Write::DeleteAll, FakeHttpTransport::reply(200, "{}"), true, {"clear true"}},
        {Write::DeleteAll, problem(500, "server_error"), false, {"clear true", "clear false"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::format("{}, {}", name_of(c.write), c.succeeds));
        Bench b;
        b.rig.http->answer_next(c.answer, /*hold=*/true);
        b.rig.http->answer_path("/sync", quiet_page());

        auto observed = async::block_on(
            observe(
                b.rig.core, c.write, 0, b.rig.http.get(),
                [&b] { return b.overlay_empty() ? Rows{} : Rows{{-1, false}}; }, b.history.get()),
            5s);
        ASSERT_TRUE(observed.has_value());
        EXPECT_EQ(observed->during, Rows{}) << "a bound was registered over an empty cache";
        EXPECT_EQ(observed->result.has_value(), c.succeeds);
        EXPECT_EQ(b.history->events, c.notices);
        // A success makes two requests, the write and its sync; a failure makes only the write.
        EXPECT_EQ(b.rig.http->request_count(), c.succeeds ? 2u : 1u);
    }
}

// Applies a page with notification 10 while the clear is held, so the new row lands after the
// bound was taken from the cache.
async::Task<Rows> arrival_during_delete_all(VornaHandle core, FakeHttpTransport* http, store::Store* store,
                                            std::function<Rows()> look) {
    auto running = async::spawn_local(delete_all_notifications(core));
    co_await until_held(http, 1);
    std::vector<api::SyncOp> ops{{"notification", 10, notification(10), "upsert"}};
    (void)store::apply_sync_page(*store, ops, "c2", {});
    auto during = look();
    http->release_all();
    (void)co_await running;
    co_return during;
}

// The clear is bound to the largest cached id, here 3. Ids 1 to 3 are hidden, 10 lies above the
// bound and stays visible, and the later page deletes only the three rows. A clear that hid
// everything would swallow an arrival the user never saw.
TEST(NotificationWrites, ANotificationArrivingDuringAClearAllStaysVisible) {
    Bench b;
    b.cache({1, 2, 3});
    b.rig.http->answer_next(FakeHttpTransport::reply(200, R"({"delete_watermark":3})"), /*hold=*/true);
    b.rig.http->answer_path("/sync", page_deleting({1, 2, 3}));
    auto during = async::block_on(arrival_during_delete_all(b.rig.core, b.rig.http.get(), b.rig.store.get(),
                                                            [&b] { return b.shown(); }),
                                  5s);
    ASSERT_TRUE(during.has_value());
    EXPECT_EQ(*during, (Rows{{10, false}}));
    EXPECT_EQ(b.shown(), (Rows{{10, false}}));
}

TEST(NotificationWrites, MarkAllReadLeavesLaterArrivalsUnread) {
    Bench b;
    b.cache({1, 2});
    b.rig.http->answer_next(FakeHttpTransport::reply(200, R"({"read_watermark":2})"));
    b.rig.http->answer_path("/sync", quiet_page());
    auto marked = async::block_on(mark_all_read(b.rig.core), 5s);
    ASSERT_TRUE(marked.has_value() && marked->has_value());
    // Id 7 is above the bound of 2 taken when the write began, so it has to show as unread even
    // though the entry for that write may still be there.
    std::vector<api::SyncOp> ops{{"notification", 7, notification(7), "upsert"}};
    ASSERT_TRUE(store::apply_sync_page(*b.rig.store, ops, "c2", {}).has_value());
    EXPECT_EQ(b.shown(), (Rows{{7, false}, {2, true}, {1, true}}));
}

// The request fails after a sign-out and a new sign-in: what the new session
// put in the overlay must survive the old write's clean-up.
async::Task<CoreResult<void>> refused_after_new_session(VornaHandle core, Write write,
                                                        FakeHttpTransport* http, store::Store* store) {
    auto running = async::spawn_local(run_write(core, write, 2));
    co_await until_held(http, 1);
    // Has to happen while the request is held, so that the old write ends in a session other than
    // the one it began in.
    reset_after_credentials_change(*core);
    // The new session caches the notification again and starts its own writes.
    std::vector<api::SyncOp> ops{{"notification", 2, notification(2), "upsert"}};
    (void)store::apply_sync_page(*store, ops, "n1", {});
    // All three kinds are registered whichever write is running, so a clean-up that lifts the
    // wrong kind is caught too. The bounds 2 and 1 differ from the 3 the old bulk writes took from
    // the cache.
    store::begin_pending_delete(*store, 2);
    (void)store::begin_pending_mark_read(*store, 2);
    (void)store::begin_pending_clear_all(*store, 1);
    http->release_all();
    auto ended = co_await running;
    co_return std::move(*ended);
}

TEST(NotificationWrites, ASignOutDuringTheRequestNeverLiftsTheNewSessionsOverlay) {
    struct Case {
        Write write;
        std::vector<std::string> notices;
    };
    // Pending deletes are keyed by id alone, so the old write's 2 and the new session's 2 are one
    // and the same entry. Ending it by id would show a row the new session is deleting. Bulk
    // entries have a ticket of their own, and the clear still closes its notice.
    const std::vector<Case> cases = {
        // No notice that the deletion ended: the id may be one the new session is deleting.
        {Write::DeleteOne, {"delete 2 true"}},
        {Write::MarkAllRead, {}},
        {Write::DeleteAll, {"clear true", "clear false"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(name_of(c.write));
        Bench b;
        b.cache({1, 2, 3});
        b.rig.http->answer_next(problem(404, "not_found"), /*hold=*/true);
        auto result = async::block_on(
            refused_after_new_session(b.rig.core, c.write, b.rig.http.get(), b.rig.store.get()), 5s);
        ASSERT_TRUE(result.has_value());
        ASSERT_FALSE(result->has_value());
        EXPECT_EQ(result->error().kind, CoreErrorKind::NotFound);
        EXPECT_EQ(b.history->events, c.notices);
        auto access = b.rig.store->read();
        EXPECT_TRUE(access.pending.pending_deletes.contains(2));
        // The largest bound would read 3 if the old session's entry were still there, and nothing
        // if the new one had been lifted.
        EXPECT_EQ(access.pending.largest_mark_read_bound(), 2);
        EXPECT_EQ(access.pending.largest_clear_all_bound(), 1);
    }
}

// The write is aborted with its request open, so no answer ever arrives to trigger the usual
// clean-up. What it registered must be withdrawn as the task is torn down.
async::Task<Rows> drop_while_held(VornaHandle core, Write write, FakeHttpTransport* http,
                                  std::function<Rows()> look) {
    auto running = async::spawn_local(run_write(core, write, 2));
    co_await until_held(http, 1);
    running.abort();
    // Gives the executor a turn to act on the abort before the inbox is read.
    co_await async::yield_now();
    co_return look();
}

TEST(NotificationWrites, ADroppedWriteWithdrawsWhatItShowed) {
    struct Case {
        Write write;
        std::vector<std::string> notices;
    };
    const std::vector<Case> cases = {
        {Write::DeleteOne, {"delete 2 true", "delete 2 false"}},
        {Write::MarkAllRead, {}},
        {Write::DeleteAll, {"clear true", "clear false"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(name_of(c.write));
        Bench b;
        b.cache({1, 2, 3});
        const Rows before = b.shown();
        // Held and not released: a success that reached the write would leave the overlay in place
        // and spoil the check.
        b.rig.http->answer_next(FakeHttpTransport::reply(200, "{}"), /*hold=*/true);
        auto after = async::block_on(
            drop_while_held(b.rig.core, c.write, b.rig.http.get(), [&b] { return b.shown(); }), 5s);
        ASSERT_TRUE(after.has_value());
        EXPECT_EQ(*after, before);
        EXPECT_TRUE(b.overlay_empty());
        EXPECT_EQ(b.history->events, c.notices);
        // Dropping the write must also cancel its open request, not merely stop waiting for it.
        EXPECT_EQ(b.rig.http->cancelled_count(), 1u);
    }
}

}  // namespace
}  // namespace vorna::core
