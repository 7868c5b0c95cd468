// The account fetch and load against a scripted transport and a real
// in-memory store. The cache's age is judged by SQLite's own clock, so the
// tests age a cached row by moving its fetched_at back through the writer
// connection rather than by waiting.

#include <gtest/gtest.h>

#include <chrono>
#include <format>
#include <optional>
#include <string>
#include <vector>

#include "async/block_on.h"
#include "core/account_fetch.h"
#include "core/registries.h"
#include "core/vorna.h"
#include "core_rig.h"
#include "store/account_cache.h"

namespace vorna::core {
namespace {

using namespace std::chrono_literals;
using test::CoreRig;
using test::FakeHttpTransport;

// Scripts one HTTP reply at a time for a test core, runs fetch_account or load_account to its end,
// then checks four things against each other: the account returned, the row in the store, the
// number of requests sent and the number of change notices. A test queues its reply before it
// starts the call, since the request is made inside that call. Tests on the fixture share one
// core, so the cached row, the held bearer and the notice count carry over from step to step. The
// larger tables build a new core for each case, so that a dropped bearer or an aged row can't
// reach the next one. The last test needs no core and checks the field comparison, account_eq, by
// itself.
struct AccountAnswer {
    std::string plan_name = "Pro";
    std::string created_at = "2024-03-01T08:00:00.250Z";
    std::string locale = "en";
};

// Doubled braces come out as single ones, so only the three bare pairs take values, in the order
// created_at, locale, plan name. The values go in unescaped: a quote or backslash in one would
// break the JSON. Username, email and the rest of the plan are fixed, so two bodies differ only
// where their AccountAnswer does.
std::string account_body(const AccountAnswer& answer) {
    return std::format(
        R"({{"created_at":"{}","email":"ada@example.test","locale":"{}",)"
        R"("plan":{{"action":{{"kind":"manage","label":"Manage plan"}},"kind":"active","name":"{}",)"
        R"("renews":true,"status_label":"Renews soon","tier":"pro"}},)"
        R"("terms_acceptance_required":false,"username":"ada"}})",
        answer.created_at, answer.locale, answer.plan_name);
}

transport::HttpOutcome account_reply(const AccountAnswer& answer = {}) {
    return FakeHttpTransport::reply(200, account_body(answer));
}

// The status is used twice, as the HTTP status and inside the body, so the two can't disagree. The
// format takes the code first and the status second, the reverse of the parameter order.
transport::HttpOutcome problem(std::uint16_t status, std::string_view code) {
    return FakeHttpTransport::reply(
        status,
        std::format(R"({{"code":"{}","title":"t","status":{},"detail":"d","instance":"/i"}})", code, status));
}

// Username "cached" and a Free plan differ from the scripted reply's "ada" and Active, so a row
// seeded here can't be mistaken for a fetched account. It sets neither email nor created_at; a
// test that needs them adds them.
store::CachedAccount cached_account(std::string plan_name) {
    store::CachedAccount account;
    account.username = "cached";
    account.locale = "en";
    account.plan_kind = store::PlanKind::Free;
    account.plan_name = std::move(plan_name);
    return account;
}

// Replaces whatever language test_config carries; nullopt gives a core with no language
// configured.
CoreConfig config_with_language(std::optional<std::string> language) {
    auto config = test::test_config();
    config.accept_language = std::move(language);
    return config;
}

class AccountFetch : public ::testing::Test {
  protected:
    // Only the store's answer is set here. The token is loaded when a call first needs it, so a
    // test can still replace the answer before its first fetch.
    explicit AccountFetch(CoreConfig config = config_with_language("de-AT")) : rig_(std::move(config)) {
        rig_.credentials->set_load_answer(CredentialPresent{"token-1"});
        subscription_ = subscribe_account_changes(*rig_.core, [this] { ++told_; });
    }

