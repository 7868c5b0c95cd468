// Suspend and resume, a hundred times over. The supervised sync driver runs
// with its restart hook, beside the registration driver, under the suspend
// watchdog and the network-change sweep.
// Each cycle the machine "sleeps": the double drops the live socket without a
// close while another device adds, reads and deletes notifications, and the
// boot-time clock jumps ahead of the monotonic one. On "wake" the watchdog's
// tick, the network coming back and the window becoming active each sweep the
// drivers. The core's virtual time stands still throughout, so only the
// sweeps can end the back-off the dropped socket started: after every wake
// the channel must be live again and the store must equal the double's inbox
// without any further push or refresh.
//
// The desktop half: this machine is a registered destination and the alerter
// runs with the real notifier, talking to a fake notification server on the
// test's private bus. Alerts come while awake (each must show), while asleep
// (lost with the socket) and for ids the service never stores. After every
// wake the server must have been told: each id posted at most once, nothing
// left showing that was read elsewhere or deleted after it reached the store,
// and nothing showing that the store never got for 600 s or more of the
// alerter's (monotonic) clock; nor anything withdrawn while still unread, or
// (never stored) before those 600 s.
//
// VORNA_SOAK_SEED replays a run; the seed is printed at the start.

#include <gio/gio.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <format>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "async/block_on.h"
#include "async/manual_clock.h"
#include "async/task.h"
#include "async/wait.h"
#include "config.h"
#include "core/live_channel.h"
#include "core/registration.h"
#include "core/registration_types.h"
#include "core/signals.h"
#include "desktop/notifications.h"
#include "host/alerter.h"
#include "host/core_watch.h"
#include "host/supervisor.h"
#include "service_double.h"
#include "soak_rig.h"
#include "store/notification_queries.h"
#include "test_notifications_fake_bus.h"

namespace vorna::soak {
namespace {

using namespace std::chrono_literals;
using async::Task;

constexpr std::uint64_t kDefaultSeed = 0x51ee'9'2026ULL;
constexpr int kCycles = 100;
// What the other device lets the inbox grow to (every wake compares it whole).
constexpr std::size_t kInboxBound = 24;

// The desktop clock, moved by the test: a suspend advances only the boot-time half.
class SteppedClock final : public desktop::Clock {
  public:
    desktop::ClockStamp now() const override { return stamp; }
    void pass(std::uint64_t awake_seconds, std::uint64_t suspended_seconds) {
        stamp.monotonic_seconds += awake_seconds;
        stamp.boottime_seconds += awake_seconds + suspended_seconds;
    }
    desktop::ClockStamp stamp{5000, 0, 5000, 0};
};

// The alerter's clock: only the test moves it, and only while the machine is
// awake (its ages are monotonic).
class AlertClock final : public desktop::Clock {
  public:
    desktop::ClockStamp now() const override { return stamp; }
    void advance(std::uint64_t seconds) {
        stamp.monotonic_seconds += seconds;
        stamp.boottime_seconds += seconds;
    }
    std::uint64_t seconds() const { return stamp.monotonic_seconds; }
    desktop::ClockStamp stamp{20'000, 0, 20'000, 0};
};

// The alert hops and the store-change watches run on the global default
// context (the application's main loop), the run itself on block_on's private
// one: the test turns both.
void run_default_context() {
    while (g_main_context_pending(nullptr)) g_main_context_iteration(nullptr, FALSE);
}

Task<void> let_io_run(std::chrono::milliseconds duration) {
    co_await async::sleep_for(duration);
}

Task<bool> eventually(std::function<bool()> condition, std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (true) {
        run_default_context();
        if (condition()) co_return true;
        if (std::chrono::steady_clock::now() >= deadline) co_return false;
        co_await let_io_run(10ms);
    }
}

// --- what the notification server was told ---------------------------------------

// The notification id in the arguments of an AddNotification or
// RemoveNotification call of this program ("('app id', 'notification-12', ...").
std::optional<std::int64_t> notification_of(std::string_view arguments) {
    constexpr std::string_view kPrefix = "('" VORNA_APP_ID "', 'notification-";
    if (!arguments.starts_with(kPrefix)) return std::nullopt;
    arguments.remove_prefix(kPrefix.size());
    std::int64_t id = 0;
    const auto [end, error] = std::from_chars(arguments.data(), arguments.data() + arguments.size(), id);
    if (error != std::errc{} || end == arguments.data() + arguments.size() || *end != '\'')
        return std::nullopt;
    return id;
}

struct ServerView {
    std::map<std::int64_t, int> posts;  // AddNotification calls per id
    std::set<std::int64_t> showing;     // posted and not withdrawn since
    std::vector<std::string> strays;    // calls that name no notification of this program
};

ServerView server_view(const test::FakeBusService& server) {
    ServerView view;
    for (const auto& call : server.calls()) {
        const auto id = notification_of(call.arguments);
        if (!id) {
            view.strays.push_back(call.method + call.arguments);
        } else if (call.method == "AddNotification") {
            ++view.posts[*id];
            view.showing.insert(*id);
        } else if (call.method == "RemoveNotification") {
            view.showing.erase(*id);
        } else {
            view.strays.push_back(call.method + call.arguments);
        }
    }
    return view;
}

// What the test sent and saw, to judge the server's view by.
struct AlertBook {
    // The alert clock when the alert for an id went out (an alert is posted
    // before the clock moves again, so this is its posting time).
    std::map<std::int64_t, std::uint64_t> sent_at;
    // Ids the store held at some catch-up: from then on a deletion elsewhere
    // must withdraw them at once.
    std::set<std::int64_t> stored;
    // The withdrawals already judged by a check that kept the rules.
    std::set<std::int64_t> judged;
    std::size_t shown_live = 0;
    std::size_t sent_asleep = 0;
    std::size_t ghosts = 0;
};

// Why the notifications withdrawn since the last check went.
struct Withdrawals {
    std::size_t read = 0;
    std::size_t deleted = 0;
    std::size_t aged = 0;

