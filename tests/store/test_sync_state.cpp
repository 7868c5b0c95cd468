// Sync state, the notification resets and the account-scoped caches.

#include <gtest/gtest.h>

#include <limits>

#include "store/account_cache.h"
#include "store/encoding.h"
#include "store/store_opening.h"
#include "store/sync_state.h"
#include "store_test_support.h"

namespace vorna::store {
namespace {

using testing::exec_on_writer;

// Checks what a store keeps beside its notification rows: cursor, read watermark, alert
// destination, cached account and quiet window, and the two resets that empty the cache. Each
// fixture test gets its own file store and counts listener calls, which separates writes that
// announce themselves from silent ones. States are often set up with plain SQL and read back
// through the store's functions, while a second connection to the file looks at the columns
// themselves. The plain tests need no store and cover the conversions of plan texts, accounts and
// times.
class SyncStateTest : public ::testing::Test {
  protected:
    void SetUp() override {
        auto opened = open_file_store(dir_.file("store.sqlite"));
        // A fatal failure in SetUp keeps gtest from running the test body, so the tests can use
        // store_ without checking it.
        ASSERT_TRUE(opened.has_value()) << opened.error().message;
        store_ = std::move(*opened);
        subscription_ = store_subscribe(*store_, [this] { ++notifications_; });
    }

    // Inserts rows directly, so that cursor, watermark, overlay and listener count stay as they
    // are, which applying a page would not allow.
    void add_notifications(std::initializer_list<int> ids) {
        for (const int id : ids) {
            exec_on_writer(*store_,
                           "INSERT INTO notification (id, date, application, event, priority) VALUES (" +
                               std::to_string(id) + ", 0, 'app', 'event', 'normal')");
        }
    }

    std::optional<std::int64_t> watermark() {
        auto access = store_->read();
        return load_read_watermark(access.reader).value();
    }

