// The sync pass against a scripted transport and a real in-memory store.

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <format>
#include <functional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "api/sync_records.h"
#include "async/block_on.h"
#include "async/manual_clock.h"
#include "async/spawn.h"
#include "async/wait.h"
#include "core/problem.h"
#include "core/signals.h"
#include "core/sync_pass.h"
#include "core/vorna.h"
#include "core_rig.h"
#include "store/notification_queries.h"
#include "store/store.h"
#include "store/sync_state.h"

namespace vorna::core {
namespace {

using namespace std::chrono_literals;
using test::CoreRig;
using test::FakeHttpTransport;

// One notification upsert as the service writes it.
std::string upsert_op(std::int64_t id) {
    // The doubled braces are std::format escapes for literal ones. Index {0} is used three times,
    // so upsert_op(7) has id 7 on the op, id 7 inside the notification and the event text "event
    // 7"; date and priority are the same for each op.
    return std::format(
        R"({{"entity":"notification","id":{0},"op":"upsert","notification":{{"id":{0},"application":"app",)"
        R"("event":"event {0}","date":"2026-12-01T10:00:00Z","priority":"normal"}}}})",
        id);
}

std::string delete_op(std::int64_t id) {
    return std::format(R"({{"entity":"notification","id":{},"op":"delete"}})", id);
}

// With its defaults a spec gives a page that ends the pull: "routinely", no ops, no reset. Tests
// set only the fields that matter to them, and designated initializers must keep the order of
// declaration.
struct PageSpec {
    std::string cursor{};
    std::string when = "routinely";
    std::vector<std::string> ops{};
    bool reset = false;
    std::string meta{};  // the "notification" member's value, or empty for none
    bool large = false;  // padded past SYNC_PAGE_WORKER_BYTES with a member nobody reads
};

// The strings go into the JSON as they stand, without escaping, so a spec's cursor, ops and meta
// must already be valid at their places in the document.
std::string page_body(const PageSpec& spec) {
    std::string ops;
    // The comma goes before each op but the first, since the string is still empty then; no ops at
    // all gives an empty array.
    for (const auto& op : spec.ops) ops += (ops.empty() ? "" : ",") + op;
    // The text carries its own leading comma because it is spliced in straight after the value of
    // "reset"; when empty it adds nothing.
    std::string meta = spec.meta.empty() ? "" : R"(,"notification":)" + spec.meta;
    // The padding alone is as long as the threshold, so the whole body is longer than it whatever
    // the constant is set to and however few ops the page has.
    if (spec.large) meta += R"(,"padding":")" + std::string(SYNC_PAGE_WORKER_BYTES, ' ') + '"';
    return std::format(
        R"({{"cursor":"{}","next_pull":{{"when":"{}","delay_ms":0}},"ops":[{}],"reset":{}{}}})", spec.cursor,
        spec.when, ops, spec.reset ? "true" : "false", meta);
}

transport::HttpOutcome page(const PageSpec& spec) {
    return FakeHttpTransport::reply(200, page_body(spec));
}

// The status is used both for the reply and for the body's "status" member, so the two agree. The
// detail ends up in the error text: "gone" with a 404 is displayed as "not found: gone".
transport::HttpOutcome problem(std::uint16_t status, std::string_view code, std::string_view detail = "x") {
    return FakeHttpTransport::reply(
        status, std::format(R"({{"code":"{}","title":"t","status":{},"detail":"{}","instance":"/i"}})", code,
                            status, detail));
}

// The members point at the parts of one rig, so a test scripts the transport, runs a pass on the
// core and then reads the same store the pass wrote. SetUp assigns the rig and each handle anew,
// which lets the tests that loop over cases call it again to start from an empty store and an
// empty script.
class SyncPass : public ::testing::Test {
  protected:
    void SetUp() override {
        rig_ = std::make_unique<CoreRig>();
        http_ = rig_->http;
        credentials_ = rig_->credentials;
        store_ = rig_->store;
        core_ = rig_->core;
        // Without a credential a pass ends before it sends anything, as NoBearerSendsNothing
        // shows, so each test starts with one.
        credentials_->set_load_answer(CredentialPresent{"token-1"});
    }

    // Runs one pass to its end on the calling thread. The outer result is empty if the ten seconds
    // run out; that is recorded as a failure and turned into an error, so callers have only the
    // pass's own result to look at.
    CoreResult<api::NextPullWhen> pass() {
        auto result = async::block_on(run_sync_pass(core_), 10s);
        EXPECT_TRUE(result.has_value()) << "timed out";
        return result ? std::move(*result) : std::unexpected(CoreError::no_bearer_token());
    }

    // Sorted by id, so that comparisons don't depend on the order in which the query lists its
    // rows.
    std::vector<std::int64_t> stored_ids() {
        auto rows = store::list_notifications(*store_, store::NotificationQuery{});
        EXPECT_TRUE(rows.has_value());
        std::vector<std::int64_t> ids;
        for (const auto& row : *rows) ids.push_back(row.id);
        std::ranges::sort(ids);
        return ids;
    }

    // Two layers: the outer one says whether the read worked, the inner one whether a cursor is
    // stored. A failed read also comes back as nullopt, but has by then failed the expectation.
    std::optional<std::string> stored_cursor() {
        auto cursor = store::read_sync_cursor(*store_);
        EXPECT_TRUE(cursor.has_value());
        return cursor ? *cursor : std::nullopt;
    }

    std::vector<std::string> request_targets() {
        std::vector<std::string> targets;
        for (const auto& request : http_->requests()) targets.push_back(request.url);
        return targets;
    }

    // Seeds the store through one pass that writes a page with these ids and this cursor.
    void seed(std::vector<std::int64_t> ids, std::string cursor) {
        // The page keeps the default "routinely", so the seeding pass makes a single request. That
        // request stays in the transport's log: in tests that seed, request_targets()[0] is the
        // seed's and the pass under test begins at index 1.
        PageSpec spec{.cursor = std::move(cursor)};
        for (auto id : ids) spec.ops.push_back(upsert_op(id));
        http_->answer_next(page(spec));
        ASSERT_TRUE(pass().has_value());
    }

