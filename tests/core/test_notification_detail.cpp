// The detail model of one notification: cache first, the service second, and
// "gone" whenever the notification is deleted, being deleted or cleared.

#include <gtest/gtest.h>

#include <chrono>
#include <format>
#include <vector>

#include "async/block_on.h"
#include "async/spawn.h"
#include "async/wait.h"
#include "core/notification_detail.h"
#include "core/registries.h"
#include "core/vorna.h"
#include "core_rig.h"
#include "store/pending_writes.h"
#include "store/sync_apply.h"

namespace vorna::core {
namespace {

using namespace std::chrono_literals;
using test::CoreRig;
using test::FakeHttpTransport;

// Drives the detail model of one notification against a scripted transport and a store, and
// compares the snapshot it shows at each stage. Rows enter and leave the store through one-op sync
// pages, while service answers are queued before the fetch that uses them. The event text tells
// the two sources apart: "cached" comes from the store, "fetched" from a reply. A pending delete
// or clear is played in two steps, first the store's overlay and then the core's notice, as the
// model hears of both.
api::Notification notification(std::int64_t id, std::string event = "cached") {
    api::Notification n;
    n.id = id;
    n.application = "app";
    n.event = std::move(event);
    n.date = api::UtcInstant{1'797'508'800, 0};
    n.priority = api::Priority::High;
    return n;
}

// Carries the same instant and priority as notification(), so the event is what distinguishes a
// fetched record from a cached one. The body says nothing about a read state. Doubled braces are
// std::format escapes for literal ones.
transport::HttpOutcome notification_reply(std::int64_t id) {
    return FakeHttpTransport::reply(
        200, std::format(R"({{"id":{},"application":"app","event":"fetched","date":"2026-12-17T12:00:00Z",)"
                         R"("priority":"high"}})",
                         id));
}

// The status goes into both the HTTP reply and the JSON body, so the two cannot disagree.
transport::HttpOutcome problem(std::uint16_t status, std::string_view code) {
    return FakeHttpTransport::reply(
        status,
        std::format(R"({{"code":"{}","title":"t","status":{},"detail":"d","instance":"/i"}})", code, status));
}

class Detail : public ::testing::Test {
  protected:
    // Without a bearer to load, a fetch could not get as far as the scripted transport.
    void SetUp() override { rig_.credentials->set_load_answer(CredentialPresent{"token"}); }

    // The ASSERT inside this helper returns only from the helper; a test that calls it runs on
    // after a failure.
    void cache(std::int64_t id) {
        std::vector<api::SyncOp> ops{{"notification", id, notification(id), "upsert"}};
        ASSERT_TRUE(store::apply_sync_page(*rig_.store, ops, "c", {}).has_value());
    }
    // A delete op carries no record, hence the nullopt where cache() passes one.
    void uncache(std::int64_t id) {
        std::vector<api::SyncOp> ops{{"notification", id, std::nullopt, "delete"}};
        ASSERT_TRUE(store::apply_sync_page(*rig_.store, ops, "c", {}).has_value());
    }

    // Asserts only that the fetch ended within 5 seconds. A fetch answered with a 500 passes here
    // too, so tests read the outcome from the snapshot.
    void fetch(const std::shared_ptr<DetailModel>& detail) {
        ASSERT_TRUE(async::block_on(detail_fetch(detail), 5s).has_value());
    }

    // Loading, gone and failed all give "(not found)", so tests that must tell those apart compare
    // the whole variant instead.
    std::string event_of(const NotificationDetail& shown) {
        const auto* found = std::get_if<DetailFound>(&shown);
        return found ? found->record.event : "(not found)";
    }

    CoreRig rig_;
};

TEST_F(Detail, CachedRowAnswersWithoutARequest) {
    cache(7);
    auto detail = watch_notification_detail(rig_.core, 7);
    EXPECT_EQ(event_of(detail_snapshot(*detail)), "cached");
    // No answer is scripted: with the row in the store, the fetch must end without reaching the
    // transport.
    fetch(detail);
    EXPECT_EQ(rig_.http->request_count(), 0u);
}

TEST_F(Detail, FetchOutcomes) {
    struct Case {
        const char* name;
        transport::HttpOutcome answer;
        NotificationDetail shown;
        std::size_t rejections;
    };
    const std::vector<Case> cases = {
        {"not found", problem(404, "not_found"), DetailGone{}, 0},
        {"server error", problem(500, "server_error"), DetailFailed{}, 0},
        {"transport failure", std::unexpected(transport::TransportError::timeout()), DetailFailed{}, 0},
        {"refused bearer", problem(401, "invalid_token"), DetailFailed{}, 1},
    };
    for (const auto& c : cases) {
        // A rig for each case keeps one case's rejected bearer and request count out of the next.
        CoreRig rig;
        rig.credentials->set_load_answer(CredentialPresent{"token"});
        auto detail = watch_notification_detail(rig.core, 9);
        // With no row and no fetch yet, the model has nothing to show but loading.
        EXPECT_EQ(detail_snapshot(*detail), NotificationDetail{DetailLoading{}}) << c.name;
        rig.http->answer_next(c.answer);
        ASSERT_TRUE(async::block_on(detail_fetch(detail), 5s).has_value());
        EXPECT_EQ(detail_snapshot(*detail), c.shown) << c.name;
        EXPECT_EQ(rig.credentials->rejections().size(), c.rejections) << c.name;
        // Stops the test before requests()[0] could index an empty list.
        ASSERT_EQ(rig.http->request_count(), 1u);
        EXPECT_EQ(rig.http->requests()[0].url, "https://api.vorna.test/2/notifications/9");
    }
}

TEST_F(Detail, FetchedNotificationIsShownUnreadAndSurvivesALaterFailure) {
    auto detail = watch_notification_detail(rig_.core, 3);
    rig_.http->answer_next(notification_reply(3));
    fetch(detail);
    auto shown = detail_snapshot(*detail);
    // Must be an ASSERT: std::get on the next line throws if the variant holds anything but
    // DetailFound.
    ASSERT_EQ(event_of(shown), "fetched");
    EXPECT_FALSE(std::get<DetailFound>(shown).record.read);

    // On a model with nothing to show, a 500 gives DetailFailed, as in FetchOutcomes. Here the
    // copy from the first fetch has to win over it.
    rig_.http->answer_next(problem(500, "server_error"));
    fetch(detail);
    EXPECT_EQ(event_of(detail_snapshot(*detail)), "fetched");
}

TEST_F(Detail, RowSeenThenRemovedIsGoneEvenWithAFetchedCopy) {
    auto detail = watch_notification_detail(rig_.core, 4);
    rig_.http->answer_next(notification_reply(4));
    fetch(detail);
    cache(4);
    // The stored row outranks the fetched copy. Once it is removed, the model must not fall back
    // to that copy, which would bring a deleted notification back.
    EXPECT_EQ(event_of(detail_snapshot(*detail)), "cached");
    uncache(4);
    EXPECT_EQ(detail_snapshot(*detail), NotificationDetail{DetailGone{}});
}

TEST_F(Detail, PendingDeleteAndClearAllShowGoneUntilTheyEnd) {
    cache(5);
    auto detail = watch_notification_detail(rig_.core, 5);
    int told = 0;
    auto subscription = detail_subscribe(detail, [&told] { ++told; });

    store::begin_pending_delete(*rig_.store, 5);
    notify_notification_pending(*rig_.core, 5, true);
    EXPECT_EQ(detail_snapshot(*detail), NotificationDetail{DetailGone{}});
    // The delete failed: the row is back.
    store::end_pending_delete(*rig_.store, 5);
    notify_notification_pending(*rig_.core, 5, false);
    EXPECT_EQ(event_of(detail_snapshot(*detail)), "cached");

    // The bound is inclusive: a clear up to 5 hides notification 5 itself. The ticket names this
    // one entry, so that ending it lifts no other.
    const auto ticket = store::begin_pending_clear_all(*rig_.store, 5);
    notify_clear_all_pending(*rig_.core, true);
    EXPECT_EQ(detail_snapshot(*detail), NotificationDetail{DetailGone{}});
    store::end_pending_clear_all(*rig_.store, ticket);
    notify_clear_all_pending(*rig_.core, false);
    EXPECT_EQ(event_of(detail_snapshot(*detail)), "cached");

    // A notice about another notification changes nothing and tells nobody.
    const int before = told;
    notify_notification_pending(*rig_.core, 6, true);
    EXPECT_EQ(told, before);
    EXPECT_GE(told, 8);  // four overlay changes and four notices
}

// Looks at the model twice during one fetch, which a plain block_on of the fetch could not do. The
// shared_ptr is taken by value so that the coroutine frame keeps the model alive across
// suspensions.
async::Task<std::vector<NotificationDetail>> retry_shows_loading(std::shared_ptr<DetailModel> detail,
                                                                 FakeHttpTransport* http) {
    std::vector<NotificationDetail> seen;
    auto fetching = async::spawn_local(detail_fetch(detail));
    // Waking the waker on each call makes this a poll loop. held_count() is given no waker, so
    // nothing here would otherwise resume the wait.
    co_await async::wait_until([http](const async::Waker& waker) {
        waker.wake();
        return http->held_count() == 1;
    });
    seen.push_back(detail_snapshot(*detail));
    http->release_all();
    // Releasing only lets the answer through; the fetch has to finish before the second snapshot
    // means anything.
    co_await fetching;
    seen.push_back(detail_snapshot(*detail));
    co_return seen;
}

TEST_F(Detail, RetryAfterAFailureShowsLoadingUntilTheAnswer) {
    auto detail = watch_notification_detail(rig_.core, 8);
    rig_.http->answer_next(problem(503, "server_error"));
    fetch(detail);
    ASSERT_EQ(detail_snapshot(*detail), NotificationDetail{DetailFailed{}});

    // Holding the reply keeps the retry open long enough to see that loading replaces the earlier
    // failure.
    rig_.http->answer_next(notification_reply(8), /*hold=*/true);
    auto seen = async::block_on(retry_shows_loading(detail, rig_.http.get()), 5s);
    ASSERT_TRUE(seen.has_value());
    ASSERT_EQ(seen->size(), 2u);
    EXPECT_EQ((*seen)[0], NotificationDetail{DetailLoading{}});
    EXPECT_EQ(event_of((*seen)[1]), "fetched");
}

TEST_F(Detail, ListenersDoNotKeepTheModelAlive) {
    auto detail = watch_notification_detail(rig_.core, 1);
    std::weak_ptr<DetailModel> weak = detail;
    // The subscription stays in scope past the reset, so a listener that owned the model would
    // keep the weak pointer from expiring.
    auto subscription = detail_subscribe(detail, [] {});
    detail.reset();
    EXPECT_TRUE(weak.expired());
    // Store changes and history notices after it went are harmless.
    cache(1);
    notify_notification_pending(*rig_.core, 1, true);
}

}  // namespace
}  // namespace vorna::core
