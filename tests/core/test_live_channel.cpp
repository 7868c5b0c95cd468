// The live channel service under virtual time, against the fake WebSocket,
// the scripted HTTP transport and a real in-memory store.

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <format>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "../desktop/test_log_capture.h"
#include "async/block_on.h"
#include "async/manual_clock.h"
#include "async/spawn.h"
#include "async/wait.h"
#include "core/backoff.h"
#include "core/bearer.h"
#include "core/live_channel.h"
#include "core/registries.h"
#include "core/signals.h"
#include "core/sync_pass.h"
#include "core/vorna.h"
#include "core_rig.h"
#include "fake_websocket.h"

namespace vorna::core {
namespace {

using namespace std::chrono_literals;
using async::ManualClock;
using async::Task;
using test::FakeHttpTransport;
using test::FakeWebSocketConnection;
using test::FakeWebSocketConnector;
using test::RecordedClose;

// A coroutine cannot use ASSERT_*: it would `return` from a coroutine.
#define CO_ASSERT_TRUE(condition)                             \
    do {                                                      \
        if (!(condition)) {                                   \
            ADD_FAILURE() << "assertion failed: " #condition; \
            co_return;                                        \
        }                                                     \
    } while (0)

// The address the connector must be given, compared whole in the first scenario, including the
// query string. A change to how the core derives the socket address from its test configuration
// shows up there first.
constexpr std::string_view kAddress = "wss://api.vorna.test/client/websocket?vsn=2.0.0";
// Sent frames are compared as whole strings, so the spacing, the field order and both leading refs
// belong to the expectation. The tests expect "1" in both places for a join of the sync topic and
// of an alerts topic alike, and again when an alerts topic is joined a second time.
constexpr std::string_view kJoinSync = R"(["1","1","sync","phx_join",{}])";
constexpr std::string_view kSyncJoined = R"(["1","1","sync","phx_reply",{"status":"ok","response":{}}])";
// The sync join took ref "1", so the first heartbeat on a connection carries "2" and the second
// one "3".
constexpr std::string_view kHeartbeatAfterJoin = R"([null,"2","phoenix","heartbeat",{}])";
// Echoes ref "2" and therefore answers just the first heartbeat of a connection. The back-off
// tests depend on that match: the same reply with ref "7" does not count as a round trip.
constexpr std::string_view kHeartbeatReply =
    R"([null,"2","phoenix","phx_reply",{"status":"ok","response":{}}])";
constexpr std::string_view kAccountBody =
    R"({"username":"ana","locale":"de","terms_acceptance_required":true,"plan":{"action":{"kind":"upgrade"},)"
    R"("kind":"free","name":"Free","renews":false,"status_label":"Active","tier":"t0"}})";

// Doubled braces are std::format's escape for a literal brace, so the payload comes out as {}. For
// "alerts:42" the result is ["1","1","alerts:42","phx_join",{}].
std::string join_frame(std::string_view topic) {
    return std::format(R"(["1","1","{}","phx_join",{{}}])", topic);
}
std::string reply_ok(std::string_view topic) {
    return std::format(R"(["1","1","{}","phx_reply",{{"status":"ok","response":{{}}}}])", topic);
}
// The payload goes in as raw JSON, unquoted and unchecked. That lets a test send a bare string
// where the service would normally send an object.
std::string reply_error(std::string_view topic, std::string_view payload) {
    return std::format(R"(["1","1","{}","phx_reply",{}])", topic, payload);
}
// A push belongs to no request of the client, hence null for both refs. The payload is raw JSON
// here as well, so it can be an object or an array.
std::string push(std::string_view topic, std::string_view event, std::string_view payload = "{}") {
    return std::format(R"([null,null,"{}","{}",{}])", topic, event, payload);
}

// A page without operations, so that `when` alone decides what follows. In these tests "routinely"
// ends the pass, "immediately" makes it ask for another page at once, and "withheld" ends it but
// leaves one more pull due after the next heartbeat.
transport::HttpOutcome sync_page(std::string_view when) {
    return FakeHttpTransport::reply(
        200,
        std::format(R"({{"cursor":"c1","next_pull":{{"when":"{}","delay_ms":0}},"ops":[],"reset":false}})",
                    when));
}

// The status goes both into the HTTP reply and into the JSON body, so the two cannot disagree.
transport::HttpOutcome problem(std::uint16_t status, std::string_view code) {
    return FakeHttpTransport::reply(
        status, std::format(R"({{"code":"{}","title":"t","status":{},"detail":"no","instance":"/i"}})", code,
                            status));
}

// Lets every ready source of the loop run a good number of times.
Task<void> settle() {
    // These are turns of the loop, not time: the virtual clock stands still. A check that
    // something did not happen is therefore only as strong as these 200 turns, and work that needs
    // a timer will not show up here.
    for (int i = 0; i < 200; ++i) co_await async::yield_now();
}

// Awaits a condition that the code under test reaches by itself; bounded, so a
// condition that never comes fails the test instead of hanging it.
Task<bool> until(std::function<bool()> condition) {
    // The clock does not move here either, so a condition that depends on a timer needs advance_to
    // first. The condition is a by-value parameter and lives in the coroutine frame, but whatever
    // it captures by reference must outlive the await.
    for (int i = 0; i < 5000; ++i) {
        if (condition()) co_return true;
        co_await async::yield_now();
    }
    // One last look, because the final yield of the loop may have been the turn that made the
    // condition true.
    co_return condition();
}

// Moves virtual time to `target`, stopping at every timer on the way so that
// what a timer re-arms is armed from its own deadline.
Task<void> advance_to(ManualClock* clock, std::uint64_t target) {
    // Whatever is about to arm a timer arms it at the current time first.
    co_await settle();
    // Jumping straight to the target would arm follow-up timers too late. With heartbeats every
    // 30,000 ms, a move from 0 to 90,000 stops at 30,000, 60,000 and 90,000, and each stop lets
    // the next heartbeat be armed from the one before it. The guard bounds a timer that keeps
    // re-arming itself.
    for (int guard = 0; guard < 1000; ++guard) {
        auto next = clock->next_deadline();
        // Stops when no timer is armed, when the next one lies beyond the target, or when it is
        // not later than now. The last case would make no progress and would spin until the guard
        // ran out.
        if (!next || *next > target || *next <= clock->now_ms()) break;
        clock->advance_to(*next);
        co_await settle();
    }
    // Covers the rest of the way when the last timer fell short of the target or there was none,
    // so callers can rely on the clock reading exactly `target` afterwards.
    clock->advance_to(target);
    co_await settle();
}

class LiveChannel : public ::testing::Test {
  public:
    // Makes a new connector and a new core, while the HTTP script, credentials, store and clock
    // are members that live as long as the fixture. A test that calls this again in its body thus
    // gets a core without history, but the time and the recorded requests carry on.
    void SetUp() override {
        connector = std::make_shared<FakeWebSocketConnector>();
        core = new_vorna(test::test_config(), http, credentials, store, clock, connector);
        credentials->set_load_answer(CredentialPresent{"token-1"});
        // The count -1 keeps the answer in force for any number of requests, where a positive
        // count is used up and gives way to the next answer scripted for the same path.
        http->answer_path("/account", FakeHttpTransport::reply(200, std::string(kAccountBody)), -1);
        auto backoff = backoff_for_install(*store);
        ASSERT_TRUE(backoff.has_value());
        // The jitter is taken from the same store the core uses, so the tests can work out the
        // exact waits instead of accepting a range.
        jitter = backoff->jitter();
    }

