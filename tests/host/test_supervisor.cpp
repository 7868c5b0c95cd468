// Driver supervision: starting and restarting drivers, what a failing driver
// leaves behind (one WARNING line, one crash report), the forced
// re-registration spacing, the suspend gap and its watchdog on virtual time,
// and the network-change sweep.

#include <gio/gio.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "async/manual_clock.h"
#include "async/task.h"
#include "async/wakeup.h"
#include "core/core_config.h"
#include "core/core_error.h"
#include "core/vorna.h"
#include "host/supervisor.h"
#include "store/store_opening.h"

namespace vorna::host {
namespace {

// A clock the test moves by hand.
class FakeClock final : public desktop::Clock {
  public:
    // Returns the stamp by value, so a reading taken earlier keeps its numbers when the test moves
    // the clock on.
    desktop::ClockStamp now() const override { return stamp; }
    // Both clocks run on; the boot-time clock also counts `suspended` seconds.
    void pass(std::uint64_t awake, std::uint64_t suspended = 0) {
        // Example: `pass(10, 4)` adds 10 to the monotonic seconds and 14 to the boot-time seconds,
        // so two readings taken around it differ by a suspend gap of 4 s.
        stamp.monotonic_seconds += awake;
        stamp.boottime_seconds += awake + suspended;
    }

    // The order is monotonic seconds and nanoseconds, then boot-time seconds and nanoseconds. Both
    // clocks start level at 1000 s, so no gap exists until a test makes one.
    desktop::ClockStamp stamp{1000, 0, 1000, 0};
};

async::Task<DriverOutcome> ending_with(DriverOutcome outcome) {
    co_return outcome;
}

// The gate is taken by value so that the coroutine frame owns a reference: the wakeup stays alive
// while the run is suspended on it, whatever the caller does with its own pointer.
async::Task<DriverOutcome> ending_after(std::shared_ptr<async::ServiceWakeup> gate, DriverOutcome outcome) {
    co_await gate->wait();
    co_return outcome;
}

struct LogLine {
    GLogLevelFlags level;
    std::string text;
};

// Equality is defaulted so that a test can compare a whole vector of reports at once, which checks
// their order and number as well as their text.
struct Report {
    std::string kind;
    std::string detail;
    bool operator==(const Report&) const = default;
};

// Each test runs on its own main context, and nothing a driver does after suspending goes on until
// `drain()` iterates it. The fixture keeps copies of the specs it makes and of the records, and
// relies on the copies of a spec sharing one `restart_state`: that is how `TearDown()` reaches
// tasks started through a record.
class SupervisorTest : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        // Made once on the global default context, before a test pushes its
        // own, so that its sources live in a context that outlives the tests.
        (void)g_network_monitor_get_default();
    }

    void SetUp() override {
        context_ = g_main_context_new();
        g_main_context_push_thread_default(context_);
        // The fatal and recursion flags are part of the mask because GLib hands a message carrying
        // them only to a handler registered for them.
        log_handler_ = g_log_set_handler(
            "vorna", GLogLevelFlags(G_LOG_LEVEL_MASK | G_LOG_FLAG_FATAL | G_LOG_FLAG_RECURSION),
            [](const gchar*, GLogLevelFlags level, const gchar* message, gpointer data) {
                // The flag bits are stripped here, so `warnings()` can compare the level with
                // plain equality.
                static_cast<std::vector<LogLine>*>(data)->push_back(
                    {GLogLevelFlags(level & G_LOG_LEVEL_MASK), message});
            },
            &log_);
    }

    // The order matters. The records go first so that nothing sweeps again, then the tasks are
    // aborted and drained while the context, the log handler and the vectors they write to still
    // exist. Only after that is the context popped and released.
    void TearDown() override {
        records_.clear();
        // A run that ended has already emptied its handle, so this also calls `abort()` on handles
        // that hold no task.
        for (auto& spec : specs_) spec.restart_state->task.abort();
        drain();
        g_log_remove_handler("vorna", log_handler_);
        g_main_context_pop_thread_default(context_);
        g_main_context_unref(context_);
    }

    void drain() {
        // With FALSE an iteration never blocks and reports whether it dispatched something, so the
        // loop stops once no source is ready. A run waiting on a gate or on virtual time simply
        // stays suspended.
        while (g_main_context_iteration(context_, FALSE)) {
        }
    }

    // The callback holds a bare `this`, so it must not be called once the fixture is gone; the
    // drain in `TearDown()` sees to that for aborted runs.
    CrashCapture capture() {
        return [this](std::string kind, std::string detail) {
            reports_.push_back({std::move(kind), std::move(detail)});
        };
    }

