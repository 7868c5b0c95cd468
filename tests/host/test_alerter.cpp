// The alerter against a fake gtk notification server on the test's private
// session bus, through the real notifier: alerts come in through the core's
// alert registry, the store is a real in-memory one, time is a clock the test
// sets. Every post and withdrawal is asserted at the server, in order.

#include <glib/gstdio.h>
#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "api/sync_records.h"
#include "config.h"
#include "core/registries.h"
#include "core/session.h"
#include "core_rig.h"
#include "host/alerter.h"
#include "host/core_parts.h"
#include "host/session_controller.h"
#include "port_fakes.h"
#include "store/pending_writes.h"
#include "store/sync_apply.h"
#include "test_log_capture.h"
#include "test_notifications_fake_bus.h"

namespace vorna::host {
namespace {

using api::Priority;
using vorna::test::FakeBusService;
using vorna::test::iterate_until;
using vorna::test::LogCapture;

constexpr const char* kNoEntryWarning = "no desktop entry for this app id; alerting is off";

class SetClock final : public desktop::Clock {
  public:
    desktop::ClockStamp now() const override { return stamp; }
    void set(std::uint64_t seconds, std::uint32_t nanoseconds = 0) {
        stamp.monotonic_seconds = seconds;
        stamp.monotonic_nanoseconds = nanoseconds;
        // The boot-time half runs ahead, as after a suspend: ages must not use it.
        stamp.boottime_seconds = seconds + 100'000;
        stamp.boottime_nanoseconds = nanoseconds;
    }
    desktop::ClockStamp stamp;
};

// One call that reached the server: "add notification-5" or "remove notification-5",
// with the full argument text for content checks.
struct ServerEvent {
    std::string what;
    std::string arguments;
};

class AlerterTest : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        server_ = vorna::test::fake_gtk_notifications().release();
        ASSERT_TRUE(server_->start());
        application_ = g_application_new(VORNA_APP_ID, G_APPLICATION_DEFAULT_FLAGS);
        ASSERT_TRUE(g_application_register(application_, nullptr, nullptr));
    }
    static void TearDownTestSuite() {
        g_clear_object(&application_);
        delete server_;
        server_ = nullptr;
    }

    void SetUp() override {
        vorna::test::drain_main_context();
        clock_->set(1000, 500'000'000);
        server_events();  // leaves behind whatever earlier tests sent
    }
    void TearDown() override { vorna::test::drain_main_context(); }

    AlertingHandle make_alerter(bool allowed = true) {
        return alerter_new(watch_store_changes(*rig_.store), *rig_.core, rig_.store, notifier_, clock_,
                           allowed);
    }

    // Hands the alert to the core's listeners and lets the main loop run the
    // idle that posts it.
    void deliver(std::int64_t id, std::string title = "Title", std::string body = "Body",
                 Priority priority = Priority::Normal) {
        core::deliver_alert(*rig_.core,
                            core::AlertPayload{id, std::move(title), "Header", std::move(body), priority});
        vorna::test::drain_main_context();
    }

    void apply(std::vector<api::SyncOp> ops, store::SyncWatermarks watermarks = {}) {
        ASSERT_TRUE(store::apply_sync_page(*rig_.store, ops, "cursor", watermarks).has_value());
        vorna::test::drain_main_context();  // the reconcile runs on the main loop
    }
    static api::SyncOp upsert(std::int64_t id) {
        api::Notification notification;
        notification.id = id;
        notification.application = "ci";
        notification.event = "build";
        return api::SyncOp{"notification", id, notification, "upsert"};
    }
    static api::SyncOp remove(std::int64_t id) {
        return api::SyncOp{"notification", id, std::nullopt, "delete"};
    }
    void mark_read_up_to(std::int64_t id) { apply({}, store::SyncWatermarks{.read_watermark = id}); }
    // A store change that changes nothing the alerter looks at.
    void touch_store() {
        store::notify_store_listeners(*rig_.store);
        vorna::test::drain_main_context();
    }