    // The wait of a back-off at `base` for this install.
    std::uint64_t wait_at(std::uint64_t base) const { return base / 2 + (base * jitter) / kBackoffJitterMax; }

    std::size_t requests_to(std::string_view path) const {
        std::size_t count = 0;
        // A substring match on the URL, where each hit adds 1 as a converted bool. It counts
        // requests since the fixture was created, so tests that run several rounds compare against
        // a count taken earlier.
        for (const auto& request : http->requests()) count += request.url.find(path) != std::string::npos;
        return count;
    }
    std::size_t sync_requests() const { return requests_to("/sync"); }
    std::size_t account_requests() const { return requests_to("/account"); }

    ChannelState channel_state() { return core->activity.lock()->channel; }

    // Null while there is no such connection yet, which lets a polling condition ask for one ahead
    // of time. Indexes count connect attempts: after two scripted failures the first working
    // connection is number 2.
    std::shared_ptr<FakeWebSocketConnection> connection(std::size_t index) const {
        auto all = connector->connections();
        return index < all.size() ? all[index] : nullptr;
    }

    static std::size_t count_sent(const std::shared_ptr<FakeWebSocketConnection>& conn,
                                  std::string_view text) {
        std::size_t count = 0;
        // Exact comparison with the whole frame, so a frame that differs in its ref alone is not
        // counted.
        for (const auto& sent : conn->sent()) count += sent == text;
        return count;
    }

    // Waits for connection `index` to have sent its sync join and to be
    // reading, which the phase starts after arming its timers.
    Task<bool> connected(std::size_t index) {
        // Waiting for a pending read matters before time is moved: at that point the heartbeat and
        // silence timers are armed from the current time, so a `start` read right after this is
        // their base. It is also true only while exactly one sync join has gone out on the
        // connection.
        return until([this, index] {
            auto conn = connection(index);
            return conn && conn->connected() && count_sent(conn, kJoinSync) == 1 &&
                   conn->waiting_events() > 0;
        });
    }

    // Runs a scenario on a private loop with the service spawned beside it.
    void run(std::function<Task<void>(LiveChannel*)> scenario) {
        // The 20 s limit is the backstop for a scenario that hangs; it is separate from the
        // virtual time the scenario moves. Scenarios take the fixture as a parameter because a
        // coroutine lambda's captures live in the closure, not in the coroutine frame.
        auto ran = async::block_on(drive(this, std::move(scenario)), 20s);
        EXPECT_TRUE(ran.has_value()) << "scenario timed out";
    }
    // The scenario is taken by value, which keeps the callable alive in this frame while its
    // coroutine runs. CO_ASSERT_TRUE leaves just the scenario, so a failed one still comes back
    // here and the service is still checked and aborted.
    static Task<void> drive(LiveChannel* self, std::function<Task<void>(LiveChannel*)> scenario) {
        auto service = async::spawn_local(run_sync_service(self->core));
        co_await scenario(self);
        // The service is meant to run on through refused joins, drops and sign-outs, so ending
        // during a scenario is a failure in its own right. This has to be asked before the abort,
        // which ends it anyway.
        EXPECT_FALSE(service.finished()) << "the service ended by itself";
        service.abort();
    }

