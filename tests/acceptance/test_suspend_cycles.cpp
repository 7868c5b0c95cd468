// Suspend and resume, a hundred times over. The supervised sync driver runs
// with its restart hook, the suspend watchdog and the network-change sweep.
// Each cycle the machine "sleeps": the double drops the live socket without a
// close while another device adds, reads and deletes notifications, and the
// boot-time clock jumps ahead of the monotonic one. On "wake" the watchdog's
// tick, the network coming back and the window becoming active each sweep the
// drivers. The core's virtual time stands still throughout, so only the
// sweeps can end the back-off the dropped socket started: after every wake
// the channel must be live again and the store must equal the double's inbox
// without any further push or refresh.
//
// VORNA_SOAK_SEED replays a run; the seed is printed at the start.

#include <gio/gio.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <format>
#include <functional>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "async/block_on.h"
#include "async/manual_clock.h"
#include "async/task.h"
#include "async/wait.h"
#include "core/live_channel.h"
#include "core/signals.h"
#include "host/supervisor.h"
#include "service_double.h"
#include "soak_rig.h"
#include "store/notification_queries.h"

namespace vorna::soak {
namespace {

using namespace std::chrono_literals;
using async::Task;

constexpr std::uint64_t kDefaultSeed = 0x51ee'9'2026ULL;
constexpr int kCycles = 100;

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

Task<void> let_io_run(std::chrono::milliseconds duration) {
    co_await async::sleep_for(duration);
}

Task<bool> eventually(std::function<bool()> condition, std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!condition()) {
        if (std::chrono::steady_clock::now() >= deadline) co_return false;
        co_await let_io_run(10ms);
    }
    co_return true;
}

std::size_t backoff_waits(const SoakCore& rig) {
    std::size_t count = 0;
    for (const auto& wait : rig.sleeper->waits()) {
        if (wait.ms != 30'000 && wait.ms != 60'000) ++count;
    }
    return count;
}

std::size_t sync_requests(test::ServiceDouble& service) {
    std::size_t count = 0;
    for (const auto& request : service.requests()) {
        if (request.endpoint == "/sync") ++count;
    }
    return count;
}

struct Cycles {
    test::ServiceDouble* service = nullptr;
    SoakCore* rig = nullptr;
    const OtherDevice* device = nullptr;
    std::uint64_t seed = 0;
};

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
    auto supervision = host::supervision_new(
        drivers, clock,
        [&reregistrations, clock] { reregistrations.push_back(clock->stamp.boottime_seconds); },
        [&reports](std::string kind, std::string detail) { reports.push_back(kind + ": " + detail); });
    host::start_drivers(*supervision);
    auto watchdog_time = std::make_shared<async::ManualClock>();
    auto watchdog = host::start_suspend_watchdog(supervision, clock, watchdog_time);
    auto network = host::connect_network_restart(supervision, monitor);

    // The first connection is made at once; its first pass fills the store.
    if (!co_await eventually([run] { return live(*run); }, 20s)) {
        ADD_FAILURE() << "the channel never became live";
    }

    std::mt19937_64 random(run->seed);
    std::size_t most_sync_requests = 0;
    int cycle = 0;
    for (; cycle < kCycles && !::testing::Test::HasFailure(); ++cycle) {
        const std::size_t attempts_before = rig.connector->attempts().size();
        const std::size_t waits_before = backoff_waits(rig);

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
        clock->pass(2, 30 + random() % 3600);
        const std::size_t requests_before = sync_requests(service);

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
        const std::size_t used = sync_requests(service) - requests_before;
        most_sync_requests = std::max(most_sync_requests, used);
        // One pass beside the new connection loop and one after the join, a
        // page each; anything more is the core pulling in circles.
        EXPECT_LE(used, 4u) << "cycle " << cycle << ": sync requests to catch up";
    }
    std::fprintf(stderr, "cycles: %d, most sync requests to catch up: %zu, forced re-registrations: %zu\n",
                 cycle, most_sync_requests, reregistrations.size());
    EXPECT_EQ(cycle, kCycles);
    EXPECT_TRUE(reports.empty()) << reports.front();

    // The sweeps asked for a new registration, but never twice within 300 s of boot time.
    EXPECT_FALSE(reregistrations.empty());
    for (std::size_t i = 1; i < reregistrations.size(); ++i) {
        EXPECT_GE(reregistrations[i] - reregistrations[i - 1], 300u);
    }

    // Nothing outlives the drivers, the watchdog and the network handler.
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
        ServiceDoubleTest::SetUpTestSuite();
    }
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
    service().configure(R"({"auto_push":false})");

    auto ran = async::block_on(run_cycles(&run), 170s);
    EXPECT_TRUE(ran.has_value()) << "the cycles did not finish in time (seed " << run.seed << ")";
}

}  // namespace
}  // namespace vorna::soak