    // What reached the server since the last call, in order. A withdrawal of a
    // marker id is sent first and awaited: the notifier's calls share one
    // connection, so everything sent before it has arrived.
    std::vector<ServerEvent> server_events() {
        const std::string marker = "marker-" + std::to_string(++markers_);
        notifier_->withdraw_desktop_alert(marker);
        EXPECT_TRUE(iterate_until([&] {
            const auto calls = server_->calls();
            return !calls.empty() && calls.back().arguments.find(marker) != std::string::npos;
        }));
        const auto calls = server_->calls();
        std::vector<ServerEvent> events;
        for (std::size_t i = mark_; i < calls.size(); ++i) {
            const std::string& args = calls[i].arguments;
            if (args.find("'marker-") != std::string::npos) continue;
            const auto start = args.find("'notification-");
            const std::string id = args.substr(start + 1, args.find('\'', start + 1) - start - 1);
            events.push_back({(calls[i].method == "AddNotification" ? "add " : "remove ") + id, args});
        }
        mark_ = calls.size();
        return events;
    }
    std::vector<std::string> server_actions() {
        std::vector<std::string> actions;
        for (const ServerEvent& event : server_events()) actions.push_back(event.what);
        return actions;
    }

    static FakeBusService* server_;
    static GApplication* application_;

    core::test::CoreRig rig_;
    // Posts through the test's application (there is no default one).
    std::shared_ptr<desktop::Notifier> notifier_ = desktop::notifier_new(application_);
    std::shared_ptr<SetClock> clock_ = std::make_shared<SetClock>();
    std::size_t mark_ = 0;
    int markers_ = 0;
};

FakeBusService* AlerterTest::server_ = nullptr;
GApplication* AlerterTest::application_ = nullptr;

using Actions = std::vector<std::string>;

TEST_F(AlerterTest, AnAlertIsPostedWithTitleBodyAndPriorityAsPlainTextButNotTheHeader) {
    AlertingHandle handle = make_alerter();
    deliver(42, "Build <i>failed</i>", "<b>main</b> & tests", Priority::Emergency);
    deliver(43, "No body", "", Priority::VeryLow);

    const auto events = server_events();
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(events[0].what, "add notification-42");
    const std::string& first = events[0].arguments;
    EXPECT_NE(first.find("'title': <'Build <i>failed</i>'>"), std::string::npos) << first;
    EXPECT_NE(first.find("'body': <'<b>main</b> & tests'>"), std::string::npos) << first;
    EXPECT_NE(first.find("'priority': <'urgent'>"), std::string::npos) << first;
    EXPECT_NE(first.find("'default-action-target': <int64 42>"), std::string::npos) << first;
    EXPECT_EQ(first.find("Header"), std::string::npos) << first;
    EXPECT_EQ(events[1].what, "add notification-43");
    EXPECT_EQ(events[1].arguments.find("'body'"), std::string::npos) << events[1].arguments;
    EXPECT_NE(events[1].arguments.find("'priority': <'low'>"), std::string::npos);

    // Posted means recorded, unmarked: neither row is in the store.
    const auto posted = handle.alerter->posted();
    EXPECT_EQ(posted.size(), 2u);
    EXPECT_EQ(posted.at(42), (PostedAlert{ClockTime{1000, 500'000'000}, false}));
}

TEST_F(AlerterTest, ANotificationThatNeverReachesTheStoreGoesAtTheFirstChangeAfter600Seconds) {
    AlertingHandle handle = make_alerter();
    deliver(7);
    EXPECT_EQ(server_actions(), Actions{"add notification-7"});

    // A monotonic reading before the posting counts as no time passed.
    clock_->set(900);
    touch_store();
    // 599.999999999 s later (the nanoseconds borrow a second).
    clock_->set(1600, 499'999'999);
    touch_store();
    EXPECT_EQ(server_actions(), Actions{});
    EXPECT_EQ(handle.alerter->posted().size(), 1u);

    // No timer: reaching 600 s alone withdraws nothing ...
    clock_->set(1600, 500'000'000);
    EXPECT_EQ(server_actions(), Actions{});
    // ... the next store change does.
    touch_store();
    EXPECT_EQ(server_actions(), Actions{"remove notification-7"});
    EXPECT_TRUE(handle.alerter->posted().empty());
}