    // Taken when the fixture is built, on the thread that later runs block_on. The large-page
    // tests compare against it to tell the loop's thread from a worker.
    std::thread::id main_thread_ = std::this_thread::get_id();
    std::unique_ptr<CoreRig> rig_;
    std::shared_ptr<FakeHttpTransport> http_;
    std::shared_ptr<test::FakeCredentialStore> credentials_;
    store::StoreHandle store_;
    VornaHandle core_;
};

// ---------------------------------------------------------------- the pager

api::SyncResponse response(std::string cursor, api::NextPullWhen when, bool reset = false) {
    // The members not set here keep their defaults, so two calls with the same arguments compare
    // equal. The transition table relies on this when it checks a whole ApplyAction.
    api::SyncResponse r;
    r.cursor = std::move(cursor);
    r.next_pull.when = when;
    r.reset = reset;
    return r;
}

// The pager is tested alone, with neither transport nor store: pager_step changes the state it is
// given and returns the actions to carry out. In these rows the state's flag ends up true exactly
// when a FetchAction is among the actions.
TEST(Pager, Transitions) {
    using W = api::NextPullWhen;
    struct Case {
        const char* name;
        SyncPager before;
        PagerEvent event;
        SyncPager after;
        std::vector<PagerAction> actions;
    };
    const std::optional<std::string> none;
    // The order of actions matters. A reset comes before the fetch that starts over, and the reset
    // page's own cursor "c1" is dropped. An applied page comes before the next fetch. A refused
    // cursor leads to a fresh start only if there was a cursor; refused without one, the pull
    // ends, which keeps it from starting over endlessly.
    const std::vector<Case> cases = {
        {"start with a cursor", {"c0", false}, PagerStart{}, {"c0", true}, {FetchAction{"c0"}}},
        {"start without", {none, false}, PagerStart{}, {none, true}, {FetchAction{none}}},
        {"reset page",
         {"c0", true},
         PageReceived{response("c1", W::Immediately, true), "c0"},
         {none, true},
         {ResetAction{}, FetchAction{none}}},
        {"immediately",
         {"c0", true},
         PageReceived{response("c1", W::Immediately), "c0"},
         {"c1", true},
         {ApplyAction{response("c1", W::Immediately)}, FetchAction{"c1"}}},
        {"withheld",
         {"c0", true},
         PageReceived{response("c1", W::Withheld), "c0"},
         {"c1", false},
         {ApplyAction{response("c1", W::Withheld)}}},
        {"routinely",
         {none, true},
         PageReceived{response("c1", W::Routinely), none},
         {"c1", false},
         {ApplyAction{response("c1", W::Routinely)}}},
        {"fetch failed", {"c0", true}, FetchFailed{}, {"c0", false}, {}},
        {"cursor refused with a cursor",
         {"c0", true},
         CursorRefused{},
         {none, true},
         {ResetAction{}, FetchAction{none}}},
        {"cursor refused without", {none, true}, CursorRefused{}, {none, false}, {}},
    };
    for (const auto& c : cases) {
        // A copy, because pager_step changes its argument while the cases are const.
        SyncPager pager = c.before;
        auto actions = pager_step(pager, c.event);
        EXPECT_EQ(pager, c.after) << c.name;
        EXPECT_EQ(actions, c.actions) << c.name;
    }
}

// ---------------------------------------------------------------- paging

TEST_F(SyncPass, PagesUntilTheServiceSaysNoMoreAndWritesEachPage) {
    // The second page deletes what the first one wrote: {1, 2}, then 3 added and 1 removed, leaves
    // {2, 3}. Had the pages been written in the other order, 1 would still be there.
    http_->answer_next(page({.cursor = "c1", .when = "immediately", .ops = {upsert_op(1), upsert_op(2)}}));
    http_->answer_next(page({.cursor = "c2", .when = "withheld", .ops = {upsert_op(3), delete_op(1)}}));

    auto result = pass();
    ASSERT_TRUE(result.has_value()) << result.error().display();
    EXPECT_EQ(*result, api::NextPullWhen::Withheld);
    // The store is fresh, so the first request has no cursor parameter at all; the second carries
    // the cursor of the first page.
    EXPECT_EQ(request_targets(), (std::vector<std::string>{"https://api.vorna.test/2/sync",
                                                           "https://api.vorna.test/2/sync?cursor=c1"}));
    EXPECT_EQ(stored_ids(), (std::vector<std::int64_t>{2, 3}));
    EXPECT_EQ(stored_cursor(), "c2");
    // Both marks of a running pass, the atomic and the activity's flag, must be down once it has
    // ended, whether it succeeded or not.
    EXPECT_FALSE(core_->sync_running.load());
    EXPECT_FALSE(core_->activity.lock()->syncing);
}

TEST_F(SyncPass, StoredCursorIsPercentEncoded) {
    seed({1}, "a b/c");
    // Each answer provides the cursor that the following pass sends: the second request carries
    // the seeded "a b/c", the third carries "A-z_0.9~" from this page.
    http_->answer_next(page({.cursor = "A-z_0.9~"}));
    http_->answer_next(page({.cursor = "next"}));
    ASSERT_TRUE(pass().has_value());
    ASSERT_TRUE(pass().has_value());
    auto targets = request_targets();
    ASSERT_EQ(targets.size(), 3u);
    // The space becomes %20 and the slash %2F. The next line holds the other half: letters, digits
    // and the characters - _ . ~ go out unchanged.
    EXPECT_EQ(targets[1], "https://api.vorna.test/2/sync?cursor=a%20b%2Fc");
    EXPECT_EQ(targets[2], "https://api.vorna.test/2/sync?cursor=A-z_0.9~");
}

TEST_F(SyncPass, ResetPageWipesTheCacheAndStartsOverWithoutCursor) {
    seed({1, 2}, "old");
    // Nothing on a reset page counts but the reset. Its op would store id 9 and its cursor would
    // show up in the next request; the checks below find neither.
    http_->answer_next(
        page({.cursor = "ignored", .when = "immediately", .ops = {upsert_op(9)}, .reset = true}));
    http_->answer_next(page({.cursor = "fresh", .ops = {upsert_op(5)}}));
    ASSERT_TRUE(pass().has_value());
    auto targets = request_targets();
    ASSERT_EQ(targets.size(), 3u);
    EXPECT_EQ(targets[1], "https://api.vorna.test/2/sync?cursor=old");
    EXPECT_EQ(targets[2], "https://api.vorna.test/2/sync");
    EXPECT_EQ(stored_ids(), (std::vector<std::int64_t>{5}));
    EXPECT_EQ(stored_cursor(), "fresh");
}

TEST_F(SyncPass, AServiceThatNeverStopsIsCutAtThePageCap) {
    // The same answer serves each request to this path, and it always asks for another page at
    // once, so only the pass's own cap can end the pull.
    http_->answer_path("/sync", page({.cursor = "more", .when = "immediately", .ops = {upsert_op(1)}}), -1);
    auto result = pass();
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().display(), "serialization failure: sync exceeded the maximum page count");
    // The cap is exact: MAX_SYNC_PAGES requests are sent and not one more.
    EXPECT_EQ(http_->request_count(), MAX_SYNC_PAGES);
    // The pages before the cap stay written.
    EXPECT_EQ(stored_cursor(), "more");
    EXPECT_FALSE(core_->sync_running.load());
    EXPECT_FALSE(core_->activity.lock()->syncing);
}

