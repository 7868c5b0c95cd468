// A user's day against the bootstrapped core: signing in with a device code,
// the first sync of a large inbox, live pushes, writes that show at once and
// are then confirmed, a delivery-settings change, a network outage, a bearer
// revoked elsewhere, signing in again and signing out. After every step the
// store must show what the service holds.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include "core/account_fetch.h"
#include "core/notification_writes.h"
#include "core/settings_save.h"
#include "core/sync_pass.h"
#include "day_rig.h"
#include "store/account_cache.h"

namespace vorna::test {
namespace {

using namespace std::chrono_literals;

class ScenarioDay : public DayRigTest {
  protected:
    std::size_t count_requests(std::string_view method, std::string_view endpoint, std::size_t since = 0) {
        std::size_t count = 0;
        for (const auto& request : service().requests(since))
            if (request.method == method && request.endpoint == endpoint) ++count;
        return count;
    }

    // The socket events of kind "open" recorded so far.
    std::size_t channel_opens() {
        std::size_t opens = 0;
        for (const auto& frame : service().frames())
            if (frame.kind == "open") ++opens;
        return opens;
    }

    bool channel_joined_on_sync() {
        const auto inbox = rig->double_inbox();
        return std::ranges::count(inbox.connection_topics, std::string("sync")) == 1;
    }