TEST_F(AlerterTest, ReadDeletedAndPendingDeletedNotificationsAreWithdrawnWithoutWaiting) {
    AlertingHandle handle = make_alerter();
    apply({upsert(5), upsert(6), upsert(7)});
    deliver(5);
    deliver(6);
    deliver(7);
    EXPECT_EQ(server_actions(), (Actions{"add notification-5", "add notification-6", "add notification-7"}));

    // All three are in the store unread: a change keeps them.
    touch_store();
    EXPECT_EQ(server_actions(), Actions{});

    clock_->set(1010);
    mark_read_up_to(5);
    EXPECT_EQ(server_actions(), Actions{"remove notification-5"});
    apply({remove(6)});
    EXPECT_EQ(server_actions(), Actions{"remove notification-6"});
    // A deletion still under way on the service already counts as gone.
    store::begin_pending_delete(*rig_.store, 7);
    vorna::test::drain_main_context();
    EXPECT_EQ(server_actions(), Actions{"remove notification-7"});
    EXPECT_TRUE(handle.alerter->posted().empty());
}

TEST_F(AlerterTest, ANotificationThatArrivesLaterIsMarkedAndItsDeletionWithdrawsItAtOnce) {
    AlertingHandle handle = make_alerter();
    deliver(8);
    EXPECT_FALSE(handle.alerter->posted().at(8).marked);

    apply({upsert(8)});
    EXPECT_TRUE(handle.alerter->posted().at(8).marked);
    clock_->set(1030);  // far from 600 s
    apply({remove(8)});
    EXPECT_EQ(server_actions(), (Actions{"add notification-8", "remove notification-8"}));
}

TEST_F(AlerterTest, AnAlertForAnAlreadyReadNotificationIsPostedMarkedAndWithdrawnAtTheNextReconcile) {
    AlertingHandle handle = make_alerter();
    apply({upsert(9)});
    mark_read_up_to(9);
    deliver(9);
    EXPECT_TRUE(handle.alerter->posted().at(9).marked);
    EXPECT_EQ(server_actions(), Actions{"add notification-9"});

    touch_store();
    EXPECT_EQ(server_actions(), Actions{"remove notification-9"});
}

TEST_F(AlerterTest, TwoAlertsForOneIdKeepOneEntryAgedFromTheFirst) {
    AlertingHandle handle = make_alerter();
    deliver(42, "first");
    clock_->set(1300);
    deliver(42, "second");

    const auto events = server_events();
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(events[1].what, "add notification-42");
    EXPECT_NE(events[1].arguments.find("'title': <'second'>"), std::string::npos) << events[1].arguments;
    const auto posted = handle.alerter->posted();
    ASSERT_EQ(posted.size(), 1u);
    EXPECT_EQ(posted.at(42).posted_at, (ClockTime{1000, 500'000'000}));

    // 600 s after the first posting, only 300.5 s after the second.
    clock_->set(1600, 500'000'000);
    touch_store();
    EXPECT_EQ(server_actions(), Actions{"remove notification-42"});
}

TEST_F(AlerterTest, AFailingLookupKeepsTheEntryAndLeavesItUnmarked) {
    AlertingHandle handle = make_alerter();
    apply({upsert(11)});
    auto break_lookups = [&] {
        auto access = rig_.store->write();
        ASSERT_TRUE(access.writer.execute_batch("ALTER TABLE notification RENAME TO hidden").has_value());
    };
    auto repair_lookups = [&] {
        auto access = rig_.store->write();
        ASSERT_TRUE(access.writer.execute_batch("ALTER TABLE hidden RENAME TO notification").has_value());
    };

    break_lookups();
    ASSERT_EQ(alert_status(*rig_.store, 11), AlertStatus::LookupFailed);
    deliver(11);  // still posted, but not marked: the store said nothing
    EXPECT_EQ(server_actions(), Actions{"add notification-11"});
    EXPECT_FALSE(handle.alerter->posted().at(11).marked);

    clock_->set(5000);  // long past 600 s
    touch_store();
    EXPECT_EQ(server_actions(), Actions{});
    EXPECT_EQ(handle.alerter->posted().size(), 1u);

    repair_lookups();
    touch_store();
    EXPECT_TRUE(handle.alerter->posted().at(11).marked) << "present and unread once the store answers";
    EXPECT_EQ(server_actions(), Actions{});
}