// ---------------------------------------------------------------- refusals

TEST_F(SyncPass, RefusedCursorWipesAndStartsOverOnce) {
    seed({1, 2}, "stale");
    // A 404 problem document in answer to a request with a cursor means that the cursor is
    // refused. The pass wipes the cache, asks again without a cursor and succeeds, so the caller
    // never sees the 404.
    http_->answer_next(problem(404, "not_found"));
    http_->answer_next(page({.cursor = "fresh", .ops = {upsert_op(7)}}));
    auto result = pass();
    ASSERT_TRUE(result.has_value()) << result.error().display();
    auto targets = request_targets();
    ASSERT_EQ(targets.size(), 3u);
    EXPECT_EQ(targets[2], "https://api.vorna.test/2/sync");
    EXPECT_EQ(stored_ids(), (std::vector<std::int64_t>{7}));
}

// Each case scripts one answer after an optional seed and expects the pass to end with an error.
// The seed decides whether the request carries a cursor, and that changes what a refusal means: a
// 404 problem ends the pass only when no cursor was sent.
TEST_F(SyncPass, FailuresThatEndThePass) {
    struct Case {
        const char* name;
        bool with_cursor;
        transport::HttpOutcome answer;
        // Compared as a prefix, because the decoding errors end in the reader's own message.
        std::string text;
        int rejections;  // a rejection also wipes the cache with the credentials
    };
    // A 404 counts as a refused cursor only if its body is a problem document. The "<html>" case
    // sends a cursor and still fails, with cache and cursor kept.
    const std::vector<Case> cases = {
        {"refusal without a cursor", false, problem(404, "not_found", "gone"), "not found: gone", 0},
        {"404 that is no problem document", true, FakeHttpTransport::reply(404, "<html>"),
         "serialization failure: status 404 with undecodable problem body: ", 0},
        {"401 rejects the bearer", true, problem(401, "invalid_token", "bad"), "invalid token: bad", 1},
        // With a cursor a 403 problem would count as a refused cursor.
        {"403 keeps the bearer", false, problem(403, "access_denied", "no"), "access denied: no", 0},
        {"429", true, problem(429, "throttled", "slow"), "throttled: slow", 0},
        {"500", true, problem(500, "server_error", "oops"), "server error: oops", 0},
        {"undecodable success body", true, FakeHttpTransport::reply(200, "{"),
         "serialization failure: could not decode success body: ", 0},
        {"transport failure", true, std::unexpected(transport::TransportError::connect("refused")),
         "transport failure: could not connect: refused", 0},
    };
    for (const auto& c : cases) {
        // Each case gets a rig of its own, so answers left in the script, stored rows and recorded
        // rejections don't carry over to the next.
        TearDown();
        SetUp();
        if (c.with_cursor) seed({1, 2}, "kept");
        const auto rejections_before = credentials_->rejections().size();
        http_->answer_next(c.answer);
        auto result = pass();
        ASSERT_FALSE(result.has_value()) << c.name;
        EXPECT_TRUE(result.error().display().starts_with(c.text))
            << c.name << ": " << result.error().display();
        EXPECT_EQ(credentials_->rejections().size() - rejections_before,
                  static_cast<std::size_t>(c.rejections))
            << c.name;
        // Nothing was wiped and the flags are down.
        if (c.rejections != 0) {
            EXPECT_EQ(stored_ids(), std::vector<std::int64_t>{}) << c.name;
        }
        // A failure other than a rejected bearer leaves both rows and cursor as they were, so a
        // later pass can go on from the same place.
        if (c.with_cursor && c.rejections == 0) {
            EXPECT_EQ(stored_ids(), (std::vector<std::int64_t>{1, 2})) << c.name;
            EXPECT_EQ(stored_cursor(), "kept") << c.name;
        }
        EXPECT_FALSE(core_->sync_running.load()) << c.name;
        EXPECT_FALSE(core_->activity.lock()->syncing) << c.name;
    }
}

TEST_F(SyncPass, NoBearerSendsNothing) {
    // Replaces the credential that SetUp installed, before any pass has run.
    credentials_->set_load_answer(CredentialAbsent{});
    auto result = pass();
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().kind, CoreErrorKind::NoBearerToken);
    EXPECT_EQ(http_->request_count(), 0u);
}

// ---------------------------------------------------------------- concurrency