    std::optional<store::CachedAccount> cached_account() {
        auto row = store::read_account(rig->store(), 24 * 3600, core::requested_locale(*rig->core()));
        if (!row || !row->has_value()) return std::nullopt;
        return (*row)->account;
    }
};

TEST_F(ScenarioDay, AUsersDay) {
    // A short polling interval keeps the device sign-in quick, and larger
    // pages keep the first sync of 10,000 notifications within the test's time.
    service().configure(R"({"device_interval": 1, "page_size": 500})");

    // ---- start-up: nothing stored, so the session settles signed out.
    ASSERT_TRUE(rig->bootstrap().has_value());
    rig->start_supervision();
    rig->verify_stored_session();
    ASSERT_TRUE(rig->run_until([&] { return rig->session_view().is<host::SessionView::SignedOut>(); }));
    EXPECT_EQ(rig->session_view().get_if<host::SessionView::SignedOut>()->notice, std::nullopt);
    EXPECT_TRUE(rig->store_matches_double());

    // ---- the inbox waiting at the service, then the device sign-in.
    ASSERT_EQ(service().seed_notifications(10'000).size(), 10'000u);
    ASSERT_TRUE(rig->sign_in_with_device_code());
    const auto first_bearer = rig->held_bearer();
    ASSERT_TRUE(first_bearer.has_value());
    EXPECT_TRUE(std::ranges::contains(rig->double_inbox().tokens, *first_bearer));
    EXPECT_FALSE(rig->portal().calls_of("RetrieveSecret").empty()) << "the bearer was not sealed";
    ASSERT_TRUE(std::filesystem::is_regular_file(rig->credential_file()));
    struct stat info{};
    ASSERT_EQ(::stat(rig->credential_file().c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0600u);
    {
        // The sealed file does not hold the bearer in the clear.
        std::ifstream file(rig->credential_file(), std::ios::binary);
        const std::string sealed((std::istreambuf_iterator<char>(file)), {});
        EXPECT_EQ(sealed.find(*first_bearer), std::string::npos);
    }

    // ---- the first sync brings all 10,000 into the store.
    ASSERT_TRUE(rig->await_store_matches_double(100s));
    ASSERT_EQ(rig->store_rows().size(), 10'000u);
    for (const auto& request : service().requests()) {
        if (request.endpoint != "/sync") continue;
        EXPECT_EQ(request.header("authorization"), "Bearer " + *first_bearer);
        EXPECT_EQ(request.answer, 200) << request.query;
    }

    // The channel is up and joined, and this desktop registered.
    ASSERT_TRUE(rig->run_until([&] { return channel_joined_on_sync(); }));
    ASSERT_TRUE(rig->run_until([&] { return rig->double_inbox().destinations.size() == 1; }));

    // ---- live pushes: an alert becomes a desktop notification (the
    // alerter subscribing is what makes the channel join the alerts topic).
    ASSERT_TRUE(rig->enable_alerting());
    const std::string alerts_topic = "alerts:" + std::to_string(rig->double_inbox().destinations[0].id);
    ASSERT_TRUE(rig->run_until([&] {
        return std::ranges::contains(rig->double_inbox().connection_topics, alerts_topic);
    })) << "the channel did not join "
        << alerts_topic;
    const std::int64_t alerted = service().alert(R"({"description": "Disk almost full"})");
    ASSERT_GT(alerted, 0);
    const std::string desktop_id = "'notification-" + std::to_string(alerted) + "'";
    ASSERT_TRUE(rig->run_until([&] {
        for (const auto& call : rig->gtk_notifications()->calls_of("AddNotification"))
            if (call.arguments.find(desktop_id) != std::string::npos) return true;
        return false;
    })) << "the alert did not reach the notification server";
    {
        const auto posted = rig->gtk_notifications()->calls_of("AddNotification");
        ASSERT_EQ(posted.size(), 1u);
        EXPECT_NE(posted[0].arguments.find("('com.vornaapp.Vorna', " + desktop_id), std::string::npos)
            << posted[0].arguments;
        EXPECT_NE(posted[0].arguments.find("Disk almost full"), std::string::npos) << posted[0].arguments;
    }
    ASSERT_TRUE(rig->await_store_matches_double());

    // ---- "sync" brings new notifications.
    const std::size_t before_push = service().requests().size();
    const auto pushed = service().seed_notifications(3, /*push=*/true);
    ASSERT_EQ(pushed.size(), 3u);
    ASSERT_TRUE(rig->await_store_matches_double());
    EXPECT_GE(count_requests("GET", "/sync", before_push), 1u);

    // "account" updates the cached account.
    service().set_account(R"({"created_at": "2024-05-01T10:00:00Z", "email": "renamed@example.invalid",
        "locale": "en", "plan": {"access_through": null, "action": {"kind": "manage", "label": "Manage plan"},
        "kind": "paid", "name": "Pro", "renews": true, "status_label": "Active", "store": null, "tier": "pro"},
        "terms_acceptance_required": false, "username": "renamed"})",
                          /*push=*/true);
    ASSERT_TRUE(rig->run_until([&] {
        auto account = cached_account();
        return account && account->username == "renamed";
    })) << "the account push did not update the cached account";
    EXPECT_EQ(cached_account()->email, "renamed@example.invalid");
    EXPECT_EQ(cached_account()->plan_tier, "pro");

    // ---- mark all read: read at once (pending), then at the service.
    service().add_fault(Fault::act("/notifications/mark-read", "hold").with_method("POST"));
    auto marking = rig->start(core::mark_all_read(rig->core()));
    ASSERT_TRUE(rig->run_until([&] { return rig->double_inbox().held == 1; }));
    ASSERT_TRUE(rig->run_until([&] {
        auto rows = rig->store_rows();
        return std::ranges::all_of(rows, [](const auto& row) { return row.read; });
    })) << "mark-all-read did not show before the service answered";
    EXPECT_EQ(rig->double_inbox().read_watermark, std::nullopt);
    EXPECT_FALSE(rig->store_matches_double()) << "the pending overlay should differ from the service";
    EXPECT_EQ(service().release_held(), 1);
    ASSERT_TRUE(rig->run_until([&] { return marking->has_value(); }));
    ASSERT_TRUE(marking->value().has_value()) << marking->value().error().display();
    ASSERT_TRUE(rig->await_store_matches_double());
    EXPECT_EQ(rig->double_inbox().read_watermark, rig->double_inbox().ids.back());
    // Read everywhere, so the desktop notification is taken away.
    ASSERT_TRUE(rig->run_until([&] {
        for (const auto& call : rig->gtk_notifications()->calls_of("RemoveNotification"))
            if (call.arguments.find(desktop_id) != std::string::npos) return true;
        return false;
    })) << "the read alert was not withdrawn";

    // ---- delete one: hidden at once, then gone at the service.
    const std::int64_t doomed = pushed.front();
    service().add_fault(Fault::act("/notifications/*", "hold").with_method("DELETE"));
    auto deleting = rig->start(core::delete_notification(rig->core(), doomed));
    ASSERT_TRUE(rig->run_until([&] { return rig->double_inbox().held == 1; }));
    ASSERT_TRUE(rig->run_until([&] {
        auto rows = rig->store_rows();
        return std::ranges::none_of(rows, [&](const auto& row) { return row.id == doomed; });
    })) << "the deletion did not show before the service answered";
    EXPECT_TRUE(std::ranges::contains(rig->double_inbox().ids, doomed));
    EXPECT_EQ(service().release_held(), 1);
    ASSERT_TRUE(rig->run_until([&] { return deleting->has_value(); }));
    ASSERT_TRUE(deleting->value().has_value()) << deleting->value().error().display();
    ASSERT_TRUE(rig->await_store_matches_double());
    EXPECT_FALSE(std::ranges::contains(rig->double_inbox().ids, doomed));

    // ---- a delivery-settings change: exactly one PUT.
    const std::size_t before_save = service().requests().size();
    core::SettingsEdit edit;
    edit.start = "22:00";
    edit.end = "07:00";
    edit.dnd = true;
    edit.quiet_enabled = true;
    edit.min_priority = api::Priority::High;
    core::queue_destination_settings(*rig->core(), edit);
    ASSERT_TRUE(rig->run_until([&] {
        auto destinations = rig->double_inbox().destinations;
        return destinations.size() == 1 && destinations[0].dnd && destinations[0].min_priority == "high";
    })) << "the settings did not reach the service";
    ASSERT_TRUE(rig->run_until([&] {
        return core::settings_save_status(*rig->core()).activity == core::SaveActivity::NothingPending;
    }));
    EXPECT_EQ(core::settings_save_status(*rig->core()).outcome, core::SaveOutcome::NoFailure);
    EXPECT_EQ(count_requests("PUT", "/destinations/current", before_save), 1u);

    // ---- the connection is lost: the channel connects again after its
    // back-off (the shortest step waits at least 250 ms)...
    std::size_t opens_before = channel_opens();
    const auto dropped_at = std::chrono::steady_clock::now();
    ASSERT_GE(service().drop_connections(), 1);
    ASSERT_TRUE(
        rig->run_until([&] { return channel_opens() > opens_before && channel_joined_on_sync(); }, 30s))
        << "the channel did not reconnect after a lost connection";
    EXPECT_GE(std::chrono::steady_clock::now() - dropped_at, 250ms)
        << "the channel reconnected without a back-off";

    // ---- ...and when the network drops and comes back, the restart sweep
    // connects it again.
    opens_before = channel_opens();
    ASSERT_GE(service().drop_connections(), 1);
    rig->announce_network(false);
    rig->announce_network(true);
    ASSERT_TRUE(
        rig->run_until([&] { return channel_opens() > opens_before && channel_joined_on_sync(); }, 30s))
        << "the channel did not reconnect";
    // It carries pushes again.
    const auto after_outage = service().seed_notifications(2, /*push=*/true);
    ASSERT_TRUE(rig->await_store_matches_double());
    // The restart sweep woke the settings save, which had nothing to send.
    EXPECT_EQ(count_requests("PUT", "/destinations/current", before_save), 1u);

    // ---- the bearer is revoked elsewhere: the next call is refused and the
    // session ends signed out with its notice.
    auto revoked = rig->revoke_at_double(*first_bearer);
    ASSERT_TRUE(revoked.has_value()) << revoked.error();
    EXPECT_LT(*revoked, 300);
    const std::size_t before_revoke = service().requests().size();
    auto refused = rig->run(core::run_sync_pass(rig->core()));
    ASSERT_TRUE(refused.has_value());
    EXPECT_FALSE(refused->has_value()) << "a sync with a revoked bearer succeeded";
    bool saw_401 = false;
    for (const auto& request : service().requests(before_revoke)) saw_401 = saw_401 || request.answer == 401;
    EXPECT_TRUE(saw_401);
    ASSERT_TRUE(rig->run_until([&] { return rig->session_view().is<host::SessionView::SignedOut>(); }))
        << "the rejected session did not end";
    EXPECT_EQ(rig->session_view().get_if<host::SessionView::SignedOut>()->notice,
              std::optional<std::string_view>(host::kNoticeSessionRejected));
    EXPECT_EQ(rig->views().back(), rig->session_view()) << "the window was not told";

    // ---- sign in again: a new bearer, and the store follows the service.
    ASSERT_TRUE(rig->sign_in_with_device_code());
    const auto second_bearer = rig->held_bearer();
    ASSERT_TRUE(second_bearer.has_value());
    EXPECT_NE(*second_bearer, *first_bearer);
    ASSERT_TRUE(rig->await_store_matches_double(100s));
    EXPECT_TRUE(std::ranges::contains(rig->double_inbox().ids, after_outage.back()));

    // ---- sign out: the service forgets the bearer, the store and the
    // credential file are wiped.
    ASSERT_TRUE(rig->sign_out());
    EXPECT_EQ(rig->session_view().get_if<host::SessionView::SignedOut>()->notice, std::nullopt);
    EXPECT_FALSE(std::ranges::contains(rig->double_inbox().tokens, *second_bearer));
    EXPECT_TRUE(rig->store_rows().empty()) << rig->store_rows().size() << " rows left in the store";
    EXPECT_EQ(cached_account(), std::nullopt);
    EXPECT_FALSE(std::filesystem::exists(rig->credential_file())) << "the credential file was left behind";
    EXPECT_FALSE(rig->held_bearer().has_value());
    EXPECT_TRUE(rig->captured().empty())
        << rig->captured().front().kind << ": " << rig->captured().front().detail;
}

}  // namespace
}  // namespace vorna::test