    std::shared_ptr<FakeHttpTransport> http = std::make_shared<FakeHttpTransport>();
    std::shared_ptr<test::FakeCredentialStore> credentials = std::make_shared<test::FakeCredentialStore>();
    store::StoreHandle store = test::make_memory_store();
    std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>();
    std::shared_ptr<FakeWebSocketConnector> connector;
    VornaHandle core;
    std::uint64_t jitter = 0;
    // Filled by the listener of the alerts test. As a member it can be reached both from the
    // listener and, through the fixture pointer, from the scenario.
    std::vector<AlertPayload> alerts;
};

TEST_F(LiveChannel, ConnectsJoinsGoesLiveThenSyncsAndRefreshesTheAccount) {
    http->answer_path("/sync", sync_page("routinely"), -1);
    run([](LiveChannel* t) -> Task<void> {
        CO_ASSERT_TRUE(co_await t->connected(0));
        auto connects = t->connector->connects();
        CO_ASSERT_TRUE(connects.size() == 1);
        EXPECT_EQ(connects[0].url, kAddress);
        using Headers = std::vector<std::pair<std::string, std::string>>;
        EXPECT_EQ(connects[0].headers, (Headers{{"x-vorna-bearer", "token-1"}}));
        // Joined but not answered: still connecting, and only the pass run
        // beside the connection loop has pulled.
        CO_ASSERT_TRUE(
            co_await until([t] { return t->sync_requests() == 1 && !t->core->sync_running.load(); }));
        // Gives the service the chance to go live too early, so that the two checks below mean
        // something.
        co_await settle();
        EXPECT_EQ(t->channel_state(), ChannelState::Connecting);
        EXPECT_EQ(t->account_requests(), 0u);

        t->connection(0)->push_text(std::string(kSyncJoined));
        CO_ASSERT_TRUE(co_await until([t] { return t->channel_state() == ChannelState::Live; }));
        EXPECT_TRUE(co_await until([t] { return t->sync_requests() == 2 && t->account_requests() == 1; }));
        // Going live also wakes registration. Nothing consumes the signal in this test, so it is
        // still pending.
        EXPECT_TRUE(t->core->registration_wakeup.pending());

        // Pushes on the sync topic: "sync" pulls, "account" refreshes, others do nothing.
        t->connection(0)->push_text(push("sync", "sync"));
        EXPECT_TRUE(co_await until([t] { return t->sync_requests() == 3; }));
        t->connection(0)->push_text(push("sync", "account"));
        EXPECT_TRUE(co_await until([t] { return t->account_requests() == 2; }));
        t->connection(0)->push_text(push("sync", "alert", R"({"id":1,"title":"x","priority":"high"})"));
        t->connection(0)->push_text(push("sync", "something_new"));
        // Text that does not parse as a frame is skipped and the connection stays, unlike an error
        // reported by the socket itself, which drops it.
        t->connection(0)->push_text("not a frame");
        co_await settle();
        // Still the counts from before the three ignored messages: neither the alert, the unknown
        // event nor the malformed text caused a pull or a refresh.
        EXPECT_EQ(t->sync_requests(), 3u);
        EXPECT_EQ(t->account_requests(), 2u);
        EXPECT_EQ(t->connector->connect_count(), 1u);
        EXPECT_TRUE(t->connection(0)->closes().empty());
    });
}

TEST_F(LiveChannel, HeartbeatsKeepTheConnectionAndSilenceEndsIt) {
    http->answer_path("/sync", sync_page("routinely"), -1);
    run([](LiveChannel* t) -> Task<void> {
        CO_ASSERT_TRUE(co_await t->connected(0));
        // The clock has not moved since the timers were armed, so this is the moment they count
        // from.
        const std::uint64_t start = t->clock->now_ms();
        auto conn = t->connection(0);
        co_await advance_to(t->clock.get(), start + 29'999);
        EXPECT_EQ(count_sent(conn, kHeartbeatAfterJoin), 0u);
        co_await advance_to(t->clock.get(), start + 30'000);
        EXPECT_EQ(count_sent(conn, kHeartbeatAfterJoin), 1u);

        // A binary message counts as life too: the limit runs from it.
        co_await advance_to(t->clock.get(), start + 50'000);
        conn->push_binary("\x01\x02");
        // Lets the message be read while the clock still shows 50,000. If time moved first, the
        // silence limit would run from a later moment.
        co_await settle();
        co_await advance_to(t->clock.get(), start + 109'999);
        EXPECT_TRUE(conn->closes().empty());
        // The heartbeats went out at 30,000, 60,000 and 90,000. None of them was answered, and
        // sending them does not extend the silence limit: it runs from the binary message and
        // expires at 50,000 + 60,000 = 110,000.
        EXPECT_EQ(conn->sent().size(), 4u) << "join and three heartbeats";
        co_await advance_to(t->clock.get(), start + 110'000);
        EXPECT_EQ(conn->closes(), (std::vector<RecordedClose>{{1000, "reconnect"}}));

        // The join was never answered, so the back-off is still at its first step.
        const std::uint64_t closed_at = t->clock->now_ms();
        // One millisecond short of the wait there must be no new attempt, and at the full wait
        // there must be one. The pair pins the delay exactly, and the other back-off tests use it
        // too.
        co_await advance_to(t->clock.get(), closed_at + t->wait_at(500) - 1);
        EXPECT_EQ(t->connector->connect_count(), 1u);
        co_await advance_to(t->clock.get(), closed_at + t->wait_at(500));
        EXPECT_TRUE(co_await t->connected(1));
        EXPECT_EQ(t->connector->connects().back().headers.front().second, "token-1");
    });
}

TEST_F(LiveChannel, RefusedSyncJoinRejectsTheBearerAndWaitsForANewOne) {
    http->answer_path("/sync", sync_page("routinely"), -1);
    run([](LiveChannel* t) -> Task<void> {
        CO_ASSERT_TRUE(co_await t->connected(0));
        t->connection(0)->push_text(
            reply_error("sync", R"({"status":"error","response":{"reason":"unauthorized"}})"));
        CO_ASSERT_TRUE(co_await until([t] { return !t->credentials->rejections().empty(); }));
        // Looked at as soon as the rejection is visible, so the socket must be closed no later
        // than the bearer is reported as rejected.
        EXPECT_EQ(t->connection(0)->closes(), (std::vector<RecordedClose>{{1000, "reauth"}}));
        EXPECT_EQ(t->credentials->rejections(), (std::vector<RejectionKind>{RejectionKind::ChannelRejected}));
        EXPECT_FALSE(has_bearer(t->core->bearer_slot));
        EXPECT_TRUE(co_await until([t] { return t->channel_state() == ChannelState::Offline; }));

        // No bearer: nothing connects, however long we wait.
        co_await advance_to(t->clock.get(), t->clock->now_ms() + 120'000);
        EXPECT_EQ(t->connector->connect_count(), 1u);

        // A sign-in stores a new bearer and wakes the service.
        auto saved = co_await save_bearer(t->core->bearer_slot, "token-2");
        EXPECT_TRUE(saved.has_value());
        t->core->sync_wakeup.raise();
        CO_ASSERT_TRUE(co_await t->connected(1));
        EXPECT_EQ(t->connector->connects().back().headers.front().second, "token-2");
    });
}

// The loop's own result, which the service drops, carries the reason.
TEST_F(LiveChannel, RefusedSyncJoinEndsTheLoopWithTheReason) {
    struct Case {
        std::string payload;
        std::string message;
    };
    const std::vector<Case> cases = {
        {R"({"status":"error","response":{"reason":"unauthorized"}})", "channel rejected: unauthorized"},
        {R"({"status":"error","response":{}})", "channel rejected"},
        {R"("not an object")", "channel rejected"},
    };
    http->answer_path("/sync", sync_page("routinely"), -1);
    // The cases share one core. Each refusal costs the bearer, so it is made loadable again, and
    // the slot goes back to Unloaded so that the loop fetches it afresh.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.payload);
        credentials->set_load_answer(CredentialPresent{"token-1"});
        core->bearer_slot.held.with([](HeldToken& held) { held = Unloaded{}; });
        const std::size_t index = connector->connections().size();
        // Index and payload are parameters, not captures, so they are kept in the coroutine frame.
        // The credential generation is read when the loop is spawned, so each case starts from the
        // current one.
        auto loop = [](LiveChannel* t, std::size_t index, std::string payload) -> Task<CoreResult<void>> {
            auto handle = async::spawn_local(run_channel_loop(t->core, std::string(kAddress), t->jitter,
                                                              t->core->credential_generation.load()));
            // If the connection never comes, nothing is pushed and the await below has no end of
            // its own; the 10 s limit then fails the case.
            if (co_await t->connected(index)) t->connection(index)->push_text(reply_error("sync", payload));
            auto result = co_await handle;
            // The outer result tells whether the task ran to its end, the inner one is what the
            // loop returned. An aborted task is turned into a Transport error, which cannot pass
            // for the expected InvalidToken.
            if (!result) co_return std::unexpected(CoreError::of(CoreErrorKind::Transport, "aborted"));
            co_return std::move(*result);
        };
        auto result = async::block_on(loop(this, index, c.payload), 10s);
        ASSERT_TRUE(result.has_value());
        ASSERT_FALSE(result->has_value());
        EXPECT_EQ(result->error().kind, CoreErrorKind::InvalidToken);
        // The reason is added when the response carries one. Without it, or when the payload is no
        // object at all, the plain text remains.
        EXPECT_EQ(result->error().message, c.message);
    }
}

TEST_F(LiveChannel, CredentialChangeSupersedesTheConnection) {
    http->answer_path("/sync", sync_page("routinely"), -1);
    run([](LiveChannel* t) -> Task<void> {
        std::vector<ChannelState> states;
        // Records the state at each activity change, so that a brief drop to Offline is caught
        // even if it is over before the scenario runs again. The list is declared before the
        // subscription and therefore outlives it.
        auto watch = subscribe_activity(*t->core, [t, &states] { states.push_back(t->channel_state()); });
        CO_ASSERT_TRUE(co_await t->connected(0));
        t->connection(0)->push_text(std::string(kSyncJoined));
        CO_ASSERT_TRUE(co_await until([t] { return t->channel_state() == ChannelState::Live; }));

        // A new sign-in while live: the new bearer is held when the generation moves.
        states.clear();
        CO_ASSERT_TRUE((co_await save_bearer(t->core->bearer_slot, "token-2")).has_value());
        reset_after_credentials_change(*t->core);
        // The clock stands still between the change and this connection, so a superseded
        // connection is replaced without a back-off wait.
        CO_ASSERT_TRUE(co_await t->connected(1));
        EXPECT_EQ(t->connection(0)->closes(), (std::vector<RecordedClose>{{1000, "superseded"}}));
        EXPECT_EQ(t->connector->connects().back().headers.front().second, "token-2");
        EXPECT_EQ(std::ranges::count(states, ChannelState::Offline), 0) << "lowered in between";

        // A sign-out while live: superseded, offline, and no new connection.
        t->connection(1)->push_text(std::string(kSyncJoined));
        CO_ASSERT_TRUE(co_await until([t] { return t->channel_state() == ChannelState::Live; }));
        // The same close reason as for a new sign-in, because here too the change comes from
        // outside the connection. "reauth" is the reason when the channel itself meets the
        // refusal.
        reject_bearer(*t->core, RejectionKind::Unauthorized, "token-2");
        CO_ASSERT_TRUE(co_await until([t] { return t->channel_state() == ChannelState::Offline; }));
        EXPECT_EQ(t->connection(1)->closes(), (std::vector<RecordedClose>{{1000, "superseded"}}));
        co_await advance_to(t->clock.get(), t->clock->now_ms() + 60'000);
        EXPECT_EQ(t->connector->connect_count(), 2u);
    });
}

TEST_F(LiveChannel, WithheldPassPullsOnceMoreAfterTheNextHeartbeat) {
    http->answer_path("/sync", sync_page("routinely"), 1);  // the pass beside the loop
    http->answer_path("/sync", sync_page("withheld"), 1);   // the pass after the join
    http->answer_path("/sync", sync_page("routinely"), -1);
    run([](LiveChannel* t) -> Task<void> {
        CO_ASSERT_TRUE(co_await t->connected(0));
        const std::uint64_t start = t->clock->now_ms();
        // Let the first pass end, so the join's pass is a pass of its own.
        CO_ASSERT_TRUE(
            co_await until([t] { return t->sync_requests() == 1 && !t->core->sync_running.load(); }));
        t->connection(0)->push_text(std::string(kSyncJoined));
        CO_ASSERT_TRUE(
            co_await until([t] { return t->sync_requests() == 2 && !t->core->sync_running.load(); }));
        co_await advance_to(t->clock.get(), start + 29'999);
        EXPECT_EQ(t->sync_requests(), 2u);
        co_await advance_to(t->clock.get(), start + 30'000);
        EXPECT_TRUE(co_await until([t] { return t->sync_requests() == 3; }));
        // Only once: the next heartbeat goes out without a pass.
        t->connection(0)->push_text(std::string(kHeartbeatReply));
        co_await advance_to(t->clock.get(), start + 60'000);
        // Shows that the second heartbeat did go out, so the unchanged request count below is not
        // due to a missing one.
        EXPECT_EQ(count_sent(t->connection(0), R"([null,"3","phoenix","heartbeat",{}])"), 1u);
        EXPECT_EQ(t->sync_requests(), 3u);
    });
}

// A pass stopped by the page cap has left pages unread: the rest comes after
// the next heartbeat, without waiting for a push.
TEST_F(LiveChannel, PassStoppedByThePageCapPullsOnAfterTheNextHeartbeat) {
    http->answer_path("/sync", sync_page("routinely"), 1);  // the pass beside the loop
    // Each page asks for the next one at once, and there are exactly as many as one pass may read.
    // With the cap of 300 the counts run: 1 from the first pass, 301 after the capped pass, 302
    // after the heartbeat.
    http->answer_path("/sync", sync_page("immediately"), static_cast<int>(MAX_SYNC_PAGES));
    http->answer_path("/sync", sync_page("routinely"), -1);
    run([](LiveChannel* t) -> Task<void> {
        CO_ASSERT_TRUE(co_await t->connected(0));
        const std::uint64_t start = t->clock->now_ms();
        CO_ASSERT_TRUE(
            co_await until([t] { return t->sync_requests() == 1 && !t->core->sync_running.load(); }));
        t->connection(0)->push_text(std::string(kSyncJoined));
        CO_ASSERT_TRUE(co_await until(
            [t] { return t->sync_requests() == 1 + MAX_SYNC_PAGES && !t->core->sync_running.load(); }));
        co_await advance_to(t->clock.get(), start + 29'999);
        EXPECT_EQ(t->sync_requests(), 1 + MAX_SYNC_PAGES) << "the 301st page is never asked for in one pass";
        co_await advance_to(t->clock.get(), start + 30'000);
        EXPECT_TRUE(co_await until([t] { return t->sync_requests() == 2 + MAX_SYNC_PAGES; }));
    });
}

TEST_F(LiveChannel, AlertsTopicIsJoinedAtMostThreeTimesPerHeartbeat) {
    http->answer_path("/sync", sync_page("routinely"), -1);
    auto listener = subscribe_alerts(*core, [](const AlertPayload&) {});
    // Set before the service starts, so the first connection already knows the destination and
    // joins its topic without being told of a change.
    core->alert_destination_id.store(42);
    run([](LiveChannel* t) -> Task<void> {
        CO_ASSERT_TRUE(co_await t->connected(0));
        auto conn = t->connection(0);
        const std::string alerts_join = join_frame("alerts:42");
        const std::string alerts_error = push("alerts:42", "phx_error");
        CO_ASSERT_TRUE(co_await until([&] { return count_sent(conn, alerts_join) == 1; }));
        const std::uint64_t start = t->clock->now_ms();
        // The first join is not part of the allowance. Three errors bring three more joins, 4 in
        // all, and the error after that has to wait for the heartbeat.
        for (std::size_t joins = 2; joins <= 4; ++joins) {
            conn->push_text(alerts_error);
            EXPECT_TRUE(co_await until([&] { return count_sent(conn, alerts_join) == joins; })) << joins;
        }
        conn->push_text(alerts_error);
        co_await settle();
        EXPECT_EQ(count_sent(conn, alerts_join), 4u) << "a fourth join within one heartbeat interval";
        co_await advance_to(t->clock.get(), start + 30'000);
        // No further error is pushed: the join held back earlier is made up for by the heartbeat
        // at start + 30,000. Errors on this topic leave the connection open, whereas one on the
        // sync topic drops it.
        EXPECT_TRUE(co_await until([&] { return count_sent(conn, alerts_join) == 5; }));
        EXPECT_TRUE(conn->closes().empty());
        EXPECT_EQ(t->connector->connect_count(), 1u);
    });
}

TEST_F(LiveChannel, AlertsArriveOnlyFromTheAlertsTopicAndFollowTheDestination) {
    http->answer_path("/sync", sync_page("routinely"), -1);
    auto listener = subscribe_alerts(*core, [this](const AlertPayload& alert) { alerts.push_back(alert); });
    run([](LiveChannel* t) -> Task<void> {
        auto& alerts = t->alerts;
        CO_ASSERT_TRUE(co_await t->connected(0));
        auto conn = t->connection(0);
        conn->push_text(std::string(kSyncJoined));
        // A destination known while connected is joined on the same connection.
        set_alert_destination(*t->core, 42);
        CO_ASSERT_TRUE(co_await until([&] { return count_sent(conn, join_frame("alerts:42")) == 1; }));
        conn->push_text(reply_ok("alerts:42"));
        conn->push_text(
            push("alerts:42", "alert", R"({"id":7,"title":"Disk","body":null,"priority":"high"})"));
        // The id is a string here, so this is not taken as an alert. The wait below can be over
        // before this message is handled; the later check for exactly two alerts is what proves it
        // was ignored.
        conn->push_text(push("alerts:42", "alert", R"({"id":"7","title":"Disk","priority":"high"})"));
        conn->push_text(push("alerts:42", "sync"));
        CO_ASSERT_TRUE(co_await until([&] { return alerts.size() == 1; }));
        EXPECT_EQ(alerts[0].id, 7);
        EXPECT_EQ(alerts[0].title, "Disk");

        // A new destination: the new topic is joined, the old entry dropped without a frame.
        const std::size_t sent_before = conn->sent().size();
        set_alert_destination(*t->core, 43);
        CO_ASSERT_TRUE(co_await until([&] { return count_sent(conn, join_frame("alerts:43")) == 1; }));
        co_await settle();
        // One frame more, the new join. The old topic is forgotten locally, with no leave frame
        // for it.
        EXPECT_EQ(conn->sent().size(), sent_before + 1);
        // Sent ahead of the valid alert, so that if it were wrongly delivered it would take the
        // second place and the id check would see 8 instead of 9.
        conn->push_text(push("alerts:42", "alert", R"({"id":8,"title":"Old","priority":"high"})"));
        // An alert may also come as an array with the fields by position, the id first and the
        // title third.
        conn->push_text(push("alerts:43", "alert", R"([9,"h","New",null,"normal"])"));
        CO_ASSERT_TRUE(co_await until([&] { return alerts.size() == 2; }));
        co_await settle();
        EXPECT_EQ(alerts.size(), 2u);
        EXPECT_EQ(alerts[1].id, 9);
    });
}

TEST_F(LiveChannel, RefusedAlertsJoinForcesReregistrationAndJoinsTheNewDestination) {
    http->answer_path("/sync", sync_page("routinely"), -1);
    auto listener = subscribe_alerts(*core, [](const AlertPayload&) {});
    set_alert_destination(*core, 42);
    run([](LiveChannel* t) -> Task<void> {
        CO_ASSERT_TRUE(co_await t->connected(0));
        auto conn = t->connection(0);
        conn->push_text(std::string(kSyncJoined));
        CO_ASSERT_TRUE(co_await until([t] { return t->channel_state() == ChannelState::Live; }));
        // Going live has raised the registration wake-up already. Both flags are lowered here so
        // that finding them set later can be traced to the refused join.
        t->core->registration_forced.store(false);
        t->core->registration_wakeup.clear();
        conn->push_text(
            reply_error("alerts:42", R"({"status":"error","response":{"reason":"unauthorized"}})"));
        // Zero stands for no destination: the refused one is given up before a new one is known.
        CO_ASSERT_TRUE(co_await until([t] { return t->core->alert_destination_id.load() == 0; }));
        EXPECT_TRUE(t->core->registration_forced.load());
        EXPECT_TRUE(t->core->registration_wakeup.pending());
        // Registration records a new destination: joined on the same connection.
        set_alert_destination(*t->core, 77);
        EXPECT_TRUE(co_await until([&] { return count_sent(conn, join_frame("alerts:77")) == 1; }));
        EXPECT_TRUE(conn->closes().empty());
        EXPECT_EQ(t->channel_state(), ChannelState::Live);
    });
}

TEST_F(LiveChannel, FailedConnectsBackOffAndAWakeUpShortensTheWait) {
    http->answer_path("/sync", sync_page("routinely"), -1);
    for (int i = 0; i < 4; ++i) {
        // Four failures: the initial attempt, the two after full waits, and the one brought on by
        // the wake-up. The fifth attempt succeeds and has index 4.
        connector->script_connect(std::unexpected(transport::WsError(transport::WsConnectFailed{"refused"})));
    }
    run([](LiveChannel* t) -> Task<void> {
        CO_ASSERT_TRUE(co_await until([t] { return t->connector->connect_count() == 1; }));
        std::uint64_t failed_at = t->clock->now_ms();
        // With a jitter of 0 the waits would be 250 and 500 ms. `failed_at` is renewed in each
        // round because a wait starts at the failure before it, not at the start of the test.
        for (std::uint64_t base : {500u, 1000u}) {
            const std::uint64_t wait = t->wait_at(base);
            EXPECT_GE(wait, base / 2);
            EXPECT_LE(wait, base + base / 2);
            const std::size_t before = t->connector->connect_count();
            co_await advance_to(t->clock.get(), failed_at + wait - 1);
            EXPECT_EQ(t->connector->connect_count(), before) << "base " << base;
            co_await advance_to(t->clock.get(), failed_at + wait);
            EXPECT_TRUE(co_await until([&] { return t->connector->connect_count() == before + 1; })) << base;
            failed_at = t->clock->now_ms();
        }
        // Waiting between failed attempts still shows as Connecting; Offline is for having no
        // usable sign-in or backing off after a refusal.
        EXPECT_EQ(t->channel_state(), ChannelState::Connecting);
        // The third wait (base 2000) is cut short by a wake-up ...
        co_await advance_to(t->clock.get(), failed_at + t->wait_at(2000) / 2);
        t->core->sync_wakeup.raise();
        CO_ASSERT_TRUE(co_await until([t] { return t->connector->connect_count() == 4; }));
        // ... and the wait after it starts again from the first step.
        failed_at = t->clock->now_ms();
        co_await advance_to(t->clock.get(), failed_at + t->wait_at(500) - 1);
        EXPECT_EQ(t->connector->connect_count(), 4u);
        co_await advance_to(t->clock.get(), failed_at + t->wait_at(500));
        EXPECT_TRUE(co_await t->connected(4));
    });
}

// Two failed connects leave the base at 2,000. The third connection is joined
// and lives until its first heartbeat went out; then the service drops it.
// Only a reply to that heartbeat makes the connection count as healthy and
// the next wait start again from the first step.
Task<void> drop_after_the_first_heartbeat(LiveChannel* t, std::string reply, std::uint64_t next_base) {
    const std::uint64_t start = t->clock->now_ms();
    // One call spans both waits, since advance_to stops at the first deadline and lets the second
    // attempt fail there, which arms the second wait from the right moment.
    co_await advance_to(t->clock.get(), start + t->wait_at(500) + t->wait_at(1000));
    CO_ASSERT_TRUE(co_await t->connected(2));
    auto conn = t->connection(2);
    const std::uint64_t opened_at = t->clock->now_ms();
    conn->push_text(std::string(kSyncJoined));
    CO_ASSERT_TRUE(co_await until([t] { return t->channel_state() == ChannelState::Live; }));
    co_await advance_to(t->clock.get(), opened_at + kHeartbeatIntervalMs);
    // Makes sure there is a heartbeat to answer. Without it the "no reply" case would pass for the
    // wrong reason.
    CO_ASSERT_TRUE(LiveChannel::count_sent(conn, kHeartbeatAfterJoin) == 1);
    if (!reply.empty()) conn->push_text(reply);
    // The reply has to be handled before the error arrives, so that the drop finds the connection
    // already counted as healthy.
    co_await settle();
    conn->push_error(transport::WsClosed{1011, "server restart"});
    CO_ASSERT_TRUE(co_await until([&] { return !conn->closes().empty(); }));
    // Our own close carries 1000 and "reconnect" whatever code the service gave.
    EXPECT_EQ(conn->closes(), (std::vector<RecordedClose>{{1000, "reconnect"}}));
    const std::uint64_t closed_at = t->clock->now_ms();
    co_await advance_to(t->clock.get(), closed_at + t->wait_at(next_base) - 1);
    EXPECT_EQ(t->connector->connect_count(), 3u) << "reconnected before the wait at base " << next_base;
    co_await advance_to(t->clock.get(), closed_at + t->wait_at(next_base));
    EXPECT_TRUE(co_await t->connected(3)) << "no reconnect after the wait at base " << next_base;
}

TEST_F(LiveChannel, AHeartbeatRoundTripOnAJoinedConnectionResetsTheBackoff) {
    struct Case {
        const char* name;
        std::string reply;
        std::uint64_t next_base;
    };
    const std::vector<Case> cases = {
        {"replied", std::string(kHeartbeatReply), 500},
        {"no reply", "", 2000},
        {"a reply with another ref", R"([null,"7","phoenix","phx_reply",{"status":"ok","response":{}}])",
         2000},
    };
    http->answer_path("/sync", sync_page("routinely"), -1);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The framework has already called this once for the test, and calling it again replaces
        // connector and core. The clock is not reset, which is why the scenario measures from its
        // own `start`.
        SetUp();  // a fresh core and connector for each case
        for (int i = 0; i < 2; ++i) {
            connector->script_connect(
                std::unexpected(transport::WsError(transport::WsConnectFailed{"refused"})));
        }
        run([&c](LiveChannel* t) { return drop_after_the_first_heartbeat(t, c.reply, c.next_base); });
    }
}

// A service that accepts the join and then breaks the connection at once (an
// oversized frame, as the transport reports it) gets reconnects spaced by the
// growing back-off, not one every half second; each drop says why.
Task<void> join_then_break(LiveChannel* t, vorna::test::LogCapture* log) {
    std::vector<std::string> expected_warnings;
    std::size_t index = 0;
    // The join succeeds each time and yet the base doubles, because no heartbeat was answered in
    // between. A successful join alone must not reset the back-off.
    for (std::uint64_t base : {500u, 1000u, 2000u, 4000u, 8000u}) {
        CO_ASSERT_TRUE(co_await t->connected(index));
        auto conn = t->connection(index);
        conn->push_text(std::string(kSyncJoined));
        CO_ASSERT_TRUE(co_await until([t] { return t->channel_state() == ChannelState::Live; }));
        conn->push_error(transport::WsFailed{"message too big"});
        CO_ASSERT_TRUE(co_await until([&] { return !conn->closes().empty(); }));
        // The announced delay is the one actually waited, so the same wait_at value serves for the
        // text and for the clock below.
        expected_warnings.push_back(
            std::format("live channel dropped: websocket error: message too big; connecting again in {} ms",
                        t->wait_at(base)));
        const std::uint64_t closed_at = t->clock->now_ms();
        co_await advance_to(t->clock.get(), closed_at + t->wait_at(base) - 1);
        EXPECT_EQ(t->connector->connect_count(), index + 1) << "reconnected early at base " << base;
        co_await advance_to(t->clock.get(), closed_at + t->wait_at(base));
        ++index;
    }
    EXPECT_TRUE(co_await t->connected(index));
    // Compares the full list: five drops, five warnings in order, and no other warning during the
    // whole run.
    EXPECT_EQ(log->texts_at(G_LOG_LEVEL_WARNING), expected_warnings);
}

TEST_F(LiveChannel, JoinThenABrokenFrameReconnectsWithAGrowingBackoff) {
    http->answer_path("/sync", sync_page("routinely"), -1);
    vorna::test::LogCapture log;
    run([&log](LiveChannel* t) { return join_then_break(t, &log); });
}

// Every way a connection is dropped logs exactly one warning, with a reason in
// our own words: the text of a service's close frame never reaches the log.
struct DropCase {
    const char* name;
    // The fixture is passed along with the connection because some drops come from the clock and
    // not from a message.
    std::function<void(LiveChannel*, const std::shared_ptr<FakeWebSocketConnection>&)> drop;
    std::string reason;
};

Task<void> drop_and_read_the_log(LiveChannel* t, const DropCase* drop_case) {
    // Read before the first await, while the newly spawned service has not connected yet. The
    // connector is shared by all cases, so its size is the index of the next connection.
    const std::size_t index = t->connector->connections().size();
    CO_ASSERT_TRUE(co_await t->connected(index));
    auto conn = t->connection(index);
    conn->push_text(std::string(kSyncJoined));
    CO_ASSERT_TRUE(co_await until([t] { return t->channel_state() == ChannelState::Live; }));
    co_await settle();
    // Capturing starts once the connection is live, so that only warnings from the drop onwards
    // are compared.
    vorna::test::LogCapture log;
    drop_case->drop(t, conn);
    CO_ASSERT_TRUE(co_await until([&] { return !conn->closes().empty(); }));
    // The warning may follow the close, and a second, unwanted one would need a few turns to
    // appear as well.
    co_await settle();
    // A fresh service, so a fresh loop: its back-off is at the first step.
    EXPECT_EQ(log.texts_at(G_LOG_LEVEL_WARNING),
              (std::vector<std::string>{std::format("live channel dropped: {}; connecting again in {} ms",
                                                    drop_case->reason, t->wait_at(500))}));
}

TEST_F(LiveChannel, EachDropLogsOneWarningWithItsReason) {
    using Conn = std::shared_ptr<FakeWebSocketConnection>;
    const std::vector<DropCase> cases = {
        {"close frame",
         [](LiveChannel*, const Conn& conn) {
             // Control characters and a line break in the close text would show in the log if it
             // were copied. The expected warning has the code alone.
             conn->push_error(transport::WsClosed{4001, "forged\r\n** line \x1b[31m"});
         },
         "the service closed the connection with code 4001"},
        {"socket lost",
         [](LiveChannel*, const Conn& conn) {
             conn->push_error(transport::WsClosed{1006, transport::kWsConnectionDropped});
         },
         "the connection ended (connection dropped)"},
        {"invalid text",
         [](LiveChannel*, const Conn& conn) {
             conn->push_error(transport::WsFailed{"text message is not valid UTF-8"});
         },
         "websocket error: text message is not valid UTF-8"},
        {"sync topic error",
         [](LiveChannel*, const Conn& conn) { conn->push_text(push("sync", "phx_error")); },
         "the service reported an error on the sync topic"},
        {"sync topic closed",
         [](LiveChannel*, const Conn& conn) { conn->push_text(push("sync", "phx_close")); },
         "the service closed the sync topic"},
        {"silence",
         [](LiveChannel* t, const Conn&) { t->clock->advance_to(t->clock->now_ms() + kSilenceLimitMs); },
         "no message from the service for 60 s"},
        {"heartbeat not sent",
         [](LiveChannel* t, const Conn& conn) {
             // Sending has to fail before the heartbeat is due. Half the silence limit has passed
             // by then, so that cannot be the cause of the drop.
             conn->fail_sends(transport::WsClosed{1006, transport::kWsNotConnected});
             t->clock->advance_to(t->clock->now_ms() + kHeartbeatIntervalMs);
         },
         "a heartbeat could not be sent"},
    };
    http->answer_path("/sync", sync_page("routinely"), -1);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        run([&c](LiveChannel* t) { return drop_and_read_the_log(t, &c); });
    }
}

// Several branches ready in one wake-up are all handled, whatever order the
// select picks (it is random; repeat to see several orders).
TEST_F(LiveChannel, FramesAndAHeartbeatReadyTogetherAreAllHandled) {
    http->answer_path("/sync", sync_page("routinely"), -1);
    for (int round = 0; round < 6; ++round) {
        SCOPED_TRACE(round);
        run([](LiveChannel* t) -> Task<void> {
            const std::size_t index = t->connector->connections().size();
            CO_ASSERT_TRUE(co_await t->connected(index));
            auto conn = t->connection(index);
            const std::uint64_t start = t->clock->now_ms();
            conn->push_text(std::string(kSyncJoined));
            CO_ASSERT_TRUE(co_await until([t] { return t->channel_state() == ChannelState::Live; }));
            // A pass still running could absorb the coming "sync" push. Waiting for it to end
            // makes the push start a pass of its own, which the count can tell.
            CO_ASSERT_TRUE(co_await until([t] { return !t->core->sync_running.load(); }));
            co_await settle();
            const std::size_t syncs = t->sync_requests();
            const std::size_t accounts = t->account_requests();
            const std::size_t sent = conn->sent().size();
            // Both frames and the heartbeat expiry land before the phase runs again.
            conn->push_text(push("sync", "account"));
            conn->push_text(push("sync", "sync"));
            t->clock->advance_to(start + 30'000);
            co_await settle();
            EXPECT_EQ(conn->sent().size(), sent + 1) << "heartbeat";
            EXPECT_TRUE(co_await until([&] { return t->sync_requests() == syncs + 1; }));
            EXPECT_EQ(t->account_requests(), accounts + 1);
            EXPECT_TRUE(conn->closes().empty());
        });
        // A fresh core per round would be tidier; a fresh service over the
        // same one makes a new connection, which the next round uses.
    }
}

// A 403 on the user's data does not reject the bearer; the service must not
// reconnect at once for ever.
TEST_F(LiveChannel, AuthorizationFailureOfAChannelTaskWaitsBeforeReconnecting) {
    http->answer_path("/sync", problem(403, "access_denied"), -1);
    run([](LiveChannel* t) -> Task<void> {
        std::uint64_t ended_at = 0;
        std::size_t index = 0;
        // Here `index` follows the base: connection 0 is followed by the wait at 500, connection 1
        // by the wait at 1000. On the second round base / 2 is thus the step that came before this
        // connection.
        for (std::uint64_t base : {500u, 1000u}) {
            CO_ASSERT_TRUE(co_await t->connected(index));
            auto conn = t->connection(index);
            if (index > 0) {
                // The wait before this connection was the previous step's.
                EXPECT_EQ(t->clock->now_ms(), ended_at + t->wait_at(base / 2));
            }
            conn->push_text(std::string(kSyncJoined));
            CO_ASSERT_TRUE(co_await until([&] { return !conn->closes().empty(); }));
            EXPECT_EQ(conn->closes(), (std::vector<RecordedClose>{{1000, "reauth"}}));
            // The close reason is the same as for a refused bearer, but the bearer is kept. That
            // is why a wait is needed: with a usable bearer at hand nothing else would hold back
            // the next attempt.
            EXPECT_TRUE(has_bearer(t->core->bearer_slot));
            CO_ASSERT_TRUE(co_await until([t] { return t->channel_state() == ChannelState::Offline; }));
            ended_at = t->clock->now_ms();
            co_await advance_to(t->clock.get(), ended_at + t->wait_at(base) - 1);
            EXPECT_EQ(t->connector->connect_count(), index + 1) << "reconnected without waiting";
            co_await advance_to(t->clock.get(), ended_at + t->wait_at(base));
            ++index;
        }
        EXPECT_TRUE(co_await t->connected(2));
        EXPECT_TRUE(t->credentials->rejections().empty());
    });
}

TEST_F(LiveChannel, StartedSignedOutWaitsForABearer) {
    credentials->set_load_answer(CredentialAbsent{});
    http->answer_path("/sync", sync_page("routinely"), -1);
    run([](LiveChannel* t) -> Task<void> {
        co_await settle();
        co_await advance_to(t->clock.get(), 120'000);
        EXPECT_EQ(t->connector->connect_count(), 0u);
        // Without a bearer the pass beside the connection does not go out either, so there is no
        // HTTP traffic at all.
        EXPECT_EQ(t->http->request_count(), 0u);
        CO_ASSERT_TRUE((co_await save_bearer(t->core->bearer_slot, "token-9")).has_value());
        t->core->sync_wakeup.raise();
        CO_ASSERT_TRUE(co_await t->connected(0));
        EXPECT_TRUE(co_await until([t] { return t->sync_requests() == 1; }));
    });
}

TEST_F(LiveChannel, EndsOnlyOnAnInsecureAddress) {
    CoreConfig config = test::test_config();
    config.api_base = "http://api.vorna.test";
    auto insecure = new_vorna(config, http, credentials, store, clock, connector);
    // Run directly and not through the fixture's drive, which would count an ended service as a
    // failure. The outer result says that it ended within the limit, the inner one holds its
    // error.
    auto result = async::block_on(run_sync_service(insecure), 5s);
    ASSERT_TRUE(result.has_value());
    ASSERT_FALSE(result->has_value());
    EXPECT_EQ(result->error().kind, CoreErrorKind::InsecureUrl);
    // The core built here shares the fixture's connector, so a count of zero shows that the
    // address was refused before any attempt to connect.
    EXPECT_EQ(connector->connect_count(), 0u);
}

}  // namespace
}  // namespace vorna::core