async::Task<std::vector<CoreResult<api::NextPullWhen>>> overlapping_starts(VornaHandle core,
                                                                           FakeHttpTransport* http) {
    // The first pass runs as a task of its own so that this coroutine can start others while the
    // first one's request is held.
    auto first = async::spawn_local(run_sync_pass(core));
    co_await async::wait_until([http](const async::Waker& waker) {
        // The predicate wakes its own waker, so it is polled again on each turn of the loop until
        // the transport holds the request. Without that nothing shown here would cause another
        // look.
        waker.wake();
        return http->held_count() == 1;
    });
    std::vector<CoreResult<api::NextPullWhen>> results;
    // These five starts are awaited one after another while the first request is still held. They
    // must therefore be answered at once; a start that waited for the running pass would never let
    // the loop reach release_all.
    for (int i = 0; i < 5; ++i) results.push_back(co_await run_sync_pass(core));
    http->release_all();
    auto ended = co_await first;
    // The first pass ends last, but its result goes to the front, so index 0 is the pass that did
    // the pulling and 1 to 5 are the starts folded into it.
    results.insert(results.begin(), std::move(*ended));
    co_return results;
}

TEST_F(SyncPass, OverlappingStartsCoalesceIntoOneMorePull) {
    // Held until the five later starts have been answered. After writing this page the pass finds
    // that it was asked again and pulls once more, which fetches the second page.
    http_->answer_next(page({.cursor = "c1", .ops = {upsert_op(1)}}), /*hold=*/true);
    http_->answer_next(page({.cursor = "c2", .when = "withheld", .ops = {upsert_op(2)}}));
    auto results = async::block_on(overlapping_starts(core_, http_.get()), 10s);
    ASSERT_TRUE(results.has_value());
    ASSERT_EQ(results->size(), 6u);
    // The pulling pass reports its last pull, so "withheld" from page two wins over "routinely"
    // from page one. The folded starts can't know that yet and get Routinely.
    EXPECT_EQ((*results)[0], api::NextPullWhen::Withheld);
    for (std::size_t i = 1; i < results->size(); ++i) EXPECT_EQ((*results)[i], api::NextPullWhen::Routinely);
    EXPECT_EQ(http_->request_count(), 2u);
    EXPECT_EQ(stored_ids(), (std::vector<std::int64_t>{1, 2}));
    // Each start is counted, folded or not: 1 + 5 = 6, against two requests on the wire.
    EXPECT_EQ(core_->sync_requests.load(), 6u);
}

// A start folded into a pass whose pull then fails still gets its pull: it
// was answered at once on that promise. A refused bearer ends the pass as it
// is (there is nothing to ask with).
TEST_F(SyncPass, AStartFoldedIntoAFailingPullStillGetsItsPull) {
    struct Case {
        const char* name;
        transport::HttpOutcome first;
        bool pulls_again;
        // Compared only for a case that doesn't pull again; otherwise the second pull's success
        // replaces the first one's error.
        CoreErrorKind failure;
    };
    const Case cases[] = {
        {"server error", FakeHttpTransport::reply(500, "boom"), true, CoreErrorKind::Transport},
        {"refused bearer", problem(401, "invalid_token"), false, CoreErrorKind::InvalidToken},
    };
    for (const auto& c : cases) {
        SetUp();
        http_->answer_next(c.first, /*hold=*/true);
        // Scripted for both cases. The server error is followed by a second pull that takes this
        // page; after the refused bearer it stays unused, which the request count of 1 shows.
        http_->answer_next(page({.cursor = "c1", .ops = {upsert_op(1)}}));
        auto results = async::block_on(overlapping_starts(core_, http_.get()), 10s);
        ASSERT_TRUE(results.has_value()) << c.name;
        ASSERT_EQ(results->size(), 6u) << c.name;
        if (c.pulls_again) {
            EXPECT_EQ((*results)[0], api::NextPullWhen::Routinely) << c.name;
            EXPECT_EQ(http_->request_count(), 2u) << c.name;
            EXPECT_EQ(stored_ids(), (std::vector<std::int64_t>{1})) << c.name;
        } else {
            ASSERT_FALSE((*results)[0].has_value()) << c.name;
            EXPECT_EQ((*results)[0].error().kind, c.failure) << c.name;
            EXPECT_EQ(http_->request_count(), 1u) << c.name;
            EXPECT_EQ(stored_ids(), (std::vector<std::int64_t>{})) << c.name;
        }
        EXPECT_FALSE(core_->sync_running.load()) << c.name;
        EXPECT_FALSE(core_->activity.lock()->syncing) << c.name;
    }
}

async::Task<CoreResult<api::NextPullWhen>> credentials_change_mid_request(VornaHandle core,
                                                                          FakeHttpTransport* http) {
    auto running = async::spawn_local(run_sync_pass(core));
    co_await async::wait_until([http](const async::Waker& waker) {
        waker.wake();
        return http->held_count() == 1;
    });
    // Called while the answer is held, so the page is released to a pass that began under the
    // earlier credentials.
    reset_after_credentials_change(*core);
    http->release_all();
    auto ended = co_await running;
    co_return std::move(*ended);
}

TEST_F(SyncPass, PageFetchedBeforeASignOutIsNeverWritten) {
    seed({1}, "before");
    http_->answer_next(page({.cursor = "after", .ops = {upsert_op(2)}}), /*hold=*/true);
    auto result = async::block_on(credentials_change_mid_request(core_, http_.get()), 10s);
    // Three layers are unwrapped here: block_on finished in time, the pass ended without an error,
    // and its answer is Routinely. A sign-out is thus a quiet end for the pass, not a failure.
    ASSERT_TRUE(result.has_value());
    ASSERT_TRUE(result->has_value());
    EXPECT_EQ(**result, api::NextPullWhen::Routinely);
    // The wipe emptied the cache and the late page did not land on top of it.
    EXPECT_EQ(stored_ids(), std::vector<std::int64_t>{});
    EXPECT_EQ(stored_cursor(), std::nullopt);
}