TEST_F(AlerterTest, AlertStatusReadsTheStoreWithItsPendingWrites) {
    apply({upsert(1), upsert(2), upsert(3)});
    mark_read_up_to(1);
    store::begin_pending_delete(*rig_.store, 3);
    struct Case {
        std::int64_t id;
        AlertStatus status;
    };
    for (const Case& c : {Case{1, AlertStatus::PresentRead}, Case{2, AlertStatus::PresentUnread},
                          Case{3, AlertStatus::Absent}, Case{4, AlertStatus::Absent}}) {
        SCOPED_TRACE(c.id);
        EXPECT_EQ(alert_status(*rig_.store, c.id), c.status);
    }
}

TEST_F(AlerterTest, WhileSignedOutAlertsAreDroppedAndSigningOutWithdrawsEverythingInIdOrder) {
    AlertingHandle handle = make_alerter(false);
    deliver(1);
    EXPECT_EQ(server_actions(), Actions{});
    EXPECT_TRUE(handle.alerter->posted().empty());

    set_alerting_allowed(handle, true);
    EXPECT_EQ(server_actions(), Actions{}) << "signing in posts nothing by itself";
    deliver(30);
    deliver(10);
    deliver(20);
    set_alerting_allowed(handle, false);
    EXPECT_EQ(server_actions(),
              (Actions{"add notification-30", "add notification-10", "add notification-20",
                       "remove notification-10", "remove notification-20", "remove notification-30"}));
    EXPECT_TRUE(handle.alerter->posted().empty());
    EXPECT_FALSE(handle.alerter->allowed());

    // An alert queued before the sign-out but run after it is dropped too.
    set_alerting_allowed(handle, true);
    core::deliver_alert(*rig_.core, core::AlertPayload{40, "late", "", "", Priority::High});
    set_alerting_allowed(handle, false);
    vorna::test::drain_main_context();
    EXPECT_EQ(server_actions(), Actions{});

    // Every call with false withdraws what is posted, whatever came before.
    set_alerting_allowed(handle, true);
    deliver(50);
    set_alerting_allowed(handle, true);
    EXPECT_EQ(server_actions(), Actions{"add notification-50"});
    set_alerting_allowed(handle, false);
    set_alerting_allowed(handle, false);
    EXPECT_EQ(server_actions(), Actions{"remove notification-50"});
}

TEST_F(AlerterTest, DroppingTheHandleUnsubscribesBothListeners) {
    const auto listeners = [&] { return base::registry_snapshot(rig_.core->alert_listeners).size(); };
    const auto store_listeners = [&] { return base::registry_snapshot(rig_.store->listeners()).size(); };
    const std::size_t before = store_listeners();
    {
        AlertingHandle handle = make_alerter();
        EXPECT_EQ(listeners(), 1u);
        EXPECT_EQ(store_listeners(), before + 1);
    }
    EXPECT_EQ(listeners(), 0u);
    EXPECT_EQ(store_listeners(), before);
    deliver(3);
    EXPECT_EQ(server_actions(), Actions{});
}

// The window as the alerting set-up sees it.
class RecordingWindow final : public test::QuietWindowPort {
  public:
    void set_alerts_off(bool off) override { alerts_off.push_back(off); }
    std::vector<bool> alerts_off;
};

// The real notifier whose desktop-entry answer the test decides.
class EntrySwitch final : public desktop::Notifier {
  public:
    explicit EntrySwitch(std::shared_ptr<desktop::Notifier> real) : real_(std::move(real)) {}
    bool has_desktop_entry() const override { return present; }
    void post_desktop_alert(const desktop::DesktopAlert& alert) override { real_->post_desktop_alert(alert); }
    void withdraw_desktop_alert(const std::string& id) override { real_->withdraw_desktop_alert(id); }
    bool present = false;

  private:
    std::shared_ptr<desktop::Notifier> real_;
};

class UpdateAlertingTest : public AlerterTest {
  protected:
    UpdateAlertingTest() {
        parts_.core = rig_.core;
        parts_.store = rig_.store;
        parts_.session_controller = session_controller_new(core::session_new());
        set_signed_in(true);
    }
    bool update() { return update_alerting(window_, parts_, entry_, clock_); }
    // What the session controller says; the alerter follows it.
    void set_signed_in(bool signed_in) {
        core::Session& session = *parts_.session_controller->session();
        if (signed_in) {
            core::session_mark_signed_in(session);
        } else {
            core::session_sign_out(session);
        }
    }
    std::size_t alert_listeners() const { return base::registry_snapshot(rig_.core->alert_listeners).size(); }