    // Members are destroyed in reverse order: the subscription ends first, then the store closes,
    // and the directory goes last, when its files are no longer open.
    testing::TempDir dir_;
    StoreHandle store_;
    base::Subscription subscription_;
    int notifications_ = 0;
};

// A new store already has its sync_meta row, with a jitter seed in it and the other values NULL.
// Each read therefore succeeds and reports absence; calling value() on a failed read would throw
// and fail the test.
TEST_F(SyncStateTest, NewStoreReadsAbsentEverywhere) {
    EXPECT_EQ(read_sync_cursor(*store_).value(), std::nullopt);
    EXPECT_EQ(watermark(), std::nullopt);
    EXPECT_EQ(read_alert_destination_id(*store_).value(), std::nullopt);
    EXPECT_EQ(read_max_notification_id(*store_).value(), std::nullopt);
    EXPECT_EQ(read_account(*store_, 3600, "").value(), std::nullopt);
    EXPECT_EQ(read_quiet_window(*store_).value(), std::nullopt);
    EXPECT_TRUE(read_jitter_seed(*store_).has_value());
}

TEST_F(SyncStateTest, SyncMetaValuesRoundTrip) {
    // A negative watermark shows that the number is stored as it is and that absence is told by
    // NULL, not by a special value.
    exec_on_writer(*store_, "UPDATE sync_meta SET cursor = 'c-1', read_watermark = -5 WHERE id = 0");
    EXPECT_EQ(read_sync_cursor(*store_).value(), "c-1");
    EXPECT_EQ(watermark(), -5);
    {
        // The same loader also works on the writer's connection. The block releases the write
        // access before the next call, which needs the writer for itself.
        auto access = store_->write();
        EXPECT_EQ(load_read_watermark(access.writer).value(), -5);
    }
    ASSERT_TRUE(set_alert_destination_id(*store_, 42).has_value());
    EXPECT_EQ(read_alert_destination_id(*store_).value(), 42);
    ASSERT_TRUE(clear_alert_destination_id(*store_).has_value());
    EXPECT_EQ(read_alert_destination_id(*store_).value(), std::nullopt);

    // The highest id is put in the middle, so neither the first nor the last row inserted would
    // pass for it.
    add_notifications({3, 11, 7});
    EXPECT_EQ(read_max_notification_id(*store_).value(), 11);
    // The highest id is the table's: a pending delete does not hide it.
    begin_pending_delete(*store_, 11);
    EXPECT_EQ(read_max_notification_id(*store_).value(), 11);
    // None of these writes tells the listeners; the pending delete did.
    EXPECT_EQ(notifications_, 1);
}

// A missing row is not the same as a row with NULLs: the first is an error, the second an absent
// value.
TEST_F(SyncStateTest, MissingSyncMetaRowIsAnError) {
    exec_on_writer(*store_, "DELETE FROM sync_meta");
    // The reads return different types, and a braced list needs a single one, so each value is
    // mapped to an int. Only the errors matter here.
    for (auto result : {read_sync_cursor(*store_).transform([](auto) { return 0; }),
                        read_jitter_seed(*store_).transform([](auto) { return 0; }),
                        read_alert_destination_id(*store_).transform([](auto) { return 0; })}) {
        ASSERT_FALSE(result.has_value());
        EXPECT_EQ(result.error().message, "sync_meta row missing");
        // No SQLite code, because the query itself ran without error and merely found no row.
        EXPECT_EQ(result.error().sqlite_code, std::nullopt);
    }
}

// Runs both resets on one store. They differ only in the overlay: the cache reset empties it, the
// sync reset keeps the pending writes.
TEST_F(SyncStateTest, ResetsEmptyTheCacheButKeepSeedAndAlertDestination) {
    const auto seed = read_jitter_seed(*store_).value();
    struct Case {
        const char* name;
        StoreResult<void> (*reset)(Store&);
        bool overlay_emptied;
    };
    for (const Case& c : {Case{"notification cache", reset_notification_cache, true},
                          Case{"for sync", reset_cache_for_sync, false}}) {
        SCOPED_TRACE(c.name);
        add_notifications({1, 2, 3});
        exec_on_writer(*store_,
                       "UPDATE sync_meta SET cursor = 'c', read_watermark = 2, alert_destination_id = 42");
        // Kept to check the counter afterwards: only the mark-read draws a ticket, the delete does
        // not, so the next one is this plus one. A ticket given out before a reset is not handed
        // out again after it.
        const auto ticket = begin_pending_mark_read(*store_, 3);
        begin_pending_delete(*store_, 1);
        notifications_ = 0;

        ASSERT_TRUE(c.reset(*store_).has_value());
        EXPECT_EQ(notifications_, 1);
        // This reads the table without regard to the overlay, so a pending delete that survived
        // the reset cannot make a leftover row look gone.
        EXPECT_EQ(read_max_notification_id(*store_).value(), std::nullopt);
        EXPECT_EQ(read_sync_cursor(*store_).value(), std::nullopt);
        EXPECT_EQ(watermark(), std::nullopt);
        EXPECT_EQ(read_alert_destination_id(*store_).value(), 42);
        EXPECT_EQ(read_jitter_seed(*store_).value(), seed);
        {
            auto access = store_->read();
            EXPECT_EQ(access.pending.pending_mark_read.empty(), c.overlay_emptied);
            EXPECT_EQ(access.pending.pending_deletes.empty(), c.overlay_emptied);
            // The ticket counter carries on either way.
            EXPECT_EQ(access.pending.next_ticket, ticket + 1);
            // The sync reset leaves its pending writes behind; clearing them here lets each round
            // begin with an empty overlay, whatever the order of the cases.
            access.pending.clear();
        }
    }
}

// A reset that fails halfway leaves rows, cursor and watermark as they were.
// The cache reset still empties the overlay and tells the listeners; the
// sync reset tells nobody.
TEST_F(SyncStateTest, FailedResetChangesNothing) {
    add_notifications({1, 2});
    exec_on_writer(*store_, "UPDATE sync_meta SET cursor = 'c', read_watermark = 2");
    // Added only after the cursor has been set above, since the trigger would refuse that update
    // too.
    exec_on_writer(*store_,
                   "CREATE TRIGGER refuse BEFORE UPDATE OF cursor ON sync_meta "
                   "BEGIN SELECT RAISE(ABORT, 'refused'); END");
    begin_pending_delete(*store_, 2);
    struct Case {
        const char* name;
        StoreResult<void> (*reset)(Store&);
        int notifications;
        bool overlay_emptied;
    };
    // The order matters, because the pending delete is begun only once, before the loop. The sync
    // reset must come first, as it keeps the entry; after the cache reset there would be none left
    // to find.
    for (const Case& c : {Case{"for sync", reset_cache_for_sync, 0, false},
                          Case{"notification cache", reset_notification_cache, 1, true}}) {
        SCOPED_TRACE(c.name);
        notifications_ = 0;
        auto result = c.reset(*store_);
        ASSERT_FALSE(result.has_value());
        EXPECT_EQ(result.error().message, "refused");
        EXPECT_EQ(notifications_, c.notifications);
        // Still 2 although 2 has a pending delete: the value comes from the table, so it shows
        // that the rows were put back.
        EXPECT_EQ(read_max_notification_id(*store_).value(), 2);
        EXPECT_EQ(read_sync_cursor(*store_).value(), "c");
        EXPECT_EQ(watermark(), 2);
        EXPECT_EQ(store_->read().pending.pending_deletes.empty(), c.overlay_emptied);
        // A transaction left open by the failed reset would take in all later writes on this
        // connection.
        EXPECT_FALSE(store_->write().writer.in_transaction());
    }
}

// Fills the optional fields as well, with one time after 1970 and one before it. The first has
// digits below the millisecond, which storing drops.
CachedAccount full_account() {
    CachedAccount account;
    account.username = "ada";
    account.email = "ada@example.org";
    account.created_at = api::UtcInstant{1'714'557'600, 123'456'789};
    account.locale = "de-DE";
    account.plan_kind = PlanKind::Trialing;
    account.plan_tier = "pro";
    account.plan_name = "Pro (Probe)";
    account.plan_status_label = "Endet bald";
    account.plan_renews = true;
    account.plan_access_through = api::UtcInstant{-86'401, 500'000'000};
    account.plan_store = "web";
    account.plan_action_kind = PlanActionKind::Manage;
    account.plan_action_label = "Verwalten";
    return account;
}

TEST_F(SyncStateTest, AccountRoundTrips) {
    CachedAccount minimal;
    minimal.username = "bob";
    minimal.locale = "en";
    minimal.plan_kind = PlanKind::Unknown;
    minimal.plan_action_kind = PlanActionKind::None;

    CachedAccount full = full_account();
    // The full account goes first, so the minimal one is written over it and any field that is not
    // reset to absent shows up in the comparison.
    for (const CachedAccount& account : {full, minimal}) {
        SCOPED_TRACE(account.username);
        ASSERT_TRUE(upsert_account(*store_, account, "de").has_value());
        auto read = read_account(*store_, 3600, "de");
        ASSERT_TRUE(read.has_value() && read->has_value()) << (read ? "" : read.error().message);
        CachedAccount expected = account;
        // Times keep whole milliseconds only.
        if (expected.created_at) expected.created_at->nanos = 123'000'000;
        // This time has whole milliseconds already, so the value stays the same; the line states
        // the expectation for both times alike.
        if (expected.plan_access_through) expected.plan_access_through->nanos = 500'000'000;
        EXPECT_EQ((*read)->account, expected);
        EXPECT_TRUE((*read)->fresh);
    }
    testing::RawDb raw(dir_.file("store.sqlite"));
    // Two accounts were written and one row is left: an upsert replaces the cached account
    // whatever its username.
    EXPECT_EQ(raw.integer("SELECT count(*) FROM account"), 1);

    // The last one written was the minimal account. In SQL a single NULL makes a whole || chain
    // NULL, so the full one is stored again before the columns are joined.
    ASSERT_TRUE(upsert_account(*store_, full, "de").has_value());
    // The times are epoch milliseconds: 1'714'557'600 s and 123 ms give 1714557600123, and -86'401
    // s plus 500 ms gives -86400500.
    EXPECT_EQ(raw.text("SELECT created_at || '|' || plan_access_through || '|' || plan_kind || '|' || "
                       "plan_action_kind || '|' || plan_renews || '|' || requested_locale FROM account"),
              "1714557600123|-86400500|trialing|manage|1|de");
    ASSERT_TRUE(clear_account_cache(*store_).has_value());
    EXPECT_EQ(read_account(*store_, 3600, "de").value(), std::nullopt);
    EXPECT_EQ(notifications_, 0);
}

// Freshness is SQLite's judgement: written at most max-age seconds ago by its
// clock, for the same requested locale.
TEST_F(SyncStateTest, AccountFreshness) {
    struct Case {
        const char* name;
        // Negative values put the stamp in the future.
        std::int64_t written_seconds_ago;
        std::int64_t max_age;
        const char* written_for;
        const char* asked_for;
        bool fresh;
    };
    // The stamps lie ten seconds to either side of the limit, 3590 and 3610 against 3600, so a few
    // seconds passing between the update and the read do not change the answer. The locale must
    // match exactly, and the empty text matches only itself.
    const Case cases[] = {
        {"just written, age 0 (stamp ahead of the clock)", -10, 0, "de", "de", true},
        {"older than age 0", 10, 0, "de", "de", false},
        {"within the hour", 3590, 3600, "de", "de", true},
        {"past the hour", 3610, 3600, "de", "de", false},
        {"another locale, however recent", -10, 3600, "de", "fr", false},
        {"no locale configured", 0, 3600, "", "", true},
        {"none configured, now asked for one", 0, 3600, "", "de", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_TRUE(upsert_account(*store_, full_account(), c.written_for).has_value());
        // Overwrites the stamp after the upsert, using SQLite's own clock, the same one that
        // judges the age on reading.
        exec_on_writer(*store_, "UPDATE account SET fetched_at = unixepoch() - " +
                                    std::to_string(c.written_seconds_ago));
        auto read = read_account(*store_, c.max_age, c.asked_for);
        // A stale account is still returned; only the flag says that it should be fetched again.
        ASSERT_TRUE(read.has_value() && read->has_value());
        EXPECT_EQ((*read)->fresh, c.fresh);
    }
    // "No locale configured" stays the empty text however the empty view was
    // made (a default-made one has no data pointer).
    ASSERT_TRUE(upsert_account(*store_, full_account(), std::string_view{}).has_value());
    auto read = read_account(*store_, 3600, std::string_view{});
    ASSERT_TRUE(read.has_value() && read->has_value()) << (read ? "" : read.error().message);
    EXPECT_TRUE((*read)->fresh);
    // quote() gives '' for an empty text and NULL for a NULL. The difference matters because
    // SQLite binds a text with a null pointer as NULL, and NULL would never compare equal to the
    // requested locale.
    EXPECT_EQ(testing::RawDb(dir_.file("store.sqlite")).text("SELECT quote(requested_locale) FROM account"),
              "''");
}

TEST_F(SyncStateTest, StoredPlanTextsReadBack) {
    ASSERT_TRUE(upsert_account(*store_, full_account(), "").has_value());
    struct Case {
        // These are SQL literals with their quotes, pasted into the statement as they stand, so
        // that a case can also write NULL.
        const char* plan_kind;
        const char* plan_action_kind;
        PlanKind kind;
        PlanActionKind action;
    };
    // Texts are compared with their letter case: 'free' is Free, but 'Free' is Unknown. For the
    // action, NULL and 'none' both mean None, while a text that is not recognised becomes Unknown.
    for (const Case& c : {Case{"'free'", "NULL", PlanKind::Free, PlanActionKind::None},
                          Case{"'unknown'", "'checkout'", PlanKind::Unknown, PlanActionKind::Checkout},
                          Case{"'Free'", "'Manage'", PlanKind::Unknown, PlanActionKind::Unknown},
                          Case{"'grandfather'", "'none'", PlanKind::Grandfather, PlanActionKind::None}}) {
        SCOPED_TRACE(c.plan_kind);
        exec_on_writer(*store_, std::string("UPDATE account SET plan_kind = ") + c.plan_kind +
                                    ", plan_action_kind = " + c.plan_action_kind);
        auto read = read_account(*store_, 0, "");
        ASSERT_TRUE(read.has_value() && read->has_value());
        EXPECT_EQ((*read)->account.plan_kind, c.kind);
        EXPECT_EQ((*read)->account.plan_action_kind, c.action);
    }
    // A column of the wrong type fails the read instead of reading as 0.
    exec_on_writer(*store_, "UPDATE account SET plan_renews = 'yes'");
    EXPECT_FALSE(read_account(*store_, 0, "").has_value());
}

TEST(PlanTexts, EveryKindRoundTripsThroughItsText) {
    // Unknown is checked separately below, because many texts lead to it and only one comes out of
    // it.
    const PlanKind kinds[] = {PlanKind::Free,   PlanKind::Grandfather, PlanKind::Active,  PlanKind::Changing,
                              PlanKind::Grace,  PlanKind::Suspended,   PlanKind::Ending,  PlanKind::Lapsed,
                              PlanKind::Legacy, PlanKind::Comp,        PlanKind::Trialing};
    for (const PlanKind kind : kinds) EXPECT_EQ(plan_kind_from_text(as_str(kind)), kind) << as_str(kind);
    EXPECT_EQ(as_str(PlanKind::Unknown), "unknown");
    EXPECT_EQ(plan_kind_from_text("unknown"), PlanKind::Unknown);
    EXPECT_EQ(plan_kind_from_text(""), PlanKind::Unknown);
    // No text at all means that there is no action, which is kept apart from a text that cannot be
    // interpreted.
    EXPECT_EQ(plan_action_kind_from_text(std::nullopt), PlanActionKind::None);
    EXPECT_EQ(plan_action_kind_from_text("unknown"), PlanActionKind::Unknown);
    EXPECT_EQ(plan_action_kind_from_text("none"), PlanActionKind::None);
}

TEST_F(SyncStateTest, QuietWindowAndBilling) {
    ASSERT_TRUE(write_quiet_window(*store_, "22:00", "07:00").has_value());
    EXPECT_EQ(read_quiet_window(*store_).value(), (QuietWindow{"22:00", "07:00"}));
    // The second write replaces the first window; the read must return only the new pair.
    ASSERT_TRUE(write_quiet_window(*store_, "23:30", "06:15").has_value());
    EXPECT_EQ(read_quiet_window(*store_).value(), (QuietWindow{"23:30", "06:15"}));
    ASSERT_TRUE(clear_quiet_window(*store_).has_value());
    EXPECT_EQ(read_quiet_window(*store_).value(), std::nullopt);

    // Put in with plain SQL, to give the clearing something to remove.
    exec_on_writer(*store_, "INSERT INTO billing VALUES (0, 'user-1')");
    ASSERT_TRUE(clear_billing_cache(*store_).has_value());
    testing::RawDb raw(dir_.file("store.sqlite"));
    EXPECT_EQ(raw.integer("SELECT count(*) FROM billing"), 0);
    // Neither the quiet window nor billing touches the notifications, so the listeners are not
    // called.
    EXPECT_EQ(notifications_, 0);
}

TEST(AccountFromApi, MapsKindsAndDropsTheTermsFlag) {
    api::AccountInfo info;
    info.created_at = api::UtcInstant{1'714'557'600, 0};
    info.email = "ada@example.org";
    info.locale = "de-DE";
    // CachedAccount has no field for this flag, so setting it must make no difference to the
    // mapped record.
    info.terms_acceptance_required = true;
    info.username = "ada";
    info.plan.access_through = api::UtcInstant{1'800'000'000, 0};
    info.plan.action = api::PlanAction{"checkout", "Upgrade"};
    info.plan.kind = "grace";
    info.plan.name = "Pro";
    info.plan.renews = true;
    info.plan.status_label = "Payment due";
    info.plan.store = "app-store";
    info.plan.tier = "pro";

    CachedAccount expected;
    expected.username = "ada";
    expected.email = "ada@example.org";
    expected.created_at = api::UtcInstant{1'714'557'600, 0};
    expected.locale = "de-DE";
    expected.plan_kind = PlanKind::Grace;
    expected.plan_tier = "pro";
    expected.plan_name = "Pro";
    expected.plan_status_label = "Payment due";
    expected.plan_renews = true;
    expected.plan_access_through = api::UtcInstant{1'800'000'000, 0};
    expected.plan_store = "app-store";
    expected.plan_action_kind = PlanActionKind::Checkout;
    expected.plan_action_label = "Upgrade";
    EXPECT_EQ(account_record_from_api(info), expected);

    // Kinds the store does not know, the action's "none" and a missing label.
    info.plan.kind = "platinum";
    info.plan.action = api::PlanAction{"none", std::nullopt};
    info.email.reset();
    // An action of kind "none" maps to None and an unfamiliar plan kind to Unknown. Missing label
    // and email stay absent and do not turn into empty texts.
    const auto mapped = account_record_from_api(info);
    EXPECT_EQ(mapped.plan_kind, PlanKind::Unknown);
    EXPECT_EQ(mapped.plan_action_kind, PlanActionKind::None);
    EXPECT_EQ(mapped.plan_action_label, std::nullopt);
    EXPECT_EQ(mapped.email, std::nullopt);
    // An action kind the store does not recognise must not read as None, which would say that
    // there is nothing to do.
    info.plan.action.kind = "upgrade";
    EXPECT_EQ(account_record_from_api(info).plan_action_kind, PlanActionKind::Unknown);
}

TEST(TimeEncoding, MillisecondsTowardTheEpochOnBothSides) {
    constexpr auto kMax = std::numeric_limits<std::int64_t>::max();
    struct Case {
        api::UtcInstant instant;
        std::int64_t millis;
    };
    // Fractions are cut toward zero on both sides: 1999.999999 ms becomes 1999, and -1500.000001
    // ms becomes -1500. Results that do not fit are held at the limits, and the lower limit is
    // -kMax, one above the smallest 64-bit value.
    const Case cases[] = {
        {{0, 0}, 0},
        {{1, 999'999'999}, 1999},
        {{-1, 999'500'000}, 0},  // half a millisecond before 1970
        {{-1, 999'000'000}, -1},
        {{-1, 0}, -1000},
        {{-2, 500'000'000}, -1500},
        {{-2, 499'999'999}, -1500},
        {{kMax, 0}, kMax},
        {{kMax / 1000, 999'000'000}, kMax},
        {{std::numeric_limits<std::int64_t>::min(), 0}, -kMax},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(epoch_millis_from_time(c.instant), c.millis)
            << c.instant.seconds << "s " << c.instant.nanos;
    }
    // On the way back the seconds round down and the nanoseconds stay positive: -1500 ms is -2 s
    // plus 500 ms, not -1 s minus 500 ms.
    EXPECT_EQ(time_from_epoch_millis(-1), (api::UtcInstant{-1, 999'000'000}));
    EXPECT_EQ(time_from_epoch_millis(1500), (api::UtcInstant{1, 500'000'000}));
    EXPECT_EQ(time_from_epoch_millis(-1500), (api::UtcInstant{-2, 500'000'000}));
}

}  // namespace
}  // namespace vorna::store