    // A driver whose every run ends with `outcome`; counts the runs made.
    DriverSpec ending_driver(std::string name, DriverOutcome outcome) {
        // `count` refers to an element of the vector, but the lambda copies the shared pointer
        // itself, so later growth of `run_counts_` leaves the driver's counter valid.
        auto& count = run_counts_.emplace_back(std::make_shared<int>(0));
        auto spec = driver_spec_new(std::move(name), [outcome, count] {
            // The count rises when the run is created, before its coroutine has to make any
            // progress. A test can therefore read it straight after a sweep, without draining.
            ++*count;
            return ending_with(outcome);
        });
        specs_.push_back(spec);
        return spec;
    }

    // A driver whose every run waits for its own gate (kept in `gates_`).
    DriverSpec gated_driver(std::string name, DriverOutcome outcome) {
        auto spec = driver_spec_new(std::move(name), [this, outcome] {
            auto gate = std::make_shared<async::ServiceWakeup>();
            // The gate is stored as the run is created, so the size of `gates_` is the number of
            // runs made, and raising `gates_[n]` lets exactly that run end.
            gates_.push_back(gate);
            return ending_after(std::move(gate), outcome);
        });
        specs_.push_back(spec);
        return spec;
    }

    // The three drivers with a counting hook on "sync", like the program's.
    std::shared_ptr<Supervision> supervision(DriverSpec sync, DriverSpec registration, DriverSpec save) {
        // Only this driver carries the hook, so `hook_runs_` grows by one for a sweep, not by one
        // for each driver.
        sync = with_restart_hook(std::move(sync), [this] { ++hook_runs_; });
        auto record =
            supervision_new({sync, registration, save}, clock_, [this] { ++reregistrations_; }, capture());
        // The fixture shares ownership. A test that wants the record destroyed has to drop this
        // reference as well as its own.
        records_.push_back(record);
        return record;
    }

    std::vector<LogLine> warnings() const {
        std::vector<LogLine> lines;
        for (const auto& line : log_) {
            if (line.level == G_LOG_LEVEL_WARNING) lines.push_back(line);
        }
        return lines;
    }

    GMainContext* context_ = nullptr;
    guint log_handler_ = 0;
    std::vector<LogLine> log_;
    std::vector<Report> reports_;
    std::vector<DriverSpec> specs_;
    std::vector<std::shared_ptr<int>> run_counts_;
    // One gate for each gated run, in the order the runs were made, not one for each driver.
    std::vector<std::shared_ptr<async::ServiceWakeup>> gates_;
    std::vector<std::shared_ptr<Supervision>> records_;
    // Shared with the records and watchdogs, so moving it here changes what they read next.
    std::shared_ptr<FakeClock> clock_ = std::make_shared<FakeClock>();
    int hook_runs_ = 0;
    int reregistrations_ = 0;
};

TEST_F(SupervisorTest, SweepsLeaveRunningDriversAloneButWakeTheServicesEachTime) {
    auto record = supervision(gated_driver("sync", {}), gated_driver("registration", {}),
                              gated_driver("settings-save", {}));
    // The empty outcome `{}` means a run that ends well, but here no gate is raised, so all three
    // runs stay suspended for the whole test and are aborted in `TearDown()`.
    start_drivers(*record);
    drain();
    EXPECT_EQ(hook_runs_, 0) << "the session's start runs no hook";
    ASSERT_EQ(gates_.size(), 3u);

    // Two sweeps without a drain between them: the hook must run for each, not be merged into one.
    restart_drivers(*record);
    restart_drivers(*record);
    drain();
    EXPECT_EQ(hook_runs_, 2);
    EXPECT_EQ(gates_.size(), 3u) << "no new run while the drivers run";
    for (const auto& spec : record->drivers) {
        SCOPED_TRACE(spec.name);
        EXPECT_TRUE(driver_running(spec));
        // The generation goes up with each start, so 1 shows that neither sweep replaced a running
        // driver.
        EXPECT_EQ(spec.restart_state->generation, 1u);
    }
}