    CoreParts parts_;
    RecordingWindow window_;
    std::shared_ptr<EntrySwitch> entry_ = std::make_shared<EntrySwitch>(notifier_);
};

TEST_F(UpdateAlertingTest, WithoutAnEntryNothingIsBuiltAndOnlyTheFirstCheckWarns) {
    LogCapture log;
    EXPECT_FALSE(update());
    EXPECT_FALSE(update());
    EXPECT_FALSE(update());
    EXPECT_FALSE(parts_.alerting.has_value());
    EXPECT_EQ(alert_listeners(), 0u);
    EXPECT_EQ(parts_.desktop_entry_seen, DesktopEntrySeen::Absent);
    EXPECT_EQ(log.texts_at(G_LOG_LEVEL_WARNING), std::vector<std::string>{kNoEntryWarning});
    EXPECT_EQ(window_.alerts_off, (std::vector<bool>{true, true, true}));
    deliver(1);
    EXPECT_EQ(server_actions(), Actions{});

    // The entry appears (an install): the next check builds the alerter and
    // subscribes alerts, which is what moves the channel to the alert topic.
    entry_->present = true;
    EXPECT_TRUE(update());
    ASSERT_TRUE(parts_.alerting.has_value());
    EXPECT_EQ(alert_listeners(), 1u);
    EXPECT_EQ(parts_.desktop_entry_seen, DesktopEntrySeen::Present);
    EXPECT_EQ(window_.alerts_off.back(), false);
    EXPECT_TRUE(parts_.alerting->alerter->allowed()) << "the session is signed in";
    deliver(2);
    EXPECT_EQ(server_actions(), Actions{"add notification-2"});

    // Later checks build nothing more.
    const Alerter* built = parts_.alerting->alerter.get();
    EXPECT_TRUE(update());
    EXPECT_EQ(parts_.alerting->alerter.get(), built);
    EXPECT_EQ(alert_listeners(), 1u);
    EXPECT_EQ(log.texts_at(G_LOG_LEVEL_WARNING).size(), 1u);
}

TEST_F(UpdateAlertingTest, AnEntryThatGoesMissingWarnsOncePerChangeAndTheAlerterKeepsWorking) {
    entry_->present = true;
    set_signed_in(false);
    LogCapture log;
    EXPECT_TRUE(update());
    ASSERT_TRUE(parts_.alerting.has_value());
    EXPECT_FALSE(parts_.alerting->alerter->allowed()) << "built while signed out";
    deliver(1);
    EXPECT_EQ(server_actions(), Actions{});

    entry_->present = false;
    EXPECT_FALSE(update());
    EXPECT_FALSE(update());
    entry_->present = true;
    EXPECT_TRUE(update());
    entry_->present = false;
    EXPECT_FALSE(update());
    EXPECT_EQ(log.texts_at(G_LOG_LEVEL_WARNING),
              (std::vector<std::string>{kNoEntryWarning, kNoEntryWarning}));
    EXPECT_EQ(window_.alerts_off, (std::vector<bool>{false, true, true, false, true}));

    // Still the first alerter, still subscribed, still posting once signed in.
    EXPECT_EQ(alert_listeners(), 1u);
    set_alerting_allowed(*parts_.alerting, true);
    deliver(2);
    EXPECT_EQ(server_actions(), Actions{"add notification-2"});
}

// The program's own notifier finds the entry main() installed for this test.
TEST_F(UpdateAlertingTest, TheProgramsNotifierLooksForTheProgramsEntry) {
    EXPECT_TRUE(update_alerting(window_, parts_, desktop::notifier_new(application_), clock_));
    EXPECT_TRUE(parts_.alerting.has_value());
    EXPECT_EQ(parts_.desktop_entry_seen, DesktopEntrySeen::Present);
}

}  // namespace
}  // namespace vorna::host

int main(int argc, char** argv) {
    return vorna::test::run_tests_with_desktop_entry(argc, argv, "vorna-alerter-XXXXXX");
}
