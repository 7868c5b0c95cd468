// The notification writes and the account fetch end to end: the real HTTP
// transport against the service double over HTTPS on loopback, the real
// in-memory store and the inbox model. After each write and its follow-up
// sync, the cache must hold exactly what the double holds.

#include <gtest/gtest.h>

#include <algorithm>
#include <charconv>
#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "async/block_on.h"
#include "core/account_fetch.h"
#include "core/notification_writes.h"
#include "core/registries.h"
#include "core/sync_pass.h"
#include "core/vorna.h"
#include "core_rig.h"
#include "service_double.h"
#include "store/inbox.h"
#include "store/sync_state.h"
#include "transport/http.h"
#include "transport/runtime.h"

namespace vorna::core {
namespace {

using namespace std::chrono_literals;
using Ids = std::vector<std::int64_t>;

// The integers of the JSON array that follows `"key":` in `json` (the
// double's state is flat enough for this).
Ids int_array_after(std::string_view json, std::string_view key) {
    Ids ids;
    // The key is searched with its quotes on, so `read` cannot match inside `read_watermark`. The
    // first hit counts, and a missing key or an unclosed bracket gives an empty list.
    auto at = json.find("\"" + std::string(key) + "\"");
    if (at == std::string_view::npos) return ids;
    auto open = json.find('[', at);
    auto close = json.find(']', open);
    if (open == std::string_view::npos || close == std::string_view::npos) return ids;
    auto list = json.substr(open + 1, close - open - 1);
    // For `[7, 12]` the list is `7, 12`: 7 is parsed and cut off, the search for a digit or minus
    // then skips the comma and space, and 12 follows. A lone minus or a number too big for 64 bits
    // ends the loop with the ids found so far.
    while (!list.empty()) {
        auto start = list.find_first_of("-0123456789");
        if (start == std::string_view::npos) break;
        list.remove_prefix(start);
        std::int64_t value = 0;
        auto [end, ec] = std::from_chars(list.data(), list.data() + list.size(), value);
        if (ec != std::errc{}) break;
        ids.push_back(value);
        list.remove_prefix(static_cast<std::size_t>(end - list.data()));
    }
    return ids;
}

// Reads the first number after the key's colon. An `n` met before a digit or minus is taken as the
// start of null, so null and an absent key both give nullopt, as does a number that does not fit.
std::optional<std::int64_t> int_after(std::string_view json, std::string_view key) {
    auto at = json.find("\"" + std::string(key) + "\"");
    if (at == std::string_view::npos) return std::nullopt;
    auto colon = json.find(':', at);
    auto start = json.find_first_of("-0123456789n", colon);
    if (start == std::string_view::npos || json[start] == 'n') return std::nullopt;
    std::int64_t value = 0;
    auto [end, ec] = std::from_chars(json.data() + start, json.data() + json.size(), value);
    if (ec != std::errc{}) return std::nullopt;
    return value;
}

class WritesAgainstDouble : public ::vorna::test::ServiceDoubleTest {
  protected:
    void SetUp() override {
        ServiceDoubleTest::SetUp();
        auto runtime = transport::shared_runtime();
        ASSERT_TRUE(runtime.has_value());
        auto http = transport::http_transport_new(*runtime);
        ASSERT_TRUE(http.has_value());
        CoreConfig config;
        config.api_base = service().api_base();
        config.api_version = service().api_version();
        // The account test depends on this: asked for de-AT, the double answers with locale `de`.
        config.accept_language = "de-AT";
        credentials_->set_load_answer(CredentialPresent{token_});
        // The core and the inbox model share store_, so what a write or sync changes is what
        // cached_ids and shown read back. The manual clock's handle is not kept, so no test moves
        // time on.
        core_ = new_vorna(std::move(config), std::move(*http), credentials_, store_,
                          std::make_shared<async::ManualClock>(), nullptr);
        inbox_ = store::inbox_new(store_);
    }