TEST_F(SupervisorTest, AFailingDriverIsLoggedReportedOnceAndStartedAgainByTheNextSweep) {
    auto record = supervision(ending_driver("sync", std::unexpected("server error: boom")),
                              ending_driver("registration", {}),
                              ending_driver("settings-save", std::unexpected("storage failure: full")));
    start_drivers(*record);
    drain();

    // The reports follow the order of the record's drivers. The registration driver ended well and
    // so leaves neither a report nor a warning.
    const std::vector<Report> first = {
        {"the sync driver exited", "server error: boom"},
        {"the settings-save driver exited", "storage failure: full"},
    };
    EXPECT_EQ(reports_, first);
    const auto lines = warnings();
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0].text, "the sync driver exited (server error: boom)");
    EXPECT_EQ(lines[1].text, "the settings-save driver exited (storage failure: full)");
    for (const auto& spec : record->drivers) {
        SCOPED_TRACE(spec.name);
        EXPECT_FALSE(driver_running(spec));
        EXPECT_FALSE(spec.restart_state->task) << "an ended run clears its own handle";
    }

    // Ended drivers stay ended until a sweep; nothing retries on its own.
    drain();
    EXPECT_EQ(reports_.size(), 2u);
    EXPECT_EQ(*run_counts_[0], 1);

    restart_drivers(*record);
    drain();
    for (const auto& spec : record->drivers) EXPECT_EQ(spec.restart_state->generation, 2u);
    EXPECT_EQ(*run_counts_[0], 2);
    EXPECT_EQ(*run_counts_[1], 2) << "a driver that ended well is started again too";
    // Two failing drivers times two runs gives four reports and, below, four warnings.
    EXPECT_EQ(reports_.size(), 4u) << "each failed run is reported once";
    EXPECT_EQ(warnings().size(), 4u);
}

TEST_F(SupervisorTest, AnOldRunEndingAfterANewerStartLeavesTheNewerHandle) {
    // This driver is started directly, without a record, so the test controls each start itself
    // and no sweep interferes.
    DriverSpec spec = gated_driver("registration", std::unexpected("transport failure: down"));
    start_driver(spec, capture());
    drain();
    ASSERT_EQ(gates_.size(), 1u);

    // The handle of the first run is gone (nothing else holds it), so the
    // next start replaces it while that run is still finishing.
    spec.restart_state->task.detach();
    start_driver(spec, capture());
    drain();
    ASSERT_EQ(gates_.size(), 2u);
    EXPECT_EQ(spec.restart_state->generation, 2u);

    // Only the first run is released; the second still waits on its own gate, so the handle has to
    // stay set.
    gates_[0]->raise();
    drain();
    EXPECT_EQ(reports_.size(), 1u) << "the old run still reports its own failure";
    EXPECT_TRUE(driver_running(spec)) << "the old run must not clear the newer handle";

    // Now the run that owns the handle ends, so the handle is cleared and the second failure
    // brings the total to two.
    gates_[1]->raise();
    drain();
    EXPECT_FALSE(spec.restart_state->task);
    EXPECT_EQ(reports_.size(), 2u);
}

TEST_F(SupervisorTest, ForcedReregistrationAtMostOnceEvery300SecondsOfBootTime) {
    auto record = supervision(ending_driver("sync", {}), ending_driver("registration", {}),
                              ending_driver("settings-save", {}));
    // The spacing is measured from this reading at first, so a forced re-registration is not due
    // right after start-up either.
    const ClockTime start = record->last_forced_reregistration;
    struct Step {
        std::int64_t boot_offset;  // seconds after the start-up reading
        int reregistrations;       // total so far
        std::uint64_t stamp_offset;
    };
    // With a start of 1000 s, 1310 is 310 s on and fires, moving the stamp to 1310. Then 1410 is
    // 100 s later, 1100 lies before the stamp and 1609 is 299 s later, so nothing happens until
    // 1610, where exactly 300 s is enough.
    const Step steps[] = {
        {200, 0, 0},    // too early
        {310, 1, 310},  // 300 s passed
        {410, 1, 310},  // 100 s after the last one
        {100, 1, 310},  // the clock went back: nothing, stamp kept
        {609, 1, 310},  // 299 s
        {610, 2, 610},  // exactly 300 s
    };
    for (const Step& step : steps) {
        SCOPED_TRACE(step.boot_offset);
        // Only the boot-time clock is set; the monotonic one stays put, which shows that the
        // spacing does not depend on it.
        clock_->stamp.boottime_seconds = start.seconds + static_cast<std::uint64_t>(step.boot_offset);
        // The loop does not drain, so the callback must be called within the sweep itself for the
        // next line to see it.
        restart_drivers(*record);
        EXPECT_EQ(reregistrations_, step.reregistrations);
        EXPECT_EQ(record->last_forced_reregistration.seconds, start.seconds + step.stamp_offset);
    }
    drain();
}