    // There are two layers: the outer value is missing when five seconds pass, the inner one is
    // the fetch's own result. A timeout marks the test failed and returns a no-bearer error merely
    // to have something to return, so even a test that expects that error can't pass by timing
    // out.
    CoreResult<store::CachedAccount> fetch() {
        auto result = async::block_on(fetch_account(rig_.core), 5s);
        EXPECT_TRUE(result.has_value()) << "timed out";
        return result ? std::move(*result) : std::unexpected(CoreError::no_bearer_token());
    }
    CoreResult<store::CachedAccount> load() {
        auto result = async::block_on(load_account(rig_.core), 5s);
        EXPECT_TRUE(result.has_value()) << "timed out";
        return result ? std::move(*result) : std::unexpected(CoreError::no_bearer_token());
    }

    // A failed ASSERT leaves only this helper, and the calling test runs on. The write access is a
    // local, so it is given up on return, before the test starts its next fetch or load.
    void run_on_writer(const std::string& sql) {
        auto access = rig_.store->write();
        auto done = access.writer.execute(sql);
        ASSERT_TRUE(done.has_value()) << done.error().display();
    }
    // Pretends the cached row was written `seconds` earlier than it was.
    void age_cached_row(int seconds) {
        // There is no WHERE clause, so whatever rows the table holds are aged, and an empty table
        // is left as it is without an error.
        run_on_writer(std::format("UPDATE account SET fetched_at = fetched_at - {}", seconds));
    }