async::Task<bool> cancel_mid_page(VornaHandle core, FakeHttpTransport* http) {
    auto running = async::spawn_local(run_sync_pass(core));
    co_await async::wait_until([http](const async::Waker& waker) {
        waker.wake();
        return http->held_count() == 1;
    });
    // Read before the abort, so the test can tell flags that were lowered from flags that had
    // never been raised.
    const bool raised = core->sync_running.load() && core->activity.lock()->syncing;
    running.abort();
    // Gives the loop a turn to drop the aborted pass before the caller checks what is left of it.
    co_await async::yield_now();
    co_return raised;
}

TEST_F(SyncPass, CancellingMidPageReleasesBothFlagsAndWritesNothing) {
    seed({1}, "before");
    http_->answer_next(page({.cursor = "after", .ops = {upsert_op(2)}}), /*hold=*/true);
    auto raised = async::block_on(cancel_mid_page(core_, http_.get()), 10s);
    ASSERT_TRUE(raised.has_value());
    EXPECT_TRUE(*raised);
    EXPECT_FALSE(core_->sync_running.load());
    EXPECT_FALSE(core_->activity.lock()->syncing);
    // Dropping the pass also cancels its request in the transport; the held page is never
    // released.
    EXPECT_EQ(http_->cancelled_count(), 1u);
    EXPECT_EQ(stored_ids(), (std::vector<std::int64_t>{1}));
    EXPECT_EQ(stored_cursor(), "before");
}

// While a page is written, the request for the next one is already out: when
// the store tells its listeners of page 1, the second request has been sent.
TEST_F(SyncPass, NextPageIsRequestedBeforeAPageIsWritten) {
    http_->answer_next(page({.cursor = "c1", .when = "immediately", .ops = {upsert_op(1)}}));
    http_->answer_next(page({.cursor = "c2", .when = "immediately", .ops = {upsert_op(2)}}));
    http_->answer_next(page({.cursor = "c3", .ops = {upsert_op(3)}}));
    std::vector<std::size_t> requests_when_written;
    // The callback records how many requests had gone out at the moment the store announced a
    // write, which makes the order of sending and writing visible.
    auto subscription = store::store_subscribe(
        *store_, [this, &requests_when_written] { requests_when_written.push_back(http_->request_count()); });

    ASSERT_TRUE(pass().has_value());
    EXPECT_EQ(stored_ids(), (std::vector<std::int64_t>{1, 2, 3}));
    EXPECT_EQ(stored_cursor(), "c3");
    // The last page asks for nothing more, so nothing is sent ahead of it.
    EXPECT_EQ(requests_when_written, (std::vector<std::size_t>{2, 3, 3}));
    EXPECT_EQ(http_->request_count(), 3u);
}

TEST_F(SyncPass, WatermarksOnlyRaiseTheReadWatermark) {
    // Watermark 2 marks ids 1 and 2 as read and leaves 3 unread.
    http_->answer_next(page({.cursor = "c1",
                             .ops = {upsert_op(1), upsert_op(2), upsert_op(3)},
                             .meta = R"({"min_id":1,"read_watermark":2})"}));
    ASSERT_TRUE(pass().has_value());
    // A page without ops still applies its metadata. The rising min_id takes effect, while the
    // watermark falling from 2 to 1 does not.
    http_->answer_next(page({.cursor = "c2", .meta = R"({"min_id":2,"read_watermark":1})"}));
    ASSERT_TRUE(pass().has_value());
    // min_id 2 pruned id 1; the lower watermark left 2 read.
    auto two = store::read_notification(*store_, 2);
    ASSERT_TRUE(two.has_value() && two->has_value());
    EXPECT_TRUE((*two)->read);
    EXPECT_EQ(stored_ids(), (std::vector<std::int64_t>{2, 3}));
}

// ---------------------------------------------------------------- large pages

// A function the store's writer can call from a temporary trigger:
// test_hook(x) hands x to `on_call`, on the thread that writes.
class WriterHook {
  public:
    // Function and trigger are set up on the writer's own connection, under the write lock.
    // Temporary triggers belong to one connection, so this hook fires for the store's writer
    // alone. SQLite is given `this` as user data, so the object has to stay where it is until the
    // destructor has run.
    WriterHook(store::Store& store, std::string trigger, std::function<void(std::int64_t)> on_call)
        : store_(store), on_call_(std::move(on_call)) {
        auto write = store_.write();
        EXPECT_EQ(sqlite3_create_function_v2(write.writer.handle(), "test_hook", 1, SQLITE_UTF8, this,
                                             &WriterHook::call, nullptr, nullptr, nullptr),
                  SQLITE_OK);
        EXPECT_TRUE(write.writer.execute("CREATE TEMP TRIGGER hook " + trigger).has_value());
    }
    // A copy would drop the trigger and the function a second time, while SQLite still held the
    // address of the first object.
    WriterHook(const WriterHook&) = delete;
    WriterHook& operator=(const WriterHook&) = delete;
    // Takes the write lock first, so it waits for a write in progress to end. The trigger goes
    // before the function, since an insert would otherwise fire a trigger whose function is gone.
    ~WriterHook() {
        auto write = store_.write();
        (void)write.writer.execute("DROP TRIGGER temp.hook");
        sqlite3_create_function_v2(write.writer.handle(), "test_hook", 1, SQLITE_UTF8, nullptr, nullptr,
                                   nullptr, nullptr, nullptr);
    }

  private:
    static void call(sqlite3_context* context, int, sqlite3_value** values) {
        // Runs in the middle of the writer's statement. A callback that blocks therefore keeps the
        // write open, and the tests below use this to stop a worker at a chosen row.
        static_cast<WriterHook*>(sqlite3_user_data(context))->on_call_(sqlite3_value_int64(values[0]));
        sqlite3_result_null(context);
    }

    // A reference, so the hook must be destroyed before the store. The tests declare it as a local
    // after the last SetUp of their rig.
    store::Store& store_;
    std::function<void(std::int64_t)> on_call_;
};