// Wraps a ready result in the task type that `driver_outcome_of` converts, so the test can feed it
// a core error without running a real driver.
async::Task<std::expected<void, core::CoreError>> core_run(std::expected<void, core::CoreError> outcome) {
    co_return outcome;
}

TEST_F(SupervisorTest, TheCoreHookWakesEveryServiceAndCoreErrorsKeepTheirText) {
    auto opened = store::open_memory_store();
    ASSERT_TRUE(opened.has_value());
    core::VornaHandle core =
        core::new_vorna(core::core_config_default(), nullptr, nullptr, *opened, nullptr, nullptr);
    // Here the hook is given as the core itself instead of a callable. It hangs on the sync driver
    // alone, yet one sweep has to raise the wakeups of all three services.
    DriverSpec sync = with_restart_hook(
        driver_spec_new("sync",
                        [] {
                            return driver_outcome_of(core_run(std::unexpected(
                                core::CoreError::of(core::CoreErrorKind::ServerError, "boom"))));
                        }),
        core);
    specs_.push_back(sync);
    DriverSpec registration = driver_spec_new(
        "registration", [] { return driver_outcome_of(core_run(std::expected<void, core::CoreError>{})); });
    specs_.push_back(registration);
    // The clock stays at its start-up reading, so no forced re-registration falls due in this
    // test.
    auto record = supervision_new({sync, registration}, clock_, nullptr, capture());

    // No `start_drivers` came before: a sweep also starts drivers that have never run.
    restart_drivers(*record);
    // The wakeups are read before draining, straight after the sweep that raised them.
    EXPECT_TRUE(core->sync_wakeup.pending());
    EXPECT_TRUE(core->registration_wakeup.pending());
    EXPECT_TRUE(core->settings_save_wakeup.pending());
    drain();
    // The kind `ServerError` and the message "boom" arrive joined as one text; the successful
    // registration run adds nothing.
    const std::vector<Report> expected = {{"the sync driver exited", "server error: boom"}};
    EXPECT_EQ(reports_, expected);
    EXPECT_EQ(warnings().size(), 1u);
}