    // Takes the task over and blocks the test on it for up to 20 seconds. Just the waiting result
    // is unwrapped; the operation's own success or error goes back to the caller to check.
    template <class T>
    T run(async::Task<T> task) {
        auto result = async::block_on(std::move(task), 20s);
        EXPECT_TRUE(result.has_value()) << "the operation did not finish";
        return std::move(*result);
    }

    std::string double_state() {
        auto state = service().control("GET", "/state");
        EXPECT_TRUE(state.has_value());
        return state ? state->body : std::string{};
    }

    // Every row of the cache table, whatever the overlay says.
    Ids cached_ids() {
        Ids ids;
        auto access = store_->read();
        auto rows = access.reader.cached("SELECT id FROM notification ORDER BY id");
        EXPECT_TRUE(rows.has_value());
        if (!rows) return ids;
        while ((*rows)->step().value_or(false)) ids.push_back((*rows)->column_int64(0).value_or(-1));
        return ids;
    }

    std::optional<std::int64_t> stored_read_watermark() {
        auto access = store_->read();
        auto mark = store::load_read_watermark(access.reader);
        EXPECT_TRUE(mark.has_value());
        return mark ? *mark : std::nullopt;
    }

    // The rows the inbox shows, by id, with how many read as unread.
    std::pair<Ids, std::int64_t> shown() {
        auto page = store::inbox_load_page(*inbox_);
        EXPECT_TRUE(page.has_value());
        Ids ids;
        // The -1 keeps a page that did not load from passing as an inbox with no unread rows.
        if (!page) return {ids, -1};
        for (const auto& section : page->sections)
            for (const auto& record : section.rows) ids.push_back(record.id);
        // Rows come grouped by section, so they are put in id order to be comparable with
        // cached_ids and the double's list.
        std::ranges::sort(ids);
        return {ids, page->unread_total};
    }

    // The cache, the inbox and the double agree on which notifications exist.
    void expect_cache_matches_double() {
        const auto state = double_state();
        const auto on_service = int_array_after(state, "notifications");
        EXPECT_EQ(cached_ids(), on_service);
        EXPECT_EQ(shown().first, on_service);
    }