    Withdrawals& operator+=(const Withdrawals& more) {
        read += more.read;
        deleted += more.deleted;
        aged += more.aged;
        return *this;
    }
};

// Empty when the server's view keeps the rules; otherwise one line per breach.
std::string alert_breaches(const ServerView& view, const AlertBook& book,
                           const std::map<std::int64_t, bool>& held_read, std::uint64_t now,
                           Withdrawals* withdrawals) {
    std::string breaches;
    for (const auto& [id, count] : view.posts) {
        if (view.showing.contains(id) || book.judged.contains(id)) continue;
        if (const auto held = held_read.find(id); held != held_read.end()) {
            if (held->second) {
                ++withdrawals->read;
            } else {
                breaches += std::format("notification-{} was withdrawn while still unread\n", id);
            }
        } else if (book.stored.contains(id)) {
            ++withdrawals->deleted;
        } else if (const auto sent = book.sent_at.find(id);
                   sent != book.sent_at.end() && now - sent->second < host::kUnstoredAlertLifetimeSeconds) {
            breaches +=
                std::format("notification-{} was withdrawn after {} s though the store never had it\n", id,
                            now - sent->second);
        } else {
            ++withdrawals->aged;
        }
    }
    for (const auto& stray : view.strays) breaches += "an unexpected call: " + stray + "\n";
    for (const auto& [id, count] : view.posts) {
        if (count > 1) breaches += std::format("notification-{} was posted {} times\n", id, count);
        if (!book.sent_at.contains(id)) breaches += std::format("notification-{} was posted unasked\n", id);
    }
    for (const std::int64_t id : view.showing) {
        if (const auto held = held_read.find(id); held != held_read.end()) {
            if (held->second)
                breaches += std::format("notification-{} was read elsewhere and still shows\n", id);
            continue;
        }
        if (book.stored.contains(id)) {
            breaches += std::format(
                "notification-{} was deleted elsewhere after it was stored and still shows\n", id);
            continue;
        }
        const auto sent = book.sent_at.find(id);
        if (sent != book.sent_at.end() && now - sent->second >= host::kUnstoredAlertLifetimeSeconds) {
            breaches += std::format("notification-{} never reached the store and still shows after {} s\n",
                                    id, now - sent->second);
        }
    }
    return breaches;
}

std::string ghost_alert_json(std::int64_t id) {
    return std::format(
        R"({{"id":{},"title":"Ghost","header":"never stored","body":"nothing at the service","priority":"high"}})",
        id);
}

std::size_t backoff_waits(const SoakCore& rig) {
    std::size_t count = 0;
    for (const auto& wait : rig.sleeper->waits()) {
        if (wait.ms != 30'000 && wait.ms != 60'000) ++count;
    }
    return count;
}

// The /sync requests recorded since `*seen`; moves `*seen` past everything
// recorded (the record only grows, so each call fetches only what is new).
std::size_t new_sync_requests(test::ServiceDouble& service, std::size_t* seen) {
    const auto recorded = service.requests(*seen);
    *seen += recorded.size();
    return static_cast<std::size_t>(std::ranges::count(recorded, "/sync", &test::RecordedRequest::endpoint));
}

struct Cycles {
    test::ServiceDouble* service = nullptr;
    SoakCore* rig = nullptr;
    const OtherDevice* device = nullptr;
    test::FakeBusService* notifications = nullptr;
    // The program's application, which desktop alerts are posted through.
    GApplication* application = nullptr;
    std::uint64_t seed = 0;
};

std::string alerts_topic(Cycles& run) {
    return std::format("alerts:{}", run.rig->core->alert_destination_id.load());
}

bool alerts_joined(Cycles& run) {
    return run.rig->core->alert_destination_id.load() != 0 &&
           double_has_joined(*run.service, alerts_topic(run));
}

// Waits until the server was told to post notification-{id}.
Task<bool> shown(Cycles* run, std::int64_t id) {
    co_return co_await eventually([run, id] { return server_view(*run->notifications).posts.contains(id); },
                                  5s);
}

// Once the store has caught up: the server's view keeps the rules (withdrawals
// may still be on their way, so breaches get a moment to clear). Empty when
// kept, else the breaches.
Task<std::string> check_alerts(Cycles* run, AlertBook* book, Withdrawals* withdrawals,
                               std::shared_ptr<AlertClock> clock) {
    std::string breaches;
    const bool kept = co_await eventually(
        [&] {
            auto held = double_read_flags(*run->service);
            if (!held) {
                breaches = "the double's state could not be read";
                return false;
            }
            const ServerView view = server_view(*run->notifications);
            Withdrawals since_last;
            breaches = alert_breaches(view, *book, *held, clock->seconds(), &since_last);
            if (!breaches.empty()) return false;
            for (const auto& entry : *held) book->stored.insert(entry.first);
            for (const auto& entry : view.posts) {
                if (!view.showing.contains(entry.first)) book->judged.insert(entry.first);
            }
            *withdrawals += since_last;
            return true;
        },
        5s);
    co_return kept ? std::string() : breaches;
}

bool live(Cycles& run) {
    return run.rig->core->activity.lock()->channel == core::ChannelState::Live &&
           double_has_sync_connection(*run.service);
}

// The store equals the double's inbox right now (empty text) or the differences.
std::string store_difference(Cycles& run) {
    // The ids first (one cheap call); the contents only once those agree.
    auto rows = store::list_notifications(*run.rig->store, store::NotificationQuery{});
    if (!rows) return "the store could not be listed";
    std::vector<std::int64_t> stored;
    for (const auto& row : *rows) stored.push_back(row.id);
    std::ranges::sort(stored);
    auto served = double_ids(*run.service);
    std::ranges::sort(served);
    if (stored != served) return std::format("{} ids stored, {} served", stored.size(), served.size());
    std::string why;
    auto inbox = double_inbox(*run.service, *run.device, &why);
    if (!inbox) return why;
    return compare_store_with(*run.rig->store, *inbox);
}

Task<void> run_cycles(Cycles* run) {
    auto& rig = *run->rig;
    auto& service = *run->service;
    GMainContext* context = g_main_context_get_thread_default();
    GNetworkMonitor* monitor = g_network_monitor_get_default();
    co_await let_io_run(20ms);
    const std::size_t sources_before = attached_sources(context);
    const std::size_t descriptors_before = open_descriptors();

    auto clock = std::make_shared<SteppedClock>();
    std::vector<std::uint64_t> reregistrations;  // boot-time seconds of each forced request
    std::vector<std::string> reports;
    std::vector<host::DriverSpec> drivers;
    drivers.push_back(host::with_restart_hook(
        host::driver_spec_new(
            "sync", [core = rig.core] { return host::driver_outcome_of(core::run_sync_service(core)); }),
        rig.core));
    drivers.push_back(host::driver_spec_new("registration", [core = rig.core] {
        return host::driver_outcome_of(core::run_registration_service(core));
    }));
    core::set_registration_identity(*rig.core, "suspend-cycles-device", core::kLinuxDeviceKind,
                                    "Soak machine");
    auto supervision = host::supervision_new(
        drivers, clock,
        [&reregistrations, clock, core = std::weak_ptr<core::Vorna>(rig.core)] {
            reregistrations.push_back(clock->stamp.boottime_seconds);
            if (auto held = core.lock()) core::request_reregistration(*held);
        },
        [&reports](std::string kind, std::string detail) { reports.push_back(kind + ": " + detail); });
    host::start_drivers(*supervision);
    auto watchdog_time = std::make_shared<async::ManualClock>();
    auto watchdog = host::start_suspend_watchdog(supervision, clock, watchdog_time);
    auto network = host::connect_network_restart(supervision, monitor);

    // Desktop alerts as the application sets them up once it knows its desktop
    // entry; subscribing is what makes the channel join the alerts topic.
    auto alert_clock = std::make_shared<AlertClock>();
    auto alerting = std::make_unique<host::AlertingHandle>(
        host::alerter_new(host::watch_store_changes(*rig.store), *rig.core, rig.store,
                          desktop::notifier_new(run->application, VORNA_APP_ID), alert_clock, true));
    AlertBook book;
    Withdrawals withdrawals;
    std::int64_t next_ghost = 9'000'000;

    // The first connection is made at once; its first pass fills the store,
    // and the registration points it at this destination's alerts.
    if (!co_await eventually([run] { return live(*run) && alerts_joined(*run); }, 20s)) {
        ADD_FAILURE() << "the channel never became live on both topics";
    }

    std::mt19937_64 random(run->seed);
    std::size_t most_sync_requests = 0;
    std::size_t requests_seen = 0;
    int cycle = 0;
    for (; cycle < kCycles && !::testing::Test::HasFailure(); ++cycle) {
        const std::size_t attempts_before = rig.connector->attempts().size();
        const std::size_t waits_before = backoff_waits(rig);

        // Awake: alerts for new notifications, and now and then one for an id
        // the service never stores. Each must show before the machine sleeps.
        if (!co_await eventually([run] { return alerts_joined(*run); }, 10s)) {
            ADD_FAILURE() << "cycle " << cycle << ": the channel did not join the alerts topic again";
            break;
        }
        const int awake_alerts = static_cast<int>(random() % 3);
        for (int i = 0; i <= awake_alerts; ++i) {
            std::int64_t id = 0;
            if (i == awake_alerts) {
                if (random() % 4 != 0) break;
                id = next_ghost++;
                service.push(alerts_topic(*run), "alert", ghost_alert_json(id));
                ++book.ghosts;
            } else {
                id = service.alert(varied_notification_json(random()));
            }
            if (id <= 0) break;
            book.sent_at[id] = alert_clock->seconds();
            if (!co_await shown(run, id)) {
                ADD_FAILURE() << "cycle " << cycle << ": the alert for " << id
                              << " sent while live never showed";
                break;
            }
            ++book.shown_live;
        }
        if (::testing::Test::HasFailure()) break;

        // Sleep: the socket dies without a close; the core notices and backs off.
        service.drop_connections();
        if (!co_await eventually([&] { return backoff_waits(rig) > waits_before; }, 10s)) {
            ADD_FAILURE() << "cycle " << cycle << ": the dropped socket was not noticed";
            break;
        }
        // Meanwhile another device changes the inbox.
        const int changes = 1 + static_cast<int>(random() % 3);
        for (int i = 0; i < changes; ++i) {
            switch (random() % 4) {
                case 0:
                case 1: {
                    auto added = service.control(
                        "POST", "/notifications",
                        std::format(R"({{"notifications":[{}]}})", varied_notification_json(random())));
                    EXPECT_TRUE(added && added->status == 200);
                    break;
                }
                case 2:
                    EXPECT_TRUE(run->device->mark_all_read());
                    break;
                default: {
                    auto ids = double_ids(service);
                    if (!ids.empty()) {
                        EXPECT_TRUE(run->device->delete_one(ids[random() % ids.size()]));
                    }
                }
            }
        }
        // The other device also keeps the inbox small, deleting what this
        // machine stored long ago as well as what it never saw.
        for (auto ids = double_ids(service); ids.size() > kInboxBound; ids = double_ids(service)) {
            EXPECT_TRUE(run->device->delete_one(ids[random() % ids.size()]));
        }
        // And one alert while the socket is dead: lost, though its
        // notification reaches the store on wake (so the store surely changes).
        if (const std::int64_t lost = service.alert(varied_notification_json(random())); lost > 0) {
            book.sent_at[lost] = alert_clock->seconds();
            ++book.sent_asleep;
        }
        clock->pass(2, 30 + random() % 3600);
        // The alerter's ages move with time awake, a few minutes a cycle.
        alert_clock->advance(60 + random() % 240);
        (void)new_sync_requests(service, &requests_seen);

        // Wake: the watchdog ticks, the network comes back, the window is activated.
        watchdog_time->advance(host::kWatchdogIntervalMs);
        g_signal_emit_by_name(monitor, "network-changed", TRUE);
        host::restart_drivers(*supervision);

        if (!co_await eventually(
                [&] { return rig.connector->attempts().size() > attempts_before && live(*run); }, 10s)) {
            ADD_FAILURE() << "cycle " << cycle << ": the channel is not live again after the wake";
            break;
        }
        std::string difference;
        const bool caught_up = co_await eventually(
            [&] {
                difference = store_difference(*run);
                return difference.empty();
            },
            10s);
        if (!caught_up) {
            ADD_FAILURE() << "cycle " << cycle << ": the store did not catch up:\n" << difference;
            break;
        }
        if (const std::string breaches = co_await check_alerts(run, &book, &withdrawals, alert_clock);
            !breaches.empty()) {
            ADD_FAILURE() << "cycle " << cycle << ": the desktop notifications break the rules:\n"
                          << breaches;
            break;
        }
        const std::size_t used = new_sync_requests(service, &requests_seen);
        most_sync_requests = std::max(most_sync_requests, used);
        // One pass beside the new connection loop and one after the join, a
        // page each; anything more is the core pulling in circles.
        EXPECT_LE(used, 4u) << "cycle " << cycle << ": sync requests to catch up";
    }
    std::fprintf(stderr, "cycles: %d, most sync requests to catch up: %zu, forced re-registrations: %zu\n",
                 cycle, most_sync_requests, reregistrations.size());
    const ServerView final_view = server_view(*run->notifications);
    std::fprintf(stderr,
                 "alerts: %zu shown while live (%zu for ids never stored), %zu sent while asleep; withdrawn "
                 "%zu read, %zu deleted, %zu unstored after 600 s; %zu still showing\n",
                 book.shown_live, book.ghosts, book.sent_asleep, withdrawals.read, withdrawals.deleted,
                 withdrawals.aged, final_view.showing.size());
    EXPECT_EQ(cycle, kCycles);
    // The alerter's own record of what shows agrees with the server's.
    std::set<std::int64_t> recorded;
    for (const auto& entry : alerting->alerter->posted()) recorded.insert(entry.first);
    EXPECT_EQ(recorded, final_view.showing);
    // The run went through every way a notification leaves the desktop.
    EXPECT_GT(withdrawals.read, 0u);
    EXPECT_GT(withdrawals.deleted, 0u);
    EXPECT_GT(withdrawals.aged, 0u);
    EXPECT_TRUE(reports.empty()) << reports.front();

    // The sweeps asked for a new registration, but never twice within 300 s of boot time.
    EXPECT_FALSE(reregistrations.empty());
    for (std::size_t i = 1; i < reregistrations.size(); ++i) {
        EXPECT_GE(reregistrations[i] - reregistrations[i - 1], 300u);
    }

    // Nothing outlives the drivers, the watchdog, the network handler and the alerter.
    alerting.reset();
    run_default_context();
    network.disconnect();
    watchdog.abort();
    for (auto& spec : supervision->drivers) spec.restart_state->task.abort();
    supervision.reset();
    EXPECT_TRUE(co_await eventually([run] { return double_connection_count(*run->service) == 0; }, 10s))
        << "the live connection outlived its driver";
    EXPECT_TRUE(co_await eventually([&] { return attached_sources(context) <= sources_before; }, 5s))
        << attached_sources(context) << " GLib sources attached, " << sources_before << " before";
    constexpr std::size_t kPoolAllowance = 4;
    EXPECT_TRUE(
        co_await eventually([&] { return open_descriptors() <= descriptors_before + kPoolAllowance; }, 10s))
        << open_descriptors() << " descriptors open, " << descriptors_before << " before";
    EXPECT_EQ(rig.sleeper->clock().pending_timers(), 0u);
    EXPECT_EQ(watchdog_time->pending_timers(), 0u);
}

class SuspendCycles : public test::ServiceDoubleTest {
  protected:
    static void SetUpTestSuite() {
        // Made on the global default context before the run pushes its own,
        // so that the monitor's own sources do not count as the run's.
        (void)g_network_monitor_get_default();
        // The notification server, and the program registered on the bus
        // (the alerts are posted through it).
        notifications_ = test::fake_gtk_notifications().release();
        ASSERT_TRUE(notifications_->start()) << "the fake notification server did not start";
        application_ = g_application_new(VORNA_APP_ID, G_APPLICATION_DEFAULT_FLAGS);
        ASSERT_TRUE(g_application_register(application_, nullptr, nullptr));
        ServiceDoubleTest::SetUpTestSuite();
    }
    static void TearDownTestSuite() {
        ServiceDoubleTest::TearDownTestSuite();
        g_clear_object(&application_);
        delete notifications_;
        notifications_ = nullptr;
    }

    static inline test::FakeBusService* notifications_ = nullptr;
    static inline GApplication* application_ = nullptr;
};

TEST_F(SuspendCycles, EveryWakeCatchesUpAndGoesLiveAgain) {
    Cycles run;
    run.seed = soak_seed(kDefaultSeed);
    run.service = &service();
    auto rig = make_soak_core(service(), token_);
    ASSERT_NE(rig, nullptr);
    run.rig = rig.get();
    OtherDevice device(service(), service().issue_token());
    run.device = &device;
    run.notifications = notifications_;
    run.application = application_;
    service().configure(R"({"auto_push":false})");

    auto ran = async::block_on(run_cycles(&run), 170s);
    EXPECT_TRUE(ran.has_value()) << "the cycles did not finish in time (seed " << run.seed << ")";
}

}  // namespace
}  // namespace vorna::soak