TEST(SuspendGap, IsTheTimeSpentSuspendedAndNeverNegative) {
    struct Case {
        const char* name;
        desktop::ClockStamp previous;  // monotonic s, ns, boot-time s, ns
        desktop::ClockStamp now;
        ClockTime gap;
    };
    // The borrow case in numbers: boot-time moves 115.2 - 100.9 = 14.3 s and monotonic 110.1 -
    // 100.9 = 9.2 s, which leaves 5.1 s. A clock that went back counts as no progress, so
    // monotonic 100 to 90 with boot-time 100 to 107 gives the full 7 s.
    const Case cases[] = {
        {"awake 10 s", {100, 0, 100, 0}, {110, 0, 110, 0}, {0, 0}},
        {"suspended 4 s", {100, 0, 100, 0}, {110, 0, 114, 0}, {4, 0}},
        {"suspended 5 s", {100, 0, 100, 0}, {110, 0, 115, 0}, {5, 0}},
        {"nanoseconds borrow",
         {100, 900'000'000, 100, 900'000'000},
         {110, 100'000'000, 115, 200'000'000},
         {5, 100'000'000}},
        {"monotonic went back", {100, 0, 100, 0}, {90, 0, 107, 0}, {7, 0}},
        {"boot-time went back", {100, 0, 100, 0}, {110, 0, 50, 0}, {0, 0}},
        {"monotonic ahead of boot-time", {100, 0, 100, 0}, {120, 0, 110, 0}, {0, 0}},
        {"largest readings", {0, 0, 0, 0}, {0, 0, UINT64_MAX, 999'999'999}, {UINT64_MAX, 999'999'999}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The newer reading is passed first, the reverse of the order in the table.
        const ClockTime gap = suspend_gap(c.now, c.previous);
        EXPECT_EQ(gap.seconds, c.gap.seconds);
        EXPECT_EQ(gap.nanoseconds, c.gap.nanoseconds);
    }
}

TEST_F(SupervisorTest, TheWatchdogSweepsOnlyAfterASuspendOfFiveSecondsOrMore) {
    auto record = supervision(ending_driver("sync", {}), ending_driver("registration", {}),
                              ending_driver("settings-save", {}));
    start_drivers(*record);
    drain();
    // Two clocks are in play: `sleeper` decides when a tick comes due, `clock_` what the tick
    // reads. Moving one does not move the other.
    auto sleeper = std::make_shared<async::ManualClock>();
    auto watchdog = start_suspend_watchdog(record, clock_, sleeper);
    // Lets the watchdog reach its first sleep before virtual time moves.
    drain();

    struct Tick {
        const char* name;
        std::uint64_t awake;
        std::uint64_t suspended;
        int sweeps;  // total so far
    };
    // A gap of 4 s stays below the limit and 5 s meets it. The last row shows that each tick
    // compares with the tick before: after the hour, a tick without a suspend finds no gap and
    // sweeps no more.
    const Tick ticks[] = {
        {"no suspend", 10, 0, 0},           {"suspended 4 s", 10, 4, 0},        {"suspended 5 s", 10, 5, 1},
        {"suspended an hour", 10, 3600, 2}, {"no suspend after one", 10, 0, 2},
    };
    for (const Tick& tick : ticks) {
        SCOPED_TRACE(tick.name);
        clock_->pass(tick.awake, tick.suspended);
        // The two advances add up to one interval, so each row gives the watchdog one tick.
        sleeper->advance(kWatchdogIntervalMs - 1);
        drain();
        sleeper->advance(1);
        drain();
        EXPECT_EQ(hook_runs_, tick.sweeps);
        // The 1 is the run made by `start_drivers`.
        EXPECT_EQ(*run_counts_[1], 1 + tick.sweeps) << "a sweep starts the ended drivers";
    }
    // The hour-long suspend also passed the re-registration spacing.
    EXPECT_EQ(reregistrations_, 1);

    // A suspend before the first tick counts: the first reading is the one
    // taken when the watchdog started.
    auto second = start_suspend_watchdog(record, clock_, sleeper);
    drain();
    clock_->pass(0, 30);
    sleeper->advance(kWatchdogIntervalMs);
    drain();
    // Both watchdogs saw the 30 s: the first one's reading was older too.
    EXPECT_EQ(hook_runs_, 4);

    // Once the record is gone a tick does nothing, and the watchdog stays.
    second.abort();
    // Both owners, the fixture and the local pointer, must let go. The weak pointer then proves
    // that the running watchdog does not keep the record alive.
    records_.clear();
    std::weak_ptr<Supervision> weak = record;
    record.reset();
    ASSERT_TRUE(weak.expired());
    // A gap of 60 s would be enough for a sweep, so an unchanged count comes from the missing
    // record.
    clock_->pass(10, 60);
    sleeper->advance(kWatchdogIntervalMs);
    drain();
    EXPECT_EQ(hook_runs_, 4);
    EXPECT_TRUE(watchdog.running());
    // `TearDown()` aborts only the drivers' tasks, so the watchdog has to be stopped here.
    watchdog.abort();
    drain();
}

TEST_F(SupervisorTest, NetworkChangesSweepOnlyWhenTheNetworkIsAvailable) {
    auto record = supervision(ending_driver("sync", {}), ending_driver("registration", {}),
                              ending_driver("settings-save", {}));
    // The default monitor is one shared object, so a signal emitted on it by hand reaches the
    // handler connected below.
    GNetworkMonitor* monitor = g_network_monitor_get_default();
    SignalConnection connection = connect_network_restart(record);
    ASSERT_TRUE(connection.connected());

    // Emission is synchronous: the handler has run by the time the call returns, so no drain is
    // needed before the checks. The argument says whether the network is available.
    g_signal_emit_by_name(monitor, "network-changed", FALSE);
    EXPECT_EQ(hook_runs_, 0);
    EXPECT_EQ(*run_counts_[0], 0);

    g_signal_emit_by_name(monitor, "network-changed", TRUE);
    EXPECT_EQ(hook_runs_, 1);
    EXPECT_EQ(*run_counts_[0], 1);
    drain();

    // The record gone: the handler holds it weakly and does nothing.
    {
        auto weak_only = supervision(ending_driver("sync", {}), ending_driver("registration", {}),
                                     ending_driver("settings-save", {}));
        SignalConnection other = connect_network_restart(weak_only);
        // Drops the fixture's reference, which is the last one added; the reset below then
        // destroys the record while its handler is still connected.
        records_.pop_back();
        weak_only.reset();
        // Both handlers are called. Both records feed the same `hook_runs_`, so a rise of one
        // means that one of them swept.
        g_signal_emit_by_name(monitor, "network-changed", TRUE);
        EXPECT_EQ(hook_runs_, 2) << "only the living record swept";
    }

    // Disconnected: nothing more.
    connection.disconnect();
    g_signal_emit_by_name(monitor, "network-changed", TRUE);
    EXPECT_EQ(hook_runs_, 2);
    drain();
}

}  // namespace
}  // namespace vorna::host