// Waits on the loop, a millisecond at a time, until `done` (set by a worker).
async::Task<bool> wait_for(std::function<bool()> done) {
    // Each sleep suspends the coroutine, so the pass and its callbacks keep running on the loop
    // meanwhile. After 10,000 rounds of a millisecond, some ten seconds, it gives up; `done` is
    // asked once more for the answer, so a change during the last sleep still counts.
    for (int i = 0; i < 10'000 && !done(); ++i) co_await async::sleep_for(1ms);
    co_return done();
}

// Waits on a worker until `done` (set by the loop), for ten seconds at most.
void block_until(const std::function<bool()>& done) {
    // This blocks its thread outright. Called on the loop's thread it would hold up the very code
    // that is to make `done` true.
    for (int i = 0; i < 10'000 && !done(); ++i) std::this_thread::sleep_for(1ms);
}

// Both ends are included: upsert_ops(2, 6000) gives 5999 ops.
std::vector<std::string> upsert_ops(std::int64_t first, std::int64_t last) {
    std::vector<std::string> ops;
    for (std::int64_t id = first; id <= last; ++id) ops.push_back(upsert_op(id));
    return ops;
}

// Everything a pull leaves behind that the two ways of holding a page could
// disagree on.
struct PullTrace {
    CoreResult<api::NextPullWhen> result = api::NextPullWhen::Routinely;
    std::vector<std::string> targets;
    std::vector<std::int64_t> ids;
    std::vector<std::int64_t> read_ids;
    std::optional<std::string> cursor;
    std::vector<std::size_t> requests_when_told;
    // Starts true and is and-ed with each telling, so a single call on another thread turns it
    // false for good.
    bool told_on_this_thread = true;
    std::set<std::thread::id> writers;
};

// Pages whose bodies are large are read and written on a worker thread, from
// their bodies; all else about them is as for ordinary pages: what is
// written, in which order, when the next page is asked for, what the
// listeners hear and on which thread, and what the pass answers.
TEST_F(SyncPass, ALargePageIsWrittenLikeAnOrdinaryOne) {
    // Runs the same five pages on a fresh rig. Only the padding differs between the two calls, so
    // any difference between the traces comes from the way the page is held.
    const auto pull = [this](bool large) {
        SetUp();
        // Page 1 stores 1 to 4 and marks 1 and 2 read. Page 2 leaves {1, 3, 4, 9}; its destination
        // op touches no notification. Page 3 wipes everything and its own delete is ignored. Page
        // 4 stores 5 to 8 and min_id 6 prunes 5. Page 5 deletes 7 and marks 6 read. What remains
        // is {6, 8}, with only 6 read.
        auto pages = std::vector<PageSpec>{
            {.cursor = "c1",
             .when = "immediately",
             .ops = upsert_ops(1, 4),
             .meta = R"({"min_id":1,"read_watermark":2})"},
            {.cursor = "c2",
             .when = "immediately",
             .ops = {delete_op(2), R"({"entity":"destination","id":3,"op":"delete"})", upsert_op(9)}},
            {.cursor = "ignored", .when = "immediately", .ops = {delete_op(1)}, .reset = true},
            {.cursor = "c4", .when = "immediately", .ops = upsert_ops(5, 8), .meta = R"({"min_id":6})"},
            {.cursor = "c5",
             .when = "withheld",
             .ops = {delete_op(7)},
             .meta = R"({"min_id":1,"read_watermark":6})"},
        };
        for (auto& spec : pages) {
            spec.large = large;
            http_->answer_next(page(spec));
        }
        PullTrace trace;
        // AFTER INSERT fires on the thread that runs the statement, so the set gathers the threads
        // that really wrote rows, whichever thread announces them.
        const WriterHook hook(*store_, "AFTER INSERT ON notification BEGIN SELECT test_hook(NEW.id); END",
                              [&trace](std::int64_t) { trace.writers.insert(std::this_thread::get_id()); });
        auto subscription = store::store_subscribe(*store_, [this, &trace] {
            trace.requests_when_told.push_back(http_->request_count());
            trace.told_on_this_thread =
                trace.told_on_this_thread && std::this_thread::get_id() == main_thread_;
        });
        trace.result = pass();
        trace.targets = request_targets();
        trace.ids = stored_ids();
        auto rows = store::list_notifications(*store_, store::NotificationQuery{});
        for (const auto& row : rows.value())
            if (row.read) trace.read_ids.push_back(row.id);
        trace.cursor = stored_cursor();
        return trace;
    };
    const auto ordinary = pull(false);
    const auto large = pull(true);

    // The ordinary pull is first checked against fixed values. Comparing the two traces alone
    // would also pass if both were wrong in the same way.
    ASSERT_TRUE(ordinary.result.has_value()) << ordinary.result.error().display();
    EXPECT_EQ(*ordinary.result, api::NextPullWhen::Withheld);
    EXPECT_EQ(ordinary.ids, (std::vector<std::int64_t>{6, 8}));
    EXPECT_EQ(ordinary.read_ids, (std::vector<std::int64_t>{6}));
    EXPECT_EQ(ordinary.cursor, "c5");
    EXPECT_EQ(ordinary.writers, (std::set<std::thread::id>{main_thread_}));

    EXPECT_EQ(large.result, ordinary.result);
    EXPECT_EQ(large.targets, ordinary.targets);
    EXPECT_EQ(large.ids, ordinary.ids);
    EXPECT_EQ(large.read_ids, ordinary.read_ids);
    EXPECT_EQ(large.cursor, ordinary.cursor);
    EXPECT_EQ(large.requests_when_told, ordinary.requests_when_told);
    EXPECT_TRUE(large.told_on_this_thread);
    // Needed along with the next check: an empty set wouldn't contain the main thread either, and
    // would pass without any row having been seen.
    EXPECT_FALSE(large.writers.empty());
    EXPECT_FALSE(large.writers.contains(main_thread_));
    EXPECT_FALSE(core_->sync_running.load());
    EXPECT_FALSE(core_->activity.lock()->syncing);
}

// A large body that does not read fails the pass with the very text the
// reader gives for it, and nothing of it is written.
TEST_F(SyncPass, ALargePageThatDoesNotReadFailsAsAnOrdinaryOneWould) {
    // Three ways for a body not to read: a good op followed by one that has no "op" member, an
    // array where an op object belongs, and a complete document with text after it. The first and
    // last hold good ops before the fault, so a page written piecemeal could leave rows behind.
    const std::vector<std::string> bodies = {
        page_body(
            {.cursor = "c", .ops = {upsert_op(1), R"({"entity":"notification","id":2})"}, .large = true}),
        page_body({.cursor = "c", .ops = {R"(["notification",2,null])"}, .large = true}),
        page_body({.cursor = "c", .ops = upsert_ops(1, 3), .large = true}) + " x",
    };
    for (const auto& body : bodies) {
        SetUp();
        seed({1}, "kept");
        // The expected text comes from the reader itself, so the test holds the large page to the
        // ordinary reader's message whatever its wording.
        const auto expected = api::read_json<api::SyncResponse>(body);
        ASSERT_FALSE(expected.has_value());
        http_->answer_next(FakeHttpTransport::reply(200, body));
        auto result = pass();
        ASSERT_FALSE(result.has_value());
        EXPECT_EQ(result.error().display(),
                  "serialization failure: could not decode success body: " + expected.error().text());
        EXPECT_EQ(stored_ids(), (std::vector<std::int64_t>{1}));
        EXPECT_EQ(stored_cursor(), "kept");
    }
}

// A refusal with a body as large as a page is read on a worker too, and
// comes to what the same refusal would with a short body.
TEST_F(SyncPass, ALargeRefusalEndsThePullAsAnOrdinaryOneWould) {
    // Begins with a comma so that it can be spliced in as one more member after "instance"; an
    // empty string in its place gives the short body.
    const std::string padding = R"(,"padding":")" + std::string(SYNC_PAGE_WORKER_BYTES, ' ') + '"';
    const auto problem_body = [](int status, std::string_view code, const std::string& extra) {
        return std::format(R"({{"code":"{}","title":"t","status":{},"detail":"d","instance":"/i"{}}})", code,
                           status, extra);
    };
    const struct {
        const char* name;
        std::uint16_t status;
        std::string small_body;
        std::string large_body;
    } cases[] = {
        {"a refused cursor", 404, problem_body(404, "not_found", ""),
         problem_body(404, "not_found", padding)},
        {"a refused bearer", 401, problem_body(401, "invalid_token", ""),
         problem_body(401, "invalid_token", padding)},
        {"a server error", 500, problem_body(500, "server_error", ""),
         problem_body(500, "server_error", padding)},
        {"no problem document", 404, "<html></html>", "<html>" + padding + "</html>"},
    };
    // What a refusal can change: how the pass ended, which requests went out, which rows are left
    // and how often the bearer was rejected.
    struct Outcome {
        std::string result;
        std::vector<std::string> targets;
        std::vector<std::int64_t> ids;
        std::size_t rejections = 0;
        bool operator==(const Outcome&) const = default;
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto pull = [&](const std::string& body) {
            SetUp();
            seed({1}, "kept");
            http_->answer_next(FakeHttpTransport::reply(c.status, body));
            // Used only if the pass starts over, which happens for the refused cursor. There the
            // targets grow to three and the rows become {2}; in the other cases this page stays in
            // the script.
            http_->answer_next(page({.cursor = "fresh", .ops = {upsert_op(2)}}));
            Outcome outcome;
            auto result = pass();
            outcome.result = result ? std::string("succeeded") : result.error().display();
            outcome.targets = request_targets();
            outcome.ids = stored_ids();
            outcome.rejections = credentials_->rejections().size();
            // The error is the one the problem document gives, read whole.
            if (!result) {
                EXPECT_EQ(result.error(), problem_error(transport::HttpResponse{c.status, {}, body}));
            }
            return outcome;
        };
        const auto small = pull(c.small_body);
        const auto large = pull(c.large_body);
        EXPECT_EQ(large.targets, small.targets);
        EXPECT_EQ(large.ids, small.ids);
        EXPECT_EQ(large.rejections, small.rejections);
        // Only success or failure is compared here. The errors themselves are checked inside
        // `pull`, each against problem_error for its own body.
        EXPECT_EQ(large.result.starts_with("succeeded"), small.result.starts_with("succeeded"));
    }
}

async::Task<CoreResult<api::NextPullWhen>> sign_out_once_the_write_is_under_way(
    VornaHandle core, std::shared_ptr<std::atomic<bool>> under_way) {
    auto running = async::spawn_local(run_sync_pass(core));
    EXPECT_TRUE(co_await wait_for([under_way] { return under_way->load(); }));
    // Waits for the cache write lock, which the worker lets go of as soon as
    // it sees the credentials changed.
    reset_after_credentials_change(*core);
    auto ended = co_await running;
    co_return std::move(*ended);
}

// A sign-out while a large page is written on the worker: the worker gives the
// page up at its next question, the wipe goes ahead, nothing of the page
// lands after it, and the pass ends quietly.
TEST_F(SyncPass, ASignOutWhileALargePageIsWrittenGivesThePageUp) {
    seed({1}, "before");
    constexpr std::int64_t kLast = 6000;
    // Ids 2 to 6000 make 5999 inserts, enough to leave many rows still to write when the hook
    // stops the worker at id 1000.
    http_->answer_next(page({.cursor = "after", .ops = upsert_ops(2, kLast), .large = true}));
    auto under_way = std::make_shared<std::atomic<bool>>(false);
    std::atomic<std::int64_t> written{0};
    // Read before the pass starts, so the hook compares with the generation under which the page
    // is fetched.
    const auto generation = core_->credential_generation.load();
    const WriterHook hook(*store_, "AFTER INSERT ON notification BEGIN SELECT test_hook(NEW.id); END",
                          [&, under_way](std::int64_t id) {
                              ++written;
                              if (id != 1000) return;
                              under_way->store(true);
                              // Keeps the write open at row 1000 until the sign-out has begun, so
                              // the change always falls in the middle of the page. The ten seconds
                              // block_until allows are less than the 20 given to block_on, so a
                              // change that never comes fails the test instead of hanging it.
                              block_until([&] { return core_->credential_generation.load() != generation; });
                          });
    auto result = async::block_on(sign_out_once_the_write_is_under_way(core_, under_way), 20s);
    ASSERT_TRUE(result.has_value());
    ASSERT_TRUE(result->has_value()) << result->error().display();
    EXPECT_EQ(**result, api::NextPullWhen::Routinely);
    // Given up part-way, at the next question, not written to the end.
    EXPECT_LT(written.load(), kLast - 1);
    EXPECT_EQ(stored_ids(), std::vector<std::int64_t>{});
    EXPECT_EQ(stored_cursor(), std::nullopt);
    EXPECT_FALSE(core_->sync_running.load());
}

struct DroppedWrite {
    bool flags_lowered = false;
    int told = 0;
    bool told_on_this_thread = true;
};

// The hook sets `under_way` from the worker once the write is open and then blocks until `release`
// is set here. Between the two the pass is dropped, so the order is the same on each run.
// `wait_for_telling` chooses how to learn that the worker is done: by the listener's call, or by
// the write lock coming free.
async::Task<DroppedWrite> drop_the_pass_mid_write(VornaHandle core,
                                                  std::shared_ptr<std::atomic<bool>> under_way,
                                                  std::shared_ptr<std::atomic<bool>> release,
                                                  bool wait_for_telling) {
    DroppedWrite seen;
    const auto main_thread = std::this_thread::get_id();
    auto subscription = store::store_subscribe(*core->store, [&seen, main_thread] {
        ++seen.told;
        seen.told_on_this_thread = seen.told_on_this_thread && std::this_thread::get_id() == main_thread;
    });
    auto running = async::spawn_local(run_sync_pass(core));
    EXPECT_TRUE(co_await wait_for([under_way] { return under_way->load(); }));
    running.abort();
    co_await async::yield_now();
    // Read while the hook still holds the worker, so the flags are seen to fall with the dropped
    // pass and not when the worker finishes.
    seen.flags_lowered = !core->sync_running.load() && !core->activity.lock()->syncing;
    release->store(true);
    if (wait_for_telling) {
        // The telling has to arrive on the loop's thread, so this waits by suspending; blocking
        // here would keep the callback from ever running.
        EXPECT_TRUE(co_await wait_for([&seen] { return seen.told > 0; }));
    } else {
        // The write lock comes free once the worker has let the page go.
        (void)core->store->write();
    }
    co_return seen;
}

// A pull dropped while its large page is written: the worker gives the page
// up at its next question, and nothing of it remains.
TEST_F(SyncPass, DroppingAPassWhileALargePageIsWrittenLeavesNothingOfThePage) {
    seed({1}, "before");
    constexpr std::int64_t kLast = 6000;
    http_->answer_next(page({.cursor = "after", .ops = upsert_ops(2, kLast), .large = true}));
    auto under_way = std::make_shared<std::atomic<bool>>(false);
    auto release = std::make_shared<std::atomic<bool>>(false);
    std::atomic<std::int64_t> written{0};
    const WriterHook hook(*store_, "AFTER INSERT ON notification BEGIN SELECT test_hook(NEW.id); END",
                          [&, under_way, release](std::int64_t id) {
                              ++written;
                              // A row well before the end, so the worker still has questions to
                              // ask after it is released and can learn there that the pass is
                              // gone.
                              if (id != 1000) return;
                              under_way->store(true);
                              block_until([release] { return release->load(); });
                          });
    auto seen = async::block_on(drop_the_pass_mid_write(core_, under_way, release, false), 20s);
    ASSERT_TRUE(seen.has_value());
    EXPECT_TRUE(seen->flags_lowered);
    // Nothing was committed, so the listeners have nothing to hear of. The subscription was made
    // after the seed, so the seed's write isn't counted.
    EXPECT_EQ(seen->told, 0);
    EXPECT_LT(written.load(), kLast - 1);
    EXPECT_EQ(stored_ids(), (std::vector<std::int64_t>{1}));
    EXPECT_EQ(stored_cursor(), "before");
}

// A pull dropped after its large page's last question: the page commits, and
// the listeners still hear of it, on the pull's own thread.
TEST_F(SyncPass, ALargePageThatCommitsAfterItsPassWasDroppedIsStillAnnounced) {
    seed({1}, "before");
    // Ids 2 to 3000 together with the seeded 1 make the 3000 rows expected below.
    http_->answer_next(page({.cursor = "after", .ops = upsert_ops(2, 3000), .large = true}));
    auto under_way = std::make_shared<std::atomic<bool>>(false);
    auto release = std::make_shared<std::atomic<bool>>(false);
    // The cursor is written after the last question, just before the commit.
    const WriterHook hook(*store_, "BEFORE UPDATE OF cursor ON sync_meta BEGIN SELECT test_hook(0); END",
                          [under_way, release](std::int64_t) {
                              under_way->store(true);
                              block_until([release] { return release->load(); });
                          });
    auto seen = async::block_on(drop_the_pass_mid_write(core_, under_way, release, true), 20s);
    ASSERT_TRUE(seen.has_value());
    EXPECT_TRUE(seen->flags_lowered);
    // Exactly one telling for one committed page, even though the pass that asked for it is gone.
    EXPECT_EQ(seen->told, 1);
    EXPECT_TRUE(seen->told_on_this_thread);
    EXPECT_EQ(stored_ids().size(), 3000u);
    EXPECT_EQ(stored_cursor(), "after");
}

}  // namespace
}  // namespace vorna::core