    // Members are destroyed in reverse order, so inbox_ and core_ are released before the store
    // and credentials handles they were built from.
    std::shared_ptr<test::FakeCredentialStore> credentials_ = std::make_shared<test::FakeCredentialStore>();
    store::StoreHandle store_ = test::make_memory_store();
    VornaHandle core_;
    store::InboxHandle inbox_;
};

// One core goes through the writes in turn, so each stage starts from the state the last one left:
// five rows, four after the single delete, five again after the second seeding, none at the end.
TEST_F(WritesAgainstDouble, DeleteMarkReadAndDeleteAllReachTheServiceAndTheCacheFollows) {
    const auto seeded = service().seed_notifications(5);
    ASSERT_EQ(seeded.size(), 5u);
    ASSERT_TRUE(run(run_sync_pass(core_)).has_value());
    expect_cache_matches_double();
    EXPECT_EQ(shown().second, 5);

    // Delete one.
    auto deleted = run(delete_notification(core_, seeded[2]));
    ASSERT_TRUE(deleted.has_value()) << deleted.error().display();
    EXPECT_EQ(int_array_after(double_state(), "notifications"),
              (Ids{seeded[0], seeded[1], seeded[3], seeded[4]}));
    expect_cache_matches_double();

    // Mark all read: the service's watermark comes back and the cache reads it.
    auto marked = run(mark_all_read(core_));
    ASSERT_TRUE(marked.has_value()) << marked.error().display();
    // The mark is the newest id left, and it must agree in three places: the reply, the double and
    // the local store.
    EXPECT_EQ(marked->read_watermark, seeded[4]);
    EXPECT_EQ(int_after(double_state(), "read_watermark"), seeded[4]);
    EXPECT_EQ(stored_read_watermark(), seeded[4]);
    expect_cache_matches_double();
    EXPECT_EQ(shown().second, 0);

    // A notification that arrives later is unread.
    const auto later = service().seed_notifications(1);
    ASSERT_TRUE(run(run_sync_pass(core_)).has_value());
    expect_cache_matches_double();
    EXPECT_EQ(shown().second, 1);

    // Delete all.
    auto cleared = run(delete_all_notifications(core_));
    ASSERT_TRUE(cleared.has_value()) << cleared.error().display();
    // The delete mark is the id of the last notification seeded, the newest one the service held.
    EXPECT_EQ(cleared->delete_watermark, later[0]);
    EXPECT_EQ(int_array_after(double_state(), "notifications"), Ids{});
    expect_cache_matches_double();
    EXPECT_EQ(cached_ids(), Ids{});
}

TEST_F(WritesAgainstDouble, ARefusedDeleteBringsTheRowBack) {
    const auto seeded = service().seed_notifications(2);
    ASSERT_TRUE(run(run_sync_pass(core_)).has_value());
    // The fault is limited to DELETE, so the follow-up reads of the list still get real answers
    // and can restore the row.
    service().add_fault(::vorna::test::Fault::answer("/notifications/*", 500).with_method("DELETE"));

    auto deleted = run(delete_notification(core_, seeded[0]));
    ASSERT_FALSE(deleted.has_value());
    EXPECT_EQ(deleted.error().kind, CoreErrorKind::ServerError);
    expect_cache_matches_double();
    // Agreement with the double would also hold if both sides had lost the row; comparing with the
    // two seeded ids shows that it came back.
    EXPECT_EQ(shown().first, seeded);

    // An id the service does not know: its own not-found problem.
    auto unknown = run(delete_notification(core_, 999'999));
    // NotFound, unlike the ServerError above, shows that this answer came from the double's own
    // lookup and not from the fault.
    ASSERT_FALSE(unknown.has_value());
    EXPECT_EQ(unknown.error().kind, CoreErrorKind::NotFound);
    expect_cache_matches_double();
}

TEST_F(WritesAgainstDouble, AnInvalidBearerIsRejected) {
    // Replaces the token given in SetUp after the core was built, so the core has to load the
    // credential when the write runs.
    credentials_->set_load_answer(CredentialPresent{"vt_not-issued"});
    auto marked = run(mark_all_read(core_));
    ASSERT_FALSE(marked.has_value());
    EXPECT_EQ(marked.error().kind, CoreErrorKind::InvalidToken);
    EXPECT_EQ(credentials_->rejections(), std::vector<RejectionKind>{RejectionKind::Unauthorized});
}

TEST_F(WritesAgainstDouble, AccountFetchTellsListenersOnlyOfAChange) {
    int told = 0;
    auto subscription = subscribe_account_changes(*core_, [&told] { ++told; });

    auto first = run(fetch_account(core_));
    ASSERT_TRUE(first.has_value()) << first.error().display();
    EXPECT_EQ(first->username, "tester");
    // The double answers in the language asked for.
    EXPECT_EQ(first->locale, "de");
    // Nothing was cached before, so the first account counts as a change.
    EXPECT_EQ(told, 1);

    ASSERT_TRUE(run(fetch_account(core_)).has_value());
    EXPECT_EQ(told, 1);

    service().set_account(
        R"({"created_at":"2024-05-01T10:00:00Z","email":"tester@example.invalid","locale":"en",)"
        R"("plan":{"action":{"kind":"checkout","label":"Upgrade"},"kind":"free","name":"Free Plus",)"
        R"("renews":false,"status_label":"Active","tier":"free"},"terms_acceptance_required":false,)"
        R"("username":"tester"})");
    auto loaded = run(load_account(core_));
    ASSERT_TRUE(loaded.has_value());
    // Fresh in the cache: the change is not seen until the next fetch.
    EXPECT_EQ(loaded->plan_name, "Free");
    auto changed = run(fetch_account(core_));
    ASSERT_TRUE(changed.has_value());
    EXPECT_EQ(changed->plan_name, "Free Plus");
    EXPECT_EQ(told, 2);
}

}  // namespace
}  // namespace vorna::core