    CoreRig rig_;
    // A running total over the whole test, never set back between steps.
    int told_ = 0;
    // The callback holds a pointer to this fixture. Being declared last, the subscription is
    // destroyed first, while the counter and the core still exist.
    base::Subscription subscription_;
};

TEST_F(AccountFetch, AsksTheServiceWithTheBearerAndCachesTheAnswer) {
    rig_.http->answer_next(account_reply());
    auto account = fetch();
    ASSERT_TRUE(account.has_value()) << account.error().display();
    EXPECT_EQ(account->username, "ada");
    EXPECT_EQ(account->plan_name, "Pro");
    EXPECT_EQ(account->plan_kind, store::PlanKind::Active);
    EXPECT_EQ(account->plan_action_kind, store::PlanActionKind::Manage);

    // Stops the test here if nothing was sent, since the next line indexes the first request.
    ASSERT_EQ(rig_.http->request_count(), 1u);
    const auto request = rig_.http->requests()[0];
    EXPECT_EQ(request.method, transport::HttpMethod::Get);
    EXPECT_EQ(request.url, "https://api.vorna.test/2/account");
    // The whole list is compared, order included, so an added, missing or moved header fails the
    // test.
    EXPECT_EQ(request.headers, (std::vector<transport::HttpHeader>{{"accept", "application/json"},
                                                                   {"accept-language", "de-AT"},
                                                                   {"authorization", "Bearer token-1"}}));
    EXPECT_FALSE(request.body.has_value());

    // Cached for the configured language, and fresh for it.
    auto row = store::read_account(*rig_.store, ACCOUNT_FRESHNESS_SECONDS, "de-AT");
    // The outer value is missing when the read failed, the inner one when there is no row.
    ASSERT_TRUE(row.has_value() && row->has_value());
    EXPECT_TRUE((*row)->fresh);
    EXPECT_TRUE(account_eq((*row)->account, *account));
    // An empty cache has nothing to compare with, so the first account counts as a change.
    EXPECT_EQ(told_, 1);
}

// Each step is compared with the row the step before it left, so the order of the table matters.
// told_after is the total so far: a step that repeats the number above it expects no notice.
TEST_F(AccountFetch, ListenersAreToldOnlyWhenTheAccountChanged) {
    struct Step {
        const char* name;
        AccountAnswer answer;
        int told_after;
    };
    // Tracing the last four steps: .250 with locale "de" is cached at 3 notices, .250999999 cut to
    // milliseconds is still .250 and adds none, twice over, and .251 is one millisecond later and
    // makes it 4.
    const std::vector<Step> steps = {
        {"first fetch into an empty cache", {}, 1},
        {"the same account again", {}, 1},
        {"the plan name alone changed", {.plan_name = "Pro Plus"}, 2},
        {"unchanged again", {.plan_name = "Pro Plus"}, 2},
        {"the service's locale changed", {.plan_name = "Pro Plus", .locale = "de"}, 3},
        // The store keeps whole milliseconds: an answer with a finer fraction
        // is still the account it cached.
        {"created_at with nanoseconds",
         {.plan_name = "Pro Plus", .created_at = "2024-03-01T08:00:00.250999999Z", .locale = "de"},
         3},
        {"the same nanoseconds again",
         {.plan_name = "Pro Plus", .created_at = "2024-03-01T08:00:00.250999999Z", .locale = "de"},
         3},
        {"created_at a millisecond later",
         {.plan_name = "Pro Plus", .created_at = "2024-03-01T08:00:00.251Z", .locale = "de"},
         4},
    };
    for (const auto& step : steps) {
        rig_.http->answer_next(account_reply(step.answer));
        auto account = fetch();
        ASSERT_TRUE(account.has_value()) << step.name << ": " << account.error().display();
        EXPECT_EQ(told_, step.told_after) << step.name;
    }
}

TEST_F(AccountFetch, AnUnchangedAccountIsStillRewrittenWithAFreshStamp) {
    rig_.http->answer_next(account_reply());
    ASSERT_TRUE(fetch().has_value());
    // Two hours is past the freshness limit. If the second fetch skipped the write because nothing
    // had changed, the row would still be 7200 seconds old and read as stale below.
    age_cached_row(7200);
    rig_.http->answer_next(account_reply());
    ASSERT_TRUE(fetch().has_value());
    EXPECT_EQ(told_, 1);
    auto row = store::read_account(*rig_.store, ACCOUNT_FRESHNESS_SECONDS, "de-AT");
    ASSERT_TRUE(row.has_value() && row->has_value());
    EXPECT_TRUE((*row)->fresh);
}

// A rejected case must both report one Unauthorized rejection to the credential store and empty
// the bearer slot. The two 401 codes and the 403 do so; the other failures say nothing about the
// token and keep it.
TEST_F(AccountFetch, FailuresLeaveTheCacheAndListenersAloneAndRejectOnlyARefusedBearer) {
    struct Case {
        const char* name;
        transport::HttpOutcome answer;
        CoreErrorKind kind;
        bool rejected;
    };
    // The undecodable body is valid JSON with status 200 but lacks the other fields, which shows
    // that a success status alone is not enough to touch the cache.
    const std::vector<Case> cases = {
        {"invalid token", problem(401, "invalid_token"), CoreErrorKind::InvalidToken, true},
        {"expired token", problem(401, "expired_token"), CoreErrorKind::ExpiredToken, true},
        {"access denied", problem(403, "access_denied"), CoreErrorKind::AccessDenied, true},
        {"not found", problem(404, "not_found"), CoreErrorKind::NotFound, false},
        {"server error", problem(500, "server_error"), CoreErrorKind::ServerError, false},
        {"throttled", problem(429, "throttled"), CoreErrorKind::Throttled, false},
        {"transport", std::unexpected(transport::TransportError::timeout()), CoreErrorKind::Transport, false},
        {"undecodable body", FakeHttpTransport::reply(200, R"({"username":"ada"})"),
         CoreErrorKind::Serialization, false},
    };
    for (const auto& c : cases) {
        // A rejected case drops its token, so a shared core would have no bearer to send in the
        // case after it.
        CoreRig rig(config_with_language("de-AT"));
        rig.credentials->set_load_answer(CredentialPresent{"token-1"});
        int told = 0;
        auto subscription = subscribe_account_changes(*rig.core, [&told] { ++told; });
        // Seeded for the language the core asks in, with a plan name that no reply here contains,
        // so an overwritten row would show.
        ASSERT_TRUE(store::upsert_account(*rig.store, cached_account("Before"), "de-AT").has_value());

        rig.http->answer_next(c.answer);
        auto result = async::block_on(fetch_account(rig.core), 5s);
        ASSERT_TRUE(result.has_value()) << c.name;
        ASSERT_FALSE(result->has_value()) << c.name;
        EXPECT_EQ(result->error().kind, c.kind) << c.name;
        EXPECT_EQ(told, 0) << c.name;
        EXPECT_EQ(rig.credentials->rejections(), c.rejected
                                                     ? std::vector<RejectionKind>{RejectionKind::Unauthorized}
                                                     : std::vector<RejectionKind>{})
            << c.name;
        EXPECT_EQ(has_bearer(rig.core->bearer_slot), !c.rejected) << c.name;
        // The limit of 0 has no bearing on the outcome, as only the row's content is looked at and
        // not its fresh flag.
        auto row = store::read_account(*rig.store, 0, "de-AT");
        ASSERT_TRUE(row.has_value() && row->has_value()) << c.name;
        EXPECT_EQ((*row)->account.plan_name, "Before") << c.name;
    }
}

TEST_F(AccountFetch, WithoutABearerNothingIsSent) {
    // Replaces the answer set by the fixture, which works because no call has loaded the token
    // yet.
    rig_.credentials->set_load_answer(CredentialAbsent{});
    auto result = fetch();
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().kind, CoreErrorKind::NoBearerToken);
    EXPECT_EQ(rig_.http->request_count(), 0u);
    EXPECT_EQ(told_, 0);
}

TEST_F(AccountFetch, LoadAnswersFromAFreshCacheAndFetchesOtherwise) {
    struct Case {
        const char* name;
        std::optional<std::string> configured;  // accept-language of the core
        std::string cached_for;                 // requested locale the row was written for
        int age_seconds;
        bool fetches;
    };
    // A row answers a load only if it is young enough and was written for the language the core
    // asks for now. With the same locale, 600 seconds is served from the cache and 3601 is
    // fetched; with another locale, even age 0 is fetched.
    const std::vector<Case> cases = {
        {"ten minutes old, same locale", "de-AT", "de-AT", 600, false},
        {"just over an hour old", "de-AT", "de-AT", 3601, true},
        {"a day old", "de-AT", "de-AT", 86400, true},
        {"fetched in another language", "de-AT", "fr-FR", 0, true},
        {"no language configured, row written without one", std::nullopt, "", 600, false},
        {"no language configured, row written with one", std::nullopt, "de-AT", 0, true},
        {"language configured, row written without one", "de-AT", "", 0, true},
    };
    for (const auto& c : cases) {
        CoreRig rig(config_with_language(c.configured));
        rig.credentials->set_load_answer(CredentialPresent{"token-1"});
        // The row has to exist before it is aged, as the update below would change nothing in an
        // empty table.
        ASSERT_TRUE(store::upsert_account(*rig.store, cached_account("Cached"), c.cached_for).has_value());
        {
            // The inner block ends the write access before the load runs.
            auto access = rig.store->write();
            ASSERT_TRUE(
                access.writer
                    .execute(std::format("UPDATE account SET fetched_at = fetched_at - {}", c.age_seconds))
                    .has_value());
        }
        // Queued even where no fetch is expected, so that an unwanted request would succeed and
        // show up in both the plan name and the count.
        rig.http->answer_next(account_reply({.plan_name = "Fetched"}));

        auto result = async::block_on(load_account(rig.core), 5s);
        ASSERT_TRUE(result.has_value()) << c.name;
        ASSERT_TRUE(result->has_value()) << c.name << ": " << result->error().display();
        EXPECT_EQ((*result)->plan_name, c.fetches ? "Fetched" : "Cached") << c.name;
        EXPECT_EQ(rig.http->request_count(), c.fetches ? 1u : 0u) << c.name;
        if (c.fetches) {
            // The fetched account now answers the next load without a request.
            auto again = async::block_on(load_account(rig.core), 5s);
            ASSERT_TRUE(again.has_value() && again->has_value()) << c.name;
            EXPECT_EQ((*again)->plan_name, "Fetched") << c.name;
            EXPECT_EQ(rig.http->request_count(), 1u) << c.name;
        }
    }
}

// The fetch behind a load caches and notifies just as a direct one does.
TEST_F(AccountFetch, LoadWithAnEmptyCacheFetchesAndTells) {
    rig_.http->answer_next(account_reply());
    auto account = load();
    ASSERT_TRUE(account.has_value()) << account.error().display();
    EXPECT_EQ(account->username, "ada");
    EXPECT_EQ(rig_.http->request_count(), 1u);
    EXPECT_EQ(told_, 1);
}

TEST_F(AccountFetch, AnUnusableCacheFailsTheLoadButNotTheFetch) {
    // Without the table, both the read and the write of the cache fail.
    run_on_writer("DROP TABLE account");

    auto loaded = load();
    ASSERT_FALSE(loaded.has_value());
    EXPECT_EQ(loaded.error().kind, CoreErrorKind::Storage);
    // The storage error is returned as it is; the load does not fall back to a request.
    EXPECT_EQ(rig_.http->request_count(), 0u);

    // The fetch cannot read or write the cache, yet the caller gets the
    // account, and with nothing known cached the listeners hear of it.
    rig_.http->answer_next(account_reply());
    auto fetched = fetch();
    ASSERT_TRUE(fetched.has_value()) << fetched.error().display();
    EXPECT_EQ(fetched->username, "ada");
    EXPECT_EQ(told_, 1);
}

TEST(AccountEq, ComparesEveryField) {
    using Change = void (*)(store::CachedAccount&);
    // Each entry changes one field, so a field that account_eq leaves out fails under its own
    // name. A field added to CachedAccount needs an entry here, or nothing notices when the
    // comparison misses it.
    const std::vector<std::pair<const char*, Change>> changes = {
        {"username", [](store::CachedAccount& a) { a.username = "other"; }},
        {"email absent", [](store::CachedAccount& a) { a.email.reset(); }},
        {"email text", [](store::CachedAccount& a) { a.email = "x@example.test"; }},
        {"created_at by a nanosecond", [](store::CachedAccount& a) { a.created_at->nanos += 1; }},
        {"created_at absent", [](store::CachedAccount& a) { a.created_at.reset(); }},
        {"locale", [](store::CachedAccount& a) { a.locale = "fr"; }},
        {"plan kind", [](store::CachedAccount& a) { a.plan_kind = store::PlanKind::Grace; }},
        {"plan tier", [](store::CachedAccount& a) { a.plan_tier = "team"; }},
        {"plan name", [](store::CachedAccount& a) { a.plan_name = "Team"; }},
        {"plan status label", [](store::CachedAccount& a) { a.plan_status_label = "Ends"; }},
        {"plan renews", [](store::CachedAccount& a) { a.plan_renews = !a.plan_renews; }},
        {"plan access through",
         [](store::CachedAccount& a) { a.plan_access_through = api::UtcInstant{5, 0}; }},
        {"plan store", [](store::CachedAccount& a) { a.plan_store = "web"; }},
        {"plan action kind",
         [](store::CachedAccount& a) { a.plan_action_kind = store::PlanActionKind::Checkout; }},
        {"plan action label", [](store::CachedAccount& a) { a.plan_action_label = "Buy"; }},
    };
    // Email and created_at need values first: resetting an empty one would change nothing, and the
    // nanosecond entry reads through created_at.
    store::CachedAccount base = cached_account("Pro");
    base.email = "ada@example.test";
    base.created_at = api::UtcInstant{1'700'000'000, 250'000'000};
    EXPECT_TRUE(account_eq(base, base));
    store::CachedAccount copy = base;
    EXPECT_TRUE(account_eq(base, copy));
    for (const auto& [name, change] : changes) {
        store::CachedAccount changed = base;
        change(changed);
        // Both orders are tried, since a comparison that looked at an optional only when the left
        // side has one would pass in one direction and miss the difference in the other.
        EXPECT_FALSE(account_eq(base, changed)) << name;
        EXPECT_FALSE(account_eq(changed, base)) << name;
    }
}

}  // namespace
}  // namespace vorna::core
